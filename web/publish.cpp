#include "publish.h"

#include <fcntl.h>
#include <openssl/evp.h>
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

#include "crc_pass.h"
#include "digest_cache.h"
#include "failure_reason.h"
#include "file_open.h"
#include "file_save.h"
#include "list_compute.h"
#include "list_file.h"
#include "set_sketch.h"
#include "unique_handle.h"

namespace {

constexpr int64_t kReadBytes = int64_t{4} << 20;

std::string ErrnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// pread until count bytes or the end of the file; -1 on an error.
int64_t ReadFully(int fd, uint8_t* buffer, int64_t count, int64_t offset) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, buffer + done, static_cast<size_t>(count - done), offset + done);
        // A signal came before a byte was read; the same position is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        // The end of the file, not an error. The short count goes back to the caller, which
        // compares it with what it wanted and so notices a file that shrank during the pass.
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

// A server's list counts one more block than the list file when the size is a
// multiple of the block size: the empty one, whose CRC-32 is 0. A list that
// cannot be kept costs a later server one pass, nothing more.
bool KeepForServers(const DigestCache& cache, int fd, const FileIdentity& identity, int64_t lookedNs,
                    int32_t blockSizeKB, const ListFile& list) {
    try {
        const auto entries = static_cast<size_t>(list.fileSize / list.blockBytes + 1);
        std::vector<uint32_t> crcs(entries, 0);
        static const uint8_t kNoBytes = 0;
        std::vector<StrongHash> hashes(entries, StrongHashOf(&kNoBytes, 0));
        for (size_t i = 0; i < list.blocks.size() && i < entries; ++i) {
            crcs[i] = list.blocks[i].crc;
            hashes[i] = list.blocks[i].sha;
        }
        std::string why;
        return cache.Save(fd, identity, lookedNs, blockSizeKB, crcs, why, &hashes);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

bool ComputeList(int fd, int64_t fileSize, int32_t blockBytes, int threads, const std::atomic<bool>* stop,
                 ListFile& list, std::string& reason, const std::function<void(int64_t)>& progress,
                 bool wholeFileSha) {
    const int64_t count = ListBlockCount(fileSize, blockBytes);
    list.fileSize = fileSize;
    list.blockBytes = blockBytes;
    list.hasFileSha = wholeFileSha;
    list.fileSha = {};
    list.blocks = {};

    // What the whole-file thread uses is had here, before it starts.
    std::unique_ptr<uint8_t[]> wholeBuffer;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(nullptr, &EVP_MD_CTX_free);
    if (wholeFileSha) {
        try {
            wholeBuffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(kReadBytes));
        } catch (const std::bad_alloc&) {
            reason = ErrnoText("allocate the checksum pass", ENOMEM);
            return false;
        }
        context.reset(EVP_MD_CTX_new());
        if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
            reason = "SHA-256 cannot be set up";
            return false;
        }
    }

    // The blocks' checksums and strong hashes come from one pass on every core.
    PassOptions options;
    options.threads = threads;
    options.stop = stop;
    options.strongHashes = true;
    CrcPass pass(fd, 0, fileSize, blockBytes, options);
    if (pass.Failed()) {
        reason = pass.Wait().failure;
        return false;
    }

    // The whole file's SHA-256, which only a sequential read gives, on a thread
    // of its own beside the pass; either one's failure ends the other.
    std::atomic<bool> wholeStop{false};
    std::atomic<bool> wholeEnded{!wholeFileSha};
    std::atomic<int64_t> wholeDone{wholeFileSha ? 0 : fileSize};
    ReadEnd wholeEnd;
    const auto readWhole = [&] {
        for (int64_t offset = 0;
             offset < fileSize && !wholeStop.load() && !(stop != nullptr && stop->load());) {
            const int64_t want = std::min(kReadBytes, fileSize - offset);
            const int64_t got = ReadFully(fd, wholeBuffer.get(), want, offset);
            if (got != want) {
                wholeEnd = {got < 0 ? errno : 0, offset, got};
                pass.Stop();
                break;
            }
            EVP_DigestUpdate(context.get(), wholeBuffer.get(), static_cast<size_t>(got));
            offset += got;
            wholeDone.store(offset);
        }
        if (wholeDone.load() == fileSize) {
            unsigned int length = 0;
            EVP_DigestFinal_ex(context.get(), list.fileSha.data(), &length);
        }
        wholeEnded = true;
    };
    std::thread whole;
    try {
        if (wholeFileSha) whole = std::thread(readWhole);
    } catch (const std::system_error& error) {
        reason = ErrnoText("start a checksum thread", error.code().value());
    } catch (const std::bad_alloc&) {
        reason = ErrnoText("start a checksum thread", ENOMEM);
    }
    if (!reason.empty()) {
        pass.Stop();
        pass.Wait();
        return false;
    }

    // Progress counts the slower of the two; the waiting thread reports.
    const auto done = [&](int64_t passDone) { return std::min(passDone, wholeDone.load()); };
    PassProgress passProgress;
    if (progress) passProgress = [&](int64_t passDone) { progress(done(passDone)); };
    const PassResult result = pass.Wait(passProgress);
    if (!result.complete) wholeStop = true;
    // The join below is bounded by the whole-file thread's reading.
    while (progress && !wholeEnded.load()) {
        progress(done(result.bytesRead));
        std::this_thread::sleep_for(kProgressInterval);
    }
    if (whole.joinable()) whole.join();

    if (wholeEnd.offset >= 0) {
        reason = ReadEndText(wholeEnd, fileSize);
    } else if (stop != nullptr && stop->load()) {
        reason = "stopped";
    } else if (result.failed) {
        reason = result.failure;
    } else if (!result.complete) {
        reason = "the file ended at or before " + std::to_string(result.bytesRead) + " of " +
                 std::to_string(fileSize) + " bytes";
    }
    if (!reason.empty()) return false;

    try {
        list.blocks.resize(static_cast<size_t>(count));
    } catch (const std::exception&) {
        // std::bad_alloc or std::length_error: either way the room is not there.
        reason = ErrnoText("allocate the checksum pass", ENOMEM);
        return false;
    }
    // The pass counts an empty last block that the list does not hold.
    const std::vector<uint32_t>& crcs = pass.Crcs();
    const std::vector<StrongHash>& hashes = pass.StrongHashes();
    for (size_t i = 0; i < list.blocks.size(); ++i) list.blocks[i] = {crcs[i], hashes[i]};
    if (progress) progress(fileSize);
    return true;
}

namespace {

// Symbols [0, count) of the stream of items, on up to threads threads: each
// encodes a share of the items, and the shares' symbols add up (XOR of sums
// and checks, sum of counts) to the stream's. A thread that cannot be had
// leaves its share to this one.
std::vector<CodedSymbol> EncodeSketchOnThreads(std::span<const uint64_t> items, uint64_t count, int threads) {
    const size_t shares = std::clamp<size_t>(static_cast<size_t>(PassThreads(threads)), 1,
                                             std::max<size_t>(1, items.size() / 4096));
    std::vector<std::vector<CodedSymbol>> parts(shares);
    std::atomic<bool> noMemory{false};
    const auto encode = [&](size_t share) {
        const size_t begin = items.size() * share / shares;
        const size_t end = items.size() * (share + 1) / shares;
        try {
            parts[share] = EncodeSketch(items.subspan(begin, end - begin), 0, count);
        } catch (const std::bad_alloc&) {
            noMemory = true;  // told on the calling thread, as its own allocations are
        }
    };
    std::vector<std::thread> workers;
    std::vector<size_t> left;
    for (size_t share = 1; share < shares; ++share) {
        try {
            workers.emplace_back(encode, share);
        } catch (const std::system_error&) {
            left.push_back(share);
        }
    }
    encode(0);
    for (size_t share : left) encode(share);
    for (std::thread& worker : workers) worker.join();
    if (noMemory) throw std::bad_alloc();
    std::vector<CodedSymbol> symbols = std::move(parts[0]);
    for (size_t share = 1; share < shares; ++share) {
        for (size_t i = 0; i < symbols.size(); ++i) {
            symbols[i].sum ^= parts[share][i].sum;
            symbols[i].check ^= parts[share][i].check;
            symbols[i].count += parts[share][i].count;
        }
    }
    return symbols;
}

}  // namespace

void AddSummary(ListFile& list, int threads) {
    std::vector<StrongHash> hashes(list.blocks.size());
    for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = list.blocks[i].sha;
    list.root = CopyRoot(hashes);
    const std::vector<uint64_t> items = SketchItemsOf(hashes);
    std::vector<StrongHash>().swap(hashes);
    const auto count = static_cast<uint64_t>(ListSymbolCount(static_cast<int64_t>(list.blocks.size())));
    const std::vector<CodedSymbol> symbols = EncodeSketchOnThreads(items, count, threads);
    list.symbols.resize(symbols.size() * kListSymbolBytes);
    for (size_t i = 0; i < symbols.size(); ++i)
        PutSymbol(symbols[i], list.symbols.data() + i * kListSymbolBytes);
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
    // The file as the pass begins, for the digest cache: kept only if it is still so after.
    const int64_t lookedNs = FileClockNs();
    FileIdentity identity;
    const bool identified = IdentityOfOpen(fd.Get(), identity);
    ListFile list;
    std::string reason;
    const std::atomic<bool>* stop = options.stop;
    const bool read = ComputeList(
        fd.Get(), info.st_size, blockBytes, options.threads, stop, list, reason,
        [&](int64_t bytes) {
            ExchangeProgress progress;
            progress.phase = ExchangePhase::Checksums;
            progress.bytesDone = bytes;
            progress.bytesTotal = info.st_size;
            progress.blocksTotal = count;
            progress.blocksDone = bytes / blockBytes;
            observer.OnProgress(progress);
        },
        options.wholeFileSha);
    if (!read) {
        if (stop != nullptr && stop->load()) return finish(ExchangeEnd::Stopped, "stopped");
        return finish(ExchangeEnd::ReadFailed, options.path + ": " + reason);
    }
    result.blocks = count;
    result.hasFileSha = list.hasFileSha;
    result.fileSha = list.fileSha;

    observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Closing, 0, 0, {}});
    std::vector<uint8_t> bytes;
    try {
        AddSummary(list, options.threads);
        result.root = *list.root;
        bytes = EncodeList(list);
    } catch (const std::bad_alloc&) {
        return finish(ExchangeEnd::NoResources, ErrnoText("the list's bytes", ENOMEM));
    }
    result.listBytes = static_cast<int64_t>(bytes.size());
    if (!SaveWholeFile(result.output, bytes.data(), bytes.size(), reading, reason)) {
        result.outputRefused = !WholeFileRefusal(result.output, reading).empty();
        return finish(ExchangeEnd::WriteFailed, reason);
    }
    if (!options.digestCacheFolder.empty() && identified) {
        result.digestKept = KeepForServers(DigestCache(options.digestCacheFolder), fd.Get(), identity,
                                           lookedNs, options.blockSizeKB, list);
    }
    return finish(ExchangeEnd::Completed, {});
}
