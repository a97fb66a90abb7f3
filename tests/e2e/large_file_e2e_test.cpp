// Files of 2 GB and more, as a user meets them from a terminal: repaired
// between two mendle processes on loopback, and measured and checksummed by
// the file commands. The files are sparse, so they take no disk space.
#include <fcntl.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "process.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One past the largest signed 32-bit offset, as k4G is one past the largest unsigned one, so a
// position cut to 32 bits goes wrong at one of them. The shift starts from an int64_t because 1 as
// a plain int cannot hold either result.
constexpr int64_t k2G = int64_t{1} << 31;
constexpr int64_t k4G = int64_t{1} << 32;

// Gives each test a folder of its own under the system's temporary one, named by process id and
// test name so that runs side by side do not meet. The big files and the captured output of the
// processes both live there, and go with it in TearDown.
class LargeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("mendle_large_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have died before its TearDown; its leftovers
        // must not mix with this run.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A sparse file of size bytes: zeros but for the bytes given.
    std::string Sparse(const std::string& name, int64_t size,
                       const std::vector<std::pair<int64_t, char>>& bytes) {
        const std::string path = (m_dir / name).string();
        // O_TRUNC matters when a name is used again, as the loop over sizes does: the old bytes go
        // first, so marks made for the previous size cannot stay behind.
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        // Growing an empty file leaves one hole that reads as zeros. The marks come afterwards and
        // lie inside the size, so they do not change it.
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto& [at, value] : bytes) EXPECT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
        ::close(fd);
        return path;
    }

    // The name picks the .out and .err files in m_dir, so two processes alive at once need
    // different names or they would write over each other's output.
    Process Run(const std::vector<std::string>& args, const std::string& name) {
        return Spawn(MENDLE_BINARY, args, m_dir.string(), name);
    }

    fs::path m_dir;
};

// Reads one byte at its offset without going through the gigabytes before it. A failed read fails
// the test and gives 0, which is neither of the marks 'G' and 'b'.
char ByteAt(const std::string& path, int64_t at) {
    char value = 0;
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, &value, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
    return value;
}

// zlib's CRC-32 of the whole file.
uLong ZlibCrcOf(const std::string& path) {
    std::vector<unsigned char> buffer(size_t{8} << 20);
    // With a null buffer crc32 returns its starting value. Each chunk then continues from the
    // checksum so far, so the result does not depend on how the reads divide the file.
    uLong crc = crc32(0L, Z_NULL, 0);
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
        crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
    ::close(fd);
    return crc;
}

}  // namespace

// The server holds the good file and the client a copy that differs only at the chosen places, so
// the repair is checked by reading just those bytes back, with the file size and the client's
// summary.
TEST_F(LargeFiles, RepairedBetweenTwoProcessesBelowAtAndAboveFourGigabytes) {
    for (const int64_t size : {k2G, k4G + 5, 5 * (int64_t{1} << 30)}) {
        SCOPED_TRACE(size);
        // Below 2^31, just above 2^32 (when the file reaches it) and in the short last block.
        std::vector<int64_t> places = {k2G - 100, size - 2};
        // Only the 5 GB file passes. At k4G + 5 the place size - 2 already is k4G + 3, and adding
        // it again would repeat it; the margin of 16384 also keeps the two places in different
        // blocks.
        if (size - 2 > k4G + 16384) places.push_back(k4G + 3);
        std::vector<std::pair<int64_t, char>> goodBytes, badBytes;
        for (int64_t at : places) {
            goodBytes.emplace_back(at, 'G');
            badBytes.emplace_back(at, 'b');
        }
        const std::string good = Sparse("good.bin", size, goodBytes);
        const std::string bad = Sparse("bad.bin", size, badBytes);
        const int port = FreePort();
        Process server = Run({"--server", good, "--port", std::to_string(port)}, "server");
        // The client starts only once the server has said that it is up on this port; started
        // sooner, it could find nobody listening.
        ASSERT_TRUE(WaitForText(server.outPath, ", port " + std::to_string(port) + "\n", 10s))
            << server.Err();
        Process client = Run(
            {"--client", bad, "--address", "127.0.0.1", "--port", std::to_string(port), "--block-size", "16"},
            "client");
        ASSERT_TRUE(WaitFor(client, 300s));
        // Waiting for the client first loses nothing: if the server ends earlier, its exit status
        // is kept until this call collects it.
        ASSERT_TRUE(WaitFor(server, 60s));
        EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
        EXPECT_EQ(server.status, 0) << server.Out() << server.Err();
        EXPECT_EQ(fs::file_size(bad), static_cast<uintmax_t>(size));
        for (int64_t at : places) EXPECT_EQ(ByteAt(bad, at), 'G') << at;
        const std::string out = client.Out();
        // Places sharing a block count once. At 2 GB both places fall in block 131071, so one
        // block is expected; at k4G + 5 they fall in 131071 and 262144, so two; at 5 GB block
        // 327679 makes it three.
        std::set<int64_t> blocks;
        for (int64_t at : places) blocks.insert(at / 16384);
        // The summary: the blocks that truly differ, of every block of the file.
        const std::string repaired = "\nrepaired " + bad + ": " + std::to_string(blocks.size()) + " of ";
        EXPECT_NE(out.find(repaired), std::string::npos) << out;
    }
}

TEST_F(LargeFiles, FileCommandsShowTheSizeBlocksAndChecksumOfFiveGigabytes) {
    const int64_t size = 5 * (int64_t{1} << 30);
    // Marks near the start, past 2^32 and on the very last byte make the checksum depend on the
    // whole range: a reader that stopped early or wrapped at 32 bits would get another value.
    const std::string path = Sparse("five.bin", size, {{7, 'x'}, {k4G + 1, 'y'}, {size - 1, 'z'}});
    Process stats = Run({"--check-stats", path, "--block-size", "16", "-v"}, "stats");
    ASSERT_TRUE(WaitFor(stats, 60s));
    EXPECT_EQ(stats.status, 0) << stats.Err();
    EXPECT_NE(stats.Out().find("File Status: File Size is 5120.00 MB\n"), std::string::npos) << stats.Out();
    // 327680 full blocks of 16 KB and an empty last one.
    EXPECT_NE(stats.Out().find("No.of Segments: 327681 = 1280.00 KB of data\n"), std::string::npos)
        << stats.Out();

    Process crc = Run({"--crc", path, "-v"}, "crc");
    ASSERT_TRUE(WaitFor(crc, 300s));
    EXPECT_EQ(crc.status, 0) << crc.Err();
    // A CRC-32 has at most eight hex digits, so 16 characters are ample. %lX writes capitals
    // without leading zeros, and the text sought must match that form exactly.
    char expected[16] = {};
    std::snprintf(expected, sizeof expected, "%lX", ZlibCrcOf(path));
    EXPECT_NE(crc.Out().find("CRC-32 Calc / Transfer Status: " + std::string(expected) + "\n"),
              std::string::npos)
        << crc.Out() << " expected " << expected;
}

TEST_F(LargeFiles, AListBeyondItsBoundIsRefusedNamingTheSmallestBlockSize) {
    // 2^34 + 1 bytes at 1 KB blocks: one block more than a list may hold.
    const std::string path = Sparse("huge.bin", (int64_t{1} << 34) + 1, {});
    // A real listener, so that a client which did try to connect would succeed and leave a trace.
    // Without one, a refused connection would look the same as no attempt.
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    const int port = FreePort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    Process client = Run({"--client", path, "--address", "127.0.0.1", "--port", std::to_string(port),
                          "--block-size", "1", "-v"},
                         "client");
    ASSERT_TRUE(WaitFor(client, 60s));
    // Exactly 1 means the client ended by itself; a crash would show as 128 plus the signal.
    EXPECT_EQ(client.status, 1) << client.Err();
    const std::string out = client.Out();
    EXPECT_NE(out.find("Connection Status: Stopped. Too many blocks for this file\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Connection Status: Use a block size of at least 2 KB\n"), std::string::npos) << out;
    // Refused at Start: the client did not even connect.
    ::fcntl(listening, F_SETFL, O_NONBLOCK);
    const int accepted = ::accept(listening, nullptr, nullptr);
    EXPECT_EQ(accepted, -1) << "the client connected";
    if (accepted >= 0) ::close(accepted);
    ::close(listening);
}
