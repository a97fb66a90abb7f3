#pragma once
// Why the last failed operation of the calling thread failed, in the system's
// words with what it concerns: "connect 10.0.0.7:5198: Connection refused",
// "big.iso: No such file or directory". The form's status texts stay as they
// are; this is the line shown beside them (the window's detail line, tooltip
// or log, standard error in the terminal). Per thread, so that a worker's
// failure never overwrites another's.

#include <cstdint>
#include <string>

// Replaces the reason of the calling thread.
void SetFailureReason(std::string reason);
// "what: " followed by the system's text for the error number.
void SetFailureReasonFromErrno(const std::string& what, int error);
// The reason of the calling thread, empty when none was set since the last clear.
const std::string& FailureReason();
void ClearFailureReason();

// The file the calling thread works on, named by SetFileFailureReason (the
// name as the user gave it).
void SetFailureFileName(std::string name);
// "write big.iso at 1073741824: No space left on device"; without the "at"
// part when offset is negative ("close big.iso: ...").
void SetFileFailureReason(const std::string& verb, int64_t offset, int error);
