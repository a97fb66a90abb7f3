/*
 * Keeps a failure text and a file name per thread, so no lock is needed; file failures build their
 * prefix here and pass through the errno variant.
 */
#include "failure_reason.h"

#include <cstring>
#include <utility>

namespace {
thread_local std::string t_reason;
thread_local std::string t_fileName;
}  // namespace

void SetFailureReason(std::string reason) {
    t_reason = std::move(reason);
}

void SetFailureReasonFromErrno(const std::string& what, int error) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not be the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    t_reason = what + ": " + text;
}

// The reference is to the thread's live string: a later set or clear changes it, so copy it to
// keep it.
const std::string& FailureReason() {
    return t_reason;
}

void ClearFailureReason() {
    t_reason.clear();
}

void SetFailureFileName(std::string name) {
    t_fileName = std::move(name);
}

void SetFileFailureReason(const std::string& verb, int64_t offset, int error) {
    std::string what = verb + " " + t_fileName;
    // Offset 0 is a real position and yields "at 0".
    if (offset >= 0) what += " at " + std::to_string(offset);
    SetFailureReasonFromErrno(what, error);
}
