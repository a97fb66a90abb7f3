// A Content-Range value as a web server sends it: one that reads is a range
// within its object, and reads the same written again.

#include <cstdint>
#include <string>

#include "fuzz_checks.h"
#include "range_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::optional<ContentRange> range = ParseContentRange(value);
    if (!range) return 0;
    FUZZ_CHECK(range->first >= 0 && range->first <= range->last);
    FUZZ_CHECK(range->total == -1 || (range->total >= 0 && range->last < range->total));
    const std::string again = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                              "/" + (range->total < 0 ? std::string("*") : std::to_string(range->total));
    const std::optional<ContentRange> reread = ParseContentRange(again);
    FUZZ_CHECK(reread && reread->first == range->first && reread->last == range->last &&
               reread->total == range->total);
    return 0;
}
