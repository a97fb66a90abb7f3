// The pass with and without strong hashes over a cached file at 16 KB blocks,
// beside a bare read and zlib's crc32 over the same ranges, and the strong
// hash alone over a buffer already in cache (what bounds the pass). Best of
// RUNS, in GB/s (10^9 bytes a second):
//
//   strong_pass_bench FILE [THREADS [RUNS]]      THREADS 0: one per core
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "pass_ranges.h"

namespace {

constexpr int64_t kBlock = 16384;

volatile uint32_t g_sink;

// Positioned reads of a range into a buffer of its own; work sees each read.
void ReadPass(int fd, int64_t size, int threads,
              const std::function<uint32_t(const uint8_t*, size_t)>& work) {
    std::vector<std::thread> started;
    for (const auto& [b, e] : Ranges(size, threads)) {
        started.emplace_back([&, begin = b, end = e] {
            auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(kPassReadBytes));
            uint32_t sum = 0;
            for (int64_t pos = begin; pos < end;) {
                const ssize_t got =
                    pread(fd, buffer.get(), static_cast<size_t>(std::min(kPassReadBytes, end - pos)), pos);
                if (got <= 0) break;
                if (work) sum ^= work(buffer.get(), static_cast<size_t>(got));
                pos += got;
            }
            g_sink = sum;
        });
    }
    for (auto& thread : started) thread.join();
}

uint32_t ZlibBlocks(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t at = 0; at < length; at += kBlock) {
        const auto take = static_cast<uInt>(std::min<size_t>(kBlock, length - at));
        sum ^= static_cast<uint32_t>(crc32(0L, data + at, take));
    }
    return sum;
}

// Each thread hashes 16 KB blocks of one 1 MiB buffer of its own until it has
// done its share of size: no reads, no memory traffic.
void HashOnly(int64_t size, int threads) {
    std::vector<std::thread> started;
    for (const auto& [b, e] : Ranges(size, threads)) {
        started.emplace_back([length = e - b] {
            std::vector<uint8_t> buffer(static_cast<size_t>(kPassReadBytes), 0x5a);
            StrongHasher hasher;
            StrongHash hash{};
            uint32_t sum = 0;
            for (int64_t done = 0; done < length; done += kBlock) {
                const auto at = static_cast<size_t>(done % kPassReadBytes);
                hasher.Begin();
                hasher.Update(buffer.data() + at, static_cast<size_t>(std::min(kBlock, length - done)));
                hasher.Finish(hash);
                sum ^= hash[0];
            }
            g_sink = sum;
        });
    }
    for (auto& thread : started) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: strong_pass_bench FILE [THREADS [RUNS]]\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    struct stat info {};
    fstat(fd, &info);
    const int64_t size = info.st_size;
    const int threads = PassThreads(argc > 2 ? std::atoi(argv[2]) : 0);
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);

    bool sound = true;
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"bare read", [&] { ReadPass(fd, size, threads, {}); }},
        {"zlib crc32", [&] { ReadPass(fd, size, threads, ZlibBlocks); }},
        {"pass, CRC-32",
         [&] {
             CrcPass pass(fd, 0, size, kBlock, {threads});
             sound = pass.Wait().complete && sound;
         }},
        {"pass, CRC-32 + SHA-256",
         [&] {
             PassOptions options{threads};
             options.strongHashes = true;
             CrcPass pass(fd, 0, size, kBlock, options);
             sound = pass.Wait().complete && sound;
             g_sink = pass.StrongHashes().empty() ? 0 : pass.StrongHashes()[0][0];
         }},
        {"SHA-256 alone, in cache", [&] { HashOnly(size, threads); }},
    };
    std::printf("%lld bytes, %d threads, best of %d\n", static_cast<long long>(size), threads, runs);
    double floor = 0;
    for (const auto& [name, run] : ways) {
        double best = 1e9;
        for (int i = 0; i < runs; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            run();
            best =
                std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        const double rate = static_cast<double>(size) / best / 1e9;
        if (floor == 0) floor = rate;
        std::printf("%-26s %8.2f GB/s %8.4f s %6.2f of the bare read\n", name, rate, best, rate / floor);
    }
    if (!sound) {
        std::fprintf(stderr, "a pass did not read the whole file\n");
        return 1;
    }
    return 0;
}
