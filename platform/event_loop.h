#pragma once
// Work scheduled on the GUI thread's event loop.

#include <functional>

// Runs fn on the GUI thread once the loop gets to it.
void PostTask(std::function<void()> fn);

// Runs fn every intervalMs on the GUI thread until StopTimer; returns its id.
int StartTimer(int intervalMs, std::function<void()> fn);
void StopTimer(int id);
