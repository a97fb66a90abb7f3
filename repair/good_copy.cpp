#include "good_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "block_size.h"
#include "crc_pass.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "status_texts.h"
#include "unique_handle.h"

// Offsets beyond 2 GiB are cast to off_t here: every target builds with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8);

namespace {

FileIdentity IdentityFrom(const struct stat& info) {
    FileIdentity identity;
    identity.size = static_cast<int64_t>(info.st_size);
    identity.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    return identity;
}

}  // namespace

bool IdentityOf(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    identity = IdentityFrom(info);
    return true;
}

std::shared_ptr<GoodCopy> GoodCopy::Open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        SetFailureReasonFromErrno(path, errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        SetFailureReasonFromErrno(path, S_ISREG(info.st_mode) ? errno : EINVAL);
        return nullptr;
    }
    return std::shared_ptr<GoodCopy>(new GoodCopy(fd.Release(), IdentityFrom(info)));
}

GoodCopy::~GoodCopy() {
    ::close(m_fd);
}

bool GoodCopy::ReadAt(int64_t offset, size_t length, uint8_t* buffer) const {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(m_fd, buffer + done, length - done,
                                    static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

GoodCopy::List GoodCopy::ListOf(int32_t blockSizeKB, bool* computed) {
    if (computed != nullptr) *computed = false;
    std::unique_lock lock(m_mutex);
    auto [it, first] = m_lists.try_emplace(blockSizeKB);
    if (!first) {
        // Someone computes it or has: wait for that rather than reading again.
        m_listReady.wait(lock, [&] { return it->second.ready || m_cancelled.load(); });
        return it->second.ready ? it->second.list : nullptr;
    }
    lock.unlock();

    auto crcs = std::make_shared<std::vector<uint32_t>>();
    PassOptions options;
    options.stop = &m_cancelled;
    ++m_passes;
    const PassResult pass = BlockCrcList(m_fd, m_identity.size, BlockBytesOf(blockSizeKB), *crcs, options);
    List list;
    if (pass.complete) list = std::move(crcs);

    lock.lock();
    if (list != nullptr) {
        it->second.ready = true;
        it->second.list = list;
        if (computed != nullptr) *computed = true;
    } else {
        // A later exchange tries again; those waiting now give up with this one.
        m_lists.erase(it);
    }
    m_listReady.notify_all();
    return list;
}

void GoodCopy::Cancel() {
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
    }
    m_listReady.notify_all();
}

std::shared_ptr<GoodCopy> GoodCopyWatch::Current(bool& changed) {
    changed = false;
    std::lock_guard lock(m_mutex);
    FileIdentity now;
    if (m_cancelled || !IdentityOf(m_path, now) || now == m_current->Identity()) return m_current;
    std::shared_ptr<GoodCopy> fresh = GoodCopy::Open(m_path);
    // Opened between the look and the open, it may be newer still; the open copy is what counts.
    if (fresh == nullptr || fresh->Identity() == m_current->Identity()) return m_current;
    std::erase_if(m_earlier, [](const std::weak_ptr<GoodCopy>& earlier) { return earlier.expired(); });
    m_earlier.push_back(m_current);
    m_current = std::move(fresh);
    changed = true;
    return m_current;
}

void GoodCopyWatch::CancelAll() {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    m_current->Cancel();
    for (const auto& earlier : m_earlier) {
        if (auto copy = earlier.lock()) copy->Cancel();
    }
}

std::shared_ptr<const std::vector<uint32_t>> SharedGoodCopySource::ListOf(const BlockLayout& layout,
                                                                          SessionUi& ui, ProgressMeter&) {
    ui.Activity(kCalculatingText);
    const int32_t blockSizeKB = layout.blockBytes / kBytesPerKB;
    bool computed = false;
    GoodCopy::List list = m_copy->ListOf(blockSizeKB, &computed);
    // The list must be the one of this layout: a file that changed size is a new copy.
    if (list != nullptr && static_cast<int64_t>(list->size()) != layout.blockCount) list = nullptr;
    if (list != nullptr && m_onList) m_onList(blockSizeKB, computed);
    ui.Activity(kIdleText);
    return list;
}

bool SharedGoodCopySource::ReadBlock(const BlockLayout& layout, int64_t index, uint8_t* buffer) {
    return m_copy->ReadAt(layout.StartOf(index), static_cast<size_t>(layout.LengthOf(index)), buffer);
}
