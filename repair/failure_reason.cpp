#include "failure_reason.h"

#include <cstring>
#include <utility>

namespace {
thread_local std::string t_reason;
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

const std::string& FailureReason() {
    return t_reason;
}

void ClearFailureReason() {
    t_reason.clear();
}
