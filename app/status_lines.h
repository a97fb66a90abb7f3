#pragma once
// The form's status lines as the terminal prints them: the window's seven
// status texts kept as lines, each printed under the label the window shows
// beside it ("Connection Status: Connected.") whenever its text changes and
// is not blank, in the order the form lays them out.

#include <array>
#include <cstdio>
#include <functional>
#include <string>

enum class StatusLine { FileStatus, FileSize, Crc, ConnStatus, ConnDetail, Segments, Activity };

class StatusLines {
public:
    // beforeLine runs before each line is printed (the bar clears itself there);
    // with no out the lines are kept and nothing is printed.
    explicit StatusLines(FILE* out, std::function<void()> beforeLine = {});

    // Takes a line's new text; it is printed at the next Show.
    void Set(StatusLine line, std::string text);
    // Prints each line whose text differs from the one shown last.
    void Show();
    // Set and Show.
    void Put(StatusLine line, std::string text);
    const std::string& Text(StatusLine line) const;

private:
    static constexpr size_t kLines = 7;
    FILE* m_out;
    std::function<void()> m_beforeLine;
    std::array<std::string, kLines> m_texts;
    std::array<std::string, kLines> m_shown;
};
