#include "publish.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "crc32.h"
#include "crc_pass.h"
#include "failure_reason.h"
#include "file_open.h"
#include "file_save.h"
#include "unique_handle.h"

namespace {

constexpr int64_t kReadBytes = int64_t{4} << 20;
constexpr int64_t kMinBlocksBytesPerThread = int64_t{16} << 20;

std::string ErrnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// pread until count bytes or the end of the file; -1 on an error.
int64_t ReadFully(int fd, uint8_t* buffer, int64_t count, int64_t offset) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, buffer + done, static_cast<size_t>(count - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}

// What a reading thread met: nothing, a failed read, or a file that ended early.
struct ReadEnd {
    int error = 0;        // errno of a failed read
    int64_t offset = -1;  // where; -1 when it read all it was given
    int64_t got = 0;      // bytes there before the end, when the file ended early
};

std::string ReadEndText(const ReadEnd& end, int64_t fileSize) {
    if (end.error != 0) return ErrnoText("read at " + std::to_string(end.offset), end.error);
    return "the file ended at " + std::to_string(end.offset + end.got) + " of " + std::to_string(fileSize) +
           " bytes";
}

// One range of blocks and the buffer it reads into, had before its thread starts.
struct BlockRange {
    int64_t first = 0;
    int64_t last = 0;  // one past
    std::unique_ptr<uint8_t[]> buffer;
    ReadEnd end;
};

}  // namespace

bool ComputeList(int fd, int64_t fileSize, int32_t blockBytes, int threads, const std::atomic<bool>* stop,
                 ListFile& list, std::string& reason, const std::function<void(int64_t)>& progress) {
    const int64_t count = ListBlockCount(fileSize, blockBytes);
    list.fileSize = fileSize;
    list.blockBytes = blockBytes;
    const int64_t blocksPerRead = std::max<int64_t>(1, kReadBytes / blockBytes);

    // Everything the threads use is had here, before the first starts: what
    // cannot be had ends the pass with its reason, never a thread that has no
    // one to tell.
    std::vector<BlockRange> ranges;
    std::unique_ptr<uint8_t[]> wholeBuffer;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(nullptr, &EVP_MD_CTX_free);
    try {
        list.blocks.assign(static_cast<size_t>(count), BlockEntry{});
        const int64_t perBlockThreadFloor = std::max<int64_t>(1, kMinBlocksBytesPerThread / blockBytes);
        const int64_t wanted = std::max(1, PassThreads(threads));
        const int64_t rangeCount = std::max<int64_t>(1, std::min(wanted, count / perBlockThreadFloor));
        const int64_t perRange = count / rangeCount;
        ranges.resize(static_cast<size_t>(rangeCount));
        for (int64_t r = 0; r < rangeCount; ++r) {
            BlockRange& range = ranges[static_cast<size_t>(r)];
            range.first = r * perRange;
            range.last = r + 1 == rangeCount ? count : range.first + perRange;
            range.buffer =
                std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(blocksPerRead * blockBytes));
        }
        wholeBuffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kReadBytes));
    } catch (const std::bad_alloc&) {
        list.blocks = {};
        reason = ErrnoText("allocate the checksum pass", ENOMEM);
        return false;
    } catch (const std::length_error&) {
        list.blocks = {};
        reason = ErrnoText("allocate the checksum pass", ENOMEM);
        return false;
    }
    context.reset(EVP_MD_CTX_new());
    if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        reason = "SHA-256 cannot be set up";
        return false;
    }

    std::atomic<int64_t> bytesDone{0};
    std::atomic<bool> failed{false};
    auto stopping = [&] { return failed.load() || (stop != nullptr && stop->load()); };
    // Both the block threads' reads and the whole-file hash's, so that progress
    // counts the slower of the two.
    std::atomic<int64_t> wholeDone{0};
    ReadEnd wholeEnd;
    const auto readWhole = [&] {
        for (int64_t offset = 0; offset < fileSize && !stopping();) {
            const int64_t want = std::min(kReadBytes, fileSize - offset);
            const int64_t got = ReadFully(fd, wholeBuffer.get(), want, offset);
            if (got != want) {
                wholeEnd = {got < 0 ? errno : 0, offset, got};
                failed = true;
                return;
            }
            EVP_DigestUpdate(context.get(), wholeBuffer.get(), static_cast<size_t>(got));
            offset += got;
            wholeDone.store(offset);
        }
        unsigned int length = 0;
        if (!stopping()) EVP_DigestFinal_ex(context.get(), list.fileSha.data(), &length);
    };
    const auto readRange = [&](BlockRange& range) {
        for (int64_t block = range.first; block < range.last && !stopping();) {
            const int64_t blocks = std::min(blocksPerRead, range.last - block);
            const int64_t offset = block * blockBytes;
            const int64_t want = std::min(blocks * blockBytes, fileSize - offset);
            const int64_t got = ReadFully(fd, range.buffer.get(), want, offset);
            if (got != want) {
                range.end = {got < 0 ? errno : 0, offset, got};
                failed = true;
                return;
            }
            for (int64_t i = 0; i < blocks; ++i) {
                const int64_t start = i * blockBytes;
                const auto length = static_cast<size_t>(std::min<int64_t>(blockBytes, want - start));
                BlockEntry& entry = list.blocks[static_cast<size_t>(block + i)];
                entry.crc = ~CrcKernelStep(kCrcInitial, range.buffer.get() + start, length);
                SHA256(range.buffer.get() + start, length, entry.sha.data());
            }
            bytesDone.fetch_add(want);
            block += blocks;
        }
    };

    std::vector<std::thread> started;
    std::string threadFailure;
    try {
        started.reserve(ranges.size() + 1);
        started.emplace_back(readWhole);
        for (BlockRange& range : ranges) started.emplace_back(readRange, std::ref(range));
    } catch (const std::system_error& error) {
        threadFailure = ErrnoText("start a checksum thread", error.code().value());
    } catch (const std::bad_alloc&) {
        threadFailure = ErrnoText("start a checksum thread", ENOMEM);
    }
    if (!threadFailure.empty()) {
        // The threads already started read nothing more.
        failed = true;
        for (std::thread& thread : started) thread.join();
        reason = threadFailure;
        return false;
    }

    auto done = [&] { return std::min(bytesDone.load(), wholeDone.load()); };
    // The waiting thread reports; the joins below are bounded by the reading.
    while (progress && done() < fileSize && !stopping()) {
        progress(done());
        std::this_thread::sleep_for(kProgressInterval);
    }
    for (std::thread& thread : started) thread.join();
    reason.clear();
    for (const BlockRange& range : ranges) {
        if (range.end.offset >= 0) reason = ReadEndText(range.end, fileSize);
    }
    if (wholeEnd.offset >= 0) reason = ReadEndText(wholeEnd, fileSize);
    if (reason.empty() && stop != nullptr && stop->load()) reason = "stopped";
    if (!reason.empty()) return false;
    if (progress) progress(fileSize);
    return true;
}

PublishResult RunPublish(const PublishOptions& options, ExchangeObserver& observer) {
    const auto began = std::chrono::steady_clock::now();
    PublishResult result;
    auto finish = [&](ExchangeEnd end, std::string reason) {
        result.end = end;
        result.reason = std::move(reason);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return result;
    };
    result.output = options.output.empty() ? options.path + ".mendle" : options.output;
    if (!IsBlockSizeKB(options.blockSizeKB)) {
        return finish(ExchangeEnd::BadBlockSize,
                      "block size " + std::to_string(options.blockSizeKB) + " KB is outside 1..1024");
    }
    observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Opening, 0, 0, {}});
    struct stat info {};
    UniqueFd fd(OpenRegularFd(options.path, O_RDONLY, info));
    if (!fd.Valid()) return finish(ExchangeEnd::CannotOpen, FailureReason());
    // Refused before the pass: the list would take the place of the file it lists.
    const std::vector<FileId> reading = {FileIdOf(info)};
    if (std::string refusal = WholeFileRefusal(result.output, reading); !refusal.empty()) {
        result.outputRefused = true;
        return finish(ExchangeEnd::WriteFailed, refusal);
    }
    result.fileSize = info.st_size;
    observer.OnEvent({ExchangeEventKind::FileOpened, ExchangePhase::Opening, info.st_size, 0, {}});

    const int32_t blockBytes = BlockBytesOf(options.blockSizeKB);
    const int64_t count = ListBlockCount(info.st_size, blockBytes);
    if (count > kListMaxBlocks) {
        return finish(ExchangeEnd::ListTooLong, "the file has " + std::to_string(count) + " blocks of " +
                                                    std::to_string(options.blockSizeKB) + " KB, more than " +
                                                    std::to_string(kListMaxBlocks) + "; take larger blocks");
    }
    observer.OnEvent(
        {ExchangeEventKind::SizesAgreed, ExchangePhase::Opening, count, options.blockSizeKB, {}});
    observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Checksums, 0, 0, {}});
    ListFile list;
    std::string reason;
    const std::atomic<bool>* stop = options.stop;
    const bool read = ComputeList(fd.Get(), info.st_size, blockBytes, options.threads, stop, list, reason,
                                  [&](int64_t bytes) {
                                      ExchangeProgress progress;
                                      progress.phase = ExchangePhase::Checksums;
                                      progress.bytesDone = bytes;
                                      progress.bytesTotal = info.st_size;
                                      progress.blocksTotal = count;
                                      progress.blocksDone = bytes / blockBytes;
                                      observer.OnProgress(progress);
                                  });
    if (!read) {
        if (stop != nullptr && stop->load()) return finish(ExchangeEnd::Stopped, "stopped");
        return finish(ExchangeEnd::ReadFailed, options.path + ": " + reason);
    }
    result.blocks = count;
    result.fileSha = list.fileSha;

    observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Closing, 0, 0, {}});
    std::vector<uint8_t> bytes;
    try {
        bytes = EncodeList(list);
    } catch (const std::bad_alloc&) {
        return finish(ExchangeEnd::NoResources, ErrnoText("the list's bytes", ENOMEM));
    }
    result.listBytes = static_cast<int64_t>(bytes.size());
    if (!SaveWholeFile(result.output, bytes.data(), bytes.size(), reading, reason)) {
        result.outputRefused = !WholeFileRefusal(result.output, reading).empty();
        return finish(ExchangeEnd::WriteFailed, reason);
    }
    return finish(ExchangeEnd::Completed, {});
}
