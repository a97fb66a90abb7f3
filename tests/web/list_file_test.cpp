#include "list_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "address_space.h"
#include "publish.h"
#include "web_client.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// Reads a little-endian number from its highest byte down, so each shift makes room for the next
// lower byte: C4 09 gives (0x09 << 8) | 0xC4 = 2500. The caller keeps width at 8 or less and at +
// width within the vector.
uint64_t Le(const std::vector<uint8_t>& bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
    return value;
}

Sha256 ShaOf(const void* data, size_t size) {
    Sha256 sha{};
    SHA256(static_cast<const uint8_t*>(data), size, sha.data());
    return sha;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the unique name over the X's, so the pattern has to be a writable array,
        // not a pointer to a literal.
        char pattern[] = "/tmp/mendle-list-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// 2500 bytes at 1024 make blocks of 1024, 1024 and 452 bytes, hence three entries; the decoder
// refuses a count that disagrees with the sizes. The checksums describe no file, as decoding only
// carries them, but they differ per entry so that a misplaced one shows.
ListFile SmallList() {
    ListFile list;
    list.fileSize = 2500;
    list.blockBytes = 1024;
    list.fileSha = ShaOf("x", 1);
    for (uint32_t i = 0; i < 3; ++i) list.blocks.push_back({0x11223344u + i, ShaOf(&i, sizeof i)});
    return list;
}

// The bytes as docs/list-file.md lays them out, read field by field here
// rather than through the decoder.
TEST(ListFile, LayoutIsTheDocumentedOne) {
    const ListFile list = SmallList();
    const std::vector<uint8_t> bytes = EncodeList(list);
    // Fixed fields (40), file hash (32), one section row (24) and the CRC (4) make 100; an entry
    // is a 4-byte CRC and a 32-byte hash. Asserted because the reads below rely on the length.
    ASSERT_EQ(bytes.size(), 100u + 3 * 36);
    EXPECT_EQ(std::memcmp(bytes.data(), "MENDLIST", 8), 0);
    EXPECT_EQ(Le(bytes, 8, 2), 1u);     // version
    EXPECT_EQ(Le(bytes, 10, 2), 0u);    // flags
    EXPECT_EQ(Le(bytes, 12, 4), 100u);  // header length
    EXPECT_EQ(Le(bytes, 16, 8), 2500u);
    EXPECT_EQ(Le(bytes, 24, 4), 1024u);
    EXPECT_EQ(Le(bytes, 28, 4), 1u);  // sections
    EXPECT_EQ(Le(bytes, 32, 8), 3u);  // blocks
    EXPECT_EQ(std::memcmp(bytes.data() + 40, list.fileSha.data(), 32), 0);
    EXPECT_EQ(Le(bytes, 72, 2), 1u);   // kind: blocks
    EXPECT_EQ(Le(bytes, 74, 2), 0u);   // level
    EXPECT_EQ(Le(bytes, 76, 4), 36u);  // entry bytes
    EXPECT_EQ(Le(bytes, 80, 8), 100u);
    EXPECT_EQ(Le(bytes, 88, 8), 108u);
    EXPECT_EQ(Le(bytes, 96, 4), crc32(0, bytes.data(), 96));
    // Looks at the second entry, at 136, because the first would be found even if the distance
    // between entries were wrong.
    EXPECT_EQ(Le(bytes, 100 + 36, 4), 0x11223345u);
    EXPECT_EQ(std::memcmp(bytes.data() + 100 + 36 + 4, list.blocks[1].sha.data(), 32), 0);
}

TEST(ListFile, DecodesWhatItEncodes) {
    const ListFile list = SmallList();
    const std::vector<uint8_t> bytes = EncodeList(list);
    std::string error;
    const std::optional<ListFile> back = DecodeList(bytes.data(), bytes.size(), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->fileSize, list.fileSize);
    EXPECT_EQ(back->blockBytes, list.blockBytes);
    EXPECT_EQ(back->fileSha, list.fileSha);
    ASSERT_EQ(back->blocks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back->blocks[i].crc, list.blocks[i].crc);
        EXPECT_EQ(back->blocks[i].sha, list.blocks[i].sha);
    }
}

// A reader that knows only the block section reads a list with a section of a
// later kind (an upper level of a checksum tree) placed before it.
TEST(ListFile, SkipsSectionsOfKindsItDoesNotKnow) {
    const ListFile list = SmallList();
    std::vector<uint8_t> bytes = EncodeList(list);
    // The header grows by one 24-byte section row: the fields before the table stay at 0..71, the
    // new row takes 72..95, the block row moves to 96..119 and the CRC to 120..123.
    std::vector<uint8_t> grown(bytes.begin(), bytes.begin() + 72);
    // Kind 7, level 1, entries of 32 bytes, 32 bytes in all at offset 232: the 124-byte header
    // plus 108 bytes of block entries.
    const uint8_t upper[24] = {7, 0, 1, 0, 32, 0, 0, 0, 124 + 108, 0, 0, 0,
                               0, 0, 0, 0, 32, 0, 0, 0, 0,         0, 0, 0};
    grown.insert(grown.end(), upper, upper + 24);
    grown.insert(grown.end(), bytes.begin() + 72, bytes.begin() + 96);
    // Patching the low byte of each little-endian field is enough while the values stay below 256.
    // All three patches must come before the CRC is computed, or the header would read as damaged.
    grown[12] = 124;      // header length
    grown[28] = 2;        // sections
    grown[96 + 8] = 124;  // the block section now begins at 124
    const uLong crc = crc32(0, grown.data(), 120);
    for (int i = 0; i < 4; ++i) grown.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    grown.insert(grown.end(), bytes.begin() + 100, bytes.end());
    grown.resize(grown.size() + 32, 0xAB);  // the unknown section's bytes
    std::string error;
    const std::optional<ListFile> back = DecodeList(grown.data(), grown.size(), error);
    ASSERT_TRUE(back) << error;
    // The last entry comes out right only if the decoder takes the section's offset from its row
    // instead of assuming it starts at 100.
    EXPECT_EQ(back->blocks[2].crc, list.blocks[2].crc);
}

ListFile SummaryList() {
    ListFile list = SmallList();
    list.hasFileSha = false;
    list.fileSha = {};
    list.root = ShaOf("root", 4);
    for (int i = 0; i < 6 * 16; ++i) list.symbols.push_back(static_cast<uint8_t>(i + 1));
    return list;
}

// The root and the symbols before the block entries, each in its section,
// read field by field; the whole-file SHA-256 left as zeros, as its flag says.
TEST(ListFile, SummarySectionsAreTheDocumentedOnes) {
    const ListFile list = SummaryList();
    const std::vector<uint8_t> bytes = EncodeList(list);
    ASSERT_EQ(bytes.size(), 148u + 32 + 96 + 3 * 36);
    EXPECT_EQ(Le(bytes, 10, 2), 1u);    // flags: no whole-file SHA-256
    EXPECT_EQ(Le(bytes, 12, 4), 148u);  // header length
    EXPECT_EQ(Le(bytes, 28, 4), 3u);    // sections
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 72), std::vector<uint8_t>(32, 0));
    const uint64_t rows[3][5] = {{2, 0, 32, 148, 32}, {3, 0, 16, 180, 96}, {1, 0, 36, 276, 108}};
    for (size_t r = 0; r < 3; ++r) {
        const size_t at = 72 + 24 * r;
        EXPECT_EQ(Le(bytes, at, 2), rows[r][0]) << r;
        EXPECT_EQ(Le(bytes, at + 2, 2), rows[r][1]) << r;
        EXPECT_EQ(Le(bytes, at + 4, 4), rows[r][2]) << r;
        EXPECT_EQ(Le(bytes, at + 8, 8), rows[r][3]) << r;
        EXPECT_EQ(Le(bytes, at + 16, 8), rows[r][4]) << r;
    }
    EXPECT_EQ(Le(bytes, 144, 4), crc32(0, bytes.data(), 144));
    EXPECT_EQ(std::memcmp(bytes.data() + 148, list.root->data(), 32), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 180, list.symbols.data(), 96), 0);
    EXPECT_EQ(Le(bytes, 276 + 36, 4), 0x11223345u);
    std::string error;
    const std::optional<ListFile> back = DecodeList(bytes.data(), bytes.size(), error);
    ASSERT_TRUE(back) << error;
    EXPECT_FALSE(back->hasFileSha);
    EXPECT_EQ(back->root, list.root);
    EXPECT_EQ(back->symbols, list.symbols);
    EXPECT_EQ(back->blocks[2].sha, list.blocks[2].sha);
}

// The reader of lists before the summary, written here from the layout of
// that time: the fixed fields, the table, the one section of kind 1 found by
// its row, every section within the most a list of its file holds, and
// nothing else known. It reads a list that --publish writes now.
TEST(ListFile, AReaderOfTheBlockSectionAloneReadsAListWithTheSummary) {
    TempDir dir;
    const std::vector<char> data = Pattern(100000, 3);
    Write(dir.Path() / "good", data);
    PublishOptions options;
    options.path = dir.Path() / "good";
    options.blockSizeKB = 1;
    ExchangeObserver quiet;
    ASSERT_EQ(RunPublish(options, quiet).end, ExchangeEnd::Completed);
    const std::vector<char> raw = Read(dir.Path() / "good.mendle");
    const std::vector<uint8_t> bytes(raw.begin(), raw.end());

    ASSERT_EQ(std::memcmp(bytes.data(), "MENDLIST", 8), 0);
    ASSERT_EQ(Le(bytes, 8, 2), 1u);
    const uint64_t header = Le(bytes, 12, 4);
    const uint64_t sections = Le(bytes, 28, 4);
    ASSERT_EQ(header, 76 + 24 * sections);
    ASSERT_EQ(Le(bytes, header - 4, 4), crc32(0, bytes.data(), static_cast<uInt>(header - 4)));
    const uint64_t size = Le(bytes, 16, 8);
    const uint64_t blocks = Le(bytes, 32, 8);
    ASSERT_EQ(blocks, (size + 1023) / 1024);
    const uint64_t most = 1612 + 72 * ((size + 1023) / 1024);
    ASSERT_LE(bytes.size(), most);
    int blockSections = 0;
    uint64_t entries = 0;
    for (uint64_t s = 0; s < sections; ++s) {
        const size_t row = static_cast<size_t>(72 + 24 * s);
        const uint64_t offset = Le(bytes, row + 8, 8);
        const uint64_t length = Le(bytes, row + 16, 8);
        ASSERT_GE(offset, header) << s;
        ASSERT_LE(offset + length, bytes.size()) << s;
        ASSERT_LE(offset + length, most) << s;
        if (Le(bytes, row, 2) != 1) continue;  // a kind it does not know: skipped
        ++blockSections;
        ASSERT_EQ(Le(bytes, row + 2, 2), 0u);
        ASSERT_EQ(Le(bytes, row + 4, 4), 36u);
        ASSERT_EQ(length, 36 * blocks);
        entries = offset;
    }
    ASSERT_EQ(blockSections, 1);
    for (uint64_t i = 0; i < blocks; ++i) {
        const size_t at = static_cast<size_t>(entries + 36 * i);
        const size_t start = static_cast<size_t>(i * 1024);
        const size_t length = std::min<size_t>(1024, data.size() - start);
        ASSERT_EQ(Le(bytes, at, 4),
                  crc32(0, reinterpret_cast<const Bytef*>(data.data() + start), static_cast<uInt>(length)))
            << i;
        ASSERT_EQ(std::memcmp(bytes.data() + at + 4, ShaOf(data.data() + start, length).data(), 32), 0) << i;
    }
}

// The header's CRC-32 made again over bytes, as a writer of a hostile list would.
void Reseal(std::vector<uint8_t>& bytes) {
    const auto header = static_cast<size_t>(Le(bytes, 12, 4));
    const uLong crc = crc32(0, bytes.data(), static_cast<uInt>(header - 4));
    for (size_t i = 0; i < 4; ++i) bytes[header - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

TEST(ListFile, RefusesWhatIsNotASoundList) {
    const std::vector<uint8_t> good = EncodeList(SmallList());
    struct Case {
        const char* name;
        size_t at;  // byte changed, or the length cut to when cut
        uint8_t value;
        bool cut;
        bool reseal;  // the header's CRC-32 made to match again
        size_t grow;  // bytes added at the end
        const char* reason;
    } cases[] = {
        {"magic", 0, 'm', false, false, 0, "not a mendle list file"},
        {"newer version", 8, 2, false, false, 0, "version 2"},
        {"header length", 12, 99, false, false, 0, "header of 99 bytes"},
        {"header damaged", 20, 1, false, false, 0, "header damaged"},
        {"cut in the header", 50, 0, true, false, 0, "cut short in its header"},
        {"cut in the blocks", 150, 0, true, false, 0, "cut short"},
        {"empty", 0, 0, true, false, 0, "not a mendle list file"},
        {"a section inside the header", 80, 40, false, true, 0, "section 0 at bytes 40"},
        {"longer than any list of its file", 0, 'M', false, false, 1828 - 208 + 1, "longer than any list"},
    };
    for (const auto& [name, at, value, cut, reseal, grow, reason] : cases) {
        std::vector<uint8_t> bytes = good;
        if (cut) {
            bytes.resize(at);
        } else {
            bytes[at] = value;
        }
        if (reseal) Reseal(bytes);
        bytes.resize(bytes.size() + grow);
        std::string error;
        EXPECT_FALSE(DecodeList(bytes.data(), bytes.size(), error)) << name;
        EXPECT_NE(error.find(reason), std::string::npos) << name << ": " << error;
    }
    // The longest a list of its file may be is still read.
    std::vector<uint8_t> longest = good;
    longest.resize(static_cast<size_t>(ListMostBytes(2500)));
    std::string error;
    EXPECT_TRUE(DecodeList(longest.data(), longest.size(), error)) << error;
}

// Numbers that are consistent with the header's CRC but not with each other.
TEST(ListFile, RefusesInconsistentNumbers) {
    struct Case {
        const char* name;
        int64_t fileSize;
        int32_t blockBytes;
        size_t blocks;
        const char* reason;
    } cases[] = {
        {"too few blocks", 2500, 1024, 2, "names 2 blocks where its sizes give 3"},
        {"too many blocks", 2048, 1024, 3, "names 3 blocks where its sizes give 2"},
        {"block size 0", 2500, 0, 3, "out of range"},
        {"block size below 1 KiB", 2500, 512, 5, "block size 512 bytes"},
        {"one-byte blocks", 2500, 1, 2500, "block size 1 bytes"},
        {"block size over 1 MiB", 2500, (1 << 20) + 1, 1, "out of range"},
    };
    for (const auto& [name, fileSize, blockBytes, blocks, reason] : cases) {
        ListFile list = SmallList();
        list.fileSize = fileSize;
        list.blockBytes = blockBytes;
        list.blocks.resize(blocks);
        const std::vector<uint8_t> bytes = EncodeList(list);
        std::string error;
        EXPECT_FALSE(DecodeList(bytes.data(), bytes.size(), error)) << name;
        EXPECT_NE(error.find(reason), std::string::npos) << name << ": " << error;
    }
}

// Summary sections of a shape no writer gives, each row's field changed and
// the header sealed again.
TEST(ListFile, RefusesSummarySectionsOfAnotherShape) {
    const std::vector<uint8_t> good = EncodeList(SummaryList());
    struct Case {
        const char* name;
        size_t at;  // in the header
        uint8_t value;
        const char* reason;
    } cases[] = {
        {"a root of 31 bytes", 72 + 16, 31, "root section of an unexpected shape"},
        {"a root at level 1", 72 + 2, 1, "root section of an unexpected shape"},
        {"a symbol cut in two", 96 + 16, 97, "symbol section of an unexpected shape"},
        {"symbols of 8 bytes", 96 + 4, 8, "symbol section of an unexpected shape"},
        {"two roots", 96, 2, "root section of an unexpected shape"},
        {"symbols without a root", 72, 9, "symbols but no root"},
    };
    for (const auto& [name, at, value, reason] : cases) {
        std::vector<uint8_t> bytes = good;
        bytes[at] = value;
        Reseal(bytes);
        std::string error;
        EXPECT_FALSE(DecodeList(bytes.data(), bytes.size(), error)) << name;
        EXPECT_NE(error.find(reason), std::string::npos) << name << ": " << error;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The most the calling process has held in memory (VmHWM), in bytes; a
// forked child's starts at what it held when it was made.
int64_t PeakBytes() {
    int64_t kib = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        for (int i = 0; i < 100 && std::fgets(line, sizeof line, status) != nullptr; ++i) {
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        }
        std::fclose(status);
    }
    return kib * 1024;
}

// A list whose numbers would cost far more than the copy (its header's CRC-32
// valid) is refused at its header, before anything is sized by it: in a
// child with room for 512 MiB more, read over file:// as a web server would
// serve it, the child's peak grows by less than 48 MiB. (The sanitizers
// reserve more address space than any limit leaves: plain builds only.)
TEST(ListReader, AHostileListIsRefusedBeforeItCostsMemory) {
    TempDir dir;
    struct Case {
        const char* name;
        int64_t copyBytes;  // the client's copy, sparse
        int64_t listSize;   // S, B and N of the list's header
        int32_t listBlockBytes;
        int64_t listBlocks;
        int64_t listBytes;  // the list file's length (zeros after the header), 0: as encoded
        bool sound;         // the list of the copy itself, grown to listBytes
        const char* reason;
    } cases[] = {
        {"a header alone naming 2^26 one-byte blocks", 64 << 20, 64 << 20, 1, 64 << 20, 0, false,
         "block size 1 bytes"},
        {"a whole list of one-byte blocks", 8 << 20, 8 << 20, 1, 8 << 20, 100 + (int64_t{36} << 23), false,
         "block size 1 bytes"},
        {"a sound list with more bytes than any list of its file", 8 << 20, 0, 0, 0, 4 << 20, true,
         "longer than any list"},
    };
    for (const auto& [name, copyBytes, listSize, listBlockBytes, listBlocks, listBytes, sound, reason] :
         cases) {
        const fs::path copy = dir.Path() / "copy";
        const fs::path listPath = dir.Path() / "copy.mendle";
        Write(copy, {});
        fs::resize_file(copy, static_cast<uintmax_t>(copyBytes));
        std::vector<uint8_t> list;
        if (sound) {
            PublishOptions options;
            options.path = copy;
            ExchangeObserver quiet;
            ASSERT_EQ(RunPublish(options, quiet).end, ExchangeEnd::Completed) << name;
            const std::vector<char> raw = Read(listPath);
            list.assign(raw.begin(), raw.end());
        } else {
            // One-block lists, their numbers then set as a hostile writer sets them.
            ListFile small = SmallList();
            small.blocks.resize(1);
            list = EncodeList(small);
            for (int i = 0; i < 8; ++i)
                list[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(listSize >> (8 * i));
            for (int i = 0; i < 4; ++i)
                list[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(listBlockBytes >> (8 * i));
            for (int i = 0; i < 8; ++i)
                list[32 + static_cast<size_t>(i)] = static_cast<uint8_t>(listBlocks >> (8 * i));
            const uint64_t length = static_cast<uint64_t>(listBlocks) * 36;
            for (int i = 0; i < 8; ++i)
                list[88 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
            Reseal(list);
            list.resize(100);
        }
        Write(listPath, std::vector<char>(list.begin(), list.end()));
        if (listBytes > 0) fs::resize_file(listPath, static_cast<uintmax_t>(listBytes));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int64_t before = PeakBytes();
            if (before < 0 || !CapAddressSpaceAtNowPlus(size_t{512} << 20)) _exit(3);
            WebRepairOptions options;
            options.path = copy;
            options.url = "file://" + copy.string();
            options.listUrl = "file://" + listPath.string();
            options.dryRun = true;
            ExchangeObserver quiet;
            ExchangeResult result;
            try {
                result = RunWebRepair(options, quiet);
            } catch (...) {
                _exit(5);
            }
            if (PeakBytes() - before >= (int64_t{48} << 20)) _exit(4);
            _exit(result.end == ExchangeEnd::ReadFailed && result.reason.find(reason) != std::string::npos
                      ? 0
                      : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << name << ": the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << name
            << ": 2: not refused with its reason; 3: no limit set; 4: its peak grew by 48 MiB or more; "
               "5: it threw";
    }
}
#endif

// Each entry against zlib's CRC-32 and a one-shot SHA-256 of that block, the
// root against SHA-256 over those hashes, and the whole file's SHA-256 where
// it was asked for, for block sizes and file sizes around the edges (an
// empty file, a last block that is whole or short, ranges over threads).
TEST(Publish, EntriesAreEachBlocksChecksums) {
    TempDir dir;
    struct Case {
        int64_t size;
        int32_t blockSizeKB;
        int threads;
        bool wholeFileSha;
    } cases[] = {
        {0, 16, 0, true},
        {1, 1, 0, false},
        {1024, 1, 2, true},
        {1025, 1, 3, false},
        {(40 << 20) + 7, 16, 4, true},
        {(33 << 20), 1024, 0, false},
        {(20 << 20) + 1, 1, 8, false},
        {3 << 20, 7, 1, true},
    };
    for (const auto& [size, blockSizeKB, threads, wholeFileSha] : cases) {
        const std::vector<char> data = Pattern(static_cast<size_t>(size), static_cast<unsigned>(size));
        const fs::path file = dir.Path() / "good";
        Write(file, data);
        PublishOptions options;
        options.path = file;
        options.blockSizeKB = blockSizeKB;
        options.threads = threads;
        options.wholeFileSha = wholeFileSha;
        ExchangeObserver quiet;
        const PublishResult result = RunPublish(options, quiet);
        const std::string name = std::to_string(size) + " bytes at " + std::to_string(blockSizeKB) + " KB";
        ASSERT_EQ(result.end, ExchangeEnd::Completed) << name << ": " << result.reason;
        EXPECT_EQ(result.output, file.string() + ".mendle");
        const std::vector<char> raw = Read(result.output);
        std::string error;
        const std::optional<ListFile> list =
            DecodeList(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), error);
        ASSERT_TRUE(list) << name << ": " << error;
        EXPECT_EQ(list->fileSize, size) << name;
        EXPECT_EQ(list->hasFileSha, wholeFileSha) << name;
        EXPECT_EQ(list->fileSha, wholeFileSha ? ShaOf(data.data(), data.size()) : Sha256{}) << name;
        const int64_t blockBytes = int64_t{blockSizeKB} * 1024;
        ASSERT_EQ(static_cast<int64_t>(list->blocks.size()), (size + blockBytes - 1) / blockBytes) << name;
        std::vector<uint8_t> hashes;
        for (size_t i = 0; i < list->blocks.size(); ++i) {
            const int64_t start = static_cast<int64_t>(i) * blockBytes;
            const auto length = static_cast<size_t>(std::min(blockBytes, size - start));
            const auto* bytes = reinterpret_cast<const Bytef*>(data.data() + start);
            ASSERT_EQ(list->blocks[i].crc, crc32(0, bytes, static_cast<uInt>(length)))
                << name << " block " << i;
            const Sha256 sha = ShaOf(bytes, length);
            ASSERT_EQ(list->blocks[i].sha, sha) << name << " block " << i;
            hashes.insert(hashes.end(), sha.begin(), sha.end());
        }
        ASSERT_TRUE(list->root) << name;
        EXPECT_EQ(*list->root, ShaOf(hashes.data(), hashes.size())) << name;
        EXPECT_EQ(result.root, *list->root) << name;
        EXPECT_EQ(static_cast<int64_t>(list->symbols.size()),
                  16 * std::min<int64_t>(256 + (static_cast<int64_t>(list->blocks.size()) + 9) / 10,
                                         static_cast<int64_t>(list->blocks.size()) * 36 / 16))
            << name;
    }
}

TEST(Publish, FailuresNameTheirReason) {
    TempDir dir;
    Write(dir.Path() / "good", Pattern(5000, 1));
    fs::create_directory(dir.Path() / "folder");
    struct Case {
        const char* name;
        fs::path path;
        fs::path output;
        int32_t blockSizeKB;
        ExchangeEnd end;
        const char* reason;
    } cases[] = {
        {"missing", dir.Path() / "none", {}, 16, ExchangeEnd::CannotOpen, "No such file or directory"},
        {"a folder", dir.Path() / "folder", {}, 16, ExchangeEnd::CannotOpen, "folder: Is a directory"},
        {"block size", dir.Path() / "good", {}, 1025, ExchangeEnd::BadBlockSize, "1025 KB"},
        {"output folder missing", dir.Path() / "good", dir.Path() / "no" / "list", 16,
         ExchangeEnd::WriteFailed, "No such file or directory"},
    };
    for (const auto& [name, path, output, blockSizeKB, end, reason] : cases) {
        PublishOptions options;
        options.path = path;
        options.output = output;
        options.blockSizeKB = blockSizeKB;
        ExchangeObserver quiet;
        const PublishResult result = RunPublish(options, quiet);
        EXPECT_EQ(result.end, end) << name;
        EXPECT_NE(result.reason.find(reason), std::string::npos) << name << ": " << result.reason;
    }
}

// What stands at the output's names is never written through, and the file
// published is never replaced by its own list: each row plants something,
// publishes, and checks the list, the planted file and the good copy.
TEST(Publish, NeverWritesThroughWhatItFinds) {
    const std::vector<char> good = Pattern(40000, 5);
    const std::vector<char> victim = Pattern(300, 6);
    struct Case {
        const char* name;
        const char* output;  // empty: good.mendle
        const char* link;    // a symbolic link planted here, to victim (empty: none)
        const char* hard;    // a second name of good made here (empty: none)
        bool refused;        // the output is the good copy under some name
    } cases[] = {
        {"output is the input", "good", "", "", true},
        {"output is the input by another path", "./sub/../good", "", "", true},
        {"output is a hard link of the input", "twin", "", "twin", true},
        {"a link at the old temporary's name", "", "good.mendle.part", "", false},
        {"a link at the list's name", "", "good.mendle", "", false},
        {"a link at the output naming the input", "alias", "alias", "", false},
    };
    for (const auto& [name, output, link, hard, refused] : cases) {
        TempDir dir;
        const fs::path file = dir.Path() / "good";
        Write(file, good);
        Write(dir.Path() / "victim", victim);
        fs::create_directory(dir.Path() / "sub");
        if (*link != '\0') {
            const bool toInput = std::string(link) == "alias";
            fs::create_symlink(toInput ? "good" : "victim", dir.Path() / link);
        }
        if (*hard != '\0') fs::create_hard_link(file, dir.Path() / hard);
        PublishOptions options;
        options.path = file;
        if (*output != '\0') options.output = (dir.Path() / output).string();
        ExchangeObserver quiet;
        const PublishResult result = RunPublish(options, quiet);
        EXPECT_EQ(Read(file), good) << name;
        EXPECT_EQ(Read(dir.Path() / "victim"), victim) << name;
        if (refused) {
            EXPECT_NE(result.end, ExchangeEnd::Completed) << name;
            EXPECT_TRUE(result.outputRefused) << name;
            EXPECT_NE(result.reason.find("is the file being read"), std::string::npos)
                << name << ": " << result.reason;
        } else {
            ASSERT_EQ(result.end, ExchangeEnd::Completed) << name << ": " << result.reason;
            EXPECT_FALSE(fs::is_symlink(result.output)) << name;
            const std::vector<char> raw = Read(result.output);
            std::string error;
            EXPECT_TRUE(DecodeList(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), error))
                << name << ": " << error;
        }
        // Nothing left beside them but the list: no temporary.
        std::set<std::string> expected = {"good", "victim", "sub", link, hard};
        expected.erase("");
        if (!refused) expected.insert(fs::path(result.output).filename().string());
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Path())) names.insert(entry.path().filename());
        EXPECT_EQ(names, expected) << name;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers reserve far more address space than any limit leaves, so
// this runs only in plain builds. In a child whose address space has no room
// for the pass's buffers (64 ranges of 4 MiB each, more than any earlier
// test left free), publishing ends with its reason, never an abort.
TEST(Publish, APassThatCannotRunEndsWithItsReason) {
    TempDir dir;
    const fs::path file = dir.Path() / "good";
    Write(file, {});
    fs::resize_file(file, int64_t{1} << 30);  // sparse: 64 ranges of 16 MiB
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!CapAddressSpaceAtNowPlus(size_t{96} << 20)) _exit(3);
        PublishOptions options;
        options.path = file;
        options.threads = 64;
        ExchangeObserver quiet;
        const PublishResult result = RunPublish(options, quiet);
        const bool named = result.reason.find("start a checksum thread: ") != std::string::npos ||
                           result.reason.find("allocate the checksum pass: ") != std::string::npos;
        _exit(result.end != ExchangeEnd::Completed && named && !fs::exists(result.output) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no failure with its reason; 3: no limit set";
}
#endif

// Beyond 2 GiB: a sparse file whose data sits past 2^31 and 2^32, read at
// offsets no 32-bit number holds.
TEST(Publish, FilesBeyondFourGiB) {
    TempDir dir;
    const fs::path file = dir.Path() / "big";
    const int64_t size = (int64_t{4} << 30) + 5000;
    const std::vector<char> mark = Pattern(3000, 9);
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file leaves holes that read as zeros, so the expected blocks can be built
        // in memory as zeros plus the mark, and the file takes little disk space.
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), (int64_t{1} << 31) + 100), 3000);
        // The first mark lies 100 bytes into block 2048 (2^31 / 2^20), this one 2000 bytes into
        // block 4096, the last, which holds 5000 bytes. An offset cut to 32 bits would read zeros
        // from the start of the file here, and the hash would differ.
        ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), size - 3000), 3000);
        close(fd);
    }
    PublishOptions options;
    options.path = file;
    options.blockSizeKB = 1024;
    ExchangeObserver quiet;
    const PublishResult result = RunPublish(options, quiet);
    ASSERT_EQ(result.end, ExchangeEnd::Completed) << result.reason;
    const std::vector<char> raw = Read(result.output);
    std::string error;
    const std::optional<ListFile> list =
        DecodeList(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(list->fileSize, size);
    ASSERT_EQ(list->blocks.size(), 4097u);
    std::vector<uint8_t> block(1 << 20, 0);
    std::memcpy(block.data() + 100, mark.data(), mark.size());
    EXPECT_EQ(list->blocks[2048].sha, ShaOf(block.data(), block.size()));
    std::vector<uint8_t> last(5000, 0);
    std::memcpy(last.data() + 2000, mark.data(), mark.size());
    EXPECT_EQ(list->blocks[4096].sha, ShaOf(last.data(), last.size()));
    // Block 4095 lies wholly in a hole just below 4 GiB, so its hash shows that no bytes of a mark
    // spill into a neighbour.
    std::vector<uint8_t> zeros(1 << 20, 0);
    EXPECT_EQ(list->blocks[4095].sha, ShaOf(zeros.data(), zeros.size()));
}

}  // namespace
