#pragma once
// The good copy as a server of many exchanges holds it: open for reading,
// read only with positioned reads (no shared file position), and one list
// per block size, computed once by the first exchange that asks and shared
// read-only with every other. One pass runs at a time, and only the lists of
// the few block sizes used last are kept, so that no client can make the
// server read the file for every block size at once or hold a list of each.
// A copy stands for the file as it was when opened (size, modification and
// change times, inode); a changed file is a new copy. Given a digest cache, a
// list is taken from it when it holds one of this very state of the file, and
// a list a pass made is saved there.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "digest_cache.h"
#include "exchange_session.h"
#include "thread_safety.h"

// Lists a copy keeps for later exchanges; a list in use stays alive with its
// exchanges however many are kept.
inline constexpr int kListsKept = 4;

class GoodCopy {
public:
    using List = std::shared_ptr<const std::vector<uint32_t>>;
    using Hashes = std::shared_ptr<const std::vector<StrongHash>>;

    // The regular file at path; nullptr (with the failure reason set) when it
    // cannot be opened or measured.
    // threads: each checksum pass's (0: one per core); cache: where lists are
    // looked for before a pass and saved after one (none when null).
    static std::shared_ptr<GoodCopy> Open(const std::string& path, int threads = 0,
                                          std::shared_ptr<const DigestCache> cache = nullptr);
    ~GoodCopy();
    GoodCopy(const GoodCopy&) = delete;
    GoodCopy& operator=(const GoodCopy&) = delete;

    int64_t Size() const { return m_identity.size; }
    int Threads() const { return m_threads; }
    const std::shared_ptr<const DigestCache>& Cache() const { return m_cache; }
    const FileIdentity& Identity() const { return m_identity; }

    // Any thread: length bytes at offset into buffer; false (with the
    // calling thread's failure reason set) when they cannot all be read.
    bool ReadAt(int64_t offset, size_t length, uint8_t* buffer) const;

    // Any thread: the list at blockSizeKB (1..1024). The first caller for a
    // block size computes it, after any other block size's pass in progress;
    // callers meanwhile wait for that one. nullptr, with the calling thread's
    // failure reason set, when it cannot be read whole or the copy was
    // cancelled; every caller that waited for that pass gets the same, and a
    // later caller tries again. computed tells whether this call made the pass
    // (a list from the digest cache was made by none). Each block's strong
    // hash is made in the same pass and kept with the list; hashes, when
    // given, gets them.
    List ListOf(int32_t blockSizeKB, bool* computed = nullptr, Hashes* hashes = nullptr);

    // Ends a pass in progress and every wait for one; later lists are nullptr.
    void Cancel();

    // Checksum passes made so far (each over the whole file).
    int PassesMade() const { return m_passes.load(); }
    // Lists taken from the digest cache so far.
    int ListsFromCache() const { return m_fromCache.load(); }
    // Lists kept for later callers now (at most kListsKept).
    int ListsKept();
    // Callers waiting now: for another's pass of their block size, or for their turn to make one.
    int Waiting();
    // Tests: runs on the caller that is about to make a pass, before it reads.
    void SetPassGate(std::function<void(int32_t blockSizeKB)> gate);

private:
    GoodCopy(int fd, std::string path, const FileIdentity& identity, int64_t lookedNs, int threads,
             std::shared_ptr<const DigestCache> cache)
        : m_fd(fd),
          m_path(std::move(path)),
          m_identity(identity),
          m_lookedNs(lookedNs),
          m_threads(threads),
          m_cache(std::move(cache)) {}

    // Shared with the callers that wait for it, so that it outlives its place
    // in the map when a failed pass lets that go.
    struct Entry {
        enum class State { Computing, Ready, Failed };
        State state = State::Computing;
        List list;
        Hashes hashes;
        std::string reason;  // Failed: why
        uint64_t lastUse = 0;
    };

    // The reason of a pass that did not read the whole file.
    std::string PassFailure(int64_t bytesRead, bool stopped) const;
    void KeepFewLists() REQUIRES(m_mutex);

    const int m_fd;
    const std::string m_path;
    const FileIdentity m_identity;
    const int64_t m_lookedNs;  // FileClockNs just before m_identity was taken
    const int m_threads;
    const std::shared_ptr<const DigestCache> m_cache;
    std::atomic<bool> m_cancelled{false};
    std::atomic<int> m_passes{0};
    std::atomic<int> m_fromCache{0};
    Mutex m_mutex;
    std::condition_variable m_changed;
    // The entries' own fields are read and written under m_mutex too.
    std::map<int32_t, std::shared_ptr<Entry>> m_lists GUARDED_BY(m_mutex);
    bool m_passing GUARDED_BY(m_mutex) = false;
    int m_waiting GUARDED_BY(m_mutex) = 0;
    uint64_t m_uses GUARDED_BY(m_mutex) = 0;
    std::function<void(int32_t)> m_passGate GUARDED_BY(m_mutex);
};

// Which copy a new exchange serves from: the same one while the file at path
// is unchanged, a new one (fresh lists) once it changed. Exchanges that hold
// an older copy go on with it.
class GoodCopyWatch {
public:
    GoodCopyWatch(std::string path, std::shared_ptr<GoodCopy> first)
        : m_path(std::move(path)), m_current(std::move(first)) {}

    // Any thread. changed: this call found the file changed and opened it
    // again (true once per change). When the file cannot be looked at or
    // opened now, the current copy stays.
    std::shared_ptr<GoodCopy> Current(bool& changed);
    // Cancels the current copy and every later one.
    void CancelAll();

private:
    const std::string m_path;
    Mutex m_mutex;
    std::shared_ptr<GoodCopy> m_current GUARDED_BY(m_mutex);
    std::vector<std::weak_ptr<GoodCopy>> m_earlier GUARDED_BY(m_mutex);
    bool m_cancelled GUARDED_BY(m_mutex) = false;
};

// The good copy as a server exchange reads it: the shared list, reported as
// the checksum phase (with whether this exchange made its pass), and blocks
// by positioned reads.
class SharedGoodCopySource final : public GoodCopySource {
public:
    explicit SharedGoodCopySource(std::shared_ptr<GoodCopy> copy) : m_copy(std::move(copy)) {}

    std::shared_ptr<const std::vector<uint32_t>> ListOf(const BlockLayout& layout,
                                                        ExchangeReport& report) override;
    std::shared_ptr<const std::vector<StrongHash>> HashesOf(const BlockLayout& layout) override;
    bool ReadBlock(const BlockLayout& layout, int64_t index, uint8_t* buffer) override;

private:
    std::shared_ptr<GoodCopy> m_copy;
    GoodCopy::Hashes m_hashes;
};
