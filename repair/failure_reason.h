#pragma once
// Why the last failed operation of the calling thread failed, in the system's
// words with what it concerns: "connect 10.0.0.7:5198: Connection refused",
// "big.iso: No such file or directory". The form's status texts stay as they
// are; this is the line shown beside them (the window's detail line, tooltip
// or log, standard error in the terminal). Per thread, so that a worker's
// failure never overwrites another's.

#include <cstdint>
#include <string>

#include "failure_cause.h"

// Replaces the reason of the calling thread; its cause is left to the end
// the call reports (FailureCause::None).
void SetFailureReason(std::string reason);
// "what: " followed by the system's text for the error number.
void SetFailureReasonFromErrno(const std::string& what, int error);
// Replaces the reason of the calling thread and says what kind of failure it is.
void SetFailure(FailureCause cause, FailureDetail detail, std::string reason);
// As SetFailureReasonFromErrno, with the kind and the error in the detail.
void SetFailureFromErrno(FailureCause cause, FailureDetail detail, const std::string& what, int error);
// The reason of the calling thread, empty when none was set since the last clear.
const std::string& FailureReason();
// The kind of the calling thread's reason, None when the reason did not say.
FailureCause LastFailureCause();
const FailureDetail& LastFailureDetail();
void ClearFailureReason();

// The file the calling thread works on, named by SetFileFailureReason (the
// name as the user gave it).
void SetFailureFileName(std::string name);
// "write big.iso at 1073741824: No space left on device"; without the "at"
// part when offset is negative ("close big.iso: ...").
void SetFileFailureReason(const std::string& verb, int64_t offset, int error);
