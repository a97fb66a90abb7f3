#include "file_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unique_handle.h"

namespace {

std::string ErrnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The folder that holds path, and path's last name.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The mode a file created now gets from 0644: the process's umask applies,
// read where reading it changes nothing (umask(2) itself would set it).
mode_t CreatedMode() {
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        for (int i = 0; i < 64 && std::fgets(line, sizeof line, status) != nullptr; ++i) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
                break;
            }
        }
        std::fclose(status);
    }
    return 0644 & ~mask;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t put = write(fd, data + written, size - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        written += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

FileId FileIdOf(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

std::string WholeFileRefusal(const std::string& path, const std::vector<FileId>& reading) {
    struct stat info {};
    // The name itself: a link there is replaced, so what it points to is never at stake.
    if (lstat(path.c_str(), &info) != 0) return {};
    if (S_ISDIR(info.st_mode)) return path + ": is a folder";
    for (const FileId& read : reading) {
        if (read.device == info.st_dev && read.inode == info.st_ino)
            return path + ": is the file being read; writing it would replace that file";
    }
    return {};
}

bool SaveWholeFile(const std::string& path, const uint8_t* data, size_t size,
                   const std::vector<FileId>& reading, std::string& reason) {
    reason = WholeFileRefusal(path, reading);
    if (!reason.empty()) return false;
    const std::string folder = FolderOf(path);
    UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.Valid()) {
        reason = ErrnoText(folder, errno);
        return false;
    }
    std::string temporary = path + ".XXXXXX.part";
    UniqueFd out(mkostemps(temporary.data(), 5, O_CLOEXEC | O_NOFOLLOW));
    if (!out.Valid()) {
        reason = ErrnoText(path + ": a temporary beside it", errno);
        return false;
    }
    const auto fail = [&](const std::string& what, int error) {
        unlink(temporary.c_str());
        reason = ErrnoText(what, error);
        return false;
    };
    // mkstemp makes it 0600; a published file is for others to read.
    if (fchmod(out.Get(), CreatedMode()) != 0) return fail("chmod " + temporary, errno);
    if (!WriteAll(out.Get(), data, size)) return fail("write " + temporary, errno);
    if (fsync(out.Get()) != 0) return fail("sync " + temporary, errno);
    if (close(out.Release()) != 0) return fail("close " + temporary, errno);
    // Again just before the rename: the name may have changed meanwhile.
    reason = WholeFileRefusal(path, reading);
    if (!reason.empty()) {
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) return fail("rename to " + path, errno);
    // The rename itself is on the disk only once the folder is.
    // (EINVAL: a file system that has no folder sync to give.)
    if (fsync(folderFd.Get()) != 0 && errno != EINVAL) {
        reason = ErrnoText("sync " + folder, errno);
        return false;
    }
    return true;
}
