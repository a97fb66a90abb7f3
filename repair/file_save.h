#pragma once
// Files written whole (a published list): the bytes go to a temporary of a
// name nobody can guess, made in the target's folder (so that the rename
// stays within one file system) with O_EXCL|O_NOFOLLOW, are synced, and the
// temporary is renamed over the name; then the folder is synced. A reader
// sees the old file or the new one, never a part; nothing planted at any
// name is written through, and a link at the target's own name is replaced,
// not followed.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A file as the system knows it, whatever name reaches it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};
FileId FileIdOf(const struct stat& info);

// Empty when path may be written whole while the files reading are read;
// otherwise the reason it may not (it is one of them, or a folder).
std::string WholeFileRefusal(const std::string& path, const std::vector<FileId>& reading);

// Writes size bytes at data as the whole of path, refusing as
// WholeFileRefusal does; false and a reason when it did not. Whatever the
// end, no temporary is left behind.
bool SaveWholeFile(const std::string& path, const uint8_t* data, size_t size,
                   const std::vector<FileId>& reading, std::string& reason);
