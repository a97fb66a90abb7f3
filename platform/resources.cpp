// The registry of both backends; no Qt here.
#include "resources.h"

#include <map>

#include "thread_safety.h"

namespace {
Mutex g_mutex;
// The registries are read and written under g_mutex.
std::map<int, std::string>& Strings() REQUIRES(g_mutex) {
    // Built on the first call, so the map exists whichever file's initialiser registers first.
    static std::map<int, std::string> strings;
    return strings;
}
std::map<int, std::vector<XpmImage>>& Icons() REQUIRES(g_mutex) {
    static std::map<int, std::vector<XpmImage>> icons;
    return icons;
}
}  // namespace

void RegisterStringResource(int id, const char* text) {
    const MutexLock lock(g_mutex);
    // A later text for the same id replaces the earlier one; text must not be null.
    Strings()[id] = text;
}

std::string LoadStringResource(int id) {
    const MutexLock lock(g_mutex);
    auto it = Strings().find(id);
    return it == Strings().end() ? std::string() : it->second;
}

void RegisterIconResource(int id, std::vector<XpmImage> images) {
    const MutexLock lock(g_mutex);
    // Only the pointers are kept, so the XPM data must outlive the registry's use.
    Icons()[id] = std::move(images);
}

HICON LoadIconResource(int id) {
    const MutexLock lock(g_mutex);
    // The handle is the id itself: icon 7 loads as 7, and an icon registered as 0 would read as
    // none.
    return Icons().count(id) != 0 ? id : 0;
}

std::vector<XpmImage> IconImages(HICON icon) {
    const MutexLock lock(g_mutex);
    auto it = Icons().find(icon);
    return it == Icons().end() ? std::vector<XpmImage>() : it->second;
}
