#pragma once
// Which bytes to ask a web server for: differing blocks merged with their
// neighbours into ranges, and ranges grouped into requests whose Range header
// stays well inside what servers take by default (nginx: one 8 KB buffer per
// header line; some object stores: 8 KB for every header together).

#include <cstdint>
#include <string>
#include <vector>

// Blocks first..last (inclusive), bytes [Begin, End) of a file of fileSize at blockBytes.
struct BlockRun {
    int64_t first = 0;
    int64_t last = 0;
};

inline constexpr size_t kMaxRangeHeaderBytes = 4000;  // the value after "Range: bytes="
inline constexpr size_t kMaxRangesPerRequest = 200;   // Apache's MaxRanges default

// Ascending block indices (no repeats) merged into runs of neighbours.
std::vector<BlockRun> MergeRuns(const std::vector<int64_t>& blocks);

// The byte range of a run: "first-last" as a Range header writes it (last inclusive).
std::string RangeText(const BlockRun& run, int64_t blockBytes, int64_t fileSize);

// Runs cut into requests: each a list of runs whose Range value fits within
// maxHeaderBytes and maxRanges; with maxRanges 1, one run per request.
std::vector<std::vector<BlockRun>> GroupRequests(const std::vector<BlockRun>& runs, int64_t blockBytes,
                                                 int64_t fileSize, size_t maxRanges = kMaxRangesPerRequest,
                                                 size_t maxHeaderBytes = kMaxRangeHeaderBytes);

// The Range value of a request: "0-16383,32768-49151".
std::string RangeValue(const std::vector<BlockRun>& runs, int64_t blockBytes, int64_t fileSize);
