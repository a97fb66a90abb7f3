#pragma once
// What the desktop is told when long work ends behind other windows: the
// line the form shows for the end as the title, the file's name and what was
// done (or why not) as the body.

#include <string>

// Work shorter than this was watched, or is soon looked at again.
inline constexpr double kNoticeAfterSeconds = 10.0;

// Whether an end deserves a notification: work of more than about ten
// seconds that ended while the window was not the one in front.
bool WorthANotice(double seconds, bool windowActive);

struct WorkNotice {
    std::string title;
    std::string body;
};

// The last part of a path: "damaged.img" of "/srv/images/damaged.img".
std::string BaseNameOf(const std::string& path);

// An exchange's end: its connection line, then "damaged.img: " and the
// summary of a completed one, or the detail line of one that was not.
WorkNotice ExchangeNotice(const std::string& filePath, const std::string& status, const std::string& detail,
                          const std::string& summary);
// A whole-file checksum's end: "CRC-32: 2144DF1C", or how it ended, then the file's name.
WorkNotice CrcNotice(const std::string& filePath, const std::string& outcome);
