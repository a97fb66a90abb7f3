#pragma once
// The pass engine: the checksum of each block of a byte range of a file, and
// of the whole range, read with large positioned reads over contiguous ranges,
// one thread per range, up to one per core. Each block's checksum is the one a
// single sequential pass gives; a block cut by a range boundary gets its parts
// joined (CrcCombine), and so does the whole range. With strongHashes, the
// same read of each byte also gives each block's strong hash (strong_hash.h);
// the ranges are then cut on block boundaries, since those hashes cannot be
// joined.
//
// A pass starts reading when it is made and keeps its own threads; whoever
// waits for it (any one thread) gets the progress calls on its own thread. A
// stop flag (the caller's, or Stop()) ends the reading at the next read. A
// thread or buffer that cannot be had ends the pass as failed, with its
// reason; making a pass never throws.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "strong_hash.h"
#include "thread_safety.h"

// Bytes per positioned read; each thread holds one buffer of this size.
inline constexpr int64_t kPassReadBytes = int64_t{1} << 20;
// No thread gets a range shorter than this: below it starting a thread costs
// more than the reading it saves.
inline constexpr int64_t kPassMinRangeBytes = int64_t{8} << 20;

// Starts a thread running work; throws std::system_error when it cannot (as
// std::thread does), so that tests can refuse the threads they choose.
using PassThreadStarter = std::function<std::thread(std::function<void()> work)>;

struct PassOptions {
    int threads = 0;                          // at most this many; 0: one per core
    const std::atomic<bool>* stop = nullptr;  // when set, the pass ends at its next read
    int64_t minRangeBytes = kPassMinRangeBytes;
    PassThreadStarter startThread = {};  // empty: std::thread
    bool strongHashes = false;           // each block's strong hash beside its checksum
};

struct PassResult {
    bool complete = false;  // every byte of the range was read
    bool stopped = false;   // a stop ended it first
    bool failed = false;    // a thread or buffer could not be had; nothing of use was read
    std::string failure;    // then why: "start a checksum thread: Resource temporarily unavailable"
    int64_t bytesRead = 0;
};

// Called on the waiting thread every few milliseconds with the bytes read so
// far (never falling), and at the end with the bytes read in all.
using PassProgress = std::function<void(int64_t bytesDone)>;

// The threads a pass may use: requested when given (at least 1), else the core count.
int PassThreads(int requested);

class CrcPass {
public:
    // Reads [start, end) of fd (which stays open until Wait returns) in blocks
    // of blockBytes counted from start; the last block holds the rest and is
    // empty when the length is a multiple of blockBytes. blockBytes >= 1.
    CrcPass(int fd, int64_t start, int64_t end, int64_t blockBytes, const PassOptions& options);
    ~CrcPass();  // stops and joins a pass nobody waited for
    CrcPass(const CrcPass&) = delete;
    CrcPass& operator=(const CrcPass&) = delete;

    // Any thread: ends the reading soon.
    void Stop() { m_stop.store(true, std::memory_order_relaxed); }
    // Waits until every range is done, calling progress meanwhile; a later
    // call gives the same result at once.
    PassResult Wait(const PassProgress& progress = {});
    // After Wait: (length / blockBytes) + 1 checksums, in block order.
    std::vector<uint32_t>& Crcs() { return m_crcs; }
    // After Wait, with strongHashes: a strong hash for each checksum (the
    // empty last block's is that of no bytes); empty without.
    std::vector<StrongHash>& StrongHashes() { return m_strong; }
    int Threads() const { return static_cast<int>(m_ranges.size()); }
    // A thread or buffer could not be had when it was made: it reads nothing,
    // and Wait gives the reason at once.
    bool Failed() const { return m_failedStep != nullptr; }

    struct Range;

private:
    void ReadRange(Range& range);
    bool Stopping() const;

    int m_fd;
    int64_t m_start;
    int64_t m_length;
    int64_t m_blockBytes;
    const std::atomic<bool>* m_callerStop;
    std::atomic<bool> m_stop{false};
    std::vector<uint32_t> m_crcs;
    std::vector<StrongHash> m_strong;
    std::vector<std::unique_ptr<Range>> m_ranges;
    std::vector<std::thread> m_threads;
    Mutex m_mutex;
    std::condition_variable m_ended;
    int m_running GUARDED_BY(m_mutex) = 0;  // ranges not yet done
    // What could not be had while the pass was made, and the error; the text
    // is made in Wait, once the threads have given back what they held.
    const char* m_failedStep = nullptr;
    int m_failedError = 0;
    bool m_waited = false;
    PassResult m_result;
};

// The list of a file of fileSize bytes at blockBytes: fileSize / blockBytes + 1 entries.
PassResult BlockCrcList(int fd, int64_t fileSize, int64_t blockBytes, std::vector<uint32_t>& crcs,
                        const PassOptions& options, const PassProgress& progress = {});
// The checksum of [start, end) of fd.
PassResult RangeCrc(int fd, int64_t start, int64_t end, uint32_t& crc, const PassOptions& options,
                    const PassProgress& progress = {});
