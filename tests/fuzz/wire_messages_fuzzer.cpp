// The fixed-width messages as either side reads them: texts, the decimal
// counts and indices, the announces, the list's entries, and the server's
// verdicts on an offer and an announce.

#include <cstdint>
#include <cstring>
#include <string>

#include "exchange_session.h"
#include "fuzz_checks.h"
#include "wire_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = TextOf(data, size);
    FUZZ_CHECK(text.size() <= size && text.find('\0') == std::string::npos);

    bool ok = false;
    const int32_t value = ParseDecimal(text, ok);
    if (!ok) FUZZ_CHECK(value == 0);
    // A number read back from its own field is itself.
    bool again = false;
    FUZZ_CHECK(ParseDecimal(TextOf(EncodeNumberField(value).data(), kNumberFieldBytes), again) == value);
    FUZZ_CHECK(again);

    if (size >= kEndMarkerBytes) (void)IsEndMarker(data);
    bool large = false;
    bool summary = false;
    (void)OfferServed(text, large, summary);

    if (size >= kFileAnnounceBytes) {
        FileAnnounce announce;
        std::memcpy(announce.data(), data, announce.size());
        int32_t fileSize = 0;
        uint16_t kb = 0;
        DecodeFileAnnounce(announce, fileSize, kb);
        FUZZ_CHECK(EncodeFileAnnounce(fileSize, kb) == announce);
        (void)AnnounceRefused(fileSize, kb, 4 * 1024 + 100);
    }
    if (size >= kLargeFileAnnounceBytes) {
        LargeFileAnnounce announce;
        std::memcpy(announce.data(), data, announce.size());
        int64_t fileSize = 0;
        uint16_t kb = 0;
        DecodeLargeFileAnnounce(announce, fileSize, kb);
        FUZZ_CHECK(EncodeLargeFileAnnounce(fileSize, kb) == announce);
        (void)AnnounceRefused(fileSize, kb, int64_t{3} << 31);
    }
    for (size_t i = 0; i + 1 <= size / 4; ++i) (void)DecodeCrcEntry(data, i);
    return 0;
}
