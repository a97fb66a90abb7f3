#pragma once
// The window's one exchange: state shared by the file commands, the start
// command and the workers. No lock guards it: the controls that start those
// operations stay disabled while one of them runs, so only one owner touches
// these at a time. The sessions never see these; the headless server's
// exchanges each own their own state.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "engine.h"

// The open file, or nullptr. Owned by the command or worker that opened it;
// whoever closes it sets it back to nullptr.
inline FILE* g_file = nullptr;
// Size of g_file in bytes, measured when it was opened.
inline int64_t g_fileSize = 0;

// -1 until a mode radio is chosen, then 1 for server, 0 for client. Written by
// the radios, read by the start command.
inline int32_t g_mode = -1;
// Settings a start command cannot change, fixed before the first exchange.
struct ExchangeSettings {
    // One piece per acknowledgement, nothing sent ahead (the bytes are the same).
    bool lockStep = false;
    // Server: the local address to listen on; every address of both families when empty.
    std::optional<IpAddress> bindAddress;
    // Server: the only peers let in (IPv4 and IPv6 ranges); anyone when empty.
    std::vector<AddressRange> allowed;
    // Server: who was let in or refused also goes to standard error (no window to read the log).
    bool printPeers = false;
    // Client: how long a connect may take before it gives up.
    std::chrono::milliseconds connectTimeout{10000};
};
inline ExchangeSettings g_settings;

// Closes g_file, which then holds no file; false when the close failed (what
// was written may not be in the file). True when it held no file.
bool CloseSharedFile();
