/*
 * Keeps ordinary lines and the redrawn progress from overwriting each other on a terminal.
 * ChooseOutput settles the style once, and TerminalOutput checks it on its calls. Two flags,
 * m_progressShown and m_barShown, record whether an unfinished line is on screen; Reason, Summary
 * and Box erase both kinds before they print. The program name that starts each reason is given to
 * the constructor, while a separate process-wide copy serves code that has no TerminalOutput.
 */
#include "terminal_output.h"

#include <algorithm>

// The first match wins: quiet beats verbose, and verbose beats progress. With progress asked for
// and standard output a terminal, the third test fails and the progress is redrawn instead of
// printed as lines.
OutputChoice ChooseOutput(bool quiet, bool verbose, bool progress, bool outIsTerminal, bool errIsTerminal) {
    OutputChoice choice;
    if (quiet) {
        choice.style = OutputStyle::Quiet;
    } else if (verbose) {
        choice.style = OutputStyle::FormLines;
        choice.bar = errIsTerminal;
    } else if (progress && !outIsTerminal) {
        choice.progress = ProgressStyle::Lines;
    } else if (outIsTerminal || errIsTerminal) {
        choice.progress = ProgressStyle::Redrawn;
        choice.progressOnErr = !outIsTerminal;
    }
    return choice;
}

// The callback captures this and reads m_barShown and m_err, so m_lines is declared last in the
// class, after the members it relies on.
TerminalOutput::TerminalOutput(FILE* out, FILE* err, std::string program, const OutputChoice& choice)
    : m_out(out),
      m_err(err),
      m_choice(choice),
      m_progressTo(choice.progressOnErr ? err : out),
      m_program(std::move(program)),
      m_lines(choice.style == OutputStyle::FormLines ? out : nullptr, [this] { ClearBar(); }) {}

void TerminalOutput::Line(const std::string& text) {
    if (m_choice.style != OutputStyle::Words) return;
    ClearProgressLine();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void TerminalOutput::ProgressLine(const std::string& text, bool last) {
    if (m_choice.style != OutputStyle::Words || m_choice.progress == ProgressStyle::None) return;
    const auto now = std::chrono::steady_clock::now();
    const bool lines = m_choice.progress == ProgressStyle::Lines;
    // A last text skips the time limit and is dropped only if it was the latest one printed.
    // Others wait: after a redraw at 0 ms, one at 40 ms is dropped and one at 120 ms is drawn.
    if (last) {
        if (text == m_lastProgress) return;
    } else if (now - m_progressAt <
               (lines ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100))) {
        return;
    }
    m_progressAt = now;
    m_lastProgress = text;
    if (lines) {
        std::fprintf(m_out, "%s\n", text.c_str());
    } else {
        // Return to the first column and erase to the end of the line, so a shorter text leaves no
        // tail of the longer one before it.
        std::fprintf(m_progressTo, "\r\033[K%s", text.c_str());
        m_progressShown = true;
    }
    std::fflush(lines ? m_out : m_progressTo);
}

void TerminalOutput::ClearProgressLine() {
    // Nothing is written unless a redrawn line is showing, which keeps escape codes out of plain
    // output.
    if (!m_progressShown) return;
    std::fprintf(m_progressTo, "\r\033[K");
    std::fflush(m_progressTo);
    m_progressShown = false;
}

void TerminalOutput::Reason(const std::string& reason) {
    if (reason.empty()) return;
    ClearBar();
    ClearProgressLine();
    std::fprintf(m_err, "%s: %s\n", m_program.c_str(), reason.c_str());
    std::fflush(m_err);
}

// Unlike Line, this also prints in the FormLines style; only Quiet silences it.
void TerminalOutput::Summary(const std::string& text) {
    if (m_choice.style == OutputStyle::Quiet) return;
    ClearBar();
    ClearProgressLine();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

// Printed in every style, Quiet included.
void TerminalOutput::Box(const std::string& caption, const std::string& text) {
    ClearBar();
    ClearProgressLine();
    std::fprintf(m_err, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(m_err);
}

void TerminalOutput::Bar(int64_t done, int64_t total) {
    if (!m_choice.bar || m_choice.style != OutputStyle::FormLines) return;
    // Capping done at total holds the result to 100, and a total of zero or less counts as 0
    // percent.
    const int percent = total > 0 ? static_cast<int>(100 * std::min(done, total) / total) : 0;
    // The same percent is drawn again if the bar was cleared in between.
    if (percent == m_lastPercent && m_barShown) return;
    m_lastPercent = percent;
    constexpr int kWidth = 40;
    // At 33 percent this makes 13 marks, and the resize adds 27 spaces so the closing bracket
    // stays in place.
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

namespace {
// Set before the command's first thread starts, read by it and its workers.
std::string& ProgramName() {
    // Created on first use, so it is ready whenever it is first asked for; getter and setter share
    // this one string without a lock.
    static std::string name = "mendle-cli";
    return name;
}
}  // namespace

const std::string& TerminalProgramName() {
    return ProgramName();
}

void SetTerminalProgramName(const std::string& name) {
    ProgramName() = name;
}

// "/usr/bin/tool" gives "tool" and a path without a slash is kept whole. A null path, an empty one
// or one ending in a slash gives otherwise, which must not be null.
std::string ProgramNameOf(const char* path, const char* otherwise) {
    const std::string whole = path != nullptr ? path : "";
    const auto slash = whole.find_last_of('/');
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    return name.empty() ? otherwise : name;
}
