#pragma once
// The reason the calling thread's command failed for, in the system's words
// as the engine gave it ("big.iso: No such file or directory"), held until it
// is shown (failure_report.h) or forgotten at the next command. Per thread,
// so that a worker's failure never overwrites the form's.

#include <string>

void NoteFailureReason(std::string reason);
const std::string& NotedFailureReason();
void ForgetFailureReason();
