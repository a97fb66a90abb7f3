#pragma once
// Plays the peer of one of our sessions with the fuzzer's bytes: the session
// runs on its own thread over a socketpair; the harness sends the input, then
// closes its sending side, and reads whatever the session sends until the
// session has ended. A session that neither ends nor reads is a hang the
// fuzzer's per-input time-out reports.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "fuzz_checks.h"
#include "socket_layer.h"

inline void PlayPeer(const uint8_t* data, size_t size, const std::function<void(SOCKET)>& session) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    std::thread side([&] {
        session(fds[0]);
        // The harness sees the end as the end of what the session sent.
        ::shutdown(fds[0], SHUT_RDWR);
    });
    size_t sent = 0;
    if (size == 0) ::shutdown(fds[1], SHUT_WR);
    uint8_t sink[65536];
    // Bounded: every round either moves bytes or waits up to a second; a
    // session that stays silent and unread for a minute is a hang.
    for (int idle = 0; idle < 60;) {
        pollfd poller{fds[1], static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        const int ready = ::poll(&poller, 1, 1000);
        if (ready <= 0) {
            ++idle;
            continue;
        }
        if ((poller.revents & POLLOUT) != 0 && sent < size) {
            const ssize_t wrote = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wrote > 0) sent += static_cast<size_t>(wrote);
            if (wrote < 0 || sent == size) {
                sent = size;
                ::shutdown(fds[1], SHUT_WR);
            }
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
