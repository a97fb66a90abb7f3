#pragma once
// Where a terminal command's output goes: the status lines on standard
// output, the bar on standard error when that is a terminal, and reasons and
// boxes on standard error. One thread prints at a time (the command's own).

#include <cstdint>
#include <cstdio>
#include <string>

#include "status_lines.h"

class TerminalOutput {
public:
    TerminalOutput(FILE* out, FILE* err, std::string program, bool barOnTerminal);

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
    FILE* m_out;
    FILE* m_err;
    std::string m_program;
    bool m_barOnTerminal;
    bool m_barShown = false;
    int m_lastPercent = -1;
    StatusLines m_lines;
};
