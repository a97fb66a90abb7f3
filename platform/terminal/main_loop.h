#pragma once
// The terminal's event loop on the main thread: posted tasks, timers and the
// calls other threads carry over through the bridge, run one at a time.

#include <functional>

namespace main_loop {

// Runs what comes in until done() is true (GUI thread). Loops may nest.
void RunUntil(const std::function<bool()>& done);

// From any thread: fn runs on the loop's thread in the order queued.
void Queue(std::function<void()> fn);

}  // namespace main_loop
