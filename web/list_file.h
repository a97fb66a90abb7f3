#pragma once
// The list file published beside a file on a web server: the file's size,
// block size and SHA-256, then each block's CRC-32 and SHA-256, so that a
// client can find its damaged blocks with its own CRC-32 pass and check every
// block it fetches before writing it. docs/list-file.md gives the bytes.
//
// All numbers little-endian. A header of fixed fields, a table of sections
// (the block entries today; upper levels of a checksum tree later, which a
// reader that does not know them skips), and the header's own CRC-32.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Sha256 = std::array<uint8_t, 32>;

inline constexpr char kListMagic[8] = {'M', 'E', 'N', 'D', 'L', 'I', 'S', 'T'};
inline constexpr uint16_t kListFormatVersion = 1;
inline constexpr int64_t kListFixedBytes = 72;    // up to the section table
inline constexpr int64_t kListSectionBytes = 24;  // one row of the table
inline constexpr uint32_t kListMaxSections = 64;
inline constexpr int64_t kListEntryBytes = 36;  // CRC-32 and SHA-256 of one block
// No allocation is sized by a list's numbers beyond this many blocks.
inline constexpr int64_t kListMaxBlocks = int64_t{1} << 26;

enum class ListSectionKind : uint16_t {
    Blocks = 1,  // level 0: one entry per block
};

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
    Sha256 fileSha{};
    std::vector<BlockEntry> blocks;  // ceil(fileSize / blockBytes) entries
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

// Reads a whole list file; nothing and a reason when it is not a sound one of
// this format (wrong magic, a newer version, a damaged header, sections that
// do not fit, sizes outside what a list can hold).
std::optional<ListFile> DecodeList(const uint8_t* data, size_t size, std::string& error);

// Lowercase hexadecimal.
std::string HexOf(const Sha256& sha);
