/*
 * Stores a file's block checksums, with or without strong hashes, as an entry in a private folder,
 * and gives them back while the file still has the same device, inode, size and times. Save
 * refuses a list whose file may have changed around the reading, encodes the entry in memory,
 * writes it whole and then trims the folder. Load finds the entry by a name hashed from that
 * identity, then compares the full identity held inside it, so a hash collision is a miss and not
 * a wrong list. Encoder and loader share one byte layout and must change together.
 */
#include "digest_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "block_size.h"
#include "crc32.h"
#include "file_save.h"
#include "unique_handle.h"

namespace {

constexpr char kMagic[8] = {'m', 'e', 'n', 'd', 'l', 'e', 'D', 'C'};
// Load refuses an entry with another number here, so a changed layout needs a new one.
constexpr uint32_t kFormat = 1;
// 8 bytes of magic, four 32-bit numbers and six 64-bit ones: 8 + 16 + 48 = 72.
constexpr size_t kHeaderBytes = 72;
constexpr size_t kTrailerBytes = 4;
constexpr const char* kSuffix = ".digest";
// Entries looked at when the folder is trimmed; beyond them it is left as it is.
constexpr int kMostEntriesLooked = 100000;

// Lowest byte first whatever the host's own order, as GetU32 reads it back: 0x01020304 is stored
// as 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
uint32_t GetU32(const uint8_t* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}
uint64_t GetU64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// A time as the file system gives it, in ns since the epoch.
int64_t NsOf(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

uint32_t Crc(const uint8_t* data, size_t size) {
    return ~CrcKernelStep(kCrcInitial, data, size);
}

// FNV-1a over the numbers' bytes: names entries, guards nothing.
uint64_t NameHash(std::initializer_list<uint64_t> numbers) {
    // The order of the numbers counts: the same values in another order give another name.
    // Changing it or the constants orphans the entries already stored.
    uint64_t hash = 0xcbf29ce484222325u;
    for (const uint64_t number : numbers) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (number >> (8 * i)) & 0xff;
            hash *= 0x100000001b3u;
        }
    }
    return hash;
}

// Zero-padded to 16 digits, with one more byte for the terminator. The fixed width gives the
// name's hashed parts one length, so a prefix match in Trim cannot stop in the middle of a hash.
std::string Hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Built from device and inode alone, so entries for different sizes, times and block sizes of one
// file share it. Trim finds a file's older entries by it.
std::string FilePrefix(const FileIdentity& identity) {
    return Hex(NameHash({static_cast<uint64_t>(identity.device), static_cast<uint64_t>(identity.inode)})) +
           "-";
}

int64_t EntryCount(const FileIdentity& identity, int32_t blockSizeKB) {
    // The division rounds down and one is added, so an exact multiple still gets a closing entry:
    // two full blocks give 3, an empty file gives 1.
    return identity.size / BlockBytesOf(blockSizeKB) + 1;
}

uint32_t DigestBytesOf(uint32_t kind) {
    return kind == kDigestKindCrc32Sha256 ? 4 + sizeof(StrongHash) : 4;
}

// The order of these writes fixes the offsets Load reads: format at 8, kind at 12, block size at
// 16, digest bytes at 20, device at 24, inode at 32, size at 40, the two times at 48 and 56, count
// at 64. All the CRCs follow, then all the hashes, not in pairs.
std::vector<uint8_t> EncodeEntry(const FileIdentity& identity, int32_t blockSizeKB,
                                 const std::vector<uint32_t>& crcs, const std::vector<StrongHash>* hashes) {
    const uint32_t kind = hashes != nullptr ? kDigestKindCrc32Sha256 : kDigestKindCrc32;
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + crcs.size() * DigestBytesOf(kind) + kTrailerBytes);
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    PutU32(out, kFormat);
    PutU32(out, kind);
    PutU32(out, static_cast<uint32_t>(blockSizeKB));
    PutU32(out, DigestBytesOf(kind));
    PutU64(out, static_cast<uint64_t>(identity.device));
    PutU64(out, static_cast<uint64_t>(identity.inode));
    PutU64(out, static_cast<uint64_t>(identity.size));
    PutU64(out, static_cast<uint64_t>(identity.modifiedNs));
    PutU64(out, static_cast<uint64_t>(identity.changedNs));
    PutU64(out, crcs.size());
    for (const uint32_t crc : crcs) PutU32(out, crc);
    if (hashes != nullptr) {
        for (const StrongHash& hash : *hashes) out.insert(out.end(), hash.begin(), hash.end());
    }
    // The checksum is computed before its own four bytes are appended, so it covers the header and
    // the lists but not itself.
    PutU32(out, Crc(out.data(), out.size()));
    return out;
}

// The folder, made (0700) where it is not there yet; false when it is not a
// folder of this user's that nobody else may write into.
bool UsableFolder(const std::string& folder, bool make) {
    // A relative path would mean another folder with each working directory.
    if (folder.empty() || folder[0] != '/') return false;
    // The results of mkdir are ignored, since a folder already there fails too; the look below
    // decides. For /a/b/c this makes /a, /a/b and then /a/b/c, the search starting at 1 to skip
    // the root's slash.
    if (make) {
        // The parents as well ($XDG_CACHE_HOME itself may not be there yet), each 0700 when made.
        for (size_t slash = folder.find('/', 1); slash != std::string::npos;
             slash = folder.find('/', slash + 1))
            (void)::mkdir(folder.substr(0, slash).c_str(), 0700);
        (void)::mkdir(folder.c_str(), 0700);
    }
    // lstat does not follow a link in the last place, so a link to a folder is refused. The mask
    // 022 is the write bits of group and others: 0755 passes, 0775 does not.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

bool ReadAll(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before size bytes, which is a failure here as much as an error
        // is.
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

struct Kept {
    std::string name;
    int64_t bytes = 0;
    int64_t writtenNs = 0;
};

// Drops what the bounds leave no room for; the entry just written stays.
void Trim(const std::string& folder, const std::string& written, const std::string& filePrefix,
          const std::string& statePrefix, int64_t capBytes) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dirFd = ::dirfd(dir);
    std::vector<Kept> all;
    for (int i = 0; i < kMostEntriesLooked; ++i) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        // The entry just written is left out of the list, so neither bound below can drop it; its
        // size is added to the total separately.
        if (name.size() <= std::strlen(kSuffix) || !name.ends_with(kSuffix) || name == written) continue;
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        all.push_back({name, static_cast<int64_t>(info.st_size), NsOf(info.st_mtim)});
    }
    // Names are resolved against the open folder, so dir must stay open until the last drop.
    const auto drop = [&](const Kept& kept) { (void)::unlinkat(dirFd, kept.name.c_str(), 0); };
    // Newest first: what is dropped comes from the back.
    std::sort(all.begin(), all.end(), [](const Kept& a, const Kept& b) { return a.writtenNs > b.writtenNs; });
    std::vector<Kept> left;
    // Starting at 1 counts the written entry against the limit: with a limit of 4, the three
    // newest others of the same state stay.
    int ofThisFile = 1;  // the one written
    for (const Kept& kept : all) {
        if (kept.name.starts_with(filePrefix)) {
            // An earlier state of this file is never seen again: its change time only grows.
            if (!kept.name.starts_with(statePrefix) || ofThisFile >= kDigestEntriesPerFile) {
                drop(kept);
                continue;
            }
            ++ofThisFile;
        }
        left.push_back(kept);
    }
    struct stat writtenInfo {};
    int64_t total = ::fstatat(dirFd, written.c_str(), &writtenInfo, AT_SYMLINK_NOFOLLOW) == 0
                        ? static_cast<int64_t>(writtenInfo.st_size)
                        : 0;
    for (const Kept& kept : left) total += kept.bytes;
    // Oldest go first, until the total fits. With a cap of 100, 40 written and 30, 30, 20 left,
    // the total of 120 loses the 20 and stops at exactly 100. An entry larger than the cap on its
    // own still stays, once the others are gone.
    while (total > capBytes && !left.empty()) {
        total -= left.back().bytes;
        drop(left.back());
        left.pop_back();
    }
    ::closedir(dir);
}

}  // namespace

FileIdentity IdentityFrom(const struct stat& info) {
    FileIdentity identity;
    identity.size = static_cast<int64_t>(info.st_size);
    identity.modifiedNs = NsOf(info.st_mtim);
    // A program can set the modification time back, but doing so moves the change time, so both
    // are kept.
    identity.changedNs = NsOf(info.st_ctim);
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    return identity;
}

// stat follows links, so a link gives the identity of the file it leads to. On failure identity is
// left as it was.
bool IdentityOf(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    identity = IdentityFrom(info);
    return true;
}

bool IdentityOfOpen(int fd, FileIdentity& identity) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    identity = IdentityFrom(info);
    return true;
}

int64_t FileClockNs() {
    timespec now{};
    // Files are stamped from the coarse clock; a finer reading could be later than a stamp made after it.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return NsOf(now);
}

// The name reads file hash, state hash, block size, suffix. The kind is part of the state hash, so
// a list with strong hashes and one without have separate entries.
std::string DigestCache::EntryName(const FileIdentity& identity, int32_t blockSizeKB, uint32_t kind) {
    const uint64_t state =
        NameHash({static_cast<uint64_t>(identity.size), static_cast<uint64_t>(identity.modifiedNs),
                  static_cast<uint64_t>(identity.changedNs), kind});
    return FilePrefix(identity) + Hex(state) + "-" + std::to_string(blockSizeKB) + kSuffix;
}

bool DigestCache::Load(const FileIdentity& identity, int32_t blockSizeKB, std::vector<uint32_t>& crcs,
                       std::vector<StrongHash>* hashes) const {
    const uint32_t kind = hashes != nullptr ? kDigestKindCrc32Sha256 : kDigestKindCrc32;
    if (!IsBlockSizeKB(blockSizeKB) || identity.size < 0 || !UsableFolder(m_folder, false)) return false;
    const int64_t count = EntryCount(identity, blockSizeKB);
    // Bounds the count before a buffer is sized from it.
    if (count > kMaxListEntries) return false;
    const std::string path = m_folder + "/" + EntryName(identity, blockSizeKB, kind);
    // O_NOFOLLOW refuses a link in the entry's place, and O_NONBLOCK keeps the open from waiting
    // on a FIFO, which the regular-file check below then turns away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return false;
    struct stat info {};
    // The size must match exactly before anything is read: three CRCs without hashes make 72 + 12
    // + 4 = 88 bytes.
    const size_t bytes = kHeaderBytes + static_cast<size_t>(count) * DigestBytesOf(kind) + kTrailerBytes;
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != bytes)
        return false;
    std::vector<uint8_t> in(bytes);
    if (!ReadAll(fd.Get(), in.data(), in.size())) return false;
    const uint8_t* at = in.data();
    if (std::memcmp(at, kMagic, sizeof kMagic) != 0 || GetU32(at + 8) != kFormat || GetU32(at + 12) != kind ||
        GetU32(at + 16) != static_cast<uint32_t>(blockSizeKB) || GetU32(at + 20) != DigestBytesOf(kind) ||
        GetU64(at + 24) != static_cast<uint64_t>(identity.device) ||
        GetU64(at + 32) != static_cast<uint64_t>(identity.inode) ||
        GetU64(at + 40) != static_cast<uint64_t>(identity.size) ||
        GetU64(at + 48) != static_cast<uint64_t>(identity.modifiedNs) ||
        GetU64(at + 56) != static_cast<uint64_t>(identity.changedNs) ||
        GetU64(at + 64) != static_cast<uint64_t>(count) ||
        GetU32(at + bytes - kTrailerBytes) != Crc(at, bytes - kTrailerBytes))
        return false;
    // The caller's vectors are first touched here, after all checks have passed, so a miss leaves
    // them unchanged.
    crcs.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < crcs.size(); ++i) crcs[i] = GetU32(at + kHeaderBytes + 4 * i);
    if (hashes != nullptr) {
        hashes->resize(crcs.size());
        const uint8_t* from = at + kHeaderBytes + 4 * crcs.size();
        for (StrongHash& hash : *hashes) {
            std::memcpy(hash.data(), from, hash.size());
            from += hash.size();
        }
    }
    return true;
}

bool DigestCache::Save(int fd, const FileIdentity& identity, int64_t lookedNs, int32_t blockSizeKB,
                       const std::vector<uint32_t>& crcs, std::string& reason,
                       const std::vector<StrongHash>* hashes) const {
    if (!IsBlockSizeKB(blockSizeKB) ||
        static_cast<int64_t>(crcs.size()) != EntryCount(identity, blockSizeKB) ||
        (hashes != nullptr && hashes->size() != crcs.size())) {
        reason = "the list does not fit the file";
        return false;
    }
    // Changed in the clock's tick of the look, it may change again within
    // that tick and keep its stamp; a file system that stamps whole seconds
    // (FAT's two) gets as much room.
    const int64_t margin = identity.changedNs % 1000000000 == 0 ? int64_t{2000000000} : 0;
    // An equal time is refused too. A change stamped at exactly 5 s needs a look later than 7 s,
    // while one stamped a nanosecond after 5 s only needs a look later than itself.
    if (identity.changedNs + margin >= lookedNs) {
        reason = "the file changed just before it was read";
        return false;
    }
    FileIdentity now;
    // Asks the open descriptor, not a path, so a file renamed or replaced meanwhile cannot stand
    // in for the one that was read.
    if (!IdentityOfOpen(fd, now) || !(now == identity)) {
        reason = "the file changed while it was read";
        return false;
    }
    if (!UsableFolder(m_folder, true)) {
        reason = m_folder + ": not a folder of this user's alone";
        return false;
    }
    const std::string name =
        EntryName(identity, blockSizeKB, hashes != nullptr ? kDigestKindCrc32Sha256 : kDigestKindCrc32);
    const std::vector<uint8_t> entry = EncodeEntry(identity, blockSizeKB, crcs, hashes);
    // The good copy itself is never what is written, whatever name reaches it.
    if (!SaveWholeFile(m_folder + "/" + name, entry.data(), entry.size(), {{identity.device, identity.inode}},
                       reason))
        return false;
    const std::string filePrefix = FilePrefix(identity);
    // Cutting after the last dash removes the block size and suffix, so entries of this state at
    // other block sizes match the prefix and may stay.
    Trim(m_folder, name, filePrefix, name.substr(0, name.rfind('-') + 1), m_capBytes);
    return true;
}
