#pragma once
// Publishing: the list file of a good copy, made in one parallel pass. Block
// entries (CRC-32 and SHA-256) come from the checksum pass on every core; the
// whole file's SHA-256, which only a sequential read gives, is read alongside
// on a thread of its own, so the pass takes about as long as that one hash.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine.h"
#include "list_file.h"

struct PublishOptions {
    std::string path;    // the good copy
    std::string output;  // the list file; empty: path + ".mendle"
    int32_t blockSizeKB = kDefaultBlockSizeKB;
    int threads = 0;                          // block threads; 0: one per core
    const std::atomic<bool>* stop = nullptr;  // a StopSignal's Flag(): the pass ends at its next read
};

struct PublishResult {
    ExchangeEnd end = ExchangeEnd::Completed;  // CannotOpen, ReadFailed, WriteFailed, Stopped
    std::string reason;
    bool outputRefused = false;  // the output may not be written: it is the file read, or a folder
    std::string output;          // the list file written
    int64_t fileSize = -1;
    int64_t blocks = 0;
    int64_t listBytes = 0;
    Sha256 fileSha{};
    double seconds = 0;
};

// The list of the file open at fd (fileSize bytes) at blockBytes, read with
// up to threads block threads; false and a reason when a read fails or the
// stop flag ends it.
bool ComputeList(int fd, int64_t fileSize, int32_t blockBytes, int threads, const std::atomic<bool>* stop,
                 ListFile& list, std::string& reason, const std::function<void(int64_t)>& progress = {});

// Writes options.output whole (SaveWholeFile: a temporary beside it, synced,
// renamed over it), reporting the pass as the Checksums phase. An output that
// is the file published is refused before the pass.
PublishResult RunPublish(const PublishOptions& options, ExchangeObserver& observer);
