#include "terminal_output.h"

#include <algorithm>

TerminalOutput::TerminalOutput(FILE* out, FILE* err, std::string program, bool barOnTerminal)
    : m_out(out),
      m_err(err),
      m_program(std::move(program)),
      m_barOnTerminal(barOnTerminal),
      m_lines(out, [this] { ClearBar(); }) {}

void TerminalOutput::Reason(const std::string& reason) {
    if (reason.empty()) return;
    ClearBar();
    std::fprintf(m_err, "%s: %s\n", m_program.c_str(), reason.c_str());
    std::fflush(m_err);
}

void TerminalOutput::Summary(const std::string& text) {
    ClearBar();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void TerminalOutput::Box(const std::string& caption, const std::string& text) {
    ClearBar();
    std::fprintf(m_err, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(m_err);
}

void TerminalOutput::Bar(int64_t done, int64_t total) {
    if (!m_barOnTerminal) return;
    const int percent = total > 0 ? static_cast<int>(100 * std::min(done, total) / total) : 0;
    if (percent == m_lastPercent && m_barShown) return;
    m_lastPercent = percent;
    constexpr int kWidth = 40;
    std::string bar(static_cast<size_t>(kWidth * percent / 100), '#');
    bar.resize(kWidth, ' ');
    std::fprintf(m_err, "\r[%s] %3d%%", bar.c_str(), percent);
    std::fflush(m_err);
    m_barShown = true;
}

void TerminalOutput::ClearBar() {
    if (!m_barShown) return;
    std::fprintf(m_err, "\r\033[K");
    std::fflush(m_err);
    m_barShown = false;
}
