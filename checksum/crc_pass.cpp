#include "crc_pass.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "crc32.h"
#include "strong_hash.h"

// Offsets beyond 2 GiB are cast to off_t here: every target builds with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8);

// One thread's contiguous part of the pass. Blocks wholly inside it are
// written straight into the list; a block it shares with a neighbour is kept
// as a part (at most two: its first and its last) and joined after the wait.
// A range shares at most its first and its last block; room for more costs nothing.
constexpr size_t kMostParts = 4;

struct CrcPass::Range {
    struct Part {
        int64_t block = 0;
        int64_t length = 0;
        uint32_t crc = 0;
    };
    int64_t begin = 0;  // offsets from the pass's start
    int64_t end = 0;
    // Written by the range's thread, read by the waiting one; apart from its
    // neighbours' so the counters do not share a cache line.
    alignas(64) std::atomic<int64_t> done{0};
    std::vector<Part> parts;               // reserved for kMostParts: the thread allocates nothing
    std::unique_ptr<uint8_t[]> buffer;     // kPassReadBytes, had before the thread starts
    std::unique_ptr<StrongHasher> hasher;  // with strong hashes only
    int64_t read = 0;
    bool shortRead = false;
};

int PassThreads(int requested) {
    if (requested >= 1) return requested;
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

CrcPass::CrcPass(int fd, int64_t start, int64_t end, int64_t blockBytes, const PassOptions& options)
    : m_fd(fd),
      m_start(start),
      m_length(std::max<int64_t>(end - start, 0)),
      m_blockBytes(std::max<int64_t>(blockBytes, 1)),
      m_callerStop(options.stop) {
    // Everything a range needs is had here, on the caller's thread: what
    // cannot be had fails the pass rather than a thread that has no one to tell.
    const bool strong = options.strongHashes;
    try {
        const auto entries = static_cast<size_t>(m_length / m_blockBytes + 1);
        m_crcs.assign(entries, 0);
        if (strong) {
            m_strong.assign(entries, StrongHash{});
            // No range reads an empty last block: its hash is that of no bytes.
            if (m_length % m_blockBytes == 0) {
                static constexpr uint8_t kNoBytes = 0;
                m_strong.back() = StrongHashOf(&kNoBytes, 0);
            }
        }
        const int64_t minRange = std::max<int64_t>(options.minRangeBytes, 1);
        int64_t most = PassThreads(options.threads);
        // Strong hashes cannot be joined: no more ranges than blocks, each of whole blocks.
        if (strong) most = std::min(most, (m_length + m_blockBytes - 1) / m_blockBytes);
        const int64_t count = std::clamp<int64_t>(m_length / minRange, 1, std::max<int64_t>(most, 1));
        // Boundaries on multiples of a read where the ranges are that long, so reads stay aligned.
        int64_t granule = std::min(minRange, kPassReadBytes);
        if (strong) granule = (granule + m_blockBytes - 1) / m_blockBytes * m_blockBytes;
        int64_t begin = 0;
        for (int64_t i = 1; i <= count; ++i) {
            const int64_t cut = i == count ? m_length : (m_length / count * i) / granule * granule;
            auto range = std::make_unique<Range>();
            range->begin = begin;
            range->end = std::max(cut, begin);
            range->buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kPassReadBytes));
            range->parts.reserve(kMostParts);
            if (strong) range->hasher = std::make_unique<StrongHasher>();
            begin = range->end;
            m_ranges.push_back(std::move(range));
        }
        m_threads.reserve(m_ranges.size());
    } catch (const std::bad_alloc&) {
        m_failedStep = "allocate the checksum pass";
        m_failedError = ENOMEM;
        m_ranges.clear();
        // Nothing partial is left to be read as a list.
        m_crcs = {};
        m_strong = {};
        return;
    }
    for (auto& range : m_ranges) {
        {
            // Counted before it starts, so that its end never finds the count behind.
            const MutexLock lock(m_mutex);
            ++m_running;
        }
        try {
            std::function<void()> work = [this, r = range.get()] {
                ReadRange(*r);
                const MutexLock lock(m_mutex);
                --m_running;
                m_ended.notify_all();
            };
            m_threads.push_back(options.startThread ? options.startThread(std::move(work))
                                                    : std::thread(std::move(work)));
        } catch (const std::system_error& error) {
            m_failedStep = "start a checksum thread";
            m_failedError = error.code().value();
        } catch (const std::bad_alloc&) {
            m_failedStep = "start a checksum thread";
            m_failedError = ENOMEM;
        }
        if (m_failedStep != nullptr) {
            {
                const MutexLock lock(m_mutex);
                --m_running;
            }
            // The threads already started read nothing more, and give back what they hold now.
            Stop();
            for (auto& thread : m_threads) thread.join();
            m_threads.clear();
            break;
        }
    }
}

CrcPass::~CrcPass() {
    Stop();
    for (auto& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
}

bool CrcPass::Stopping() const {
    return m_stop.load(std::memory_order_relaxed) ||
           (m_callerStop != nullptr && m_callerStop->load(std::memory_order_relaxed));
}

void CrcPass::ReadRange(Range& range) {
    uint8_t* const buffer = range.buffer.get();
    int64_t pos = range.begin;
    int64_t block = pos / m_blockBytes;
    int64_t blockLeft = std::min((block + 1) * m_blockBytes, range.end) - pos;  // of this range's part
    bool blockWhole = pos == block * m_blockBytes;                              // the part starts the block
    int64_t partLength = 0;
    uint32_t running = kCrcInitial;
    StrongHasher* const hasher = range.hasher.get();
    if (hasher != nullptr) hasher->Begin();

    // Ends the current block's part: written when the range holds all of the
    // block and read it all, kept to be joined otherwise.
    const auto finishPart = [&](bool endOfRead) {
        const int64_t blockEnd = std::min((block + 1) * m_blockBytes, m_length);
        const bool all = blockWhole && !endOfRead && block * m_blockBytes + partLength == blockEnd;
        if (all) {
            m_crcs[static_cast<size_t>(block)] = ~running;
        } else if (partLength > 0 || !blockWhole) {
            range.parts.push_back({block, partLength, ~running});
        }
        // Ranges of whole blocks: a block ends in its range, or the reading ended in it.
        if (hasher != nullptr) {
            hasher->Finish(m_strong[static_cast<size_t>(block)]);
            hasher->Begin();
        }
        running = kCrcInitial;
        partLength = 0;
    };

    while (pos < range.end && !Stopping()) {
        const auto want = static_cast<size_t>(std::min(kPassReadBytes, range.end - pos));
        const ssize_t got = pread(m_fd, buffer, want, static_cast<off_t>(m_start + pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            range.shortRead = true;
            break;
        }
        const uint8_t* data = buffer;
        auto left = static_cast<int64_t>(got);
        while (left > 0) {
            const int64_t take = std::min(left, blockLeft);
            running = CrcKernelStep(running, data, static_cast<size_t>(take));
            if (hasher != nullptr) hasher->Update(data, static_cast<size_t>(take));
            data += take;
            left -= take;
            pos += take;
            partLength += take;
            blockLeft -= take;
            if (blockLeft == 0) {
                finishPart(false);
                ++block;
                blockWhole = true;
                blockLeft = std::min((block + 1) * m_blockBytes, range.end) - pos;
            }
        }
        range.done.store(pos - range.begin, std::memory_order_relaxed);
    }
    // A block left unfinished: the range ended inside it, or the reading stopped.
    if (partLength > 0 || (pos < range.end && !blockWhole)) finishPart(true);
    range.read = pos - range.begin;
}

PassResult CrcPass::Wait(const PassProgress& progress) {
    if (m_waited) return m_result;
    m_waited = true;
    PassResult& result = m_result;
    const auto report = [&] {
        int64_t done = 0;
        for (const auto& range : m_ranges) done += range->done.load(std::memory_order_relaxed);
        progress(done);
    };
    {
        // The bar needs no more than a look every few milliseconds.
        MutexLock lock(m_mutex);
        while (m_running > 0) {
            if (!progress) {
                lock.Wait(m_ended);
                continue;
            }
            lock.Unlock();
            report();
            lock.Lock();
            if (m_running > 0) lock.WaitFor(m_ended, std::chrono::milliseconds(2));
        }
    }
    for (auto& thread : m_threads) thread.join();
    m_threads.clear();

    // Parts in file order; consecutive parts of one block join into its checksum.
    bool complete = true;
    int64_t read = 0;
    int64_t joinedBlock = -1;
    uint32_t joined = 0;
    for (const auto& range : m_ranges) {
        for (const auto& part : range->parts) {
            if (part.block == joinedBlock) {
                joined = CrcCombine(joined, part.crc, part.length);
            } else {
                joinedBlock = part.block;
                joined = part.crc;
            }
            m_crcs[static_cast<size_t>(part.block)] = joined;
        }
        read += range->read;
        complete = complete && !range->shortRead && range->read == range->end - range->begin;
    }
    result.bytesRead = read;
    if (m_failedStep != nullptr) {
        result.failed = true;
        result.failure = std::string(m_failedStep) + ": " + std::strerror(m_failedError);
        complete = false;
    }
    result.complete = complete;
    result.stopped = !complete && !result.failed && Stopping();
    if (progress) progress(read);
    return result;
}

PassResult BlockCrcList(int fd, int64_t fileSize, int64_t blockBytes, std::vector<uint32_t>& crcs,
                        const PassOptions& options, const PassProgress& progress) {
    CrcPass pass(fd, 0, fileSize, blockBytes, options);
    const PassResult result = pass.Wait(progress);
    crcs = std::move(pass.Crcs());
    return result;
}

PassResult RangeCrc(int fd, int64_t start, int64_t end, uint32_t& crc, const PassOptions& options,
                    const PassProgress& progress) {
    // One block as long as the range: its parts joined are the range's checksum.
    CrcPass pass(fd, start, end, std::max<int64_t>(end - start, 1), options);
    const PassResult result = pass.Wait(progress);
    crc = pass.Crcs().empty() ? 0 : pass.Crcs()[0];
    return result;
}
