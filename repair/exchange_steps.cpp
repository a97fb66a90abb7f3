#include "exchange_steps.h"

#include <algorithm>
#include <cinttypes>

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

void RunChecksumPass(SessionUi& ui, FILE* file, const BlockLayout& layout, ProgressMeter& meter,
                     std::vector<uint32_t>& crcs) {
    meter.Begin(layout.lastIndex, layout.blockCount);
    ui.Activity(kCalculatingText);
    for (int64_t i = 0; i <= layout.lastIndex; ++i) {
        const int64_t start = layout.StartOf(i);
        crcs[static_cast<size_t>(i)] = ui.BlockCrc(file, start, start + layout.LengthOf(i));
        meter.Tick(i);
    }
    ui.Activity(kIdleText);
}

std::chrono::milliseconds ChecksumPassAllowance(int64_t fileSize) {
    return std::chrono::milliseconds{std::max<int64_t>(fileSize, 0) / 10000};
}

std::string TransferredText(int32_t done, int32_t total) {
    char text[64] = {};
    std::snprintf(text, sizeof text, kTransferredFormat, done, total);
    return text;
}
