#pragma once
// The contiguous ranges the pass gives its threads, for the benches that
// read a file as the pass does: [begin, end) each.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine.h"

inline std::vector<std::pair<int64_t, int64_t>> Ranges(int64_t length, int threads) {
    const int64_t count = std::clamp<int64_t>(length / kPassMinRangeBytes, 1, threads);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t begin = 0;
    for (int64_t i = 1; i <= count; ++i) {
        const int64_t cut = i == count ? length : (length / count * i) / kPassReadBytes * kPassReadBytes;
        ranges.emplace_back(begin, cut);
        begin = cut;
    }
    return ranges;
}
