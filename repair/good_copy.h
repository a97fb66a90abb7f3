#pragma once
// The good copy as a server of many exchanges holds it: open for reading,
// read only with positioned reads (no shared file position), and one list
// per block size, computed once by the first exchange that asks and shared
// read-only with every other. A copy stands for the file as it was when
// opened (size, modification time, inode); a changed file is a new copy.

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

#include "exchange_session.h"

// What tells one state of a file from another.
struct FileIdentity {
    int64_t size = 0;
    int64_t modifiedNs = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class GoodCopy {
public:
    using List = std::shared_ptr<const std::vector<uint32_t>>;

    // The regular file at path; nullptr (with the failure reason set) when it
    // cannot be opened or measured.
    static std::shared_ptr<GoodCopy> Open(const std::string& path);
    ~GoodCopy();
    GoodCopy(const GoodCopy&) = delete;
    GoodCopy& operator=(const GoodCopy&) = delete;

    int64_t Size() const { return m_identity.size; }
    const FileIdentity& Identity() const { return m_identity; }

    // Any thread: length bytes at offset into buffer; false when they cannot
    // all be read.
    bool ReadAt(int64_t offset, size_t length, uint8_t* buffer) const;

    // Any thread: the list at blockSizeKB (1..1024). The first caller for a
    // block size computes it; callers meanwhile wait for that one. nullptr
    // when it cannot be read whole or the copy was cancelled. computed tells
    // whether this call made the pass.
    List ListOf(int32_t blockSizeKB, bool* computed = nullptr);

    // Ends a pass in progress and every wait for one; later lists are nullptr.
    void Cancel();

    // Checksum passes made so far (each over the whole file).
    int PassesMade() const { return m_passes.load(); }

private:
    GoodCopy(int fd, const FileIdentity& identity) : m_fd(fd), m_identity(identity) {}

    struct Entry {
        bool ready = false;  // computed, or given up on (list then nullptr)
        List list;
    };

    const int m_fd;
    const FileIdentity m_identity;
    std::atomic<bool> m_cancelled{false};
    std::atomic<int> m_passes{0};
    std::mutex m_mutex;
    std::condition_variable m_listReady;
    std::map<int32_t, Entry> m_lists;  // under m_mutex
};

// The identity of the file at path now; false when it cannot be looked at.
bool IdentityOf(const std::string& path, FileIdentity& identity);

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
    std::mutex m_mutex;
    std::shared_ptr<GoodCopy> m_current;  // under m_mutex
    std::vector<std::weak_ptr<GoodCopy>> m_earlier;
    bool m_cancelled = false;
};

// The good copy as a server exchange reads it: the shared list, with the
// checksum pass's activity texts around it, and blocks by positioned reads.
class SharedGoodCopySource final : public GoodCopySource {
public:
    // onList, when given, hears whether this exchange made the pass for its
    // list or shared one already made.
    using OnList = std::function<void(int32_t blockSizeKB, bool computed)>;
    explicit SharedGoodCopySource(std::shared_ptr<GoodCopy> copy, OnList onList = {})
        : m_copy(std::move(copy)), m_onList(std::move(onList)) {}

    std::shared_ptr<const std::vector<uint32_t>> ListOf(const BlockLayout& layout, SessionUi& ui,
                                                        ProgressMeter& meter) override;
    bool ReadBlock(const BlockLayout& layout, int64_t index, uint8_t* buffer) override;

private:
    std::shared_ptr<GoodCopy> m_copy;
    OnList m_onList;
};
