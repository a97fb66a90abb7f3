/*
 * Makes a list file from a good copy. ComputeList reads the open file twice at once, block threads
 * filling the CRC-32 and SHA-256 of each block while one more thread hashes the whole file in
 * order. RunPublish opens and checks the file, runs that pass, encodes the result in memory and
 * writes it under a temporary name before renaming it. The threads share the descriptor, which
 * works because pread takes its own offset, and they share two flags and two byte counters. Their
 * results are read only after the joins.
 */
#include "publish.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "crc32.h"
#include "crc_pass.h"
#include "unique_handle.h"

namespace {

// The size of one read, 4 MiB. Block threads round it down to whole blocks, so 16 KB blocks are
// read 256 at a time. It also sets how soon a stop is seen, since the flags are tested between
// reads.
constexpr int64_t kReadBytes = int64_t{4} << 20;
// The least data worth a thread of its own, 16 MiB. With 16 KB blocks that is 1024 blocks, so a
// file of 2560 blocks (40 MiB) gets at most two block threads however many were asked for.
constexpr int64_t kMinBlocksBytesPerThread = int64_t{16} << 20;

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

// What one thread leaves behind. Each thread writes only its own Worker and the caller reads them
// after joining, so no lock is needed.
struct Worker {
    std::string reason;  // empty when it read its whole range
};

}  // namespace

// Needs blockBytes above zero, since the block count divides by it. The list is filled in place,
// and after a false return it may be partly filled and is not to be used.
bool ComputeList(int fd, int64_t fileSize, int32_t blockBytes, int threads, const std::atomic<bool>* stop,
                 ListFile& list, std::string& reason, const std::function<void(int64_t)>& progress) {
    const int64_t count = ListBlockCount(fileSize, blockBytes);
    list.fileSize = fileSize;
    list.blockBytes = blockBytes;
    // Sized in full before a thread starts. The block threads then write to separate elements of a
    // vector that no longer moves.
    list.blocks.assign(static_cast<size_t>(count), BlockEntry{});
    std::atomic<int64_t> bytesDone{0};
    std::atomic<bool> failed{false};
    // Tested before each read by the threads and by the waiting loop, so one failure or a stop
    // ends the whole pass within about one read per thread.
    auto stopping = [&] { return failed.load() || (stop != nullptr && stop->load()); };

    // Both the block threads' reads and the whole-file hash's, so that progress
    // counts the slower of the two.
    std::atomic<int64_t> wholeDone{0};
    Worker whole;
    std::thread wholeThread;
    std::vector<Worker> workers;
    std::vector<std::thread> blockThreads;
    std::string threadFailure;
    // Creating a std::thread throws system_error when the system has none to give. It has to be
    // caught here, because destroying the threads already running without joining them would
    // terminate the program.
    try {
        wholeThread = std::thread([&] {
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            std::vector<uint8_t> buffer(static_cast<size_t>(kReadBytes));
            if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
                // A context that could not be set up leaves a reason, which keeps the loop and the
                // final step below from touching it. Freeing a null context is allowed.
                whole.reason = "SHA-256 cannot be set up";
                failed = true;
            }
            for (int64_t offset = 0; whole.reason.empty() && offset < fileSize && !stopping();) {
                const int64_t want = std::min(kReadBytes, fileSize - offset);
                const int64_t got = ReadFully(fd, buffer.data(), want, offset);
                if (got != want) {
                    whole.reason = got < 0 ? ErrnoText("read at " + std::to_string(offset), errno)
                                           : "the file ended at " + std::to_string(offset + got) + " of " +
                                                 std::to_string(fileSize) + " bytes";
                    failed = true;
                    break;
                }
                EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(got));
                offset += got;
                wholeDone.store(offset);
            }
            unsigned int length = 0;
            // The digest is completed only after the loop has hashed the file to its end. A failed
            // or stopped pass leaves fileSha as it was.
            if (whole.reason.empty() && !stopping())
                EVP_DigestFinal_ex(context, list.fileSha.data(), &length);
            EVP_MD_CTX_free(context);
        });

        // Blocks larger than 16 MiB would make the quotient zero and the division below fail,
        // hence the floor of 1.
        const int64_t perBlockThreadFloor = std::max<int64_t>(1, kMinBlocksBytesPerThread / blockBytes);
        const int64_t wanted = std::max(1, PassThreads(threads));
        // A file too small for one full share still gets one range. For an empty file that range
        // is 0 to 0 and its thread ends without reading.
        const int64_t rangeCount = std::max<int64_t>(1, std::min(wanted, count / perBlockThreadFloor));
        // Sized before the threads start, since each holds a reference to its element.
        workers.resize(static_cast<size_t>(rangeCount));
        // The last range takes the remainder: 4000 blocks in 3 ranges give 0 to 1332, 1333 to 2665
        // and 2666 to 3999, the last with 1334.
        const int64_t perRange = count / rangeCount;
        const int64_t blocksPerRead = std::max<int64_t>(1, kReadBytes / blockBytes);
        for (int64_t r = 0; r < rangeCount; ++r) {
            const int64_t first = r * perRange;
            const int64_t last = r + 1 == rangeCount ? count : first + perRange;
            // The range's numbers are captured by value because the loop goes on changing r. The
            // rest is by reference and stays alive until the joins.
            blockThreads.emplace_back([&, r, first, last, blocksPerRead] {
                Worker& worker = workers[static_cast<size_t>(r)];
                std::vector<uint8_t> buffer(static_cast<size_t>(blocksPerRead * blockBytes));
                for (int64_t block = first; block < last && !stopping();) {
                    const int64_t blocks = std::min(blocksPerRead, last - block);
                    const int64_t offset = block * blockBytes;
                    // Only the file's last block can be short. In 40000 bytes at 16384 the third
                    // block starts at 32768 and has 7232 bytes.
                    const int64_t want = std::min(blocks * blockBytes, fileSize - offset);
                    const int64_t got = ReadFully(fd, buffer.data(), want, offset);
                    if (got != want) {
                        worker.reason = got < 0 ? ErrnoText("read at " + std::to_string(offset), errno)
                                                : "the file ended at " + std::to_string(offset + got) +
                                                      " of " + std::to_string(fileSize) + " bytes";
                        failed = true;
                        return;
                    }
                    for (int64_t i = 0; i < blocks; ++i) {
                        const int64_t start = i * blockBytes;
                        const auto length = static_cast<size_t>(std::min<int64_t>(blockBytes, want - start));
                        BlockEntry& entry = list.blocks[static_cast<size_t>(block + i)];
                        // The step works on the running value that starts at kCrcInitial; the
                        // inversion that completes a CRC-32 is done here.
                        entry.crc = ~CrcKernelStep(kCrcInitial, buffer.data() + start, length);
                        SHA256(buffer.data() + start, length, entry.sha.data());
                    }
                    bytesDone.fetch_add(want);
                    block += blocks;
                }
            });
        }
    } catch (const std::system_error& error) {
        // Setting the flag makes the threads that did start end at their next read, so the joins
        // do not wait for the whole file.
        threadFailure = std::string("no thread for the pass: ") + error.what();
        failed = true;
    }

    auto done = [&] { return std::min(bytesDone.load(), wholeDone.load()); };
    // The waiting thread reports; the joins below are bounded by the reading.
    while (progress && done() < fileSize && !stopping()) {
        progress(done());
        std::this_thread::sleep_for(kProgressInterval);
    }
    // Joined on success, failure and stop alike, because the threads use this function's locals.
    for (std::thread& thread : blockThreads) thread.join();
    // Not joinable when creating this very thread was what failed.
    if (wholeThread.joinable()) wholeThread.join();
    // Later assignments win: the whole-file thread's reason over a block thread's, and that over a
    // missing thread. A stop is named only when nothing failed.
    reason = threadFailure;
    for (const Worker& worker : workers) {
        if (!worker.reason.empty()) reason = worker.reason;
    }
    if (!whole.reason.empty()) reason = whole.reason;
    if (reason.empty() && stop != nullptr && stop->load()) reason = "stopped";
    if (!reason.empty()) return false;
    // The loop above can end before it has reported the full size, so the last report is made
    // here.
    if (progress) progress(fileSize);
    return true;
}

PublishResult RunPublish(const PublishOptions& options, ExchangeObserver& observer) {
    const auto began = std::chrono::steady_clock::now();
    PublishResult result;
    // Each exit goes through this, so that the time taken and the fields filled so far are
    // returned with the end and its reason.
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
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Once the file is known
    // to be a regular one the flag is cleared again.
    UniqueFd fd(open(options.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return finish(ExchangeEnd::CannotOpen, ErrnoText(options.path, errno));
    struct stat info {};
    if (fstat(fd.Get(), &info) != 0) return finish(ExchangeEnd::CannotOpen, ErrnoText(options.path, errno));
    if (!S_ISREG(info.st_mode)) return finish(ExchangeEnd::CannotOpen, options.path + ": not a regular file");
    fcntl(fd.Get(), F_SETFL, 0);
    result.fileSize = info.st_size;
    observer.OnEvent({ExchangeEventKind::FileOpened, ExchangePhase::Opening, info.st_size, 0, {}});

    const int32_t blockBytes = BlockBytesOf(options.blockSizeKB);
    const int64_t count = ListBlockCount(info.st_size, blockBytes);
    // Checked before ComputeList sizes its table by the count. At 16 KB the limit of 2^26 blocks
    // is reached by a file of 1 TiB.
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
        // A set stop flag decides the end, even if a read failed as well.
        if (stop != nullptr && stop->load()) return finish(ExchangeEnd::Stopped, "stopped");
        return finish(ExchangeEnd::ReadFailed, options.path + ": " + reason);
    }
    result.blocks = count;
    result.fileSha = list.fileSha;

    observer.OnEvent({ExchangeEventKind::PhaseBegan, ExchangePhase::Closing, 0, 0, {}});
    const std::vector<uint8_t> bytes = EncodeList(list);
    result.listBytes = static_cast<int64_t>(bytes.size());
    // In the same directory as the output, so the rename stays within one file system and replaces
    // an older list in one step. O_TRUNC drops what an interrupted run may have left under this
    // name.
    const std::string temporary = result.output + ".part";
    UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.Valid()) return finish(ExchangeEnd::WriteFailed, ErrnoText(temporary, errno));
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = write(out.Get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // Kept before unlink, which can change errno.
            const int error = errno;
            unlink(temporary.c_str());
            return finish(ExchangeEnd::WriteFailed, ErrnoText("write " + temporary, error));
        }
        written += static_cast<size_t>(put);
    }
    // The data is synced before the rename, so that after a crash the final name does not stand
    // for a list whose bytes never reached the disk. Release hands the descriptor over, so that it
    // is closed once and the result of close can be seen.
    if (fsync(out.Get()) != 0 || close(out.Release()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return finish(ExchangeEnd::WriteFailed, ErrnoText("sync " + temporary, error));
    }
    if (rename(temporary.c_str(), result.output.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return finish(ExchangeEnd::WriteFailed, ErrnoText("rename to " + result.output, error));
    }
    return finish(ExchangeEnd::Completed, {});
}
