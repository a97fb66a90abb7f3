#pragma once
// Steps both sessions take alike: the block layout once the sizes agreed and
// the checksum pass over one's own copy.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block_size.h"
#include "crc_pass.h"
#include "exchange_session.h"
#include "socket_layer.h"

// B, J and K of a file of fileSize bytes cut into blocks of blockSizeKB (1..1024).
struct BlockLayout {
    int64_t fileSize = 0;
    int32_t blockBytes = 0;  // B
    int64_t lastIndex = 0;   // J: the full blocks; the last block holds the rest
    int64_t blockCount = 0;  // K = J + 1

    int64_t StartOf(int64_t index) const { return index * blockBytes; }
    int32_t LengthOf(int64_t index) const {
        return index == lastIndex ? static_cast<int32_t>(fileSize - lastIndex * blockBytes) : blockBytes;
    }
};

BlockLayout LayoutOf(int64_t fileSize, int32_t blockSizeKB);

// Whether the list of a file (0 .. 2^63 - 1 bytes) at blockSizeKB stays within kMaxListEntries.
bool ListFits(int64_t fileSize, int32_t blockSizeKB);
// The smallest block size in KB whose list fits the file, or 0 when none does.
int32_t SmallestFittingBlockSizeKB(int64_t fileSize);

// The pass over one's own copy, begun as soon as the layout is known (the
// client: at the start command, beside the connect and the handshake).
// threads: the pass's, 0 for one per core; strongHashes: each block's strong
// hash too, in the same read.
std::unique_ptr<CrcPass> StartChecksumPass(FILE* file, const BlockLayout& layout,
                                           const std::atomic<bool>* stop = nullptr, int threads = 0,
                                           bool strongHashes = false);

enum class ChecksumPassEnd {
    Listed,   // crcs holds the list (of the bytes there were, when the file was short)
    Stopped,  // meanwhile said false, or a stop ended the pass
    Failed,   // the pass could not run (a thread or its memory); the failure reason says why
};

// Fills crcs (K entries) with the checksum of each block of file, reporting
// the checksum phase and its blocks as they are done. A pass begun earlier
// (early, of this layout) is waited for instead of a new one; what it did
// before is reported now. meanwhile runs every few milliseconds during the
// wait; when it says false the pass stops and Stopped is returned, with
// nothing more reported. hashes, when given, gets each block's strong hash
// (K of them): a pass begun here makes them, an early one must have been
// begun with them.
ChecksumPassEnd RunChecksumPass(ExchangeReport& report, FILE* file, const BlockLayout& layout,
                                std::vector<uint32_t>& crcs, CrcPass* early = nullptr,
                                const std::function<bool()>& meanwhile = {}, int threads = 0,
                                std::vector<StrongHash>* hashes = nullptr);

// The blocks of the summary exchange: ceil(size / B), no empty block at the end.
int64_t SummaryBlockCount(const BlockLayout& layout);

// How much longer than the peer time-out one side may wait for the other's
// checksum pass over a file of fileSize bytes: a disk reading 10 MB/s.
std::chrono::milliseconds ChecksumPassAllowance(int64_t fileSize);
