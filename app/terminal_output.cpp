#include "terminal_output.h"

#include <algorithm>

TerminalOutput::TerminalOutput(FILE* out, FILE* err, std::string program, bool barOnTerminal,
                               OutputStyle style)
    : m_out(out),
      m_err(err),
      m_style(style),
      m_program(std::move(program)),
      m_barOnTerminal(barOnTerminal && style == OutputStyle::FormLines),
      m_lines(style == OutputStyle::FormLines ? out : nullptr, [this] { ClearBar(); }) {}

void TerminalOutput::Line(const std::string& text) {
    if (m_style != OutputStyle::Words) return;
    ClearProgressLine();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void TerminalOutput::ProgressLine(const std::string& text, bool force) {
    if (m_style != OutputStyle::Words) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && m_progressShown && now - m_progressAt < std::chrono::milliseconds(100)) return;
    m_progressAt = now;
    std::fprintf(m_out, "\r\033[K%s", text.c_str());
    std::fflush(m_out);
    m_progressShown = true;
}

void TerminalOutput::ClearProgressLine() {
    if (!m_progressShown) return;
    std::fprintf(m_out, "\r\033[K");
    std::fflush(m_out);
    m_progressShown = false;
}

void TerminalOutput::Reason(const std::string& reason) {
    if (reason.empty()) return;
    ClearBar();
    ClearProgressLine();
    std::fprintf(m_err, "%s: %s\n", m_program.c_str(), reason.c_str());
    std::fflush(m_err);
}

void TerminalOutput::Summary(const std::string& text) {
    if (m_style == OutputStyle::Quiet) return;
    ClearBar();
    ClearProgressLine();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void TerminalOutput::Box(const std::string& caption, const std::string& text) {
    ClearBar();
    ClearProgressLine();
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
