/*
 * Keeps each thread's last failure as text, cause and detail. The functions that set a reason all
 * end in SetFailure, which replaces the three together, so no cause or detail outlives its text.
 * The file name is stored apart, and clearing the reason leaves it.
 */
#include "failure_reason.h"

#include <cstring>
#include <utility>

namespace {
thread_local std::string t_reason;
thread_local FailureCause t_cause = FailureCause::None;
thread_local FailureDetail t_detail;
thread_local std::string t_fileName;
}  // namespace

void SetFailure(FailureCause cause, FailureDetail detail, std::string reason) {
    t_reason = std::move(reason);
    t_cause = cause;
    t_detail = std::move(detail);
}

void SetFailureReason(std::string reason) {
    SetFailure(FailureCause::None, {}, std::move(reason));
}

void SetFailureFromErrno(FailureCause cause, FailureDetail detail, const std::string& what, int error) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not be the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    detail.error = error;
    SetFailure(cause, std::move(detail), what + ": " + text);
}

void SetFailureReasonFromErrno(const std::string& what, int error) {
    SetFailureFromErrno(FailureCause::None, {}, what, error);
}

// The reference is to the thread's own string, which the next failure or clear changes; copy it to
// keep it.
const std::string& FailureReason() {
    return t_reason;
}

FailureCause LastFailureCause() {
    return t_cause;
}

const FailureDetail& LastFailureDetail() {
    return t_detail;
}

void ClearFailureReason() {
    SetFailure(FailureCause::None, {}, {});
}

void SetFailureFileName(std::string name) {
    t_fileName = std::move(name);
}

void SetFileFailureReason(const std::string& verb, int64_t offset, int error) {
    std::string what = verb + " " + t_fileName;
    // Offset 0 is a real position and is shown (" at 0"); only a negative one drops the part.
    if (offset >= 0) what += " at " + std::to_string(offset);
    SetFailureReasonFromErrno(what, error);
}
