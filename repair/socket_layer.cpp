#include "socket_layer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "failure_reason.h"
#include "unique_handle.h"

#include "failure_reason.h"

namespace {

// A client's checksum pass over a large file on a slow disk keeps the server
// waiting for the ready signal; five minutes leaves room for that.
constexpr std::chrono::milliseconds kDefaultPeerTimeout{300000};
std::atomic<int64_t> g_peerTimeoutMs{kDefaultPeerTimeout.count()};

// The first IPv4 address of name, or false (with the reason) when the look-up fails.
bool ResolveIpv4(const char* name, in_addr& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(name, nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        const std::string what = std::string("look up ") + name;
        if (error == EAI_SYSTEM) {
            SetFailureReasonFromErrno(what, errno);
        } else {
            SetFailureReason(what + ": " + (error != 0 ? gai_strerror(error) : "no IPv4 address"));
        }
        if (found != nullptr) freeaddrinfo(found);
        return false;
    }
    std::memcpy(&address, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, sizeof address);
    freeaddrinfo(found);
    return true;
}

// "10.0.0.7:5198", as the reasons name an address and port.
std::string EndpointText(in_addr address, uint16_t port) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

// Lock-step messages are small: without this, a piece's ack followed by the
// next request waits for the peer's delayed acknowledgement.
void SetNoDelay(SOCKET socket) {
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in AddressRecord(in_addr address, uint16_t port) {
    sockaddr_in record;
    std::memset(&record, 0, sizeof record);
    record.sin_family = AF_INET;
    record.sin_port = htons(port);
    record.sin_addr = address;
    return record;
}

}  // namespace

bool SocketStartup(uint16_t versionRequested, uint16_t& versionInUse) {
    versionInUse = versionRequested;
    return true;
}

SOCKET OpenListeningSocket(uint16_t port, std::optional<uint32_t> bindAddress, int backlog) {
    // No look-up of our own host name: it could only give the family, which is
    // IPv4 here, and a name that does not resolve must not stop the server.
    UniqueFd listening(socket(AF_INET, SOCK_STREAM, 0));
    if (!listening.Valid()) {
        SetFailureReasonFromErrno("socket", errno);
        return INVALID_SOCKET;
    }
    // A new start binds at once, even while the last exchange's connection lingers.
    int on = 1;
    setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    in_addr local{};
    local.s_addr = bindAddress ? *bindAddress : htonl(INADDR_ANY);
    const sockaddr_in record = AddressRecord(local, port);
    if (bind(listening.Get(), reinterpret_cast<const sockaddr*>(&record), sizeof record) != 0) {
        SetFailureReasonFromErrno("bind " + EndpointText(local, port), errno);
        return INVALID_SOCKET;
    }
    if (listen(listening.Get(), backlog) != 0) {
        SetFailureReasonFromErrno("listen " + EndpointText(local, port), errno);
        return INVALID_SOCKET;
    }
    return listening.Release();
}

namespace {

std::string BoundText(std::chrono::milliseconds bound) {
    char text[32] = {};
    if (bound.count() % 1000 == 0) {
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(bound.count() / 1000));
    } else {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(bound.count()) / 1000.0);
    }
    return text;
}

}  // namespace

SOCKET ConnectWithin(const std::string& address, uint16_t port, std::chrono::milliseconds bound,
                     const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    in_addr resolved{};
    if (!ResolveIpv4(address.c_str(), resolved)) return INVALID_SOCKET;
    const std::string what = "connect " + EndpointText(resolved, port);
    const SOCKET connection = socket(AF_INET, SOCK_STREAM, 0);
    if (connection < 0) {
        SetFailureReasonFromErrno("socket", errno);
        return INVALID_SOCKET;
    }
    const int flags = fcntl(connection, F_GETFL, 0);
    fcntl(connection, F_SETFL, flags | O_NONBLOCK);
    const sockaddr_in record = AddressRecord(resolved, port);
    int error = 0;
    if (connect(connection, reinterpret_cast<const sockaddr*>(&record), sizeof record) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // Waits in short slices, so that a stop is seen within one of them.
            const auto deadline = Clock::now() + bound;
            error = ETIMEDOUT;
            for (;;) {
                if (stop != nullptr && stop->load()) {
                    error = ECANCELED;
                    break;
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) break;
                pollfd wait{connection, POLLOUT, 0};
                const int ready = poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
                if (ready < 0 && errno != EINTR) {
                    error = errno;
                    break;
                }
                if (ready > 0) {
                    socklen_t length = sizeof error;
                    getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &length);
                    break;
                }
            }
        }
    }
    if (error != 0) {
        close(connection);
        if (error == ETIMEDOUT) {
            SetFailureReason(what + ": timed out after " + BoundText(bound));
        } else if (error == ECANCELED) {
            SetFailureReason(what + ": stopped");
        } else {
            SetFailureReasonFromErrno(what, error);
        }
        return INVALID_SOCKET;
    }
    fcntl(connection, F_SETFL, flags);
    SetNoDelay(connection);
    return connection;
}

bool LocalAddressOf(SOCKET socket, uint32_t& address, uint16_t& port) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    address = local.sin_addr.s_addr;
    port = ntohs(local.sin_port);
    return true;
}

std::optional<uint32_t> ResolveAddress(const std::string& name) {
    in_addr address{};
    if (name.empty() || !ResolveIpv4(name.c_str(), address)) return std::nullopt;
    return address.s_addr;
}

bool CanBindLocally(uint32_t address, std::string& reason) {
    const UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
    if (!probe.Valid()) {
        reason = std::strerror(errno);
        return false;
    }
    in_addr local{};
    local.s_addr = address;
    const sockaddr_in record = AddressRecord(local, 0);
    const bool bound = bind(probe.Get(), reinterpret_cast<const sockaddr*>(&record), sizeof record) == 0;
    if (!bound) reason = std::strerror(errno);
    return bound;
}

std::string AddressText(uint32_t address) {
    in_addr value{};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

std::string PeerText(SOCKET socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return "the other side";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    const uint16_t port = ntohs(peer.sin_port);
    return std::string(text) + ":" + std::to_string(port);
}

SOCKET AcceptConnection(SOCKET listening, uint32_t* peer) {
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const SOCKET connection = accept(listening, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (connection >= 0) {
            SetNoDelay(connection);
            if (peer != nullptr) *peer = from.sin_addr.s_addr;
            return connection;
        }
        if (errno != EINTR) {
            SetFailureReasonFromErrno("accept", errno);
            return INVALID_SOCKET;
        }
    }
}

bool PeerOf(SOCKET connection, uint32_t& address, uint16_t& port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return false;
    address = peer.sin_addr.s_addr;
    port = ntohs(peer.sin_port);
    return true;
}

void CloseSocket(SOCKET socket) {
    if (socket != INVALID_SOCKET) close(socket);
}

void ShutdownSocket(SOCKET socket) {
    if (socket != INVALID_SOCKET) shutdown(socket, SHUT_RDWR);
}

std::chrono::milliseconds PeerTimeout() {
    return std::chrono::milliseconds{g_peerTimeoutMs.load()};
}

void SetPeerTimeout(std::chrono::milliseconds timeout) {
    g_peerTimeoutMs.store(timeout.count());
}
