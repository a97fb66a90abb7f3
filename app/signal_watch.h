#pragma once
// SIGINT and SIGTERM taken by a thread of their own for as long as the watch
// lives: each one calls the given function there (which requests a stop that
// the engine answers from its own threads), so no work is interrupted mid-call
// and no signal handler runs. Made before any other thread, so that every
// later thread inherits the signals blocked; at its end the mask is restored.

#include <atomic>
#include <functional>
#include <thread>

#include <signal.h>

#include "unique_handle.h"

class StopSignal;

class SignalWatch {
public:
    explicit SignalWatch(std::function<void()> onSignal);
    // The usual case: a signal requests stop.
    explicit SignalWatch(StopSignal& stop);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // A signal came while the watch lived.
    bool Interrupted() const { return m_interrupted.load(); }

private:
    void Watch();

    std::function<void()> m_onSignal;
    sigset_t m_before{};
    UniqueFd m_signals;
    UniqueFd m_done;
    std::atomic<bool> m_interrupted{false};
    std::thread m_thread;
};
