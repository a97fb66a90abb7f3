#pragma once
// Where a terminal command's output goes: the status lines on standard
// output, the bar on standard error when that is a terminal, and reasons and
// boxes on standard error. One thread prints at a time (the command's own).

#include <cstdint>
#include <chrono>
#include <cstdio>
#include <string>

#include "status_lines.h"

// How a command speaks: the window's status lines (into a pipe or a file, or
// with --verbose), the terminal's own words with one progress line (on a
// terminal), or errors only (--quiet).
enum class OutputStyle { FormLines, Words, Quiet };

class TerminalOutput {
public:
    TerminalOutput(FILE* out, FILE* err, std::string program, bool barOnTerminal,
                   OutputStyle style = OutputStyle::FormLines);

    OutputStyle Style() const { return m_style; }
    // A line of the terminal's own words on standard output.
    void Line(const std::string& text);
    // The one progress line, redrawn in place (at most ten times a second);
    // a Line, a Reason or the end clears it first.
    void ProgressLine(const std::string& text, bool force = false);

    StatusLines& Lines() { return m_lines; }
    // "mendle-cli: reason".
    void Reason(const std::string& reason);
    // The closing line of a command on standard output.
    void Summary(const std::string& text);
    // A message box as a terminal shows it: "Caption: text".
    void Box(const std::string& caption, const std::string& text);
    // The bar, redrawn when its percent changes.
    void Bar(int64_t done, int64_t total);
    void ClearBar();

private:
    void ClearProgressLine();

    FILE* m_out;
    FILE* m_err;
    OutputStyle m_style;
    bool m_progressShown = false;
    std::chrono::steady_clock::time_point m_progressAt{};
    std::string m_program;
    bool m_barOnTerminal;
    bool m_barShown = false;
    int m_lastPercent = -1;
    StatusLines m_lines;
};
