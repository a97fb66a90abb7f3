/*
 * Turns a ListFile into the bytes of a list file and back, checking everything read. EncodeList
 * lays out the header, the optional root and symbols, and then the block entries, and seals the
 * header with a CRC-32. Reading goes in stages: ListHeaderLength needs only 16 bytes and tells how
 * much to have at hand, ReadListHeader checks the whole header, and DecodeList then checks the
 * sections against the bytes it holds before copying them out. The functions share no state, and a
 * refused input gives nothing, with the reason in error.
 */
#include "list_file.h"

#include <algorithm>
#include <cstring>

#include "crc32.h"

namespace {

// Writes value little-endian into width bytes at at.
void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, int width) {
    // The buffer must already reach at + width, since nothing here grows it. Bits of value above
    // width bytes are dropped.
    for (int i = 0; i < width; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}
// Goes from the last byte down, so that data[0] ends in the lowest bits: bytes 02 01 give 0x0102.
// The caller makes sure that the bytes are there.
uint64_t Get(const uint8_t* data, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | data[i];
    return value;
}

// The complement finishes the CRC. Writer and reader both come through here, so their header
// checksums agree.
uint32_t CrcOf(const uint8_t* data, size_t size) {
    return ~CrcKernelStep(kCrcInitial, data, size);
}

// The last 4 bytes are the header's CRC-32. The sum is done in 64 bits, so even a section count
// read from a damaged file cannot wrap it: 0 sections give 76, 1 gives 100, 3 give 148 and 64 give
// 1612.
int64_t HeaderLengthOf(uint32_t sections) {
    return kListFixedBytes + kListSectionBytes * sections + 4;
}

}  // namespace

// The sizes are written as given, and the block count is taken from list.blocks. The caller must
// keep the two in step, because ReadListHeader refuses a count other than ceil(fileSize /
// blockBytes).
std::vector<uint8_t> EncodeList(const ListFile& list) {
    // The root and the symbols come first, so that one range from offset 0
    // brings the header and the start of the summary.
    const bool summary = list.root.has_value();
    const uint32_t sections = summary ? 3 : 1;
    const auto headerLength = static_cast<size_t>(HeaderLengthOf(sections));
    const auto count = static_cast<uint64_t>(list.blocks.size());
    // A trailing part of a symbol is dropped, 40 bytes becoming 32, because the reader refuses a
    // section that is not whole symbols. Without a root the symbols are left out altogether.
    const size_t symbolBytes = summary ? list.symbols.size() / kListSymbolBytes * kListSymbolBytes : 0;
    // With a root and 6 symbols the blocks start at 148 + 32 + 96 = 276, and without a root at
    // 100.
    const size_t blocksAt = headerLength + (summary ? kListRootBytes + symbolBytes : 0);
    std::vector<uint8_t> out(blocksAt + count * kListEntryBytes);
    std::memcpy(out.data(), kListMagic, sizeof kListMagic);
    Put(out, 8, kListFormatVersion, 2);
    Put(out, 10, list.hasFileSha ? 0 : kListNoFileSha, 2);
    Put(out, 12, headerLength, 4);
    Put(out, 16, static_cast<uint64_t>(list.fileSize), 8);
    Put(out, 24, static_cast<uint64_t>(list.blockBytes), 4);
    Put(out, 28, sections, 4);
    Put(out, 32, count, 8);
    // Otherwise the field keeps the zeros the vector was made with.
    if (list.hasFileSha) std::memcpy(out.data() + 40, list.fileSha.data(), 32);
    size_t row = kListFixedBytes;
    const auto putRow = [&](ListSectionKind kind, uint64_t entryBytes, uint64_t offset, uint64_t length) {
        Put(out, row, static_cast<uint16_t>(kind), 2);
        Put(out, row + 2, 0, 2);  // level
        Put(out, row + 4, entryBytes, 4);
        Put(out, row + 8, offset, 8);
        Put(out, row + 16, length, 8);
        row += kListSectionBytes;
    };
    // With a root, the symbol row is written even when there are no symbols, with length 0, to
    // match the 3 sections counted above.
    if (summary) {
        putRow(ListSectionKind::Root, kListRootBytes, headerLength, kListRootBytes);
        putRow(ListSectionKind::Symbols, kListSymbolBytes, headerLength + kListRootBytes, symbolBytes);
        std::memcpy(out.data() + headerLength, list.root->data(), kListRootBytes);
        if (symbolBytes > 0)
            std::memcpy(out.data() + headerLength + kListRootBytes, list.symbols.data(), symbolBytes);
    }
    putRow(ListSectionKind::Blocks, kListEntryBytes, blocksAt, count * kListEntryBytes);
    // Has to follow the last header field and row, as it covers all of the header before itself.
    Put(out, headerLength - 4, CrcOf(out.data(), headerLength - 4), 4);
    size_t at = blocksAt;
    for (const BlockEntry& entry : list.blocks) {
        Put(out, at, entry.crc, 4);
        std::memcpy(out.data() + at + 4, entry.sha.data(), 32);
        at += kListEntryBytes;
    }
    return out;
}

std::optional<int64_t> ListHeaderLength(const uint8_t* data, size_t size, std::string& error) {
    // These 16 bytes hold the magic, the version at 8 and the header length at 12, all that is
    // read here. The CRC is not checked yet.
    if (size < 16 || std::memcmp(data, kListMagic, sizeof kListMagic) != 0) {
        error = "not a mendle list file";
        return std::nullopt;
    }
    const auto version = static_cast<uint16_t>(Get(data + 8, 2));
    if (version != kListFormatVersion) {
        error = "list file format version " + std::to_string(version) + ", this mendle reads version " +
                std::to_string(kListFormatVersion);
        return std::nullopt;
    }
    const auto length = static_cast<int64_t>(Get(data + 12, 4));
    // Accepts only 76 to 1612 in steps of 24, so a caller can size its next read by the result. A
    // length of 110 is refused, since 34 is not a multiple of 24.
    if (length < HeaderLengthOf(0) || length > HeaderLengthOf(kListMaxSections) ||
        (length - HeaderLengthOf(0)) % kListSectionBytes != 0) {
        error = "list file header of " + std::to_string(length) + " bytes";
        return std::nullopt;
    }
    return length;
}

int64_t ListMostBytes(int64_t fileSize) {
    // A negative size counts as an empty file, and the cap on blocks keeps the product below far
    // inside 64 bits. A file of 2500 bytes has 3 blocks of 1024, so its bound is 1612 + 2 x 36 x 3
    // = 1828.
    const int64_t blocks =
        std::min(ListBlockCount(std::max<int64_t>(fileSize, 0), kListMinBlockBytes), kListMaxBlocks);
    return HeaderLengthOf(kListMaxSections) + 2 * kListEntryBytes * blocks;
}

std::optional<ListHeader> ReadListHeader(const uint8_t* data, size_t size, std::string& error) {
    const std::optional<int64_t> headerLength = ListHeaderLength(data, size, error);
    if (!headerLength) return std::nullopt;
    const auto header = static_cast<size_t>(*headerLength);
    if (size < header) {
        error = "list file cut short in its header (" + std::to_string(size) + " bytes)";
        return std::nullopt;
    }
    if (CrcOf(data, header - 4) != Get(data + header - 4, 4)) {
        error = "list file header damaged (its CRC-32 does not match)";
        return std::nullopt;
    }
    const auto sections = static_cast<uint32_t>(Get(data + 28, 4));
    // The length is already known to be one of at most 64 sections, so equality here also bounds
    // sections before the reserve and the loop that use it.
    if (HeaderLengthOf(sections) != *headerLength) {
        error = "list file header length does not match its " + std::to_string(sections) + " sections";
        return std::nullopt;
    }
    const uint64_t fileSize = Get(data + 16, 8);
    const uint64_t blockBytes = Get(data + 24, 4);
    const uint64_t count = Get(data + 32, 8);
    // Comes before the casts to signed types and before the division by blockBytes, which must not
    // be zero.
    if (fileSize > static_cast<uint64_t>(INT64_MAX) || blockBytes < kListMinBlockBytes ||
        blockBytes > kListMaxBlockBytes) {
        error = "list file of a size or block size out of range (block size " + std::to_string(blockBytes) +
                " bytes; a list's blocks are 1024 to 1048576)";
        return std::nullopt;
    }
    ListHeader read;
    read.headerLength = *headerLength;
    read.fileSize = static_cast<int64_t>(fileSize);
    read.blockBytes = static_cast<int32_t>(blockBytes);
    const int64_t expected = ListBlockCount(read.fileSize, read.blockBytes);
    if (count != static_cast<uint64_t>(expected)) {
        error = "list file names " + std::to_string(count) + " blocks where its sizes give " +
                std::to_string(expected);
        return std::nullopt;
    }
    if (expected > kListMaxBlocks) {
        error = "list file of " + std::to_string(expected) + " blocks, more than " +
                std::to_string(kListMaxBlocks);
        return std::nullopt;
    }
    read.blocks = expected;
    read.flags = static_cast<uint16_t>(Get(data + 10, 2));
    std::memcpy(read.fileSha.data(), data + 40, 32);
    const auto most = static_cast<uint64_t>(ListMostBytes(read.fileSize));
    bool haveBlocks = false;
    read.sections.reserve(sections);
    for (uint32_t s = 0; s < sections; ++s) {
        const uint8_t* row = data + kListFixedBytes + kListSectionBytes * s;
        const ListSection section{static_cast<uint16_t>(Get(row, 2)), static_cast<uint16_t>(Get(row + 2, 2)),
                                  static_cast<uint32_t>(Get(row + 4, 4)), Get(row + 8, 8), Get(row + 16, 8)};
        // Compares by subtraction, as offset + length could wrap for numbers near the top of 64
        // bits. The test of offset against most must come first, or the subtraction itself would
        // wrap.
        if (section.offset < header || section.offset > most || section.length > most - section.offset) {
            error = "list file section " + std::to_string(s) + " at bytes " + std::to_string(section.offset) +
                    " (" + std::to_string(section.length) + " bytes) lies outside the " +
                    std::to_string(most) + " bytes after its header that a list of its file can hold";
            return std::nullopt;
        }
        if (section.kind == static_cast<uint16_t>(ListSectionKind::Blocks)) {
            if (haveBlocks || section.level != 0 || section.entryBytes != kListEntryBytes ||
                section.length != static_cast<uint64_t>(expected) * kListEntryBytes) {
                error = "list file block section of an unexpected shape";
                return std::nullopt;
            }
            haveBlocks = true;
            read.blockSection = s;
        } else if (section.kind == static_cast<uint16_t>(ListSectionKind::Root)) {
            if (read.rootSection || section.level != 0 || section.entryBytes != kListRootBytes ||
                section.length != kListRootBytes) {
                error = "list file root section of an unexpected shape";
                return std::nullopt;
            }
            read.rootSection = s;
        } else if (section.kind == static_cast<uint16_t>(ListSectionKind::Symbols)) {
            if (read.symbolSection || section.level != 0 || section.entryBytes != kListSymbolBytes ||
                section.length % kListSymbolBytes != 0) {
                error = "list file symbol section of an unexpected shape";
                return std::nullopt;
            }
            read.symbolSection = s;
        }
        // Rows of unknown kinds are kept too, so that the indices stored above still point at
        // their own rows.
        read.sections.push_back(section);
    }
    if (!haveBlocks) {
        error = "list file without a block section";
        return std::nullopt;
    }
    // Waits for the end of the loop because the rows may come in any order.
    if (read.symbolSection && !read.rootSection) {
        error = "list file with symbols but no root";
        return std::nullopt;
    }
    return read;
}

std::optional<ListFile> DecodeList(const uint8_t* data, size_t size, std::string& error) {
    const std::optional<ListHeader> header = ReadListHeader(data, size, error);
    if (!header) return std::nullopt;
    if (size > static_cast<uint64_t>(ListMostBytes(header->fileSize))) {
        error = "list file of " + std::to_string(size) + " bytes, longer than any list of a file of " +
                std::to_string(header->fileSize) + " bytes";
        return std::nullopt;
    }
    // ReadListHeader held the sections only to the most a list may have, not to the bytes given
    // here. Sections of unknown kinds must be present in full as well.
    for (size_t s = 0; s < header->sections.size(); ++s) {
        const ListSection& section = header->sections[s];
        if (section.offset > size || section.length > size - section.offset) {
            error = "list file cut short: section " + std::to_string(s) + " ends at byte " +
                    std::to_string(section.offset + section.length) + " of " + std::to_string(size);
            return std::nullopt;
        }
    }
    ListFile list;
    list.fileSize = header->fileSize;
    list.blockBytes = header->blockBytes;
    list.hasFileSha = header->HasFileSha();
    if (list.hasFileSha) list.fileSha = header->fileSha;
    // By now the block section is known to lie within data, so this allocation is in proportion to
    // bytes actually received.
    list.blocks.resize(static_cast<size_t>(header->blocks));
    const uint8_t* entry = data + header->sections[header->blockSection].offset;
    for (BlockEntry& block : list.blocks) {
        block.crc = static_cast<uint32_t>(Get(entry, 4));
        std::memcpy(block.sha.data(), entry + 4, 32);
        entry += kListEntryBytes;
    }
    if (header->rootSection) {
        Sha256 root{};
        std::memcpy(root.data(), data + header->sections[*header->rootSection].offset, kListRootBytes);
        list.root = root;
    }
    if (header->symbolSection) {
        const ListSection& symbols = header->sections[*header->symbolSection];
        const uint8_t* from = data + symbols.offset;
        list.symbols.assign(from, from + symbols.length);
    }
    return list;
}
