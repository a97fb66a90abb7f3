/*
 * Blocks SIGINT and SIGTERM and has a thread read them from a descriptor, running the callback for
 * each, until the destructor wakes that thread through a second descriptor, joins it and restores
 * the mask.
 */
#include "signal_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

#include "engine.h"

SignalWatch::SignalWatch(std::function<void()> onSignal) : m_onSignal(std::move(onSignal)) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &m_before);
    m_signals = UniqueFd(signalfd(-1, &stops, SFD_CLOEXEC));
    m_done = UniqueFd(eventfd(0, EFD_CLOEXEC));
    try {
        if (m_signals.Valid() && m_done.Valid()) m_thread = std::thread([this] { Watch(); });
    } catch (const std::system_error&) {
        // No thread to take them: the signals end the process as they would have.
    }
    if (!m_thread.joinable()) pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
}

SignalWatch::SignalWatch(StopSignal& stop) : SignalWatch([&stop] { stop.Request(); }) {}

SignalWatch::~SignalWatch() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(m_done.Get(), &one, sizeof one);
        m_thread.join();
    }
    pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
}

void SignalWatch::Watch() {
    pollfd waits[2] = {{m_signals.Get(), POLLIN, 0}, {m_done.Get(), POLLIN, 0}};
    for (;;) {
        // A failed poll, such as an interrupted one, is retried without looking at revents.
        if (poll(waits, 2, -1) < 0) continue;
        // Tested first: a signal that arrives together with the end stays unread and pending until
        // the mask is restored.
        if (waits[1].revents != 0) return;
        if (waits[0].revents != 0) {
            signalfd_siginfo info{};
            (void)!read(m_signals.Get(), &info, sizeof info);
            // Stored before the callback, so whatever the callback sets going already sees
            // Interrupted() as true.
            m_interrupted.store(true);
            m_onSignal();
        }
    }
}
