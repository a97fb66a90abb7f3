#pragma once
// Lets the program end a running worker when the window closes. The worker
// registers the sockets it may wait on; Cancel shuts them down so that every
// wait ends at once, and the worker finishes its ends without a form.

#include <chrono>

#include "exchange_session.h"

namespace exchange_control {

// By the start command, before the worker thread starts.
void WorkerStarting();
// The worker's very last act.
void WorkerEnded(ExchangeEnd end);

void AddSocket(int socket);
// Before the socket is closed, so that Cancel never touches a reused handle.
void RemoveSocket(int socket);

bool Running();
void Cancel();
// True when no worker runs (any more) within the time given.
bool WaitUntilIdle(std::chrono::milliseconds timeout);

// After the window has closed: cuts a running worker off from the form, shuts
// its sockets down and waits (within the bound) until it has closed its file.
// False when a worker was still running at the bound.
bool EndRunningExchange(std::chrono::milliseconds bound);

// How the last exchange ended; false while none has ended yet.
bool LastEnd(ExchangeEnd& end);

}  // namespace exchange_control
