#pragma once
// Owns the window's exchange worker and lets the program end it. The worker
// registers the sockets it may wait on; Cancel shuts them down so that every
// wait ends at once, and the worker finishes its ends. At the program's end the
// worker is joined within a bound, and one that does not end is reported.

#include <atomic>
#include <chrono>

#include "engine.h"

namespace exchange_control {

// By the command that starts work (GUI thread): clears the stop flag and
// starts proc(arg) on the owned worker thread with socket registered (none
// for -1); false when no thread could be started (the last end then reads
// ConnectionLost). One worker at a time: an exchange with its connect, or a
// whole-file checksum.
bool StartWorker(void (*proc)(void*), void* arg, int socket);
// The worker's very last act.
void WorkerEnded(ExchangeEnd end);

void AddSocket(int socket);
// Before the socket is closed, so that Cancel never touches a reused handle.
void RemoveSocket(int socket);

bool Running();
// Asks a running worker to end (Stop in the window, a signal, the window
// closing): sets the stop flag and shuts its sockets down; returns at once
// (the worker still needs the GUI thread for its end, so the GUI thread must
// not wait for it here).
void Cancel();
// Whether the running (or last) work was told to stop; the flag that a pass
// or a connect looks at between reads and waits.
bool StopRequested();
const std::atomic<bool>* StopFlag();
// The signal the worker's engine call is given.
StopSignal& Signal();

// After the window has closed: cuts a running worker off from the form, asks
// it to end and joins it within the bound. False, with the worker reported on
// standard error, when it was still running at the bound.
bool EndRunningExchange(std::chrono::milliseconds bound);

// How the last exchange ended; false while none has ended yet.
bool LastEnd(ExchangeEnd& end);

}  // namespace exchange_control
