#pragma once
// A peer in the middle of one connection on loopback, which a test holds: the
// client connects to it (on a port it bound itself and keeps), it connects on
// to the server and passes bytes both ways, the server's bytes only up to a
// limit until the test releases them. A held exchange stays open, so a test
// can act on it (kill a side, close an output) without racing its end. When
// one side closes, the other is told with a half close, after what was passed
// to it before. Instead of holding at the limit it can end the exchange
// there, with a close or a reset of the client's connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

#include "test_files.h"

// Binds fd on loopback and listens, on a port the programs take (1..10000,
// below the kernel's own range), reserved as every test's ports are, so that
// no other test is handed it meanwhile. The port, or 0 when none could be had.
inline int ListenOnLowPort(int fd) {
    for (int tried = 0; tried < 100; ++tried) {
        const int port = FreePort();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return ::listen(fd, 4) == 0 ? port : 0;
    }
    return 0;
}

class Forwarder {
public:
    // What becomes of the exchange once the server's bytes reach the limit.
    enum class AtLimit {
        Hold,   // held until Release: a stall
        Close,  // the client's connection closed (the client reads an end after what passed)
        Reset,  // the client's connection reset
    };

    // Passes to the server listening on 127.0.0.1:serverPort; the server's
    // bytes pass up to serverBytes until Release.
    Forwarder(int serverPort, size_t serverBytes = std::numeric_limits<size_t>::max(),
              AtLimit atLimit = AtLimit::Hold)
        : m_serverPort(serverPort), m_limit(serverBytes), m_atLimit(atLimit) {
        m_listening = ::socket(AF_INET, SOCK_STREAM, 0);
        m_port = ListenOnLowPort(m_listening);
        ::pipe(m_wake);
        m_thread = std::thread([this] { Run(); });
    }

    ~Forwarder() {
        m_ending.store(true);
        Wake();
        m_thread.join();
        for (int fd : {m_listening, m_wake[0], m_wake[1]}) ::close(fd);
    }

    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    int Port() const { return m_port; }
    // Lets the server's bytes pass without a limit from now on.
    void Release() {
        m_limit.store(std::numeric_limits<size_t>::max());
        Wake();
    }
    // The server process has ended: its close is passed on to the client. (A
    // server that ends with bytes it could not send, while held, closes only
    // once they are read, which the forwarder never does.)
    void ServerGone() {
        m_serverGone.store(true);
        Wake();
    }
    // The server's bytes passed to the client so far.
    size_t Passed() const { return m_passed.load(); }
    // Whether the server's bytes are held at the limit (the client has all before it).
    bool Holding() const { return m_holding.load(); }
    // Waits until the server's bytes are held, within the bound.
    bool WaitUntilHolding(std::chrono::milliseconds bound) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!Holding() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Holding();
    }

private:
    void Wake() {
        const char byte = 'w';
        (void)!::write(m_wake[1], &byte, 1);
    }

    static bool WriteAll(int fd, const char* data, size_t length) {
        while (length > 0) {
            const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }

    void Run() {
        pollfd waiting[2] = {{m_listening, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Bounded: a test that never connects ends in its destructor.
        while (!m_ending.load()) {
            if (::poll(waiting, 2, 1000) > 0 && (waiting[0].revents & POLLIN) != 0) break;
        }
        if (m_ending.load()) return;
        const int client = ::accept(m_listening, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_serverPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            Pump(client, server);
        if (client >= 0) ::close(client);
        ::close(server);
    }

    // Each direction on a thread of its own, so that a side that does not read
    // while it writes never blocks the other direction.
    void Pump(int client, int server) {
        std::thread up([&] { Up(client, server); });
        Down(server, client);
        up.join();
    }

    // The client's bytes, all of them; its close is passed on as a half close.
    void Up(int client, int server) {
        char buffer[16384];
        bool serverOpen = true;
        // A reset ends the client's side here; after a close its bytes still pass.
        while (!m_ending.load() && !(m_cut.load() && m_atLimit == AtLimit::Reset)) {
            pollfd entries[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(entries, 1, 1000) <= 0) continue;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            // A server gone: the client's bytes are dropped until it closes (a close
            // with bytes unread would reset what the client has still to read).
            if (serverOpen && !WriteAll(server, buffer, static_cast<size_t>(got))) serverOpen = false;
        }
        ::shutdown(server, SHUT_WR);
        m_clientGone.store(true);
        Wake();
    }

    // The server's bytes up to the limit; while held only its close is watched
    // for, and passed on once the client has all that came before it. Once the
    // client has gone they are read and dropped, so that the server, writing,
    // comes to read the close.
    void Down(int server, int client) {
        char buffer[16384];
        while (!m_ending.load()) {
            const size_t limit = m_limit.load();
            const size_t passed = m_passed.load();
            const bool dropping = m_clientGone.load() || m_cut.load();
            const bool held = !dropping && passed >= limit;
            if (held && m_atLimit != AtLimit::Hold) {
                // Cut here: a close goes out at once, a reset once the client's side is
                // closed; the server's bytes are dropped from now on.
                if (m_atLimit == AtLimit::Reset) {
                    const linger abort{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                } else {
                    ::shutdown(client, SHUT_WR);
                }
                m_cut.store(true);
                continue;
            }
            m_holding.store(held);
            pollfd entries[2] = {{server, static_cast<short>(held ? POLLRDHUP : POLLIN), 0},
                                 {m_wake[0], POLLIN, 0}};
            if (::poll(entries, 2, 1000) <= 0) continue;
            if ((entries[1].revents & POLLIN) != 0) {
                char drained[64];
                (void)!::read(m_wake[0], drained, sizeof drained);
            }
            if (m_serverGone.load()) break;
            if (entries[0].revents == 0) continue;
            if (held) break;  // gone while held
            if (dropping) {
                if (::recv(server, buffer, sizeof buffer, 0) <= 0) break;
                continue;
            }
            const ssize_t got = ::recv(server, buffer, std::min(sizeof buffer, limit - passed), 0);
            if (got <= 0 || !WriteAll(client, buffer, static_cast<size_t>(got))) break;
            m_passed.fetch_add(static_cast<size_t>(got));
        }
        if (!m_cut.load()) ::shutdown(client, SHUT_WR);
    }

    int m_serverPort;
    int m_listening = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<size_t> m_limit;
    AtLimit m_atLimit;
    std::atomic<bool> m_cut{false};
    std::atomic<size_t> m_passed{0};
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_clientGone{false};
    std::atomic<bool> m_serverGone{false};
    std::atomic<bool> m_ending{false};
    std::thread m_thread;
};
