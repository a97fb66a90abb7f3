/*
 * Keeps the window's last form values and place in one section of the profile. SaveWindowSettings
 * writes them as they are, and LoadWindowSettings does the checking, since the stored text may
 * have been changed between runs. Loading starts from the defaults of WindowSettings and replaces
 * a value only when the stored one passes its test. Both functions use the same entry names, so
 * renaming one loses what earlier runs stored under it.
 */
#include "window_settings.h"

#include "profile.h"

namespace {

constexpr char kSection[] = "Window";
constexpr char kModeEntry[] = "mode";
constexpr char kFileEntry[] = "file";
constexpr char kAddressEntry[] = "address";
constexpr char kPortEntry[] = "port";
constexpr char kBlockSizeEntry[] = "blockSizeKB";
constexpr char kXEntry[] = "x";
constexpr char kYEntry[] = "y";
constexpr char kWidthEntry[] = "width";
constexpr char kHeightEntry[] = "height";
constexpr char kMaximizedEntry[] = "maximized";
// Beyond any screen's pixels: a value from elsewhere, not a place.
constexpr int kFarthest = 1 << 15;
// The stored words for modes 1 and 0; any other text loads as -1, no mode chosen.
constexpr char kServerMode[] = "server";
constexpr char kClientMode[] = "client";

// A name or address a line of the form can hold: no control characters, no
// more than any path or URL needs.
bool IsFormText(const std::string& text) {
    if (text.size() > 4096) return false;
    for (char c : text) {
        // As unsigned, the bytes of UTF-8 letters are 0x80 and above and pass; as signed chars
        // they would be negative and be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace

WindowSettings LoadWindowSettings() {
    const CProfile profile;
    WindowSettings settings;
    const std::string mode = profile.GetProfileString(kSection, kModeEntry, {});
    settings.mode = mode == kServerMode ? 1 : mode == kClientMode ? 0 : -1;
    const std::string file = profile.GetProfileString(kSection, kFileEntry, {});
    // An empty file name is accepted, whereas an empty address below keeps the default.
    if (IsFormText(file)) settings.filePath = file;
    const std::string address = profile.GetProfileString(kSection, kAddressEntry, {});
    if (!address.empty() && IsFormText(address)) settings.address = address;
    const int port = profile.GetProfileInt(kSection, kPortEntry, settings.port);
    // The range also makes the cast sound, as 10000 fits an int16_t.
    if (port >= 1 && port <= 10000) settings.port = static_cast<int16_t>(port);
    const int blockSizeKB = profile.GetProfileInt(kSection, kBlockSizeEntry, settings.blockSizeKB);
    if (IsBlockSizeKB(blockSizeKB)) settings.blockSizeKB = blockSizeKB;
    WindowPlacement placement;
    // A missing x or y reads as kFarthest, which the range test below refuses; 0 could not serve
    // as the mark because it is a real position. For width and height 0 does serve.
    placement.x = profile.GetProfileInt(kSection, kXEntry, kFarthest);
    placement.y = profile.GetProfileInt(kSection, kYEntry, kFarthest);
    placement.width = profile.GetProfileInt(kSection, kWidthEntry, 0);
    placement.height = profile.GetProfileInt(kSection, kHeightEntry, 0);
    placement.maximized = profile.GetProfileInt(kSection, kMaximizedEntry, 0) == 1;
    // The upper bound is excluded, so x and y may run from -32767 to 32767. An x of -1920, a
    // screen to the left of the main one, passes.
    const auto within = [](int value, int lowest) { return value >= lowest && value < kFarthest; };
    // The place is taken whole or not at all: one bad or missing number drops the other three and
    // the maximized flag with them.
    if (within(placement.x, -kFarthest + 1) && within(placement.y, -kFarthest + 1) &&
        within(placement.width, 1) && within(placement.height, 1))
        settings.placement = placement;
    return settings;
}

bool SaveWindowSettings(const WindowSettings& settings, std::string& reason) {
    CProfile profile;
    // Mode -1 is written as an empty text rather than skipped, so that the mode of an earlier run
    // does not come back.
    profile.WriteProfileString(kSection, kModeEntry,
                               settings.mode == 1   ? kServerMode
                               : settings.mode == 0 ? kClientMode
                                                    : "");
    profile.WriteProfileString(kSection, kFileEntry, settings.filePath);
    profile.WriteProfileString(kSection, kAddressEntry, settings.address);
    profile.WriteProfileInt(kSection, kPortEntry, settings.port);
    profile.WriteProfileInt(kSection, kBlockSizeEntry, settings.blockSizeKB);
    // A placement without a size is one that was never known; its five entries are then not
    // written.
    if (settings.placement.width > 0 && settings.placement.height > 0) {
        profile.WriteProfileInt(kSection, kXEntry, settings.placement.x);
        profile.WriteProfileInt(kSection, kYEntry, settings.placement.y);
        profile.WriteProfileInt(kSection, kWidthEntry, settings.placement.width);
        profile.WriteProfileInt(kSection, kHeightEntry, settings.placement.height);
        profile.WriteProfileInt(kSection, kMaximizedEntry, settings.placement.maximized ? 1 : 0);
    }
    // The writes above are not checked one by one; success or failure, with its reason, comes from
    // Flush alone.
    return profile.Flush(reason);
}
