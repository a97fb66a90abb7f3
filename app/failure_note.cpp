/*
 * Keeps one failure reason per thread; a new note replaces the last, empty means none.
 */
#include "failure_note.h"

#include <utility>

namespace {
thread_local std::string t_noted;
}  // namespace

void NoteFailureReason(std::string reason) {
    t_noted = std::move(reason);
}

const std::string& NotedFailureReason() {
    return t_noted;
}

void ForgetFailureReason() {
    t_noted.clear();
}
