// Passes over a cached file, best of a few runs, in seconds:
//
//   pass_bench MODE FILE [THREADS [READ_KIB [RUNS]]]
//
// MODE: bare (positioned reads into a buffer per thread, nothing else: the
// floor), pread (the same with ISA-L's CRC of each 16 KB block), mmap (a
// read-only mapping, the same CRCs), list (the engine's 16 KB list), whole (the
// engine's whole-file checksum). THREADS 0: one per core. The first three split
// the file into contiguous ranges exactly as the engine does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "pass_ranges.h"

namespace {

// Times one way of reading a file, chosen by mode, and prints the fastest run. main opens the file
// once and hands the descriptor to each run; the two passes written here cut it with Ranges and
// read the pieces through OnThreads, while the other modes call BlockCrcList or RangeCrc. Results
// only go to g_sink, so what counts is the elapsed time, which takes in starting and joining the
// threads.
constexpr int64_t kBlock = 16384;

// Returns only after joining every thread, so work may refer to the caller's locals.
template <typename Work>
void OnThreads(const std::vector<std::pair<int64_t, int64_t>>& ranges, Work work) {
    std::vector<std::thread> threads;
    for (const auto& [begin, end] : ranges) threads.emplace_back([&, b = begin, e = end] { work(b, e); });
    for (auto& thread : threads) thread.join();
}

// A store to a volatile must be carried out, which keeps the compiler from dropping the checksum
// work behind it.
volatile uint32_t g_sink;

void PreadPass(int fd, int64_t size, int threads, int64_t readBytes, bool crc) {
    OnThreads(Ranges(size, threads), [&](int64_t begin, int64_t end) {
        auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(readBytes));
        uint32_t sum = 0;
        for (int64_t pos = begin; pos < end;) {
            const auto want = static_cast<size_t>(std::min(readBytes, end - pos));
            const ssize_t got = pread(fd, buffer.get(), want, pos);
            if (got <= 0) break;
            if (crc) {
                // Each block starts afresh from kCrcInitial and the results are merely XORed, so
                // no joining is timed and sum is not the file's checksum.
                for (ssize_t at = 0; at < got; at += kBlock)
                    sum ^= CrcKernelStep(kCrcInitial, buffer.get() + at,
                                         static_cast<size_t>(std::min<ssize_t>(kBlock, got - at)));
            }
            pos += got;
        }
        g_sink = sum;
    });
}

void MmapPass(int fd, int64_t size, int threads) {
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    // mmap refuses a length of 0, so an empty file ends here.
    if (map == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    madvise(map, static_cast<size_t>(size), MADV_SEQUENTIAL);
    const auto* bytes = static_cast<const uint8_t*>(map);
    OnThreads(Ranges(size, threads), [&](int64_t begin, int64_t end) {
        uint32_t sum = 0;
        for (int64_t at = begin; at < end; at += kBlock)
            sum ^= CrcKernelStep(kCrcInitial, bytes + at, static_cast<size_t>(std::min(kBlock, end - at)));
        g_sink = sum;
    });
    // The mapping is made and removed within each timed run, so its page faults are paid every
    // time.
    munmap(map, static_cast<size_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: pass_bench bare|pread|mmap|list|whole FILE [THREADS [READ_KIB [RUNS]]]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int fd = open(argv[2], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    struct stat info {};
    fstat(fd, &info);
    const int64_t size = info.st_size;
    const int threads = PassThreads(argc > 3 ? std::atoi(argv[3]) : 0);
    // Only PreadPass uses this size; the engine reads kPassReadBytes at a time.
    const int64_t readBytes = (argc > 4 ? std::atoll(argv[4]) : kPassReadBytes / 1024) * 1024;
    const int runs = argc > 5 ? std::atoi(argv[5]) : 5;
    double best = 1e9;
    for (int run = 0; run < runs; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        if (mode == "bare" || mode == "pread") {
            PreadPass(fd, size, threads, readBytes, mode == "pread");
        } else if (mode == "mmap") {
            MmapPass(fd, size, threads);
        } else if (mode == "list") {
            std::vector<uint32_t> list;
            // The braces set just the thread count and leave the other options at their defaults.
            BlockCrcList(fd, size, kBlock, list, {threads});
            g_sink = list.empty() ? 0 : list[0];
        } else if (mode == "whole") {
            uint32_t crc = 0;
            RangeCrc(fd, 0, size, crc, {threads});
            g_sink = crc;
        } else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        best = std::min(best, took.count());
    }
    std::printf("%.6f\n", best);
    return 0;
}
