#include "exchange_steps.h"

#include <cinttypes>

BlockLayout LayoutOf(int32_t fileSize, int32_t blockSizeKB) {
    BlockLayout layout;
    layout.fileSize = fileSize;
    layout.blockBytes = blockSizeKB * 1024;
    layout.lastIndex = fileSize / layout.blockBytes;
    layout.blockCount = layout.lastIndex + 1;
    return layout;
}

void RunChecksumPass(SessionUi& ui, FILE* file, const BlockLayout& layout, ProgressMeter& meter,
                     std::vector<uint32_t>& crcs) {
    meter.Begin(layout.lastIndex, layout.blockCount);
    ui.Activity(kCalculatingText);
    for (int32_t i = 0; i <= layout.lastIndex; ++i) {
        const int32_t start = layout.StartOf(i);
        crcs[static_cast<size_t>(i)] = ui.BlockCrc(file, start, start + layout.LengthOf(i));
        meter.Tick(i);
    }
    ui.Activity(kIdleText);
}

std::string TransferredText(int32_t done, int32_t total) {
    char text[64] = {};
    std::snprintf(text, sizeof text, "Transferred %" PRId32 " of %" PRId32, done, total);
    return text;
}
