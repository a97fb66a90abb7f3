/*
 * Turns a list of block numbers into Range header values: neighbours become runs, and runs are
 * packed in order into requests within a count and a length limit.
 */
#include "range_plan.h"

#include <algorithm>

std::vector<BlockRun> MergeRuns(const std::vector<int64_t>& blocks) {
    std::vector<BlockRun> runs;
    for (int64_t block : blocks) {
        // Only the last run is looked at, so the input has to be ascending: 3, 4, 5, 9 gives 3 to
        // 5 and 9 to 9.
        if (!runs.empty() && runs.back().last + 1 == block) {
            runs.back().last = block;
        } else {
            runs.push_back({block, block});
        }
    }
    return runs;
}

std::string RangeText(const BlockRun& run, int64_t blockBytes, int64_t fileSize) {
    const int64_t begin = run.first * blockBytes;
    // The last block may be short: block 2 of 40000 bytes at 16384 gives "32768-39999".
    const int64_t end = std::min(fileSize, (run.last + 1) * blockBytes);
    return std::to_string(begin) + "-" + std::to_string(end - 1);
}

std::vector<std::vector<BlockRun>> GroupRequests(const std::vector<BlockRun>& runs, int64_t blockBytes,
                                                 int64_t fileSize, size_t maxRanges, size_t maxHeaderBytes) {
    std::vector<std::vector<BlockRun>> requests;
    size_t headerBytes = 0;
    for (const BlockRun& run : runs) {
        const size_t bytes = RangeText(run, blockBytes, fileSize).size();
        // The 1 stands for the comma. A run too long for the limit by itself still gets a request
        // of its own.
        const bool fits = !requests.empty() && requests.back().size() < maxRanges &&
                          headerBytes + 1 + bytes <= maxHeaderBytes;
        if (!fits) {
            requests.emplace_back();
            headerBytes = bytes;
        } else {
            headerBytes += 1 + bytes;
        }
        requests.back().push_back(run);
    }
    return requests;
}

std::string RangeValue(const std::vector<BlockRun>& runs, int64_t blockBytes, int64_t fileSize) {
    std::string value;
    for (const BlockRun& run : runs) {
        if (!value.empty()) value += ',';
        value += RangeText(run, blockBytes, fileSize);
    }
    return value;
}
