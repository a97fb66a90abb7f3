/*
 * Reads one open file for many exchanges and shares a checksum list per block size between them.
 * The first caller for a block size enters a Computing entry in the map, waits its turn, fills the
 * list from the cache or by a pass with the mutex released, then marks the entry Ready or Failed
 * and wakes the waiters. GoodCopyWatch swaps in a fresh copy when the file's identity changes, and
 * SharedGoodCopySource fits a copy to one exchange. Where both mutexes are needed, the watch's is
 * taken before the copy's.
 */
#include "good_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "block_size.h"
#include "crc_pass.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "file_open.h"
#include "unique_handle.h"

// Offsets beyond 2 GiB are cast to off_t here: every target builds with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8);

std::shared_ptr<GoodCopy> GoodCopy::Open(const std::string& path, int threads,
                                         std::shared_ptr<const DigestCache> cache) {
    struct stat info {};
    // Read before the open, so the time handed to the cache with a save comes from before the
    // identity was taken.
    const int64_t lookedNs = FileClockNs();
    UniqueFd fd(OpenRegularFd(path, O_RDONLY, info));
    if (!fd.Valid()) return nullptr;
    // The constructor is private, which rules out make_shared. Release hands the descriptor over
    // to the new object, whose destructor closes it.
    return std::shared_ptr<GoodCopy>(
        new GoodCopy(fd.Release(), path, IdentityFrom(info), lookedNs, threads, std::move(cache)));
}

GoodCopy::~GoodCopy() {
    ::close(m_fd);
}

bool GoodCopy::ReadAt(int64_t offset, size_t length, uint8_t* buffer) const {
    size_t done = 0;
    while (done < length) {
        // A short read goes on where it stopped: for 4096 bytes at 8192, a first pread of 1000
        // makes the next ask for 3096 at 9192.
        const auto at = static_cast<off_t>(offset + static_cast<int64_t>(done));
        const ssize_t got = ::pread(m_fd, buffer + done, length - done, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            SetFailureReasonFromErrno("read " + m_path + " at " + std::to_string(at), errno);
            return false;
        }
        // pread returns 0 at the end of the file; without this exit the loop would ask for the
        // same bytes forever.
        if (got == 0) {
            SetFailureReason("read " + m_path + " at " + std::to_string(at) +
                             ": the file ended there; it is shorter than when it was opened");
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

std::string GoodCopy::PassFailure(int64_t bytesRead, bool stopped) const {
    if (stopped || m_cancelled.load()) return m_path + ": the checksum pass was stopped";
    struct stat info {};
    // Asks the descriptor rather than the path, so another file put there under the same name does
    // not distort the size.
    if (::fstat(m_fd, &info) == 0 && static_cast<int64_t>(info.st_size) < m_identity.size)
        return "read " + m_path + ": the file shrank from " + std::to_string(m_identity.size) + " to " +
               std::to_string(info.st_size) + " bytes during the checksum pass";
    return "read " + m_path + ": only " + std::to_string(bytesRead) + " of " +
           std::to_string(m_identity.size) + " bytes could be read";
}

GoodCopy::List GoodCopy::ListOf(int32_t blockSizeKB, bool* computed, Hashes* hashes) {
    if (computed != nullptr) *computed = false;
    const std::string cancelled = m_path + ": the server is stopping";
    MutexLock lock(m_mutex);
    // A new block size gets a null slot here, which is filled before the mutex is first released,
    // so no other caller meets a null one.
    std::shared_ptr<Entry>& slot = m_lists[blockSizeKB];
    if (slot != nullptr) {
        // Someone computes it or has: wait for that rather than reading again.
        const std::shared_ptr<Entry> entry = slot;
        // Stamped before the wait, so a list still being made already counts as used by this
        // caller when KeepFewLists picks the oldest.
        entry->lastUse = ++m_uses;
        ++m_waiting;
        while (entry->state == Entry::State::Computing && !m_cancelled.load()) lock.Wait(m_changed);
        --m_waiting;
        if (entry->state == Entry::State::Ready) {
            if (hashes != nullptr) *hashes = entry->hashes;
            return entry->list;
        }
        // A state that is still Computing here means that Cancel ended the wait.
        SetFailureReason(entry->state == Entry::State::Failed ? entry->reason : cancelled);
        return nullptr;
    }
    // Entered in the map before waiting for a turn, so that later callers for this block size join
    // this entry instead of queueing a pass of their own.
    const auto entry = std::make_shared<Entry>();
    entry->lastUse = ++m_uses;
    slot = entry;
    // One pass at a time: a second one would only share the disk with the first.
    ++m_waiting;
    while (m_passing && !m_cancelled.load()) lock.Wait(m_changed);
    --m_waiting;
    List list;
    Hashes madeHashes;
    bool madePass = false;
    std::string reason = cancelled;
    // When cancelled while queueing, no pass starts and the preset reason fails the entry below.
    if (!m_cancelled.load()) {
        m_passing = true;
        // Copied under the mutex because it is called after the unlock.
        const std::function<void(int32_t)> gate = m_passGate;
        // m_passing now keeps other passes out in place of the mutex, so callers can still fetch
        // Ready lists during a long read.
        lock.Unlock();
        auto crcs = std::make_shared<std::vector<uint32_t>>();
        auto strong = std::make_shared<std::vector<StrongHash>>();
        if (m_cache != nullptr && m_cache->Load(m_identity, blockSizeKB, *crcs, strong.get())) {
            ++m_fromCache;
            list = std::move(crcs);
            madeHashes = std::move(strong);
        } else {
            if (gate) gate(blockSizeKB);
            PassOptions options;
            // The pass watches the flag that Cancel sets; this is how a read in progress ends
            // early.
            options.stop = &m_cancelled;
            options.threads = m_threads;
            options.strongHashes = true;
            ++m_passes;
            madePass = true;
            CrcPass made(m_fd, 0, m_identity.size, BlockBytesOf(blockSizeKB), options);
            const PassResult pass = made.Wait();
            if (pass.complete) {
                *crcs = std::move(made.Crcs());
                *strong = std::move(made.StrongHashes());
                // A cache that cannot be written costs the next server its pass, nothing more.
                std::string unsaved;
                if (m_cache != nullptr)
                    (void)m_cache->Save(m_fd, m_identity, m_lookedNs, blockSizeKB, *crcs, unsaved,
                                        strong.get());
                list = std::move(crcs);
                madeHashes = std::move(strong);
            } else {
                reason = pass.failed ? pass.failure : PassFailure(pass.bytesRead, pass.stopped);
            }
        }
        lock.Lock();
        m_passing = false;
    }
    if (list != nullptr) {
        entry->state = Entry::State::Ready;
        entry->list = list;
        entry->hashes = madeHashes;
        if (hashes != nullptr) *hashes = madeHashes;
        if (computed != nullptr) *computed = madePass;
        // Runs once the entry is Ready, so the new list is counted. It may drop that very list,
        // whose use was stamped before the pass; the caller still gets it through the local
        // pointer.
        KeepFewLists();
    } else {
        // Those waiting now give up with this one; a later caller tries again.
        entry->state = Entry::State::Failed;
        entry->reason = reason;
        const auto it = m_lists.find(blockSizeKB);
        // Waiters hold the entry themselves and read the reason from it after it has left the map.
        if (it != m_lists.end() && it->second == entry) m_lists.erase(it);
        SetFailureReason(reason);
    }
    // Callers waiting for this list and callers waiting for a turn share one condition, so waking
    // a single one could pick one that cannot go on.
    m_changed.notify_all();
    return list;
}

// Drops the least recently used Ready list until kListsKept remain: with uses 3, 7, 8, 9 and 12,
// the one stamped 3 goes. Computing entries are neither counted nor dropped, as their callers are
// still to fill them.
void GoodCopy::KeepFewLists() {
    for (;;) {
        int ready = 0;
        auto oldest = m_lists.end();
        for (auto it = m_lists.begin(); it != m_lists.end(); ++it) {
            if (it->second->state != Entry::State::Ready) continue;
            ++ready;
            if (oldest == m_lists.end() || it->second->lastUse < oldest->second->lastUse) oldest = it;
        }
        if (ready <= kListsKept) return;
        m_lists.erase(oldest);
    }
}

int GoodCopy::ListsKept() {
    const MutexLock lock(m_mutex);
    return static_cast<int>(std::count_if(m_lists.begin(), m_lists.end(), [](const auto& kept) {
        return kept.second->state == Entry::State::Ready;
    }));
}

int GoodCopy::Waiting() {
    const MutexLock lock(m_mutex);
    return m_waiting;
}

void GoodCopy::SetPassGate(std::function<void(int32_t blockSizeKB)> gate) {
    const MutexLock lock(m_mutex);
    m_passGate = std::move(gate);
}

void GoodCopy::Cancel() {
    {
        // Set under the mutex, so a waiter cannot check the flag, miss the change and then sleep
        // through the notification.
        const MutexLock lock(m_mutex);
        m_cancelled = true;
    }
    m_changed.notify_all();
}

// The mutex is held across the open, so two callers cannot both open the changed file and both
// report the change.
std::shared_ptr<GoodCopy> GoodCopyWatch::Current(bool& changed) {
    changed = false;
    const MutexLock lock(m_mutex);
    FileIdentity now;
    if (m_cancelled || !IdentityOf(m_path, now) || now == m_current->Identity()) return m_current;
    std::shared_ptr<GoodCopy> fresh = GoodCopy::Open(m_path, m_current->Threads(), m_current->Cache());
    // Opened between the look and the open, it may be newer still; the open copy is what counts.
    if (fresh == nullptr || fresh->Identity() == m_current->Identity()) return m_current;
    // Copies that no exchange holds any more are cleared out here, or the list would grow with
    // each change of the file.
    std::erase_if(m_earlier, [](const std::weak_ptr<GoodCopy>& earlier) { return earlier.expired(); });
    m_earlier.push_back(m_current);
    m_current = std::move(fresh);
    changed = true;
    return m_current;
}

void GoodCopyWatch::CancelAll() {
    const MutexLock lock(m_mutex);
    // Keeps Current from opening a new, uncancelled copy after this call.
    m_cancelled = true;
    m_current->Cancel();
    for (const auto& earlier : m_earlier) {
        if (auto copy = earlier.lock()) copy->Cancel();
    }
}

std::shared_ptr<const std::vector<uint32_t>> SharedGoodCopySource::ListOf(const BlockLayout& layout,
                                                                          ExchangeReport& report) {
    report.Phase(ExchangePhase::Checksums, layout.blockCount, layout.fileSize);
    const int32_t blockSizeKB = layout.blockBytes / kBytesPerKB;
    bool computed = false;
    GoodCopy::List list = m_copy->ListOf(blockSizeKB, &computed, &m_hashes);
    // The list must be the one of this layout: a file that changed size is a new copy.
    if (list != nullptr && static_cast<int64_t>(list->size()) != layout.blockCount) list = nullptr;
    if (list == nullptr) return nullptr;
    report.Event(ExchangeEventKind::ListReady, computed ? 1 : 0, {}, blockSizeKB);
    report.Progress(layout.blockCount, layout.fileSize);
    report.Event(ExchangeEventKind::ChecksumsDone);
    return list;
}

// Returns what ListOf stored, so it gives null until that has run with success.
std::shared_ptr<const std::vector<StrongHash>> SharedGoodCopySource::HashesOf(const BlockLayout& layout) {
    if (m_hashes != nullptr && static_cast<int64_t>(m_hashes->size()) != layout.blockCount) return nullptr;
    return m_hashes;
}

bool SharedGoodCopySource::ReadBlock(const BlockLayout& layout, int64_t index, uint8_t* buffer) {
    return m_copy->ReadAt(layout.StartOf(index), static_cast<size_t>(layout.LengthOf(index)), buffer);
}
