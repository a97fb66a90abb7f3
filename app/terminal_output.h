#pragma once
// Where a terminal command's output goes: its lines on standard output,
// reasons and boxes on standard error, and progress where a person watches
// it. One thread prints at a time (the command's own).

#include <cstdint>
#include <chrono>
#include <cstdio>
#include <string>

#include "status_lines.h"

// How a command speaks: the terminal's own words (the default, wherever the
// output goes), the window's status lines (--verbose), or errors only (--quiet).
enum class OutputStyle { FormLines, Words, Quiet };

// Where the progress of the terminal's own words goes.
enum class ProgressStyle {
    None,     // a pipe or a file, without --progress
    Redrawn,  // one line redrawn in place on a terminal
    Lines,    // --progress: a line at most once a second, and each phase's last
};

struct OutputChoice {
    OutputStyle style = OutputStyle::Words;
    ProgressStyle progress = ProgressStyle::None;
    bool progressOnErr = false;  // Redrawn on standard error: standard output is not a terminal, it is
    bool bar = false;            // FormLines: the window's bar on standard error, a terminal
};

// The output that fits: a terminal on standard output gets its progress
// redrawn there; with standard output in a pipe or a file, a terminal on
// standard error gets it there instead (the lines stay whole in the file).
OutputChoice ChooseOutput(bool quiet, bool verbose, bool progress, bool outIsTerminal, bool errIsTerminal);

class TerminalOutput {
public:
    TerminalOutput(FILE* out, FILE* err, std::string program, const OutputChoice& choice);

    OutputStyle Style() const { return m_choice.style; }
    // A line of the terminal's own words on standard output.
    void Line(const std::string& text);
    // The progress of the terminal's own words: redrawn in place at most ten
    // times a second, or a line at most once a second; last marks a phase's
    // last figures, which are always shown. A Line, a Reason or the end
    // clears a redrawn one first.
    void ProgressLine(const std::string& text, bool last = false);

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
    OutputChoice m_choice;
    FILE* m_progressTo;
    bool m_progressShown = false;
    std::chrono::steady_clock::time_point m_progressAt{};
    std::string m_lastProgress;
    std::string m_program;
    bool m_barShown = false;
    int m_lastPercent = -1;
    StatusLines m_lines;
};

// The name the terminal front end gives its reasons ("mendle-cli" until set).
const std::string& TerminalProgramName();
void SetTerminalProgramName(const std::string& name);
// The file name of the program at path (argv[0]), or otherwise when it has none.
std::string ProgramNameOf(const char* path, const char* otherwise);
