#include "file_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "failure_reason.h"
#include "unique_handle.h"

// Offsets beyond 2 GiB are cast to off_t here: every target builds with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8);

int OpenRegularFd(const std::string& name, int flags, struct stat& info) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, a device for its line.
    UniqueFd fd(::open(name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) {
        SetFailureReasonFromErrno(name, errno);
        return -1;
    }
    if (::fstat(fd.Get(), &info) != 0) {
        SetFailureReasonFromErrno(name, errno);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        // A folder opens for reading; what the user meets is that it is one.
        if (S_ISDIR(info.st_mode)) {
            SetFailureReasonFromErrno(name, EISDIR);
        } else {
            SetFailureReason(name + ": not a regular file");
        }
        return -1;
    }
    // Reads and writes of a regular file wait as they always do.
    const int status = ::fcntl(fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        SetFailureReasonFromErrno(name, errno);
        return -1;
    }
    return fd.Release();
}

FILE* OpenRegularFile(const std::string& name, const char* mode) {
    // Update when the mode has a '+', reading otherwise (the modes used are "rb" and "rb+").
    const bool update = std::strchr(mode, '+') != nullptr;
    if (mode[0] != 'r') {
        SetFailureReasonFromErrno(name, EINVAL);
        return nullptr;
    }
    struct stat info {};
    UniqueFd fd(OpenRegularFd(name, update ? O_RDWR : O_RDONLY, info));
    if (!fd.Valid()) return nullptr;
    FILE* file = ::fdopen(fd.Get(), mode);
    if (file == nullptr) {
        SetFailureReasonFromErrno(name, errno);
        return nullptr;
    }
    fd.Release();
    return file;
}

std::optional<int64_t> MeasureFile(FILE* file) {
    std::rewind(file);
    if (fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
    off_t size = ftello(file);
    if (size < 0) return std::nullopt;
    return static_cast<int64_t>(size);
}
