// The registry of both backends; no Qt here.
#include "resources.h"

#include <map>
#include <mutex>

namespace {
// Guards both maps; each function below holds it for its whole lookup or change.
std::mutex g_mutex;
// Built on first use, so a registration made during static initialisation already finds its map.
std::map<int, std::string>& Strings() {
    static std::map<int, std::string> strings;
    return strings;
}
std::map<int, std::vector<XpmImage>>& Icons() {
    static std::map<int, std::vector<XpmImage>> icons;
    return icons;
}
}  // namespace

void RegisterStringResource(int id, const char* text) {
    std::lock_guard lock(g_mutex);
    Strings()[id] = text;
}

std::string LoadStringResource(int id) {
    std::lock_guard lock(g_mutex);
    auto it = Strings().find(id);
    return it == Strings().end() ? std::string() : it->second;
}

void RegisterIconResource(int id, std::vector<XpmImage> images) {
    std::lock_guard lock(g_mutex);
    Icons()[id] = std::move(images);
}

HICON LoadIconResource(int id) {
    std::lock_guard lock(g_mutex);
    // The id itself serves as the handle, so an icon registered under 0 would look like none.
    return Icons().count(id) != 0 ? id : 0;
}

std::vector<XpmImage> IconImages(HICON icon) {
    std::lock_guard lock(g_mutex);
    auto it = Icons().find(icon);
    // The vector is copied, but its pointers still refer to the registrant's XPM data.
    return it == Icons().end() ? std::vector<XpmImage>() : it->second;
}
