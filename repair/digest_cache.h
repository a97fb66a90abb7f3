#pragma once
// The digest cache: a good copy's list at a block size, kept from a pass
// that completed, for a later server of the same file to use without
// reading it. An entry stands for the file as it was (device, inode, size,
// modification and change times, to the nanosecond) and is used only while
// every one of them is the same; any change is a new file, read again.
//
// One entry per file state and block size, named
// "<hash of device and inode>-<hash of the rest>-<block size KB>.digest",
// in a folder of the user's own (0700). An entry, all numbers little-endian:
//   0  8 bytes  "mendleDC"
//   8  u32      format, 1
//  12  u32      kind: 1, a CRC-32 per block; 2, a CRC-32 and a SHA-256 per block
//  16  u32      block size in KB
//  20  u32      bytes per block's digest (4 for kind 1, 36 for kind 2)
//  24  u64      device        32  u64  inode        40  i64  size
//  48  i64      modification time, ns since the epoch
//  56  i64      change time, ns since the epoch
//  64  u64      the entries: size / block bytes + 1
//  72           the digests, in block order (kind 2: every CRC-32, then every SHA-256)
//  end u32      CRC-32 of every byte before it
// An entry that does not hold together is never used. Saved whole (a
// temporary, synced, renamed); at most kDigestEntriesPerFile entries of one
// file, and kDigestCacheBytes in all, the oldest written dropped first.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "strong_hash.h"

// What tells one state of a file from another.
struct FileIdentity {
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityFrom(const struct stat& info);
// The identity of the file at path (or open at fd) now; false when it cannot be looked at.
bool IdentityOf(const std::string& path, FileIdentity& identity);
bool IdentityOfOpen(int fd, FileIdentity& identity);

inline constexpr int kDigestEntriesPerFile = 4;
inline constexpr int64_t kDigestCacheBytes = int64_t{256} << 20;
inline constexpr uint32_t kDigestKindCrc32 = 1;
inline constexpr uint32_t kDigestKindCrc32Sha256 = 2;

// The clock files are stamped by, now, in ns since the epoch: read just
// before a file is looked at, a list of the bytes read after the look may be
// saved for what the look saw once the file still has it at the end.
int64_t FileClockNs();

class DigestCache {
public:
    // capBytes: what every entry in the folder may hold in all.
    explicit DigestCache(std::string folder, int64_t capBytes = kDigestCacheBytes)
        : m_folder(std::move(folder)), m_capBytes(capBytes) {}
    const std::string& Folder() const { return m_folder; }

    // Any thread: the list of the file as identity says at blockSizeKB from
    // an entry that holds together and matches it; false otherwise. With
    // hashes, only an entry that also holds each block's strong hash serves.
    bool Load(const FileIdentity& identity, int32_t blockSizeKB, std::vector<uint32_t>& crcs,
              std::vector<StrongHash>* hashes = nullptr) const;

    // Any thread: saves crcs, the list of the file open at fd, when the file
    // still has identity and last changed before lookedNs (FileClockNs before
    // identity was taken); then drops what the bounds leave no room for.
    // false, with the reason, when nothing was saved. hashes, when given
    // (one per checksum), are kept beside them.
    bool Save(int fd, const FileIdentity& identity, int64_t lookedNs, int32_t blockSizeKB,
              const std::vector<uint32_t>& crcs, std::string& reason,
              const std::vector<StrongHash>* hashes = nullptr) const;

    // The entry's name for identity at blockSizeKB, of the kind of digests it holds.
    static std::string EntryName(const FileIdentity& identity, int32_t blockSizeKB,
                                 uint32_t kind = kDigestKindCrc32);

private:
    const std::string m_folder;
    const int64_t m_capBytes;
};

// A one-shot server's cache for its open file: the file's identity, and
// FileClockNs just before it was taken.
struct DigestCacheUse {
    const DigestCache* cache = nullptr;
    FileIdentity identity;
    int64_t lookedNs = 0;
    // A list already taken from the cache, at that block size (0: none).
    std::vector<uint32_t> loaded;
    std::vector<StrongHash> loadedHashes;
    int32_t loadedBlockSizeKB = 0;
};
