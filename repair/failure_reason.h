#pragma once
// Why the last failed operation of the calling thread failed, in the system's
// words with what it concerns: "connect 10.0.0.7:5198: Connection refused",
// "big.iso: No such file or directory". The form's status texts stay as they
// are; this is the line shown beside them (the window's detail line, tooltip
// or log, standard error in the terminal). Per thread, so that a worker's
// failure never overwrites another's.

#include <string>

// Replaces the reason of the calling thread.
void SetFailureReason(std::string reason);
// "what: " followed by the system's text for the error number.
void SetFailureReasonFromErrno(const std::string& what, int error);
// The reason of the calling thread, empty when none was set since the last clear.
const std::string& FailureReason();
void ClearFailureReason();
