/*
 * Checks the parallel checksum pass against zlib, which serves as the independent reference. A
 * typical test writes pseudo-random bytes or a sparse file through TempFile, hands the open
 * descriptor to BlockCrcList, RangeCrc or a CrcPass object, and compares the checksums and the
 * PassResult with values worked out sequentially. Thread count and minimum range size are varied
 * because the answer must not depend on how the file is split. Later tests cover passes that end
 * early: a short file, a stop request, a thread that cannot start and an exhausted address space.
 */
#include "crc_pass.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "address_space.h"
#include "checksum_fakes.h"
#include "crc32.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The inner call with Z_NULL yields zlib's starting value, so an empty input gives 0. The length
// is narrowed to uInt, so a single call must stay below 4 GiB.
uint32_t ZlibCrc(const uint8_t* data, size_t length) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(length)));
}

// The list a single sequential pass gives, from zlib.
std::vector<uint32_t> ReferenceList(const Bytes& data, size_t blockBytes) {
    std::vector<uint32_t> list;
    // The bound is <= so that a size that is a multiple of the block, zero included, ends with the
    // checksum of an empty block. With 1024-byte blocks, 1023 bytes give one entry, 1024 give two
    // (the second is 0), and 1025 give two (the second covers one byte).
    for (size_t at = 0; at <= data.size(); at += blockBytes) {
        list.push_back(ZlibCrc(data.data() + at, std::min(blockBytes, data.size() - at)));
        if (data.size() - at < blockBytes) break;
    }
    return list;
}

struct SizeCase {
    // Serves both as the trace label and as the tag in the temporary file's name, so it must be
    // valid in a file name.
    const char* name;
    size_t size;
    size_t blockBytes;
};

// Small ranges force splits inside blocks: every boundary a range may have.
const SizeCase kSizes[] = {
    {"empty", 0, 1024},
    {"one byte", 1, 1024},
    {"1023 bytes", 1023, 1024},
    {"a block", 1024, 1024},
    {"a block and one", 1025, 1024},
    {"last block short", 5 * 16384 + 300, 16384},
    {"size a multiple of the block", 4 * 16384, 16384},
    {"blocks longer than the ranges", 3 * 1048576 + 7, 1048576},
    {"more than one read per range", 5 * 1048576 + 4097, 16384},
};
const int kThreads[] = {1, 2, 7, 16};

}  // namespace

TEST(CrcCombine, JoinsChecksumsAtOddLengths) {
    const Bytes data = RandomBytes(70000, 3);
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{3}, size_t{1023}, size_t{4096}, size_t{65537}, data.size()}) {
        // A cut at 0 or at the full size leaves one side empty with checksum 0, and joining must
        // then return the other side unchanged.
        const uint32_t a = ZlibCrc(data.data(), cut);
        const uint32_t b = ZlibCrc(data.data() + cut, data.size() - cut);
        EXPECT_EQ(CrcCombine(a, b, static_cast<int64_t>(data.size() - cut)),
                  ZlibCrc(data.data(), data.size()))
            << cut;
    }
    // Lengths beyond 32 bits, against zlib's own joining.
    for (int64_t length : {int64_t{1} << 32, (int64_t{5} << 30) + 3}) {
        // The first length has all its low 32 bits zero, so a joining that cut the length to 32
        // bits would treat the second part as empty. The second length would shrink to 2^30 + 3.
        EXPECT_EQ(CrcCombine(0x12345678u, 0x9ABCDEF0u, length),
                  static_cast<uint32_t>(crc32_combine64(0x12345678u, 0x9ABCDEF0u, length)))
            << length;
    }
}

TEST(CrcPass, ListAndWholeChecksumMatchOneSequentialPass) {
    for (const auto& [name, size, blockBytes] : kSizes) {
        SCOPED_TRACE(name);
        const Bytes data = RandomBytes(size, static_cast<uint32_t>(size) + 1);
        TempFile file(name);
        const int fd = file.Write(data);
        ASSERT_GE(fd, 0);
        const std::vector<uint32_t> expected = ReferenceList(data, blockBytes);
        for (int threads : kThreads) {
            SCOPED_TRACE(threads);
            // A minimum of 1 lets even the smallest files be split among threads, while the pass's
            // own constant tests the usual split.
            for (int64_t minRange : {int64_t{1}, kPassMinRangeBytes}) {
                const PassOptions options{threads, nullptr, minRange};
                std::vector<uint32_t> list;
                const PassResult listed = BlockCrcList(fd, static_cast<int64_t>(size),
                                                       static_cast<int64_t>(blockBytes), list, options);
                EXPECT_TRUE(listed.complete);
                EXPECT_EQ(listed.bytesRead, static_cast<int64_t>(size));
                EXPECT_EQ(list, expected) << "min range " << minRange;

                // Starts at 1 because the empty file's checksum is 0: a call that never wrote its
                // result would otherwise pass unnoticed.
                uint32_t crc = 1;
                const PassResult whole = RangeCrc(fd, 0, static_cast<int64_t>(size), crc, options);
                EXPECT_TRUE(whole.complete);
                EXPECT_EQ(crc, ZlibCrc(data.data(), size)) << "min range " << minRange;
            }
        }
        // A range inside the file, starting off any boundary.
        if (size > 10) {
            uint32_t crc = 0;
            // The third argument is an end offset, not a length: from 3 up to size - 2 there are
            // size - 5 bytes. For 1023 bytes that is offsets 3 to 1020, or 1018 bytes. The size
            // check above keeps the range from being empty or reversed.
            RangeCrc(fd, 3, static_cast<int64_t>(size) - 2, crc, {7, nullptr, 1});
            EXPECT_EQ(crc, ZlibCrc(data.data() + 3, size - 5));
        }
    }
}

TEST(CrcPass, UsesNoMoreThreadsThanAskedOrTheRangesAllow) {
    TempFile file("threads");
    const int fd = file.Write(RandomBytes(100000, 5));
    const struct {
        int threads;
        int64_t minRange;
        int expected;
    } cases[] = {{1, 1, 1}, {4, 1, 4}, {4, 50000, 2}, {4, 200000, 1}, {64, 1, 64}};
    // The expected count is the smaller of the threads asked for and the ranges that fit, but at
    // least one. 100000 bytes at a minimum of 50000 allow two ranges, so four threads become two;
    // at 200000 not even one full range fits, and one thread still runs.
    for (const auto& [threads, minRange, expected] : cases) {
        CrcPass pass(fd, 0, 100000, 1024, {threads, nullptr, minRange});
        EXPECT_EQ(pass.Threads(), expected) << threads << " " << minRange;
        EXPECT_TRUE(pass.Wait().complete);
    }
    // Zero leaves the choice to the pass, so only the lower bound can be checked on any machine.
    EXPECT_GE(PassThreads(0), 1);
    EXPECT_EQ(PassThreads(3), 3);
}

TEST(CrcPass, ProgressRisesOnTheWaitingThreadToTheBytesRead) {
    const Bytes data = RandomBytes(3 * 1048576 + 5, 9);
    TempFile file("progress");
    const int fd = file.Write(data);
    std::vector<int64_t> seen;
    const auto waiting = std::this_thread::get_id();
    bool elsewhere = false;
    std::vector<uint32_t> list;
    const PassResult result =
        BlockCrcList(fd, static_cast<int64_t>(data.size()), 16384, list, {4, nullptr, 1}, [&](int64_t done) {
            // The flag and the vector have no lock, which is sound only because the callback runs
            // on the thread that called BlockCrcList; this line checks that very promise.
            elsewhere = elsewhere || std::this_thread::get_id() != waiting;
            seen.push_back(done);
        });
    EXPECT_TRUE(result.complete);
    EXPECT_FALSE(elsewhere);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), static_cast<int64_t>(data.size()));
}

TEST(CrcPass, AFileShorterThanItsRangeEndsThePassWithWhatWasRead) {
    const Bytes data = RandomBytes(10000, 4);
    TempFile file("short");
    const int fd = file.Write(data);
    for (int threads : kThreads) {
        uint32_t crc = 0;
        // The range asks for 29900 bytes, but the file ends at 10000, so 9900 remain from offset
        // 100. Ranges lying past the end must add nothing to the joined checksum, whatever the
        // thread count.
        const PassResult result = RangeCrc(fd, 100, 30000, crc, {threads, nullptr, 1});
        EXPECT_FALSE(result.complete) << threads;
        EXPECT_FALSE(result.stopped) << threads;
        EXPECT_EQ(result.bytesRead, 9900) << threads;
        EXPECT_EQ(crc, ZlibCrc(data.data() + 100, 9900)) << threads;

        std::vector<uint32_t> list;
        EXPECT_FALSE(BlockCrcList(fd, 20000, 4096, list, {threads, nullptr, 1}).complete);
        // The list is sized by the length asked for, not by what was read: 20000 bytes in blocks
        // of 4096 make five entries. Entry 2 covers the last 1808 bytes of the file, and entry 3
        // starts at 12288, past its end.
        ASSERT_EQ(list.size(), 5u);
        EXPECT_EQ(list[1], ZlibCrc(data.data() + 4096, 4096));
        EXPECT_EQ(list[2], ZlibCrc(data.data() + 8192, 10000 - 8192)) << "the part that was there";
        EXPECT_EQ(list[3], 0u) << "nothing read";
    }
}

TEST(CrcPass, AStopEndsThePassAtOnce) {
    TempFile file("stop");
    ASSERT_GE(file.Write({}), 0);
    fs::resize_file(file.Path(), int64_t{64} << 30);  // sparse: reads of holes, never the disk
    const int fd = file.Open();
    const struct {
        const char* name;
        bool callerFlag;
    } cases[] = {{"the caller's flag", true}, {"Stop()", false}};
    for (const auto& [name, callerFlag] : cases) {
        SCOPED_TRACE(name);
        // Declared before the pass, which holds its address, so that it is destroyed after the
        // pass.
        std::atomic<bool> stop{false};
        CrcPass pass(fd, 0, int64_t{64} << 30, 16384, {4, &stop});
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            callerFlag ? stop.store(true) : pass.Stop();
        });
        const auto started = std::chrono::steady_clock::now();
        const PassResult result = pass.Wait();
        // The stopper uses the pass and the flag by reference, so it must be joined before either
        // leaves scope; destroying a thread that is still joinable would also end the process.
        stopper.join();
        EXPECT_TRUE(result.stopped);
        EXPECT_FALSE(result.complete);
        EXPECT_LT(result.bytesRead, int64_t{64} << 30);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "not at once";
    }
    // Dropped without a wait: stopped and joined.
    { CrcPass dropped(fd, 0, int64_t{64} << 30, 16384, {4}); }
}

TEST(CrcPass, ASparseFileOfFiveGigabytesListsAndSumsAsOnePass) {
    // Zeros but for a few bytes around the 4 GiB mark and at the end.
    constexpr int64_t kSize = int64_t{5} << 30;
    constexpr int64_t kBlock = 1048576;
    const struct {
        int64_t at;
        uint8_t value;
    } marks[] = {{(int64_t{4} << 30) - 1, 0x11}, {int64_t{4} << 30, 0x22}, {kSize - 1, 0x33}};
    TempFile file("sparse");
    ASSERT_GE(file.Write({}), 0);
    fs::resize_file(file.Path(), static_cast<uintmax_t>(kSize));
    {
        // Opening for both input and output keeps the existing length; output alone would truncate
        // the file. The inner scope closes the stream, so the marks are flushed before the pass
        // reads them.
        std::fstream out(file.Path(), std::ios::in | std::ios::out | std::ios::binary);
        for (const auto& [at, value] : marks) {
            out.seekp(at);
            out.put(static_cast<char>(value));
        }
    }
    const int fd = file.Open();

    // Expected from zlib alone: a block of zeros, the marked blocks, and
    // zeros of any length by doubling with zlib's own joining.
    const Bytes zeros(kBlock, 0);
    const uint32_t zeroBlock = ZlibCrc(zeros.data(), zeros.size());
    // 5 GiB in blocks of 1 MiB is 5120 full blocks, plus one entry for the empty block at the end.
    std::vector<uint32_t> expected(static_cast<size_t>(kSize / kBlock + 1), zeroBlock);
    expected.back() = 0;  // the size is a multiple of the block
    for (const auto& [at, value] : marks) {
        Bytes block(kBlock, 0);
        // Applies every mark that shares the block, so the result stays right if marks are moved
        // together. Here they fall in blocks 4095, 4096 and 5119, one in each.
        for (const auto& [other, otherValue] : marks)
            if (other / kBlock == at / kBlock) block[static_cast<size_t>(other % kBlock)] = otherValue;
        expected[static_cast<size_t>(at / kBlock)] = ZlibCrc(block.data(), block.size());
    }
    uint32_t whole = 0;
    // Joins the blocks from left to right, starting from 0, the checksum of nothing. The bound
    // leaves out the final empty entry, which would otherwise be joined as a full block.
    for (size_t i = 0; i + 1 < expected.size(); ++i)
        whole = static_cast<uint32_t>(crc32_combine64(whole, expected[i], kBlock));

    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        std::vector<uint32_t> list;
        EXPECT_TRUE(BlockCrcList(fd, kSize, kBlock, list, {threads}).complete);
        EXPECT_EQ(list, expected);
        uint32_t crc = 0;
        EXPECT_TRUE(RangeCrc(fd, 0, kSize, crc, {threads}).complete);
        EXPECT_EQ(crc, whole);
    }
}

TEST(CrcPass, AThreadThatCannotStartFailsThePassWithItsReason) {
    TempFile file("nothread");
    ASSERT_GE(file.Write({}), 0);
    constexpr int64_t kSize = int64_t{64} << 30;  // sparse: the threads that did start are still reading
    fs::resize_file(file.Path(), kSize);
    const int fd = file.Open();
    const struct {
        const char* name;
        int threads;
        int refusedFrom;  // the first start refused
    } cases[] = {{"the only thread", 1, 0}, {"the first of four", 4, 0}, {"the third of four", 4, 2}};
    for (const auto& [name, threads, refusedFrom] : cases) {
        SCOPED_TRACE(name);
        int starts = 0;
        PassOptions options{threads, nullptr, 1};
        options.startThread = [&, refusedFrom = refusedFrom](std::function<void()> work) {
            // Start numbers count from 0, so a refusedFrom of 2 lets two threads run and refuses
            // the third.
            if (starts++ >= refusedFrom) throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(work));
        };
        const std::string reason = "start a checksum thread: " + std::generic_category().message(EAGAIN);
        {
            CrcPass pass(fd, 0, kSize, 16384, options);
            // The constructor must not throw when a start is refused; the failure is kept and
            // reported here.
            const PassResult result = pass.Wait();
            EXPECT_TRUE(result.failed);
            EXPECT_EQ(result.failure, reason);
            EXPECT_FALSE(result.complete);
            EXPECT_FALSE(result.stopped) << "a failure is no stop";
            EXPECT_LT(result.bytesRead, kSize) << "the threads that started were stopped";
        }
        // The hook shares this counter by reference, so it goes back to 0 before each pass.
        // Without that, the "third of four" case would refuse its very first thread from here on.
        starts = 0;
        std::vector<uint32_t> list;
        const PassResult listed = BlockCrcList(fd, kSize, 16384, list, options);
        EXPECT_TRUE(listed.failed);
        EXPECT_EQ(listed.failure, reason);
        starts = 0;
        uint32_t crc = 0;
        EXPECT_TRUE(RangeCrc(fd, 0, kSize, crc, options).failed);
        // Dropped without a wait: the started threads are stopped and joined.
        starts = 0;
        { CrcPass dropped(fd, 0, kSize, 16384, options); }
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers reserve far more address space than any limit leaves, so
// this runs only in plain builds.
TEST(CrcPass, AnAddressSpaceTooSmallForItsThreadsFailsThePassInsteadOfAborting) {
    TempFile file("nomemory");
    ASSERT_GE(file.Write({}), 0);
    fs::resize_file(file.Path(), int64_t{1} << 30);  // sparse; room for 64 ranges of 8 MiB and more
    const int fd = file.Open();
    // The limit applies to a whole process, so it is set in a child and the test runner keeps its
    // own address space.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the child has now, and 96 MiB more: the 64 read buffers fit,
        // the stacks of 64 threads (8 MiB each) do not.
        if (!CapAddressSpaceAtNowPlus(size_t{96} << 20)) _exit(3);
        CrcPass pass(fd, 0, int64_t{1} << 30, 16384, {64, nullptr, 1});
        const PassResult result = pass.Wait();
        // Memory may run out either while allocating or while starting a thread, so both reasons
        // are accepted; rfind from position 0 tests for a prefix.
        const bool named = result.failure.rfind("start a checksum thread: ", 0) == 0 ||
                           result.failure.rfind("allocate the checksum pass: ", 0) == 0;
        // _exit skips destructors and the test framework's shutdown, so the child neither removes
        // the parent's temporary file nor runs further tests.
        _exit(result.failed && !result.complete && named ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exception escaping the pass would abort the child with a signal, and that shows up here
    // rather than as an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no failure with its reason; 3: no limit set";
}
#endif
