/*
 * Decides whether ended work is worth a desktop notification and composes its title and body from
 * the form's texts, naming the file by its last path part.
 */
#include "work_notice.h"

bool WorthANotice(double seconds, bool windowActive) {
    return !windowActive && seconds > kNoticeAfterSeconds;
}

std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // A path ending in a slash, "/srv/images/", is returned whole rather than as an empty name.
    return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

WorkNotice ExchangeNotice(const std::string& filePath, const std::string& status, const std::string& detail,
                          const std::string& summary) {
    // A blank detail line has nothing to add to the name.
    const std::string& what = !summary.empty() ? summary : detail;
    const bool blank = what.find_first_not_of(' ') == std::string::npos;
    return {status, blank ? BaseNameOf(filePath) : BaseNameOf(filePath) + ": " + what};
}

WorkNotice CrcNotice(const std::string& filePath, const std::string& outcome) {
    return {outcome, BaseNameOf(filePath)};
}
