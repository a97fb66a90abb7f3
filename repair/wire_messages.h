#pragma once
// The repair conversation, message by message. The exchange is lock-step: the
// receiver always knows which message comes next and how long it is, so no
// message carries a type or a length.
//
//   client -> server  VersionOffer   8 bytes  "1.0006 " NUL
//   server -> client  VersionVerdict 6 bytes  "OKVER" NUL | "NOVER" NUL
//   client -> server  FileAnnounce   6 bytes  size (32-bit big-endian), KB (16-bit big-endian)
//   server -> client  FileVerdict    6 bytes  "OKFIL" NUL | "NOFIL" NUL
//   client -> server  ReadySignal    4 bytes  "RDY" NUL
//   server -> client  CrcListTransfer 4*K bytes, paced; entry i = CRC-32 of block i, little-endian
//   client -> server  DiffCount     30 bytes  decimal digits, NUL padded
//   server -> client  CountAck       3 bytes  "OK" NUL
//   then, for each differing block i in ascending order:
//   client -> server  BlockRequest  30 bytes  decimal index, NUL padded
//   server -> client  BlockTransfer  B bytes (L for the last block), paced
//   client -> server  EndMarker      3 bytes  "-1" NUL  (only when some block was requested)
//
// Files of 2^31 bytes or more, and only they, use the large form: the client
// offers "2.0000 " NUL instead (still 8 bytes, so a server that knows only the
// 32-bit form answers "NOVER"), and after "OKVER" its FileAnnounce is 10 bytes:
// size (64-bit big-endian), KB (16-bit big-endian). Everything else is as above.
//
// Paced payloads go in 1024-byte pieces; the receiver answers each full piece
// with a PieceAck ("OK" NUL, 3 bytes); a final short piece is not answered.
// Texts end at their first NUL or at the end of the message and compare byte
// for byte.
//
// The summary exchange, spoken only between mendle peers, is offered as
// "3.0000 " NUL (the same width, so an older server answers "NOVER"). Its
// numbers are little-endian; its requests begin with a 4-byte tag:
//   client -> server  SummaryAnnounce 16 bytes  size (u64), KB (u16), 0 (u16), W (u32)
//   server -> client  the two verdicts, as above
//   server -> client  SummaryHeader   32 + 16*W  the root, then symbols 0 .. W-1 of the stream
//   client -> server  MoreRequest      8 bytes  "MOR" NUL, m (u32)  -> the next m symbols
//   client -> server  ListRequest      4 bytes  "LST" NUL           -> 8 bytes of each block's hash
//   client -> server  BlockRequest3    8 + 4*c  "GET" NUL, c (u32), c indices (u32)
//   server -> client  HashedBlock     32 + its length  the block's hash, then its bytes
//   client -> server  SummaryEnd       4 bytes  "END" NUL
// A symbol is sum (u64), the low 32 bits of its check (u32), count (i32).
// Blocks are ceil(size / block bytes): no empty block at the end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange_constants.h"

constexpr size_t kVersionOfferBytes = 8;
constexpr size_t kVerdictBytes = 6;
constexpr size_t kFileAnnounceBytes = 6;
constexpr size_t kLargeFileAnnounceBytes = 10;
constexpr size_t kReadySignalBytes = 4;
constexpr size_t kAckBytes = 3;
constexpr size_t kNumberFieldBytes = 30;
constexpr size_t kEndMarkerBytes = 3;
constexpr size_t kPieceBytes = 1024;

inline constexpr char kVersionOk[] = "OKVER";
inline constexpr char kVersionNo[] = "NOVER";
inline constexpr char kFileOk[] = "OKFIL";
inline constexpr char kFileNo[] = "NOFIL";
inline constexpr char kReady[] = "RDY";
inline constexpr char kAck[] = "OK";
inline constexpr char kEndMarker[] = "-1";

// The summary exchange's offer (same width as the others).
inline constexpr char g_summaryVersionText[] = "3.0000 ";
constexpr size_t kSummaryAnnounceBytes = 16;
constexpr size_t kSummaryTagBytes = 4;
constexpr size_t kSummaryCountBytes = 4;  // m, c and each index
constexpr size_t kSummaryRootBytes = 32;
constexpr size_t kBlockHashBytes = 32;
constexpr size_t kHashListEntryBytes = 8;
// W, m and c each; the symbols asked for in all are at most this plus 2n.
constexpr uint32_t kMostSummaryCount = 65536;

inline constexpr char kMoreTag[] = "MOR";
inline constexpr char kListTag[] = "LST";
inline constexpr char kGetTag[] = "GET";
inline constexpr char kSummaryEndTag[] = "END";

using VersionOffer = std::array<uint8_t, kVersionOfferBytes>;
using Verdict = std::array<uint8_t, kVerdictBytes>;
using FileAnnounce = std::array<uint8_t, kFileAnnounceBytes>;
using LargeFileAnnounce = std::array<uint8_t, kLargeFileAnnounceBytes>;
using ReadySignal = std::array<uint8_t, kReadySignalBytes>;
using Ack = std::array<uint8_t, kAckBytes>;
using NumberField = std::array<uint8_t, kNumberFieldBytes>;

// A text message of fixed width: the text's bytes, then NULs (the text is cut
// to the width).
template <size_t N>
std::array<uint8_t, N> EncodeText(const char* text);

VersionOffer EncodeVersionOffer(const char* versionText);
Verdict EncodeVerdict(const char* verdict);
ReadySignal EncodeReadySignal();
Ack EncodeAck();
Ack EncodeEndMarker();

FileAnnounce EncodeFileAnnounce(int32_t fileSize, uint16_t blockSizeKB);
// The size is the signed 32-bit number it is.
void DecodeFileAnnounce(const FileAnnounce& message, int32_t& fileSize, uint16_t& blockSizeKB);
LargeFileAnnounce EncodeLargeFileAnnounce(int64_t fileSize, uint16_t blockSizeKB);
// The size is the signed 64-bit number it is.
void DecodeLargeFileAnnounce(const LargeFileAnnounce& message, int64_t& fileSize, uint16_t& blockSizeKB);

struct SummaryAnnounce {
    uint64_t fileSize = 0;
    uint16_t blockSizeKB = 0;
    uint16_t reserved = 0;
    uint32_t firstSymbols = 0;  // W
};
std::array<uint8_t, kSummaryAnnounceBytes> EncodeSummaryAnnounce(const SummaryAnnounce& announce);
SummaryAnnounce DecodeSummaryAnnounce(const std::array<uint8_t, kSummaryAnnounceBytes>& message);
using SummaryTag = std::array<uint8_t, kSummaryTagBytes>;
SummaryTag EncodeSummaryTag(const char* tag);
// A tag with its u32 behind it (MoreRequest, and a BlockRequest3's head).
std::array<uint8_t, kSummaryTagBytes + kSummaryCountBytes> EncodeTaggedCount(const char* tag, uint32_t count);

// Little-endian numbers of the summary exchange, width bytes at at.
void PutLittleEndian(uint8_t* at, uint64_t value, size_t width);
uint64_t GetLittleEndian(const uint8_t* at, size_t width);

// A count or block index: "%d" digits, NUL padded to 30 bytes.
NumberField EncodeNumberField(int64_t value);

// A received text: its bytes up to the first NUL or the end.
std::string TextOf(const uint8_t* bytes, size_t length);

// A decimal text read as the server reads counts and indices: leading white
// space skipped, an optional sign and the digits behind it, anything after
// ignored, no digits gives 0. ok tells whether there were digits and the value
// fits 32 bits (0 is returned when it does not).
int32_t ParseDecimal(const std::string& text, bool& ok);

// The three bytes of a request slot are the EndMarker.
bool IsEndMarker(const uint8_t* first3);

// The checksum list as it travels: 4 bytes per entry, little-endian.
std::vector<uint8_t> EncodeCrcList(const std::vector<uint32_t>& crcs);
// Entry index of a list as it travels, read where it lies.
uint32_t DecodeCrcEntry(const uint8_t* bytes, size_t index);
