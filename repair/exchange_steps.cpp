#include "exchange_steps.h"

#include <algorithm>
#include <cinttypes>

#include "failure_reason.h"
#include "pacing_limits.h"

BlockLayout LayoutOf(int64_t fileSize, int32_t blockSizeKB) {
    BlockLayout layout;
    layout.fileSize = fileSize;
    layout.blockBytes = BlockBytesOf(blockSizeKB);
    layout.lastIndex = fileSize / layout.blockBytes;
    layout.blockCount = layout.lastIndex + 1;
    return layout;
}

bool ListFits(int64_t fileSize, int32_t blockSizeKB) {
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
                                           const std::atomic<bool>* stop) {
    PassOptions options;
    options.stop = stop;
    return std::make_unique<CrcPass>(fileno(file), 0, layout.fileSize, layout.blockBytes, options);
}

ChecksumPassEnd RunChecksumPass(SessionUi& ui, FILE* file, const BlockLayout& layout, ProgressMeter& meter,
                                std::vector<uint32_t>& crcs, CrcPass* early,
                                const std::function<bool()>& meanwhile) {
    std::unique_ptr<CrcPass> own;
    CrcPass* pass = early;
    if (pass == nullptr) {
        // The pass brings its own list: a list the caller made ready would only double the memory.
        std::vector<uint32_t>().swap(crcs);
        own = StartChecksumPass(file, layout);
        pass = own.get();
    }
    meter.Begin(layout.lastIndex, layout.blockCount);
    ui.Activity(kCalculatingText);
    // Block i is ticked once the bytes before its end are done, as if the blocks went in order.
    int64_t ticked = 0;
    const auto tickTo = [&](int64_t blocks) {
        for (; ticked < std::min(blocks, layout.blockCount); ++ticked) meter.Tick(ticked);
    };
    bool going = true;
    const PassResult result = pass->Wait([&](int64_t bytesDone) {
        if (going && meanwhile && !meanwhile()) {
            going = false;
            pass->Stop();
        }
        if (going) tickTo(bytesDone / layout.blockBytes);
    });
    if (result.failed) {
        SetFailureReason(result.failure);
        return ChecksumPassEnd::Failed;
    }
    if (!going || result.stopped) return ChecksumPassEnd::Stopped;
    tickTo(layout.blockCount);
    crcs = std::move(pass->Crcs());
    // The file ended before its size: the bytes that were there are in the list.
    if (!result.complete) ui.LogText(kNotAtRightPositionLog);
    ui.Activity(kIdleText);
    return ChecksumPassEnd::Listed;
}

std::chrono::milliseconds ChecksumPassAllowance(int64_t fileSize) {
    return std::chrono::milliseconds{std::max<int64_t>(fileSize, 0) / kChecksumPassBytesPerMs};
}

std::string TransferredText(int32_t done, int32_t total) {
    char text[64] = {};
    std::snprintf(text, sizeof text, kTransferredFormat, done, total);
    return text;
}
