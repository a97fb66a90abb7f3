#pragma once
// The list file published beside a file on a web server: the file's size and
// block size, the root of its blocks' SHA-256s, a prefix of the stream of
// coded symbols that the summary exchange sends, then each block's CRC-32 and
// SHA-256. A client reads the header and the first symbols with one range
// request, learns which blocks differ from them, and checks every block it
// fetches against its entry before writing it. docs/list-file.md gives the
// bytes.
//
// All numbers little-endian. A header of fixed fields, a table of sections
// (the root, the symbols and the block entries; a reader skips kinds it does
// not know), and the header's own CRC-32.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "strong_hash.h"

inline constexpr char kListMagic[8] = {'M', 'E', 'N', 'D', 'L', 'I', 'S', 'T'};
inline constexpr uint16_t kListFormatVersion = 1;
inline constexpr int64_t kListFixedBytes = 72;    // up to the section table
inline constexpr int64_t kListSectionBytes = 24;  // one row of the table
inline constexpr uint32_t kListMaxSections = 64;
inline constexpr int64_t kListEntryBytes = 36;  // CRC-32 and SHA-256 of one block
// No allocation is sized by a list's numbers beyond this many blocks.
inline constexpr int64_t kListMaxBlocks = int64_t{1} << 26;
// The smallest block a list has: mendle writes KB x 1024, KB 1 to 1024.
inline constexpr int64_t kListMinBlockBytes = 1024;
inline constexpr int64_t kListMaxBlockBytes = int64_t{1} << 20;

enum class ListSectionKind : uint16_t {
    Blocks = 1,   // level 0: one entry per block
    Root = 2,     // level 0: one 32-byte entry, the copy's root
    Symbols = 3,  // level 0: symbols 0, 1, ... of the copy's stream, 16 bytes each
};
inline constexpr int64_t kListRootBytes = 32;
inline constexpr int64_t kListSymbolBytes = 16;
// Header flag: the whole-file SHA-256 field holds zeros; the root stands for it.
inline constexpr uint16_t kListNoFileSha = 1;

// The symbols a list of blocks blocks carries: enough to decode about 3 % of
// the blocks differing (each is an item on either side, about 1.35 to 1.72
// symbols per item), so that a client that reads them all and still has to
// read every block entry pays less than 5 % more than the entries alone
// (16 x N / 10 bytes beside 36 x N), and never more bytes than the entries.
inline int64_t ListSymbolCount(int64_t blocks) {
    const int64_t wanted = 256 + (blocks + 9) / 10;
    const int64_t flat = blocks * kListEntryBytes / kListSymbolBytes;
    return wanted < flat ? wanted : flat;
}

struct ListSection {
    uint16_t kind = 0;
    uint16_t level = 0;
    uint32_t entryBytes = 0;
    uint64_t offset = 0;  // from the start of the list file
    uint64_t length = 0;
};

struct BlockEntry {
    uint32_t crc = 0;
    Sha256 sha{};
};

struct ListFile {
    int64_t fileSize = 0;
    int32_t blockBytes = 0;
    bool hasFileSha = true;  // false: fileSha is written as zeros, with kListNoFileSha
    Sha256 fileSha{};
    std::vector<BlockEntry> blocks;  // ceil(fileSize / blockBytes) entries
    // The summary; a list without a root has neither section (as mendle
    // before them wrote it).
    std::optional<Sha256> root;
    std::vector<uint8_t> symbols;  // their bytes, kListSymbolBytes each
};

// Blocks of a file of fileSize bytes at blockBytes: ceil(fileSize / blockBytes).
inline int64_t ListBlockCount(int64_t fileSize, int64_t blockBytes) {
    return fileSize / blockBytes + (fileSize % blockBytes != 0 ? 1 : 0);
}

// The bytes of the whole list file.
std::vector<uint8_t> EncodeList(const ListFile& list);

// The header's length from its first 16 bytes, or nothing when they are not a
// list's; error says why.
std::optional<int64_t> ListHeaderLength(const uint8_t* data, size_t size, std::string& error);

// The most bytes any sound list of a file of fileSize bytes holds: the
// longest header, the entries of the smallest blocks, and as many bytes
// again for sections a reader skips (a tree's upper levels, each smaller
// than the level below). A reader takes no more than this.
int64_t ListMostBytes(int64_t fileSize);

// The numbers of a list's header, each checked against the others.
struct ListHeader {
    int64_t headerLength = 0;
    int64_t fileSize = 0;
    int32_t blockBytes = 0;
    int64_t blocks = 0;
    uint16_t flags = 0;
    Sha256 fileSha{};
    std::vector<ListSection> sections;
    size_t blockSection = 0;  // the index of the one section of kind Blocks
    // The indices of the sections of kinds Root and Symbols; absent in older lists.
    std::optional<size_t> rootSection;
    std::optional<size_t> symbolSection;
    bool HasFileSha() const { return (flags & kListNoFileSha) == 0; }
};

// Reads and checks a list's whole header from the first bytes of a list
// (at least its header's length of them): the magic and version, the
// header's CRC-32, its length against its sections, the sizes (a block of
// kListMinBlockBytes to kListMaxBlockBytes, N = ceil(S / B), at most
// kListMaxBlocks), and every section after the header and within
// ListMostBytes(S), with exactly one block section of N entries and at most
// one root (32 bytes) and one symbol section (whole symbols). Nothing and
// a reason when any does not hold; it allocates nothing the numbers size.
std::optional<ListHeader> ReadListHeader(const uint8_t* data, size_t size, std::string& error);

// Reads a whole list file; nothing and a reason when it is not a sound one of
// this format (its header as ReadListHeader checks it, sections that the
// bytes do not hold, more bytes than ListMostBytes).
std::optional<ListFile> DecodeList(const uint8_t* data, size_t size, std::string& error);
