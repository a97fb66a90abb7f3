// A body answering range requests, fed as it would arrive. The input is the
// boundary on its first line (none: a plain body), the object's size in
// decimal on the second, then the body. The same body fed whole and fed in
// small pieces gives the same bytes at the same offsets, and a multipart body
// writes only within its object.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "range_body.h"

namespace {

struct Run {
    std::vector<std::pair<int64_t, uint8_t>> bytes;  // (offset, byte), in the order given
    bool fed = true;
    bool ended = false;
    std::string error;
    int parts = 0;
};

std::string LineAt(const uint8_t* data, size_t size, size_t& at) {
    const size_t begin = at;
    while (at < size && data[at] != '\n') ++at;
    std::string line(reinterpret_cast<const char*>(data + begin), at - begin);
    if (at < size) ++at;
    return line;
}

Run Feed(const std::string& boundary, int64_t objectSize, const uint8_t* body, size_t size, bool pieces) {
    RangeBody parser;
    if (boundary.empty()) {
        parser.StartPlain(objectSize);
    } else {
        parser.StartMultipart(boundary, objectSize);
    }
    Run run;
    const RangeBody::Sink sink = [&](int64_t offset, const uint8_t* data, size_t length) {
        if (!boundary.empty()) {
            FUZZ_CHECK(offset >= 0 && offset + static_cast<int64_t>(length) <= objectSize);
        }
        for (size_t i = 0; i < length; ++i) run.bytes.emplace_back(offset + static_cast<int64_t>(i), data[i]);
    };
    static constexpr size_t kPieces[] = {1, 3, 17, 512};
    size_t at = 0;
    for (size_t round = 0; at < size && run.fed; ++round) {
        const size_t take = pieces ? std::min(kPieces[round % 4], size - at) : size - at;
        run.fed = parser.Feed(body + at, take, sink);
        at += take;
    }
    run.ended = parser.Ended();
    run.error = parser.Error();
    run.parts = parser.Parts();
    FUZZ_CHECK(run.fed == run.error.empty());
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    const std::string boundary = LineAt(data, size, at);
    const std::string sizeText = LineAt(data, size, at);
    if (boundary.size() > 70 || sizeText.size() > 12) return 0;
    int64_t objectSize = 0;
    for (char c : sizeText) {
        if (c < '0' || c > '9') return 0;
        objectSize = objectSize * 10 + (c - '0');
    }
    const Run whole = Feed(boundary, objectSize, data + at, size - at, false);
    const Run pieces = Feed(boundary, objectSize, data + at, size - at, true);
    FUZZ_CHECK(whole.fed == pieces.fed && whole.ended == pieces.ended && whole.parts == pieces.parts);
    FUZZ_CHECK(whole.bytes == pieces.bytes);
    return 0;
}
