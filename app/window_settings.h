#pragma once
// What the window remembers between runs: the last mode, file, address, port
// and block size, and where the window stood, kept in the program's profile.

#include <cstdint>
#include <string>

#include "engine.h"
#include "dialog.h"
#include "status_texts.h"

struct WindowSettings {
    int mode = -1;  // as g_mode: -1 none chosen, 1 server, 0 client
    std::string filePath;
    std::string address = kDefaultAddress;
    int16_t port = 5198;
    int32_t blockSizeKB = kDefaultBlockSizeKB;
    WindowPlacement placement;  // none known: the window opens at its form's size, centred
};

// The stored values; each one missing, or one the form could not start
// with, is its default (GUI thread).
WindowSettings LoadWindowSettings();
// False, with the reason, when the profile cannot be written (GUI thread).
bool SaveWindowSettings(const WindowSettings& settings, std::string& reason);
