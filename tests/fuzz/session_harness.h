#pragma once
// Plays the peer of one of our sessions with the fuzzer's bytes: the session
// runs on its own thread over a socketpair; the harness sends the input and
// reads whatever the session sends until the session has ended. Its sending
// side closes once all of the input is sent and the session's own checksum
// pass is done, or the session has read everything and gone quiet: a client
// that sees its peer close during its pass ends there, and the bytes behind
// would go unread. A session that neither ends nor reads is a hang the
// fuzzer's per-input time-out reports.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>

#include "exchange_events.h"
#include "fuzz_checks.h"
#include "socket_layer.h"

// Tells the harness when the session's own list is whole.
class PassWatch final : public ExchangeObserver {
public:
    void OnEvent(const ExchangeEvent& event) override {
        if (event.kind == ExchangeEventKind::ChecksumsDone) listed.store(true);
    }
    std::atomic<bool> listed{false};
};

inline void PlayPeer(const uint8_t* data, size_t size,
                     const std::function<void(SOCKET, ExchangeObserver&)>& session) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    PassWatch watch;
    std::atomic<bool> ended{false};
    std::thread side([&] {
        session(fds[0], watch);
        ended.store(true);
        // The harness sees the end as the end of what the session sent.
        ::shutdown(fds[0], SHUT_RDWR);
    });
    size_t sent = 0;
    bool closed = false;
    int quiet = 0;  // polls in a row with all sent and read, before the pass is done
    uint8_t sink[65536];
    // Bounded: every round moves bytes or waits up to a millisecond; a session
    // that stays silent and unread for a minute is a hang.
    for (int idle = 0; idle < 60000;) {
        if (!closed && sent == size) {
            int unread = 0;
            ::ioctl(fds[0], FIONREAD, &unread);
            quiet = unread == 0 ? quiet + 1 : 0;
            if (watch.listed.load() || ended.load() || quiet > 10) {
                ::shutdown(fds[1], SHUT_WR);
                closed = true;
            }
        }
        pollfd poller{fds[1], static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        const int ready = ::poll(&poller, 1, 1);
        if (ready <= 0) {
            ++idle;
            continue;
        }
        if ((poller.revents & POLLOUT) != 0 && sent < size) {
            const ssize_t wrote = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wrote > 0) sent += static_cast<size_t>(wrote);
            if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = size;
        }
        if ((poller.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
    }
    side.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
