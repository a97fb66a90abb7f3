#include "wire_messages.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

template <size_t N>
std::array<uint8_t, N> EncodeText(const char* text) {
    std::array<uint8_t, N> message{};
    // strnlen looks at no more than N bytes, so a text that fills the width goes out without a
    // NUL; a shorter one is padded by the zeroed array.
    const size_t length = strnlen(text, N);
    std::memcpy(message.data(), text, length);
    return message;
}

// The widths of the text messages.
template std::array<uint8_t, kAckBytes> EncodeText<kAckBytes>(const char*);
template std::array<uint8_t, kReadySignalBytes> EncodeText<kReadySignalBytes>(const char*);
template std::array<uint8_t, kVerdictBytes> EncodeText<kVerdictBytes>(const char*);
template std::array<uint8_t, kVersionOfferBytes> EncodeText<kVersionOfferBytes>(const char*);
template std::array<uint8_t, kNumberFieldBytes> EncodeText<kNumberFieldBytes>(const char*);

VersionOffer EncodeVersionOffer(const char* versionText) {
    return EncodeText<kVersionOfferBytes>(versionText);
}

Verdict EncodeVerdict(const char* verdict) {
    return EncodeText<kVerdictBytes>(verdict);
}

ReadySignal EncodeReadySignal() {
    return EncodeText<kReadySignalBytes>(kReady);
}

Ack EncodeAck() {
    return EncodeText<kAckBytes>(kAck);
}

Ack EncodeEndMarker() {
    // The end marker is as wide as an Ack (3 bytes), so it shares that type and the instantiation
    // made for kAckBytes.
    return EncodeText<kEndMarkerBytes>(kEndMarker);
}

FileAnnounce EncodeFileAnnounce(int32_t fileSize, uint16_t blockSizeKB) {
    const auto size = static_cast<uint32_t>(fileSize);
    // Size 100000 (0x000186A0) with 64 KB blocks becomes 00 01 86 A0 00 40.
    return {static_cast<uint8_t>(size >> 24),       static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 8),        static_cast<uint8_t>(size),
            static_cast<uint8_t>(blockSizeKB >> 8), static_cast<uint8_t>(blockSizeKB)};
}

void DecodeFileAnnounce(const FileAnnounce& message, int32_t& fileSize, uint16_t& blockSizeKB) {
    // Each byte is widened to unsigned before the shift; a plain byte would become a signed int,
    // which a top byte of 0x80 or more overflows.
    const uint32_t size = uint32_t{message[0]} << 24 | uint32_t{message[1]} << 16 |
                          uint32_t{message[2]} << 8 | uint32_t{message[3]};
    fileSize = static_cast<int32_t>(size);
    blockSizeKB = static_cast<uint16_t>(message[4] << 8 | message[5]);
}

LargeFileAnnounce EncodeLargeFileAnnounce(int64_t fileSize, uint16_t blockSizeKB) {
    const auto size = static_cast<uint64_t>(fileSize);
    LargeFileAnnounce message{};
    for (size_t k = 0; k < 8; ++k) message[k] = static_cast<uint8_t>(size >> (56 - 8 * k));
    message[8] = static_cast<uint8_t>(blockSizeKB >> 8);
    message[9] = static_cast<uint8_t>(blockSizeKB);
    return message;
}

void DecodeLargeFileAnnounce(const LargeFileAnnounce& message, int64_t& fileSize, uint16_t& blockSizeKB) {
    uint64_t size = 0;
    for (size_t k = 0; k < 8; ++k) size = size << 8 | message[k];
    fileSize = static_cast<int64_t>(size);
    blockSizeKB = static_cast<uint16_t>(message[8] << 8 | message[9]);
}

NumberField EncodeNumberField(int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the digits are never cut
    // and NULs always follow them.
    char digits[kNumberFieldBytes + 1] = {};
    std::snprintf(digits, sizeof digits, "%" PRId64, value);
    return EncodeText<kNumberFieldBytes>(digits);
}

std::string TextOf(const uint8_t* bytes, size_t length) {
    const void* nul = std::memchr(bytes, 0, length);
    const size_t textLength = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) : length;
    return std::string(reinterpret_cast<const char*>(bytes), textLength);
}

int32_t ParseDecimal(const std::string& text, bool& ok) {
    size_t at = 0;
    const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (at < text.size() && isSpace(text[at])) ++at;
    bool negative = false;
    // One sign at most is taken: in "+-5" the minus stops the digit loop at once, and ok becomes
    // false.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // Kept below 2^32 so it cannot overflow; anything past 2^31 is out of range anyway.
    int64_t magnitude = 0;
    bool digits = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        digits = true;
        magnitude = std::min<int64_t>(magnitude * 10 + (text[at] - '0'), int64_t{1} << 32);
        ++at;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    // The range is not symmetric: "-2147483648" is accepted, "2147483648" is not.
    ok = digits && value >= INT32_MIN && value <= INT32_MAX;
    return ok ? static_cast<int32_t>(value) : 0;
}

bool IsEndMarker(const uint8_t* first3) {
    // The NUL is compared too, so a field that starts with "-12" is no end marker.
    return std::memcmp(first3, kEndMarker, kEndMarkerBytes) == 0;
}

std::vector<uint8_t> EncodeCrcList(const std::vector<uint32_t>& crcs) {
    std::vector<uint8_t> bytes(crcs.size() * 4);
    for (size_t i = 0; i < crcs.size(); ++i) {
        // 0x12345678 travels as 78 56 34 12.
        for (size_t k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<uint8_t>(crcs[i] >> (8 * k));
    }
    return bytes;
}

uint32_t DecodeCrcEntry(const uint8_t* bytes, size_t index) {
    // Nothing checks index here: the caller must have 4 * index + 4 bytes in the list.
    const uint8_t* entry = bytes + 4 * index;
    return uint32_t{entry[0]} | uint32_t{entry[1]} << 8 | uint32_t{entry[2]} << 16 | uint32_t{entry[3]} << 24;
}

void PutLittleEndian(uint8_t* at, uint64_t value, size_t width) {
    for (size_t k = 0; k < width; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

uint64_t GetLittleEndian(const uint8_t* at, size_t width) {
    uint64_t value = 0;
    for (size_t k = width; k-- > 0;) value = value << 8 | at[k];
    return value;
}

std::array<uint8_t, kSummaryAnnounceBytes> EncodeSummaryAnnounce(const SummaryAnnounce& announce) {
    std::array<uint8_t, kSummaryAnnounceBytes> message{};
    PutLittleEndian(message.data(), announce.fileSize, 8);
    PutLittleEndian(message.data() + 8, announce.blockSizeKB, 2);
    PutLittleEndian(message.data() + 10, announce.reserved, 2);
    PutLittleEndian(message.data() + 12, announce.firstSymbols, 4);
    return message;
}

SummaryAnnounce DecodeSummaryAnnounce(const std::array<uint8_t, kSummaryAnnounceBytes>& message) {
    SummaryAnnounce announce;
    announce.fileSize = GetLittleEndian(message.data(), 8);
    announce.blockSizeKB = static_cast<uint16_t>(GetLittleEndian(message.data() + 8, 2));
    announce.reserved = static_cast<uint16_t>(GetLittleEndian(message.data() + 10, 2));
    announce.firstSymbols = static_cast<uint32_t>(GetLittleEndian(message.data() + 12, 4));
    return announce;
}

SummaryTag EncodeSummaryTag(const char* tag) {
    return EncodeText<kSummaryTagBytes>(tag);
}

std::array<uint8_t, kSummaryTagBytes + kSummaryCountBytes> EncodeTaggedCount(const char* tag,
                                                                             uint32_t count) {
    std::array<uint8_t, kSummaryTagBytes + kSummaryCountBytes> message{};
    const SummaryTag head = EncodeSummaryTag(tag);
    std::copy(head.begin(), head.end(), message.begin());
    PutLittleEndian(message.data() + kSummaryTagBytes, count, kSummaryCountBytes);
    return message;
}
