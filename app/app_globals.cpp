/*
 * Closes the shared file handle and clears it, even when fclose fails.
 */
#include "app_globals.h"

bool CloseSharedFile() {
    if (g_file == nullptr) return true;
    bool ok = std::fclose(g_file) == 0;
    g_file = nullptr;
    return ok;
}
