// The boundary of a multipart/byteranges Content-Type as a web server sends
// it: one that reads is 1 to 70 characters and reads the same quoted again.

#include <cstdint>
#include <string>

#include "fuzz_checks.h"
#include "range_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string contentType(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> boundary = ByterangesBoundary(contentType);
    if (!boundary) return 0;
    FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
    if (boundary->find('"') == std::string::npos) {
        const std::optional<std::string> again =
            ByterangesBoundary("multipart/byteranges; boundary=\"" + *boundary + "\"");
        FUZZ_CHECK(again && *again == *boundary);
    }
    return 0;
}
