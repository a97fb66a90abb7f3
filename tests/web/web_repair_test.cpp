// Whole repairs from real web servers that the test starts itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

#include "address_space.h"
#include "crc32.h"
#include "list_compute.h"
#include "list_file.h"
#include "process.h"
#include "publish.h"
#include "test_files.h"
#include "web_client.h"
#include "web_servers.h"

namespace {

namespace fs = std::filesystem;
using web_test::Nginx;
using web_test::OddServer;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/mendle-web-XXXXXX";
        m_path = mkdtemp(pattern);
        fs::permissions(m_path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Overwrites count bytes at each offset with bytes that differ from the ones there.
void Damage(const fs::path& path, const std::vector<int64_t>& offsets, int count = 1) {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (int64_t offset : offsets) {
        for (int i = 0; i < count; ++i) {
            uint8_t byte = 0;
            ASSERT_EQ(pread(fd, &byte, 1, offset + i), 1);
            byte = static_cast<uint8_t>(byte ^ 0x5A);
            ASSERT_EQ(pwrite(fd, &byte, 1, offset + i), 1);
        }
    }
    close(fd);
}

uint32_t CrcOf(const std::string& bytes) {
    return ~CrcKernelStep(kCrcInitial, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Damage that a CRC-32 cannot see: 4 bytes at offset changed, and the 4 after
// them solved (the CRC is linear over GF(2)) so that the block's CRC-32 stays.
void ForgeKeepingCrc(const fs::path& path, int64_t blockStart, int64_t blockLength, int64_t offset) {
    const std::string all = web_test::Slurp(path);
    const std::string original =
        all.substr(static_cast<size_t>(blockStart), static_cast<size_t>(blockLength));
    std::string block = original;
    const auto at = static_cast<size_t>(offset - blockStart);
    for (size_t i = 0; i < 4; ++i) block[at + i] = static_cast<char>(block[at + i] ^ 0x5A);
    const uint32_t target = CrcOf(block) ^ CrcOf(original);
    // What flipping each bit of the 4 solved bytes does to the CRC-32, reduced to a basis.
    uint32_t value[32] = {};
    uint32_t bits[32] = {};
    for (uint32_t j = 0; j < 32; ++j) {
        std::string flipped = block;
        flipped[at + 4 + j / 8] = static_cast<char>(flipped[at + 4 + j / 8] ^ (1 << (j % 8)));
        uint32_t v = CrcOf(flipped) ^ CrcOf(block);
        uint32_t m = 1u << j;
        for (int top = 31; top >= 0 && v != 0; --top) {
            if (((v >> top) & 1u) == 0) continue;
            if (value[top] == 0) {
                value[top] = v;
                bits[top] = m;
                break;
            }
            v ^= value[top];
            m ^= bits[top];
        }
    }
    uint32_t left = target;
    uint32_t solve = 0;
    for (int top = 31; top >= 0; --top) {
        if (((left >> top) & 1u) == 0) continue;
        ASSERT_NE(value[top], 0u);
        left ^= value[top];
        solve ^= bits[top];
    }
    ASSERT_EQ(left, 0u);
    for (uint32_t j = 0; j < 32; ++j) {
        if (((solve >> j) & 1u) != 0)
            block[at + 4 + j / 8] = static_cast<char>(block[at + 4 + j / 8] ^ (1 << (j % 8)));
    }
    ASSERT_EQ(CrcOf(block), CrcOf(original));
    ASSERT_NE(block, original);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), blockStart), static_cast<ssize_t>(block.size()));
    close(fd);
}

void Publish(const fs::path& good, int32_t blockSizeKB) {
    PublishOptions options;
    options.path = good;
    options.blockSizeKB = blockSizeKB;
    ExchangeObserver quiet;
    const PublishResult result = RunPublish(options, quiet);
    ASSERT_EQ(result.end, ExchangeEnd::Completed) << result.reason;
}

bool SameFiles(const fs::path& a, const fs::path& b) {
    return web_test::Slurp(a) == web_test::Slurp(b);
}

// The range requests for good copies (not their lists) in nginx's log after the first skip lines.
std::vector<std::string> RangeRequests(const Nginx& nginx, size_t skip) {
    std::vector<std::string> lines = nginx.Log();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())));
    std::vector<std::string> ranges;
    for (const std::string& line : lines) {
        if (line.find("\"bytes=") != std::string::npos && line.find(".mendle") == std::string::npos)
            ranges.push_back(line);
    }
    return ranges;
}

class WebRepairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        s_nginx = new Nginx(s_dir->Path() / "nginx");
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        delete s_dir;
    }
    void SetUp() override { ASSERT_TRUE(s_nginx->Error().empty()) << s_nginx->Error(); }

    static TempDir* s_dir;
    static Nginx* s_nginx;
};
TempDir* WebRepairTest::s_dir = nullptr;
Nginx* WebRepairTest::s_nginx = nullptr;

struct Repair {
    ExchangeResult result;
    WebRepairStats stats;
};

Repair RepairFrom(const fs::path& copy, const std::string& url, const std::string& caFile = {},
                  std::function<void()> afterFirstAnswer = {}) {
    WebRepairOptions options;
    options.path = copy;
    options.url = url;
    options.caFile = caFile;
    options.afterFirstAnswer = std::move(afterFirstAnswer);
    options.firstBackoff = std::chrono::milliseconds(20);
    ExchangeObserver quiet;
    Repair repair;
    repair.result = RunWebRepair(options, quiet, &repair.stats);
    return repair;
}

// A repair over each way nginx serves, at the smallest, the usual and the
// largest block size, with damage in the first, a middle, neighbouring and
// the last (short) block.
TEST_F(WebRepairTest, RepairsOverHttpHttpsAndHttp2AtEachBlockSize) {
    enum class Way { Http, Https, FileUrl, Redirect };
    struct Case {
        const char* name;
        Way way;
        int32_t blockSizeKB;
    } cases[] = {
        {"http 1 KB", Way::Http, 1},
        {"http 16 KB", Way::Http, 16},
        {"http 1024 KB", Way::Http, 1024},
        {"https 16 KB", Way::Https, 16},
        {"https 1 KB", Way::Https, 1},
        {"file 16 KB", Way::FileUrl, 16},
        {"http through a redirect", Way::Redirect, 16},
    };
    const int64_t size = (5 << 20) + 1234;
    for (const auto& [name, way, blockSizeKB] : cases) {
        const std::string file = std::string("each-") + std::to_string(blockSizeKB) + ".bin";
        const fs::path good = s_nginx->Root() / file;
        Write(good, Pattern(static_cast<size_t>(size), static_cast<unsigned>(blockSizeKB)));
        Publish(good, blockSizeKB);
        const fs::path copy = s_dir->Path() / ("copy-" + file);
        fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
        const int64_t block = int64_t{blockSizeKB} * 1024;
        Damage(copy, {0, size / 2, size / 2 + block, size - 1});
        const std::string url = way == Way::Http       ? s_nginx->HttpUrl(file)
                                : way == Way::Https    ? s_nginx->HttpsUrl(file)
                                : way == Way::Redirect ? s_nginx->HttpUrl("redirect/" + file)
                                                       : "file://" + good.string();
        const Repair repair = RepairFrom(copy, url, way == Way::Https ? s_nginx->Cert().string() : "");
        ASSERT_EQ(repair.result.end, ExchangeEnd::Completed) << name << ": " << repair.result.reason;
        EXPECT_TRUE(SameFiles(good, copy)) << name;
        EXPECT_GE(repair.result.differing, 3) << name;
        EXPECT_EQ(repair.result.blocksMoved, repair.result.differing) << name;
        EXPECT_EQ(repair.stats.refusedBlocks, 0) << name;
        if (way == Way::Https) {
            EXPECT_TRUE(repair.stats.http2) << name << ": HTTP/2 offered on the https port";
        }
        if (way != Way::FileUrl) {
            EXPECT_TRUE(repair.stats.multiRange) << name;
        }
    }
}

TEST_F(WebRepairTest, HttpsRefusesAServerItCannotVerify) {
    const fs::path good = s_nginx->Root() / "verify.bin";
    Write(good, Pattern(100000, 3));
    Publish(good, 16);
    const fs::path copy = s_dir->Path() / "verify-copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    Damage(copy, {5});
    const Repair repair =
        RepairFrom(copy, s_nginx->HttpsUrl("verify.bin"));  // the system's certificates only
    EXPECT_EQ(repair.result.end, ExchangeEnd::CannotConnect);
    EXPECT_EQ(repair.result.cause, FailureCause::CannotConnect);
    EXPECT_NE(repair.result.reason.find("certificate"), std::string::npos) << repair.result.reason;
    EXPECT_FALSE(SameFiles(good, copy));
}

TEST_F(WebRepairTest, IdenticalCopyFetchesOnlyTheList) {
    const fs::path good = s_nginx->Root() / "same.bin";
    Write(good, Pattern(3 << 20, 4));
    Publish(good, 16);
    const fs::path copy = s_dir->Path() / "same-copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    const size_t before = s_nginx->Log().size();
    const Repair repair = RepairFrom(copy, s_nginx->HttpUrl("same.bin"));
    ASSERT_EQ(repair.result.end, ExchangeEnd::Completed) << repair.result.reason;
    EXPECT_EQ(repair.result.differing, 0);
    EXPECT_EQ(s_nginx->Log().size(), before + 1);
    EXPECT_TRUE(RangeRequests(*s_nginx, before).empty());
}

// A proxy named by http_proxy carries the list and the ranges.
TEST_F(WebRepairTest, AProxyFromTheEnvironmentIsUsed) {
    const fs::path good = s_nginx->Root() / "proxied.bin";
    Write(good, Pattern(30 * 16384, 18));
    Publish(good, 16);
    const fs::path copy = s_dir->Path() / "proxied-copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    Damage(copy, {16384 * 3, 16384 * 20});
    setenv("http_proxy", s_nginx->ProxyUrl().c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    const Repair repair = RepairFrom(copy, s_nginx->HttpUrl("proxied.bin"));
    unsetenv("http_proxy");
    ASSERT_EQ(repair.result.end, ExchangeEnd::Completed) << repair.result.reason;
    EXPECT_TRUE(SameFiles(good, copy));
    const std::string log = s_nginx->ProxyLogHolding("206 ");  // the last request's line
    EXPECT_NE(log.find(".mendle"), std::string::npos) << log;  // the list
    EXPECT_NE(log.find("206 "), std::string::npos) << log;     // the blocks
}

// A dry run counts the differing blocks and fetches and writes nothing.
TEST_F(WebRepairTest, ADryRunOnlyCounts) {
    const fs::path good = s_nginx->Root() / "dry.bin";
    Write(good, Pattern(40 * 16384, 17));
    Publish(good, 16);
    const fs::path copy = s_dir->Path() / "dry-copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    Damage(copy, {0, 16384 * 7, 16384 * 39});
    const std::string before = web_test::Slurp(copy);
    const size_t logBefore = s_nginx->Log().size();
    WebRepairOptions options;
    options.path = copy;
    options.url = s_nginx->HttpUrl("dry.bin");
    options.dryRun = true;
    ExchangeObserver quiet;
    const ExchangeResult result = RunWebRepair(options, quiet);
    ASSERT_EQ(result.end, ExchangeEnd::Completed) << result.reason;
    EXPECT_EQ(result.differing, 3);
    EXPECT_EQ(result.blocksMoved, 0);
    EXPECT_TRUE(RangeRequests(*s_nginx, logBefore).empty());
    EXPECT_EQ(web_test::Slurp(copy), before);
}

// Runs of neighbouring damaged blocks: one range each, all in one request
// while the server answers several ranges at once; where it takes only one
// range per request (max_ranges 1 answers several with the whole file, left
// unread), one request per run after that first one.
TEST_F(WebRepairTest, NeighboursMergeIntoRangesAndRangesIntoOneRequest) {
    const fs::path good = s_nginx->Root() / "runs.bin";
    const int64_t block = 16384;
    Write(good, Pattern(200 * block, 5));
    Publish(good, 16);
    // Runs: 3..5, 40..44, 100, 199 (the last block).
    std::vector<int64_t> offsets;
    for (int64_t b : {3, 4, 5, 40, 41, 42, 43, 44, 100, 199}) offsets.push_back(b * block + 7);
    const std::vector<std::string> ranges = {"49152-98303", "655360-737279", "1638400-1654783",
                                             "3260416-3276799"};
    struct Case {
        const char* name;
        std::string url;
        std::vector<std::string> requests;  // the Range of each, in order ("" for several)
        std::vector<int> statuses;
    } cases[] = {
        {"several ranges per request",
         s_nginx->HttpUrl("runs.bin"),
         {ranges[0] + "," + ranges[1] + "," + ranges[2] + "," + ranges[3]},
         {206}},
        {"one range per request",
         s_nginx->HttpUrl("single/runs.bin"),
         {ranges[0] + "," + ranges[1] + "," + ranges[2] + "," + ranges[3], ranges[0], ranges[1], ranges[2],
          ranges[3]},
         {200, 206, 206, 206, 206}},
    };
    for (const auto& [name, url, requests, statuses] : cases) {
        const fs::path copy = s_dir->Path() / "runs-copy";
        fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
        Damage(copy, offsets);
        const size_t before = s_nginx->Log().size();
        WebRepairOptions options;
        options.path = copy;
        options.url = url;
        options.maxConnections = 1;  // the log then holds the requests in the order they were made
        ExchangeObserver quiet;
        WebRepairStats stats;
        const ExchangeResult result = RunWebRepair(options, quiet, &stats);
        ASSERT_EQ(result.end, ExchangeEnd::Completed) << name << ": " << result.reason;
        EXPECT_TRUE(SameFiles(good, copy)) << name;
        EXPECT_FALSE(stats.wholeObject) << name;
        const std::vector<std::string> logged = RangeRequests(*s_nginx, before);
        ASSERT_EQ(logged.size(), requests.size()) << name;
        for (size_t i = 0; i < logged.size(); ++i) {
            EXPECT_EQ(logged[i].rfind(std::to_string(statuses[i]) + " ", 0), 0u) << name << ": " << logged[i];
            EXPECT_NE(logged[i].find("\"bytes=" + requests[i] + "\""), std::string::npos)
                << name << ": " << logged[i];
        }
    }
}

// A sparse good copy past 2 GiB and 4 GiB: ranges at offsets no 32-bit
// number holds.
TEST_F(WebRepairTest, FilesBeyondFourGiB) {
    const fs::path good = s_nginx->Root() / "big.bin";
    const int64_t size = (int64_t{4} << 30) + 99999;
    const std::vector<char> mark = Pattern(5000, 6);
    {
        const int fd = open(good.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (int64_t at : {int64_t{1} << 31, (int64_t{1} << 32) + 3, size - 5000}) {
            ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), at), 5000);
        }
        close(fd);
    }
    Publish(good, 1024);
    const fs::path copy = s_dir->Path() / "big-copy";
    {
        const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);  // zeros where the good copy holds the marks
        close(fd);
    }
    const Repair repair = RepairFrom(copy, s_nginx->HttpUrl("big.bin"));
    ASSERT_EQ(repair.result.end, ExchangeEnd::Completed) << repair.result.reason;
    EXPECT_EQ(repair.result.differing, 2);  // blocks 2048 and 4096 (the last two marks share the last block)
    const int fd = open(copy.c_str(), O_RDONLY);
    std::vector<char> back(5000);
    for (int64_t at : {int64_t{1} << 31, (int64_t{1} << 32) + 3, size - 5000}) {
        ASSERT_EQ(pread(fd, back.data(), back.size(), at), 5000);
        EXPECT_EQ(back, mark) << at;
    }
    close(fd);
    fs::remove(good);
    fs::remove(copy);
}

TEST_F(WebRepairTest, AListOfAnotherSizeIsASizeStop) {
    const fs::path good = s_nginx->Root() / "size.bin";
    Write(good, Pattern(70000, 7));
    Publish(good, 16);
    const fs::path copy = s_dir->Path() / "size-copy";
    Write(copy, Pattern(70001, 7));
    const size_t before = s_nginx->Log().size();
    const Repair repair = RepairFrom(copy, s_nginx->HttpUrl("size.bin"));
    EXPECT_EQ(repair.result.end, ExchangeEnd::SizeStop);
    EXPECT_EQ(repair.result.cause, FailureCause::SizeRefused);
    EXPECT_NE(repair.result.reason.find("70000"), std::string::npos) << repair.result.reason;
    EXPECT_TRUE(RangeRequests(*s_nginx, before).empty());
}

// The mirror's bytes differ from the list in one block: that block is
// refused and never written, the others are repaired, and the status says so.
TEST_F(WebRepairTest, BlocksThatDoNotMatchTheListAreNeverWritten) {
    const fs::path good = s_nginx->Root() / "mirror.bin";
    const int64_t block = 16384;
    Write(good, Pattern(50 * block, 8));
    Publish(good, 16);
    const fs::path copy = s_dir->Path() / "mirror-copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    Damage(copy, {2 * block, 30 * block});
    const std::string damagedBlock = web_test::Slurp(copy).substr(30 * block, block);
    // The mirror's block 30 changed after the list was made.
    Damage(good, {30 * block + 100});
    const Repair repair = RepairFrom(copy, s_nginx->HttpUrl("mirror.bin"));
    EXPECT_EQ(repair.result.end, ExchangeEnd::BlockMismatch);
    EXPECT_NE(repair.result.reason.find("block 30 "), std::string::npos) << repair.result.reason;
    EXPECT_EQ(repair.stats.refusedBlocks, 1);
    EXPECT_EQ(repair.result.blocksMoved, 1);
    const std::string repaired = web_test::Slurp(copy);
    EXPECT_EQ(repaired.substr(30 * block, block), damagedBlock);
    EXPECT_EQ(repaired.substr(2 * block, block), web_test::Slurp(good).substr(2 * block, block));
}

// The object is replaced by another of the same size after its first answer:
// later requests carry If-Range, nginx answers them with the new whole
// object, and the repair stops there without mixing any of it in.
TEST_F(WebRepairTest, AnObjectReplacedMidwayIsStoppedByIfRange) {
    const fs::path good = s_nginx->Root() / "replaced.bin";
    const int64_t block = 16384;
    Write(good, Pattern(100 * block, 9));
    Publish(good, 16);
    const fs::path copy = s_dir->Path() / "replaced-copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    // More runs than fit one request at this header limit, so later requests follow.
    std::vector<int64_t> offsets;
    for (int64_t b = 0; b < 100; b += 2) offsets.push_back(b * block);
    Damage(copy, offsets);
    const std::string before = web_test::Slurp(copy);
    const size_t logBefore = s_nginx->Log().size();
    auto replace = [&] {
        const fs::path next = s_nginx->Root() / "replaced.next";
        Write(next, Pattern(100 * block, 10));
        // Another time, so that nginx's ETag (time and size) differs.
        const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 100, 0}};
        utimensat(AT_FDCWD, next.c_str(), times, 0);
        fs::rename(next, good);
    };
    WebRepairOptions options;
    options.path = copy;
    options.url = s_nginx->HttpUrl("replaced.bin");
    options.afterFirstAnswer = replace;
    options.maxRangesPerRequest = 1;  // a request per run: the first, then the rest with If-Range
    ExchangeObserver quiet;
    WebRepairStats stats;
    const ExchangeResult result = RunWebRepair(options, quiet, &stats);
    EXPECT_EQ(result.end, ExchangeEnd::BlockMismatch);
    EXPECT_NE(result.reason.find("changed during the repair"), std::string::npos) << result.reason;
    EXPECT_EQ(result.blocksMoved, 1);  // the first answer's, of the object the list describes
    const std::vector<std::string> requests = RangeRequests(*s_nginx, logBefore);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].rfind("200 ", 0), 0u) << requests[1] << ": If-Range gave the whole new object";
    const std::string after = web_test::Slurp(copy);
    const std::string old = std::string(Pattern(100 * block, 9).data(), 100 * block);
    for (int64_t b = 0; b < 100; ++b) {
        const std::string got = after.substr(static_cast<size_t>(b * block), block);
        const bool asBefore = got == before.substr(static_cast<size_t>(b * block), block);
        const bool asOld = got == old.substr(static_cast<size_t>(b * block), block);
        EXPECT_TRUE(asBefore || asOld) << "block " << b << " holds bytes of the new object";
    }
}

// mendle-cli's own commands: what they print and the status they end with.
TEST_F(WebRepairTest, TheTerminalCommandsEndWithTheStatusOfHowTheyEnded) {
    const fs::path good = s_nginx->Root() / "cli.bin";
    const int64_t block = 16384;
    Write(good, Pattern(40 * block, 13));
    const std::string dir = s_dir->Path().string();
    Process publish =
        Spawn(MENDLE_CLI_BINARY, {"--publish", good.string(), "--block-size", "16"}, dir, "publish");
    ASSERT_TRUE(WaitFor(publish, std::chrono::seconds(60)));
    ASSERT_EQ(publish.status, 0) << publish.Err();
    EXPECT_NE(publish.Out().find("cli.bin.mendle: 40 blocks of 16 KB, 655360 bytes, root "),
              std::string::npos)
        << publish.Out();
    fs::copy_file(good.string() + ".mendle", s_nginx->Root() / "other.bin.mendle",
                  fs::copy_options::overwrite_existing);

    const fs::path copy = s_dir->Path() / "cli-copy";
    const fs::path shorter = s_dir->Path() / "cli-short";
    Write(shorter, Pattern(40 * block - 1, 13));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
        const char* notOut = nullptr;  // a text the output must not hold
    } cases[] = {
        {"repaired",
         {"--client", copy.string(), "--from", s_nginx->HttpUrl("cli.bin")},
         0,
         "2 of 2 blocks written (32768 bytes)",
         ""},
        {"size stop",
         {"--client", shorter.string(), "--from", s_nginx->HttpUrl("cli.bin")},
         6,
         "",
         "lists a file of 655360 bytes"},
        {"no list", {"--client", copy.string(), "--from", s_nginx->HttpUrl("none.bin")}, 4, "", "HTTP 404"},
        {"no file",
         {"--client", copy.string() + ".none", "--from", s_nginx->HttpUrl("cli.bin")},
         3,
         "",
         "No such file or directory",
         "blocks written"},
        {"a dry run counts the list's blocks",
         {"--client", copy.string(), "--from", s_nginx->HttpUrl("cli.bin"), "--dry-run"},
         9,
         "dry run: 2 of 40 blocks of",
         ""},
        {"a query stays after the list's name",
         {"--client", copy.string(), "--from", s_nginx->HttpUrl("cli.bin?token=abc")},
         0,
         "2 of 2 blocks written",
         ""},
        {"quiet size stop",
         {"-q", "--client", shorter.string(), "--from", s_nginx->HttpUrl("cli.bin")},
         6,
         "",
         "lists a file of 655360 bytes"},
        {"an IPv6 address bracketed once",
         {"--client", copy.string(), "--from", "http://[::1]:1/cli.bin"},
         4,
         "connecting to [::1]:1\n",
         "",
         "[["},
        {"bytes that do not match the list",
         {"--client", copy.string(), "--from", s_nginx->HttpUrl("other.bin"), "--list",
          s_nginx->HttpUrl("other.bin.mendle")},
         1,
         "",
         "does not match the list's SHA-256; not written"},
        {"https with --cacert",
         {"--client", copy.string(), "--from", s_nginx->HttpsUrl("cli.bin"), "--cacert",
          s_nginx->Cert().string()},
         0,
         "2 of 2 blocks written",
         ""},
    };
    Write(s_nginx->Root() / "other.bin", Pattern(40 * block, 14));
    for (const auto& [name, args, status, out, err, notOut] : cases) {
        fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
        Damage(copy, {5 * block, 33 * block});
        Process client = Spawn(MENDLE_CLI_BINARY, args, dir, "client");
        ASSERT_TRUE(WaitFor(client, std::chrono::seconds(60))) << name;
        EXPECT_EQ(client.status, status) << name << ": " << client.Out() << client.Err();
        EXPECT_NE(client.Out().find(out), std::string::npos) << name << ": " << client.Out();
        EXPECT_NE(client.Err().find(err), std::string::npos) << name << ": " << client.Err();
        if (notOut != nullptr) {
            EXPECT_EQ(client.Out().find(notOut), std::string::npos) << name << ": " << client.Out();
        }
        if (status == 0) {
            EXPECT_TRUE(SameFiles(good, copy)) << name;
        }
    }
}

// A block damaged so that its CRC-32 holds: the copy's SHA-256 shows it, the
// block is fetched, and the copy ends identical; a dry run counts it.
TEST_F(WebRepairTest, ABlockWhoseCrcHoldsIsFoundByTheCopysSha256) {
    const fs::path good = s_nginx->Root() / "forged.bin";
    const int64_t block = 16384;
    Write(good, Pattern(40 * block, 20));
    Publish(good, 16);
    const fs::path copy = s_dir->Path() / "forged-copy";
    const std::string dir = s_dir->Path().string();
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int status;
        const char* out;
        bool identical;
    } cases[] = {
        {"repair", {}, 0, "1 of 1 blocks written", true},
        {"dry run", {"--dry-run"}, 9, "dry run: 1 of 40 blocks of", false},
    };
    for (const auto& [name, extra, status, out, identical] : cases) {
        fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
        ForgeKeepingCrc(copy, 17 * block, block, 17 * block + 1000);
        std::vector<std::string> args = {"--client", copy.string(), "--from", s_nginx->HttpUrl("forged.bin")};
        args.insert(args.end(), extra.begin(), extra.end());
        Process client = Spawn(MENDLE_CLI_BINARY, args, dir, "forged");
        ASSERT_TRUE(WaitFor(client, std::chrono::seconds(60))) << name;
        EXPECT_EQ(client.status, status) << name << ": " << client.Out() << client.Err();
        EXPECT_NE(client.Out().find(out), std::string::npos) << name << ": " << client.Out();
        EXPECT_EQ(SameFiles(good, copy), identical) << name;
    }
}

// The bytes and requests nginx logged after its first skip lines, once it
// logged at least expected of them (or after 10 s): nginx writes a request's
// line as it ends it, which can be after its client had the last byte.
struct Served {
    int requests = 0;
    int64_t bytes = 0;
};
Served ServedSince(const Nginx& nginx, size_t skip, int expected) {
    std::vector<std::string> lines = nginx.Log();
    for (int i = 0; i < 200 && lines.size() < skip + static_cast<size_t>(expected); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines = nginx.Log();
    }
    Served served;
    for (size_t i = skip; i < lines.size(); ++i) {
        ++served.requests;
        served.bytes += std::stoll(lines[i].substr(lines[i].find(' ') + 1));
    }
    return served;
}

// One good copy of 400 blocks and its lists, and copies damaged in each way,
// repaired over file:// and from nginx. The summary names the differing
// blocks; every block is checked by its SHA-256 before it is written; and
// nothing is called repaired unless the copy's root is the list's. An
// identical copy costs one request of at most 4 KiB, where the whole list is
// 20 KiB.
TEST_F(WebRepairTest, TheSummaryFindsTheDamageAndTheRootChecksTheRepair) {
    const int64_t block = 4096;
    const int64_t blocks = 400;
    const fs::path good = s_nginx->Root() / "table.bin";
    const std::vector<char> goodBytes = Pattern(static_cast<size_t>(blocks * block - 100), 41);
    Write(good, goodBytes);
    PublishOptions publish;
    publish.path = good;
    publish.blockSizeKB = 4;
    ExchangeObserver quiet;
    ASSERT_EQ(RunPublish(publish, quiet).end, ExchangeEnd::Completed);
    const std::vector<char> raw = Read(good.string() + ".mendle");
    std::string error;
    const std::optional<ListFile> list =
        DecodeList(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), error);
    ASSERT_TRUE(list) << error;
    ASSERT_GT(raw.size(), size_t{4} << 12);
    const auto writeList = [&](const char* name, const ListFile& written) {
        const std::vector<uint8_t> bytes = EncodeList(written);
        Write(s_nginx->Root() / name, std::vector<char>(bytes.begin(), bytes.end()));
    };
    // As mendle wrote it before the summary: the whole file's SHA-256, no root, no symbols.
    ListFile old = *list;
    old.root.reset();
    old.symbols.clear();
    old.hasFileSha = true;
    SHA256(reinterpret_cast<const uint8_t*>(goodBytes.data()), goodBytes.size(), old.fileSha.data());
    writeList("table.old.mendle", old);
    // A stream of 3 symbols: too few for any damage.
    ListFile shortStream = *list;
    shortStream.symbols.resize(3 * kListSymbolBytes);
    writeList("table.short.mendle", shortStream);
    // Entries, symbols and root of a good copy whose block 7 differs from the one served.
    ListFile lyingEntry = *list;
    lyingEntry.blocks[7].sha[5] ^= 1;
    AddSummary(lyingEntry);
    writeList("table.entry.mendle", lyingEntry);
    // Sound entries and symbols under another root.
    ListFile lyingRoot = *list;
    (*lyingRoot.root)[0] ^= 1;
    writeList("table.root.mendle", lyingRoot);

    std::vector<int64_t> scattered, run, every;
    for (int64_t b = 3; b < blocks; b += 37) scattered.push_back(b);
    for (int64_t b = 200; b < 240; ++b) run.push_back(b);
    for (int64_t b = 0; b < blocks; ++b) every.push_back(b);
    std::vector<int64_t> many;  // more than the first symbols decode, fewer than the list holds
    for (int64_t b = 1; b < blocks && many.size() < 78; b += 5) many.push_back(b);
    struct Case {
        const char* name;
        const char* list;  // beside table.bin
        std::vector<int64_t> damaged;
        bool forged;  // damaged so that each block's CRC-32 holds
        ExchangeEnd end;
        std::vector<int64_t> refused;  // left damaged: the good copy's bytes fail their entry
        bool everyEntry;               // the summary did not say it all: every block entry was read
        int maxRequests;               // from nginx; 0: any
        int64_t maxBytes;              // from nginx, list and blocks; 0: any
    } cases[] = {
        {"identical", "table.bin.mendle", {}, false, ExchangeEnd::Completed, {}, false, 1, 4096},
        {"one block",
         "table.bin.mendle",
         {123},
         false,
         ExchangeEnd::Completed,
         {},
         false,
         3,
         4096 + 2048 + block},
        {"scattered", "table.bin.mendle", scattered, false, ExchangeEnd::Completed, {}, false, 3, 0},
        {"a run", "table.bin.mendle", run, false, ExchangeEnd::Completed, {}, false, 3, 0},
        {"more than the first symbols",
         "table.bin.mendle",
         many,
         false,
         ExchangeEnd::Completed,
         {},
         false,
         4,
         0},
        {"every block", "table.bin.mendle", every, false, ExchangeEnd::Completed, {}, true, 0, 0},
        {"blocks that keep their CRC-32",
         "table.bin.mendle",
         {9, 310},
         true,
         ExchangeEnd::Completed,
         {},
         false,
         3,
         0},
        {"a stream cut short",
         "table.short.mendle",
         scattered,
         false,
         ExchangeEnd::Completed,
         {},
         true,
         3,
         0},
        {"a list without the summary",
         "table.old.mendle",
         scattered,
         false,
         ExchangeEnd::Completed,
         {},
         true,
         3,
         0},
        {"a list whose entry lies",
         "table.entry.mendle",
         {7, 20},
         false,
         ExchangeEnd::BlockMismatch,
         {7},
         false,
         0,
         0},
        {"a list whose root lies",
         "table.root.mendle",
         {20},
         false,
         ExchangeEnd::RootMismatch,
         {},
         true,
         0,
         0},
        {"an identical copy, the root lying",
         "table.root.mendle",
         {},
         false,
         ExchangeEnd::RootMismatch,
         {},
         true,
         0,
         0},
    };
    const std::string local = "file://" + s_nginx->Root().string() + "/";
    for (const bool http : {false, true}) {
        for (const auto& [name, listName, damaged, forged, end, refused, everyEntry, maxRequests, maxBytes] :
             cases) {
            const std::string label = std::string(http ? "http, " : "file, ") + name;
            const fs::path copy = s_dir->Path() / "table-copy";
            fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
            for (int64_t b : damaged) {
                const int64_t length = std::min(block, static_cast<int64_t>(goodBytes.size()) - b * block);
                if (forged) {
                    ForgeKeepingCrc(copy, b * block, length, b * block + 40);
                } else {
                    Damage(copy, {b * block + length / 2});
                }
            }
            std::string expected = web_test::Slurp(copy);
            for (int64_t b = 0; b < blocks; ++b) {
                if (std::find(refused.begin(), refused.end(), b) != refused.end()) continue;
                const auto at = static_cast<size_t>(b * block);
                const size_t length = std::min<size_t>(static_cast<size_t>(block), goodBytes.size() - at);
                std::copy_n(goodBytes.data() + at, length,
                            expected.begin() + static_cast<std::ptrdiff_t>(at));
            }
            WebRepairOptions options;
            options.path = copy;
            options.url = (http ? s_nginx->HttpUrl("") : local) + "table.bin";
            options.listUrl = (http ? s_nginx->HttpUrl("") : local) + listName;
            const size_t logBefore = s_nginx->Log().size();
            WebRepairStats stats;
            const ExchangeResult result = RunWebRepair(options, quiet, &stats);
            EXPECT_EQ(result.end, end) << label << ": " << result.reason;
            EXPECT_EQ(web_test::Slurp(copy), expected) << label;
            if (end == ExchangeEnd::Completed) {
                EXPECT_EQ(result.differing, static_cast<int32_t>(damaged.size())) << label;
                EXPECT_TRUE(result.rootVerified) << label;
                EXPECT_EQ(result.summaryBytes, static_cast<int64_t>(stats.listBytes)) << label;
            } else {
                EXPECT_FALSE(result.rootVerified) << label;
            }
            EXPECT_EQ(stats.everyEntry, everyEntry) << label;
            if (!http) continue;
            const Served served = ServedSince(*s_nginx, logBefore, stats.requests);
            EXPECT_EQ(served.requests, stats.requests) << label;
            if (maxRequests > 0) {
                EXPECT_LE(served.requests, maxRequests) << label;
            }
            if (maxBytes > 0) {
                EXPECT_LE(served.bytes, maxBytes) << label;
            }
        }
    }
}

// The copy's figures as an observer gets them: the checksum phase's total
// with its start, and progress at most every kProgressInterval while a phase
// moves (the last figures before the next event may come sooner).
TEST(WebRepairEvents, TheChecksumPhaseCarriesItsTotalAndProgressIsThrottled) {
    TempDir dir;
    const fs::path good = dir.Path() / "events.bin";
    const int64_t size = int64_t{256} << 20;  // sparse: a pass of some milliseconds on one thread
    const fs::path copy = dir.Path() / "events-copy";
    for (const fs::path& path : {good, copy}) {
        Write(path, {});
        fs::resize_file(path, static_cast<uintmax_t>(size));
    }
    Publish(good, 16);
    Damage(copy, {size / 2});
    using Clock = std::chrono::steady_clock;
    struct Seen {
        bool event;
        ExchangeEvent what;
        ExchangeProgress figures;
        Clock::time_point at;
    };
    struct Recorder final : ExchangeObserver {
        std::vector<Seen> seen;
        void OnEvent(const ExchangeEvent& event) override { seen.push_back({true, event, {}, Clock::now()}); }
        void OnProgress(const ExchangeProgress& progress) override {
            seen.push_back({false, {}, progress, Clock::now()});
        }
    } recorder;
    WebRepairOptions options;
    options.path = copy;
    options.url = "file://" + good.string();
    options.threads = 1;
    const ExchangeResult result = RunWebRepair(options, recorder);
    ASSERT_EQ(result.end, ExchangeEnd::Completed) << result.reason;
    EXPECT_TRUE(SameFiles(good, copy));
    const int64_t blocks = size / 16384;
    const auto began = std::find_if(recorder.seen.begin(), recorder.seen.end(), [](const Seen& s) {
        return s.event && s.what.kind == ExchangeEventKind::PhaseBegan &&
               s.what.phase == ExchangePhase::Checksums;
    });
    ASSERT_NE(began, recorder.seen.end());
    EXPECT_EQ(began->what.number, blocks);
    int64_t lastDone = -1;
    for (const Seen& s : recorder.seen) {
        if (s.event || s.figures.phase != ExchangePhase::Checksums) continue;
        EXPECT_EQ(s.figures.blocksTotal, blocks);
        lastDone = s.figures.blocksDone;
    }
    EXPECT_EQ(lastDone, blocks);
    // Throttled where the reports are made: as they arrive, a scheduling delay
    // may bring two a little closer than the interval, but a run of reports can
    // never come faster than one an interval, give or take one.
    for (size_t first = 0; first < recorder.seen.size();) {
        size_t end = first;
        while (end < recorder.seen.size() && !recorder.seen[end].event &&
               recorder.seen[end].figures.phase == recorder.seen[first].figures.phase)
            ++end;
        // The last report of a phase goes out at its end, however soon.
        const size_t counted = end < recorder.seen.size() && end > first ? end - 1 : end;
        if (counted > first + 2) {
            const auto span = recorder.seen[counted - 1].at - recorder.seen[first].at;
            EXPECT_LE(static_cast<int64_t>(counted - first - 1), span / kProgressInterval + 1)
                << "reports " << first << " to " << counted - 1;
        }
        first = end > first ? end : first + 1;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The file's CRC-32, read in pieces: a sparse file's bytes compared without holding them.
uint32_t FileCrc(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(size_t{1} << 20);
    uint32_t crc = kCrcInitial;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        crc = CrcKernelStep(crc, reinterpret_cast<const uint8_t*>(piece.data()),
                            static_cast<size_t>(in.gcount()));
    }
    return ~crc;
}

// The sanitizers reserve far more address space than any limit leaves, so
// this runs only in plain builds. A repair that cannot have the threads of
// its pass, or the memory for its list, ends with the reason; none of its
// blocks is taken as differing, nothing is written, nothing aborts. The lists
// are made here (sound headers, entries of zeros): the repair never gets as
// far as their entries.
TEST(WebRepairResources, WhatCannotBeHadEndsTheRepairWithItsReason) {
    struct Case {
        const char* name;
        int64_t size;
        int32_t blockBytes;
        size_t extraBytes;  // the child's address space: what it has now and this
        const char* reason;
    } cases[] = {
        // The pass's 8 thread stacks (8 MiB each) do not fit.
        {"the pass's threads", int64_t{64} << 20, 16384, size_t{32} << 20, "checksum"},
        // The list of 2 Mi blocks (72 MiB) does not fit, nor the pass.
        {"the list's bytes", int64_t{2} << 30, 1024, size_t{4} << 20, "memory"},
    };
    for (const auto& [name, size, blockBytes, extraBytes, reason] : cases) {
        TempDir dir;
        const fs::path good = dir.Path() / "good.bin";
        const fs::path copy = dir.Path() / "copy.bin";
        Write(copy, {});
        fs::resize_file(copy, static_cast<uintmax_t>(size));
        {
            ListFile list;
            list.fileSize = size;
            list.blockBytes = blockBytes;
            list.blocks.resize(static_cast<size_t>(ListBlockCount(size, blockBytes)));
            const std::vector<uint8_t> bytes = EncodeList(list);
            std::ofstream(good.string() + ".mendle", std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        const uint32_t before = FileCrc(copy);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never returns into the test: its end is its status.
            try {
                if (!CapAddressSpaceAtNowPlus(extraBytes)) _exit(3);
                WebRepairOptions options;
                options.path = copy;
                options.url = "file://" + good.string();
                options.threads = 8;
                ExchangeObserver quiet;
                const ExchangeResult result = RunWebRepair(options, quiet);
                const bool named = result.reason.find(reason) != std::string::npos;
                _exit(result.end == ExchangeEnd::NoResources && named && result.differing == 0 &&
                              result.blocksMoved == 0
                          ? 0
                          : 2);
            } catch (...) {
                _exit(4);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child) << name;
        ASSERT_TRUE(WIFEXITED(status)) << name << ": the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << name << ": 2: not ended with its reason; 3: no limit set; 4: it threw";
        EXPECT_EQ(FileCrc(copy), before) << name;
    }
}
#endif

// Servers that misbehave: ranges ignored, and 503 before serving.
class OddServerTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_dir.Path() / "root"); }
    fs::path Root() const { return m_dir.Path() / "root"; }
    fs::path Script() const { return fs::path(MENDLE_SOURCE_DIR) / "tests/web/odd_server.py"; }
    TempDir m_dir;
};

// Python's server answers every request with the whole file: the client
// reads the first answer through, keeps the differing blocks as they pass,
// asks for no range again and writes nothing else.
TEST_F(OddServerTest, AServerThatIgnoresRangesIsReadThroughOnce) {
    const fs::path good = Root() / "whole.bin";
    const int64_t block = 16384;
    const int64_t blocks = 512;  // 8 MiB
    Write(good, Pattern(blocks * block + 5, 11));
    Publish(good, 16);
    const fs::path copy = m_dir.Path() / "copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    // 300 damaged bytes, scattered: runs enough for several requests of ranges.
    std::vector<int64_t> offsets;
    std::mt19937_64 random(22);
    for (int i = 0; i < 300; ++i) offsets.push_back(static_cast<int64_t>(random() % (blocks * block + 5)));
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    Damage(copy, offsets);
    const fs::path log = m_dir.Path() / "server.log";
    Repair repair;
    {
        OddServer server(Script(), Root(), "norange", log);
        repair = RepairFrom(copy, server.Url("whole.bin"));
    }
    ASSERT_EQ(repair.result.end, ExchangeEnd::Completed) << repair.result.reason;
    EXPECT_TRUE(repair.stats.wholeObject);
    EXPECT_GT(repair.result.blocksMoved, 100);
    EXPECT_TRUE(SameFiles(good, copy));
    // The server logs each request as it answers it, before its client can see the answer.
    std::istringstream lines(web_test::Slurp(log));
    int requests = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("GET /whole.bin ") != std::string::npos) ++requests;
    }
    EXPECT_GE(requests, 1);
    EXPECT_LE(requests, 4) << web_test::Slurp(log);
    EXPECT_LT(repair.stats.bytesReceived, blocks * block * 3 / 2) << "one read of the whole object";
}

// Answers a later try mends: 503 twice, a body cut off, a connection that
// goes silent, and 416 to several ranges; what came whole and checked is kept.
TEST_F(OddServerTest, AnswersALaterTryMendsAreRetried) {
    struct Case {
        const char* mode;
        int retries;         // at least
        bool severalRanges;  // whether the server was seen answering several ranges at once
    } cases[] = {
        {"unavailable", 2, false},
        {"drop", 1, false},
        {"stall", 1, false},
        {"multi416", 0, false},
    };
    const int64_t block = 16384;
    for (const auto& [mode, retries, severalRanges] : cases) {
        const fs::path good = Root() / (std::string(mode) + ".bin");
        Write(good, Pattern(30 * block, 12));
        Publish(good, 16);
        const fs::path copy = m_dir.Path() / "copy";
        fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
        // One run of four blocks (cut halfway by drop and stall) and two single blocks.
        Damage(copy, {3 * block, 10 * block, 11 * block, 12 * block, 13 * block, 20 * block});
        OddServer server(Script(), Root(), mode, m_dir.Path() / (std::string(mode) + ".log"));
        WebRepairOptions options;
        options.path = copy;
        options.url = server.Url(std::string(mode) + ".bin");
        options.firstBackoff = std::chrono::milliseconds(20);
        options.silenceTimeout = std::chrono::seconds(1);
        ExchangeObserver quiet;
        WebRepairStats stats;
        const ExchangeResult result = RunWebRepair(options, quiet, &stats);
        ASSERT_EQ(result.end, ExchangeEnd::Completed) << mode << ": " << result.reason;
        EXPECT_GE(stats.retries, retries) << mode;
        EXPECT_EQ(stats.multiRange, severalRanges) << mode;
        EXPECT_EQ(result.blocksMoved, 6) << mode;
        EXPECT_TRUE(SameFiles(good, copy)) << mode;
    }
}

// Five answers of 503 in a row: the repair gives up with the reason, and
// nothing is written.
TEST_F(OddServerTest, RetriesAreBounded) {
    const fs::path good = Root() / "down.bin";
    Write(good, Pattern(100000, 15));
    Publish(good, 16);
    const fs::path copy = m_dir.Path() / "copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    Damage(copy, {70000});
    const std::string before = web_test::Slurp(copy);
    OddServer server(Script(), Root(), "unavailable", m_dir.Path() / "server.log");
    WebRepairOptions options;
    options.path = copy;
    options.url = server.Url("down.bin");
    options.maxTries = 2;  // this server fails twice
    options.firstBackoff = std::chrono::milliseconds(20);
    ExchangeObserver quiet;
    const ExchangeResult result = RunWebRepair(options, quiet);
    EXPECT_EQ(result.end, ExchangeEnd::ConnectionLost);
    EXPECT_NE(result.reason.find("HTTP 503 (2 tries)"), std::string::npos) << result.reason;
    EXPECT_EQ(web_test::Slurp(copy), before);
}

}  // namespace

namespace {

// Ctrl+C while a block hangs halfway: mendle-cli ends with status 8 and the
// copy holds no part of that block.
TEST_F(OddServerTest, AnInterruptEndsTheRepairWithWholeBlocksOnly) {
    const fs::path good = Root() / "hang.bin";
    const int64_t block = 16384;
    Write(good, Pattern(20 * block, 16));
    Publish(good, 16);
    const fs::path copy = m_dir.Path() / "copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    Damage(copy, {5 * block + 3});
    const std::string before = web_test::Slurp(copy);
    OddServer server(Script(), Root(), "stall", m_dir.Path() / "server.log");
    Process client = Spawn(MENDLE_CLI_BINARY, {"--client", copy.string(), "--from", server.Url("hang.bin")},
                           m_dir.Path().string(), "client");
    ASSERT_TRUE(WaitForText(client.outPath, "1 block differs\n", std::chrono::seconds(30))) << client.Out();
    kill(client.pid, SIGINT);
    ASSERT_TRUE(WaitFor(client, std::chrono::seconds(30)));
    EXPECT_EQ(client.status, 8) << client.Err();
    EXPECT_EQ(web_test::Slurp(copy), before);
}

}  // namespace

namespace {

// --timeout: a transfer silent that long is dropped and tried again (the
// default would wait 30 s; the bound below is well short of that).
TEST_F(OddServerTest, TheTimeoutOptionBoundsASilentTransfer) {
    const fs::path good = Root() / "slow.bin";
    const int64_t block = 16384;
    Write(good, Pattern(20 * block, 19));
    Publish(good, 16);
    const fs::path copy = m_dir.Path() / "copy";
    fs::copy_file(good, copy, fs::copy_options::overwrite_existing);
    Damage(copy, {9 * block});
    OddServer server(Script(), Root(), "stall", m_dir.Path() / "server.log");
    Process client = Spawn(MENDLE_CLI_BINARY,
                           {"--client", copy.string(), "--from", server.Url("slow.bin"), "--timeout", "1"},
                           m_dir.Path().string(), "client");
    ASSERT_TRUE(WaitFor(client, std::chrono::seconds(20))) << "--timeout 1 did not end the silent transfer";
    EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
    EXPECT_TRUE(SameFiles(good, copy));
}

}  // namespace
