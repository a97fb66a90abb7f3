// The list file's reader on what a web server hands out: a list that reads is
// one its own writer would write again the same.

#include <cstdint>
#include <string>

#include "fuzz_checks.h"
#include "list_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    (void)ListHeaderLength(data, size, error);
    const std::optional<ListFile> list = DecodeList(data, size, error);
    if (!list) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(list->blockBytes >= 1 && list->fileSize >= 0);
    FUZZ_CHECK(static_cast<int64_t>(list->blocks.size()) == ListBlockCount(list->fileSize, list->blockBytes));
    FUZZ_CHECK(static_cast<int64_t>(list->blocks.size()) <= kListMaxBlocks);
    const std::vector<uint8_t> written = EncodeList(*list);
    const std::optional<ListFile> again = DecodeList(written.data(), written.size(), error);
    FUZZ_CHECK(again && again->fileSize == list->fileSize && again->blockBytes == list->blockBytes &&
               again->fileSha == list->fileSha && again->blocks.size() == list->blocks.size());
    for (size_t i = 0; i < list->blocks.size(); ++i) {
        FUZZ_CHECK(again->blocks[i].crc == list->blocks[i].crc &&
                   again->blocks[i].sha == list->blocks[i].sha);
    }
    return 0;
}
