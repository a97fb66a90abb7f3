/*
 * Pins the byte layout of the wire messages by comparing encoder output with byte sequences
 * written out by hand, and feeds such literal bytes to the decoders and parsers. Most tests are
 * tables walked by one loop, with the failing row's input or expected text often streamed into the
 * message. The two announce tests decode the table's bytes rather than the encoder's output, so an
 * error shared by both directions cannot cancel itself out. No state passes between the tests.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "wire_messages.h"

namespace {

// Copies a fixed-width message into a vector, so that messages of different N fit one table and a
// comparison checks the length as well as the bytes.
template <size_t N>
std::vector<uint8_t> Of(const std::array<uint8_t, N>& message) {
    return {message.begin(), message.end()};
}

std::vector<uint8_t> Chars(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

TEST(WireMessages, TextMessagesHaveTheirWidthAndNulPadding) {
    using namespace std::string_literals;
    // The s suffix keeps embedded NULs, so "RDY\0"s is four bytes; a plain literal converted to
    // std::string would stop at the NUL and lose the padding under test. Text longer than its
    // field is cut with no terminator: "toolongtext" in six bytes gives "toolon". Number fields
    // are 30 bytes, so 12345 is five digits and 25 NULs.
    const std::pair<std::vector<uint8_t>, std::string> cases[] = {
        {Of(EncodeVersionOffer("1.0006 ")), "1.0006 \0"s},
        {Of(EncodeVerdict("OKVER")), "OKVER\0"s},
        {Of(EncodeVerdict("NOVER")), "NOVER\0"s},
        {Of(EncodeVerdict("OKFIL")), "OKFIL\0"s},
        {Of(EncodeVerdict("NOFIL")), "NOFIL\0"s},
        {Of(EncodeReadySignal()), "RDY\0"s},
        {Of(EncodeAck()), "OK\0"s},
        {Of(EncodeEndMarker()), "-1\0"s},
        {Of(EncodeText<6>("toolongtext")), "toolon"s},
        {Of(EncodeNumberField(0)), "0"s + std::string(29, '\0')},
        {Of(EncodeNumberField(12345)), "12345"s + std::string(25, '\0')},
        {Of(EncodeNumberField(2147483647)), "2147483647"s + std::string(20, '\0')},
        {Of(EncodeNumberField(int64_t{5} << 30)), "5368709120"s + std::string(20, '\0')},
        {Of(EncodeVersionOffer("2.0000 ")), "2.0000 \0"s},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(bytes, Chars(expected)) << expected;
}

TEST(WireMessages, FileAnnounceIsBigEndianAndTheSizeSigned) {
    struct Case {
        int32_t size;
        uint16_t kb;
        std::vector<uint8_t> bytes;
    };
    // The size takes four bytes and the block size two, high byte first: 1000000 is 0x000F4240,
    // sent as 00 0F 42 40. The negative rows show that the sign survives as two's complement.
    const Case cases[] = {
        {1000000, 16, {0x00, 0x0F, 0x42, 0x40, 0x00, 0x10}},
        {0, 1024, {0x00, 0x00, 0x00, 0x00, 0x04, 0x00}},
        {2147483647, 1, {0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x01}},
        {-1, 65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {INT32_MIN, 0x0102, {0x80, 0x00, 0x00, 0x00, 0x01, 0x02}},
    };
    for (const auto& [size, kb, bytes] : cases) {
        EXPECT_EQ(Of(EncodeFileAnnounce(size, kb)), bytes) << size;
        FileAnnounce message{};
        std::copy(bytes.begin(), bytes.end(), message.begin());
        int32_t decodedSize = 0;
        uint16_t decodedKb = 0;
        DecodeFileAnnounce(message, decodedSize, decodedKb);
        EXPECT_EQ(decodedSize, size);
        EXPECT_EQ(decodedKb, kb);
    }
}

TEST(WireMessages, LargeFileAnnounceIsASixtyFourBitSizeThenTheBlockSize) {
    struct Case {
        int64_t size;
        uint16_t kb;
        std::vector<uint8_t> bytes;
    };
    // Starts at 2^31, the first size a signed 32-bit field cannot hold. 2^32 + 5 puts 1 in the
    // upper four bytes and 5 in the lower four, so swapped halves would show.
    const Case cases[] = {
        {int64_t{1} << 31, 16, {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x10}},
        {(int64_t{1} << 32) + 5, 1024, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x04, 0x00}},
        {0x0102030405060708, 0x0A0B, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B}},
        {-2, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x01}},
    };
    for (const auto& [size, kb, bytes] : cases) {
        EXPECT_EQ(Of(EncodeLargeFileAnnounce(size, kb)), bytes) << size;
        LargeFileAnnounce message{};
        std::copy(bytes.begin(), bytes.end(), message.begin());
        int64_t decodedSize = 0;
        uint16_t decodedKb = 0;
        DecodeLargeFileAnnounce(message, decodedSize, decodedKb);
        EXPECT_EQ(decodedSize, size);
        EXPECT_EQ(decodedKb, kb);
    }
}

TEST(WireMessages, CrcListIsLittleEndianBothWays) {
    const std::vector<uint32_t> crcs = {0xCBF43926u, 0, 0x01020304u};
    const std::vector<uint8_t> bytes = {0x26, 0x39, 0xF4, 0xCB, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(EncodeCrcList(crcs), bytes);
    // The second argument is an entry index, not a byte offset: entry 2 is read from bytes 8 to
    // 11, 04 03 02 01, giving 0x01020304.
    for (size_t i = 0; i < crcs.size(); ++i) EXPECT_EQ(DecodeCrcEntry(bytes.data(), i), crcs[i]) << i;
    EXPECT_TRUE(EncodeCrcList({}).empty());
}

TEST(WireMessages, TextsEndAtTheFirstNulOrTheMessageEnd) {
    // The second row has no NUL, so only the length passed in ends the text. In the last row Z is
    // dropped because it follows the first NUL.
    const std::pair<std::vector<uint8_t>, std::string> cases[] = {
        {{'R', 'D', 'Y', 0}, "RDY"},
        {{'R', 'D', 'Y', 'X'}, "RDYX"},
        {{0, 'A', 'B'}, ""},
        {{'O', 'K', 0, 'Z', 0, 0}, "OK"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(TextOf(bytes.data(), bytes.size()), text);
}

TEST(WireMessages, DecimalsAreReadLikeStrtolWithinThirtyTwoBits) {
    struct Case {
        std::string text;
        int32_t value;
        bool ok;
    };
    // Leading whitespace, one sign and trailing non-digits are accepted, but at least one digit
    // must directly follow the sign, so "- 5" fails. Unlike strtol, a value out of range is not
    // clamped: 2147483648 yields 0 and false. Leading zeros do not count towards overflow.
    const Case cases[] = {
        {"0", 0, true},
        {"42", 42, true},
        {"  \t\n17", 17, true},
        {"+8", 8, true},
        {"-5", -5, true},
        {"12abc", 12, true},
        {"7 9", 7, true},
        {"2147483647", 2147483647, true},
        {"-2147483648", INT32_MIN, true},
        {"000000000000000000000000000003", 3, true},
        {"2147483648", 0, false},
        {"-2147483649", 0, false},
        {"99999999999999999999", 0, false},
        {"", 0, false},
        {"abc", 0, false},
        {"-", 0, false},
        {"- 5", 0, false},
        {" ", 0, false},
    };
    for (const auto& [text, value, ok] : cases) {
        // Starts as the opposite of the expected flag, so the check fails unless ParseDecimal
        // writes it on success and on failure alike.
        bool parsed = !ok;
        EXPECT_EQ(ParseDecimal(text, parsed), value) << '"' << text << '"';
        EXPECT_EQ(parsed, ok) << '"' << text << '"';
    }
}

TEST(WireMessages, OnlyMinusOneAndNulIsTheEndMarker) {
    // IsEndMarker gets no length, so each row supplies three bytes. The third must be NUL, or text
    // beginning "-10" would pass for the marker.
    const std::pair<std::vector<uint8_t>, bool> cases[] = {
        {{'-', '1', 0}, true}, {{'-', '1', '0'}, false}, {{'-', '2', 0}, false}, {{'1', 0, 0}, false}};
    for (const auto& [bytes, isEnd] : cases) EXPECT_EQ(IsEndMarker(bytes.data()), isEnd);
}
