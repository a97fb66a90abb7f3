// CRC-32 throughput against zlib and a bare memory pass, and the block
// checksum list's cost against one sequential read of the same file.
//
//   crc_bench            (temp file in $MENDLE_BENCH_DIR, else /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine.h"

namespace {

// Times three passes over one 256 MiB buffer in memory, then writes a 1 GiB file and times a plain
// read of it against BlockCrcList. Each pass is a callable handed to Seconds, and the shortest of
// five rounds stands for it. The goals only print met or MISSED; the exit status is 1 only when
// the file cannot be created or written.
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBufferBytes = 256 * kMiB;
// Must stay a multiple of kBufferBytes: the file is written in whole buffers, four of them here,
// and a remainder would make it longer than the size the rates and BlockCrcList are given.
constexpr size_t kFileBytes = 1024 * kMiB;
// 1 GiB divides into 65536 of these with nothing left over. The printed row spells out 16 KiB by
// hand, so change both together.
constexpr int32_t kBlockBytes = 16 * 1024;

double Seconds(const std::function<void()>& pass) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double GBps(size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e9;
}

// Fills whole 8-byte words from a xorshift generator and leaves a tail shorter than 8 bytes
// untouched. Setting the lowest bit keeps the state from being zero, where it would stick; as a
// result seeds 2 and 3 give the same data.
void FillRandom(uint8_t* data, size_t bytes, uint64_t seed) {
    uint64_t x = seed | 1;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data + i, &x, 8);
    }
}

void Verdict(const char* what, double value, const char* goal, bool met) {
    std::printf("  %-36s %8.2f   goal %-7s %s\n", what, value, goal, met ? "met" : "MISSED");
}

// Loops because write may accept fewer bytes than asked, moving on by what was taken. An error or
// a zero return ends it with false, leaving a partial file for the caller to remove.
bool WriteAll(int fd, const uint8_t* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = write(fd, data, bytes);
        if (n <= 0) return false;
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    std::vector<uint8_t> buffer(kBufferBytes);
    FillRandom(buffer.data(), buffer.size(), 0x9E3779B97F4A7C15ull);

    // The machines are shared and noisy: passes are interleaved in rounds and
    // the best of each kept, so a ratio compares passes run side by side.
    double kernel = 1e30;
    double zlib = 1e30;
    double bare = 1e30;
    for (int round = 0; round < 5; ++round) {
        kernel =
            std::min(kernel, Seconds([&] {
                         // DoNotOptimize makes the result count as used; otherwise the compiler
                         // could drop a pass whose value nobody reads.
                         benchmark::DoNotOptimize(CrcKernelStep(kCrcInitial, buffer.data(), buffer.size()));
                     }));
        zlib =
            std::min(zlib, Seconds([&] {
                         // zlib takes the length as a uInt, 32 bits wide here, so the cast holds
                         // for 256 MiB but would cut off a buffer of 4 GiB or more.
                         benchmark::DoNotOptimize(crc32(0, buffer.data(), static_cast<uInt>(buffer.size())));
                     }));
        bare = std::min(bare, Seconds([&] {
                            uint64_t sum = 0;
                            // Has no tail handling: the buffer size must be a multiple of 8, or
                            // the last memcpy would read past the end.
                            for (size_t i = 0; i < buffer.size(); i += 8) {
                                uint64_t word;
                                std::memcpy(&word, buffer.data() + i, 8);
                                sum += word;
                            }
                            benchmark::DoNotOptimize(sum);
                        }));
    }

    std::printf("CRC-32 over %zu MiB in memory (best of interleaved rounds)\n", kBufferBytes / kMiB);
    std::printf("  kernel (ISA-L)      %7.2f GB/s\n", GBps(kBufferBytes, kernel));
    std::printf("  zlib crc32()        %7.2f GB/s\n", GBps(kBufferBytes, zlib));
    std::printf("  bare 64-bit sum     %7.2f GB/s\n", GBps(kBufferBytes, bare));
    // All passes cover the same bytes, so a speed ratio is the inverse ratio of times: zlib at
    // 0.20 s and the kernel at 0.02 s give 10, which meets the goal.
    Verdict("kernel / zlib", zlib / kernel, ">= 8", zlib / kernel >= 8.0);
    Verdict("kernel / bare pass", bare / kernel, ">= 0.7", bare / kernel >= 0.7);

    const char* dir = std::getenv("MENDLE_BENCH_DIR");
    // An empty variable falls back to /tmp like an unset one, and the process id keeps runs at the
    // same time off each other's file.
    const std::string path =
        std::string(dir && *dir ? dir : "/tmp") + "/mendle_crc_bench_" + std::to_string(getpid()) + ".bin";
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) {
        std::perror(path.c_str());
        return 1;
    }
    bool written = true;
    for (size_t done = 0; written && done < kFileBytes; done += kBufferBytes) {
        // done is a multiple of 256 MiB, so done + 1 is odd and differs for each buffer, and the
        // four parts of the file do not repeat.
        FillRandom(buffer.data(), buffer.size(), done + 1);
        written = WriteAll(out, buffer.data(), buffer.size());
    }
    // Written back before timing, so writeback does not run under the passes;
    // the pages stay in the page cache.
    written = written && fsync(out) == 0;
    close(out);
    // Swapping with an empty vector gives the 256 MiB back before the file passes; clear() would
    // keep the capacity.
    std::vector<uint8_t>().swap(buffer);
    if (!written) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        unlink(path.c_str());
        return 1;
    }

    std::vector<uint8_t> chunk(kMiB);
    const auto readPass = [&] {
        const int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
    };
    size_t blocks = 0;
    // The list as an exchange makes it, on one thread to compare with the one-thread read pass.
    const auto blockPass = [&] {
        const int fd = open(path.c_str(), O_RDONLY);
        std::vector<uint32_t> list;
        BlockCrcList(fd, static_cast<int64_t>(kFileBytes), kBlockBytes, list, {1});
        blocks = list.size();
        benchmark::DoNotOptimize(list.data());
        close(fd);
    };
    readPass();  // bring the file into the page cache
    double sequential = 1e30;
    double blockList = 1e30;
    for (int round = 0; round < 5; ++round) {
        sequential = std::min(sequential, Seconds(readPass));
        blockList = std::min(blockList, Seconds(blockPass));
    }
    unlink(path.c_str());

    std::printf("Block checksums over a %zu MiB file in the page cache (%s)\n", kFileBytes / kMiB,
                path.c_str());
    const auto row = [&](const std::string& what, double seconds) {
        std::printf("  %-58s %7.3f s  %6.2f GB/s\n", what.c_str(), seconds, GBps(kFileBytes, seconds));
    };
    row("read() pass, 1 MiB buffer", sequential);
    row("BlockCrcList, " + std::to_string(blocks) + " x 16 KiB, one thread", blockList);
    // Here the times are divided directly, so lower is better: a list taking 0.12 s against a read
    // of 0.10 s gives 1.20.
    Verdict("block list / read pass", blockList / sequential, "<= 1.5", blockList / sequential <= 1.5);
    return 0;
}
