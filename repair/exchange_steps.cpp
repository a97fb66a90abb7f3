/*
 * Cuts a file into numbered blocks, finds block sizes whose checksum list stays within the limit,
 * and collects the file's checksums. StartChecksumPass only launches a pass; RunChecksumPass waits
 * for that one or launches its own, then moves the results out, so a pass can be collected only
 * once.
 */
#include "exchange_steps.h"

#include <algorithm>
#include <cinttypes>

#include "failure_reason.h"
#include "pacing_limits.h"

// The block size must be valid beforehand, as it divides here. A file of exactly 3 B gets J = 3
// and K = 4, the last block being empty.
BlockLayout LayoutOf(int64_t fileSize, int32_t blockSizeKB) {
    BlockLayout layout;
    layout.fileSize = fileSize;
    layout.blockBytes = BlockBytesOf(blockSizeKB);
    layout.lastIndex = fileSize / layout.blockBytes;
    layout.blockCount = layout.lastIndex + 1;
    return layout;
}

bool ListFits(int64_t fileSize, int32_t blockSizeKB) {
    // The block size is tested first because the division relies on it; the count is LayoutOf's K,
    // an empty last block included.
    return IsBlockSizeKB(blockSizeKB) && fileSize >= 0 &&
           fileSize / BlockBytesOf(blockSizeKB) + 1 <= kMaxListEntries;
}

int32_t SmallestFittingBlockSizeKB(int64_t fileSize) {
    for (int32_t kb = kMinBlockSizeKB; kb <= kMaxBlockSizeKB; ++kb) {
        if (ListFits(fileSize, kb)) return kb;
    }
    return 0;
}

std::unique_ptr<CrcPass> StartChecksumPass(FILE* file, const BlockLayout& layout,
                                           const std::atomic<bool>* stop, int threads, bool strongHashes) {
    PassOptions options;
    options.strongHashes = strongHashes;
    options.stop = stop;
    options.threads = threads;
    return std::make_unique<CrcPass>(fileno(file), 0, layout.fileSize, layout.blockBytes, options);
}

ChecksumPassEnd RunChecksumPass(ExchangeReport& report, FILE* file, const BlockLayout& layout,
                                std::vector<uint32_t>& crcs, CrcPass* early,
                                const std::function<bool()>& meanwhile, int threads,
                                std::vector<StrongHash>* hashes) {
    std::unique_ptr<CrcPass> own;
    CrcPass* pass = early;
    if (pass == nullptr) {
        // The pass brings its own list: a list the caller made ready would only double the memory.
        std::vector<uint32_t>().swap(crcs);
        own = StartChecksumPass(file, layout, nullptr, threads, hashes != nullptr);
        pass = own.get();
    }
    report.Phase(ExchangePhase::Checksums, layout.blockCount, layout.fileSize);
    // A block counts as done once the bytes before its end are, as if the blocks went in order.
    bool going = true;
    const PassResult result = pass->Wait([&](int64_t bytesDone) {
        // Once meanwhile has said false it is not asked again, and progress stays silent.
        if (going && meanwhile && !meanwhile()) {
            going = false;
            pass->Stop();
        }
        // With B = 1024 and 2500 bytes, all bytes done gives 2 of K = 3; the partial last block is
        // counted only after the wait.
        if (going) report.Progress(std::min(bytesDone / layout.blockBytes, layout.blockCount), bytesDone);
    });
    if (result.failed) {
        // Reasons are kept per thread, so the pass's failure is set here, on the waiting thread.
        SetFailureReason(result.failure);
        return ChecksumPassEnd::Failed;
    }
    if (!going || result.stopped) return ChecksumPassEnd::Stopped;
    report.Progress(layout.blockCount, result.bytesRead);
    crcs = std::move(pass->Crcs());
    if (hashes != nullptr) *hashes = std::move(pass->StrongHashes());
    // The file ended before its size: the bytes that were there are in the list.
    if (!result.complete) report.Event(ExchangeEventKind::ShortFile);
    report.Event(ExchangeEventKind::ChecksumsDone);
    return ChecksumPassEnd::Listed;
}

std::chrono::milliseconds ChecksumPassAllowance(int64_t fileSize) {
    return std::chrono::milliseconds{std::max<int64_t>(fileSize, 0) / kChecksumPassBytesPerMs};
}

int64_t SummaryBlockCount(const BlockLayout& layout) {
    // A file of 3 B gives 3 here against K = 4, one byte more gives 4, and an empty file gives 0.
    return layout.fileSize % layout.blockBytes == 0 ? layout.lastIndex : layout.blockCount;
}
