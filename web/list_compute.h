#pragma once
// A list file's contents made from the good copy's bytes: what publishing
// writes, and what the web client makes of its own copy to compare.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "list_file.h"

// The block entries of the file open at fd (fileSize bytes) at blockBytes,
// read with up to threads block threads, and with wholeFileSha its SHA-256;
// false and a reason when a read fails or the stop flag ends it.
bool ComputeList(int fd, int64_t fileSize, int32_t blockBytes, int threads, const std::atomic<bool>* stop,
                 ListFile& list, std::string& reason, const std::function<void(int64_t)>& progress = {},
                 bool wholeFileSha = false);

// The root and the first ListSymbolCount symbols of the stream of list's
// blocks, the symbols made on up to threads threads (0: one per core).
void AddSummary(ListFile& list, int threads = 0);
