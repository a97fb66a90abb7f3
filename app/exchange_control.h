#pragma once
// Owns the window's exchange worker and lets the program end it. The worker
// registers the sockets it may wait on; Cancel shuts them down so that every
// wait ends at once, and the worker finishes its ends. At the program's end the
// worker is joined within a bound, and one that does not end is reported.

#include <chrono>

#include "exchange_session.h"

namespace exchange_control {

// By the start command (GUI thread): starts proc on the owned worker thread
// with socket registered; false when no thread could be started (the last end
// then reads ConnectionLost).
bool StartWorker(void (*proc)(void*), int socket);
// The worker's very last act.
void WorkerEnded(ExchangeEnd end);

void AddSocket(int socket);
// Before the socket is closed, so that Cancel never touches a reused handle.
void RemoveSocket(int socket);

bool Running();
// Asks a running worker to end; returns at once (the worker still needs the
// GUI thread for its end, so the GUI thread must not wait for it here).
void Cancel();
// True when no worker runs (any more) within the time given.
bool WaitUntilIdle(std::chrono::milliseconds timeout);

// After the window has closed: cuts a running worker off from the form, asks
// it to end and joins it within the bound. False, with the worker reported on
// standard error, when it was still running at the bound.
bool EndRunningExchange(std::chrono::milliseconds bound);

// How the last exchange ended; false while none has ended yet.
bool LastEnd(ExchangeEnd& end);

}  // namespace exchange_control
