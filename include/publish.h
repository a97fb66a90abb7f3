#pragma once
// Publishing: the list file of a good copy, made in one parallel pass. Block
// entries (CRC-32 and SHA-256) come from the checksum pass on every core, and
// the root and the summary's symbols from those hashes alone. The whole
// file's SHA-256, which only a sequential read gives (and which takes as long
// as that one hash), is read alongside only when asked for: for clients of
// mendle before the root, which check the repaired copy by it.

#include <atomic>
#include <cstdint>
#include <string>

#include "engine.h"
#include "strong_hash.h"

struct PublishOptions {
    std::string path;    // the good copy
    std::string output;  // the list file; empty: path + ".mendle"
    int32_t blockSizeKB = kDefaultBlockSizeKB;
    int threads = 0;                          // block threads; 0: one per core
    const std::atomic<bool>* stop = nullptr;  // a StopSignal's Flag(): the pass ends at its next read
    bool wholeFileSha = false;                // the whole file's SHA-256 as well, in its header field
    // Where the pass's list is kept for a later server of the unchanged file at
    // this block size (DefaultDigestCacheFolder() for the user's); empty: not kept.
    std::string digestCacheFolder;
};

struct PublishResult {
    ExchangeEnd end = ExchangeEnd::Completed;  // CannotOpen, ReadFailed, WriteFailed, Stopped
    std::string reason;
    bool outputRefused = false;  // the output may not be written: it is the file read, or a folder
    std::string output;          // the list file written
    int64_t fileSize = -1;
    int64_t blocks = 0;
    int64_t listBytes = 0;
    Sha256 root{};
    bool hasFileSha = false;
    Sha256 fileSha{};
    bool digestKept = false;  // the list was kept in options.digestCacheFolder
    double seconds = 0;
};

// Writes options.output whole (SaveWholeFile: a temporary beside it, synced,
// renamed over it), reporting the pass as the Checksums phase. An output that
// is the file published is refused before the pass.
PublishResult RunPublish(const PublishOptions& options, ExchangeObserver& observer);
