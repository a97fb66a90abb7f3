// The list file's reader on what a web server hands out: a list that reads is
// one its own writer would write again the same.

#include <cstdint>
#include <string>
#include <vector>

#include "crc32.h"
#include "fuzz_checks.h"
#include "list_file.h"

namespace {

void CheckList(const uint8_t* data, size_t size) {
    std::string error;
    // A header that holds bounds everything the client sizes by it.
    const std::optional<ListHeader> header = ReadListHeader(data, size, error);
    if (header) {
        FUZZ_CHECK(header->blockBytes >= kListMinBlockBytes && header->blockBytes <= kListMaxBlockBytes);
        FUZZ_CHECK(header->blocks == ListBlockCount(header->fileSize, header->blockBytes));
        FUZZ_CHECK(header->blocks <= kListMaxBlocks);
        FUZZ_CHECK(header->blockSection < header->sections.size());
        for (const ListSection& section : header->sections) {
            FUZZ_CHECK(section.offset >= static_cast<uint64_t>(header->headerLength));
            FUZZ_CHECK(section.offset + section.length <=
                       static_cast<uint64_t>(ListMostBytes(header->fileSize)));
        }
    }
    const std::optional<ListFile> list = DecodeList(data, size, error);
    if (!list) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(header && header->fileSize == list->fileSize && header->blockBytes == list->blockBytes);
    FUZZ_CHECK(static_cast<int64_t>(size) <= ListMostBytes(list->fileSize));
    FUZZ_CHECK(list->blockBytes >= 1 && list->fileSize >= 0);
    FUZZ_CHECK(static_cast<int64_t>(list->blocks.size()) == ListBlockCount(list->fileSize, list->blockBytes));
    FUZZ_CHECK(static_cast<int64_t>(list->blocks.size()) <= kListMaxBlocks);
    const std::vector<uint8_t> written = EncodeList(*list);
    const std::optional<ListFile> again = DecodeList(written.data(), written.size(), error);
    FUZZ_CHECK(again && again->fileSize == list->fileSize && again->blockBytes == list->blockBytes &&
               again->hasFileSha == list->hasFileSha && again->fileSha == list->fileSha &&
               again->root == list->root && again->symbols == list->symbols &&
               again->blocks.size() == list->blocks.size());
    for (size_t i = 0; i < list->blocks.size(); ++i) {
        FUZZ_CHECK(again->blocks[i].crc == list->blocks[i].crc &&
                   again->blocks[i].sha == list->blocks[i].sha);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckList(data, size);
    // The header's CRC-32 made to hold as well, so that its numbers are read
    // on: few mutations keep a CRC-32 right.
    std::string error;
    const std::optional<int64_t> length = ListHeaderLength(data, size, error);
    if (!length || static_cast<size_t>(*length) > size) return 0;
    std::vector<uint8_t> fixed(data, data + size);
    const auto at = static_cast<size_t>(*length) - 4;
    const uint32_t crc = ~CrcKernelStep(kCrcInitial, fixed.data(), at);
    for (size_t i = 0; i < 4; ++i) fixed[at + i] = static_cast<uint8_t>(crc >> (8 * i));
    CheckList(fixed.data(), fixed.size());
    return 0;
}
