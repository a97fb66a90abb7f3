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

namespace {

// The resolver's addresses of name (a host name or a numeric address, no
// brackets) for a stream socket, or null with the reason when the look-up fails.
struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first != nullptr) freeaddrinfo(first);
    }
};
bool LookUp(const std::string& name, AddressList& found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it would leave ::1 out on a machine whose only IPv6 address is loopback.
    const int error = getaddrinfo(name.c_str(), nullptr, &hints, &found.first);
    if (error == 0 && found.first != nullptr) return true;
    const std::string what = "look up " + name;
    if (error == EAI_SYSTEM) {
        SetFailureReasonFromErrno(what, errno);
    } else {
        SetFailureReason(what + ": " + (error != 0 ? gai_strerror(error) : "no address"));
    }
    return false;
}

// A host as people may have typed it: "[::1]" is ::1.
std::string Unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The address and port of a socket address of either family; false for another family.
bool FromRecord(const sockaddr* record, IpAddress& address, uint16_t& port) {
    if (record->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(record);
        address = Ipv4Address(v4->sin_addr.s_addr);
        port = ntohs(v4->sin_port);
        return true;
    }
    if (record->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(record);
        std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        port = ntohs(v6->sin6_port);
        return true;
    }
    return false;
}

// The socket address of address at port: IPv4 as itself, IPv6 (:: too) as IPv6.
socklen_t RecordOf(const IpAddress& address, uint16_t port, sockaddr_storage& record) {
    std::memset(&record, 0, sizeof record);
    if (address.IsV4()) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(record);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = Ipv4Of(address);
        return sizeof v4;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(record);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
    return sizeof v6;
}

// Lock-step messages are small: without this, a piece's ack followed by the
// next request waits for the peer's delayed acknowledgement.
void SetNoDelay(SOCKET socket) {
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Errors that say the system has no IPv6 at all, rather than that this port or address is taken.
bool MeansNoIpv6(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

// A socket listening at address and port; dualStack takes IPv4 on an IPv6
// socket as well. -1 on failure, with the reason, and the error number in error.
SOCKET ListenAt(const IpAddress& address, uint16_t port, bool dualStack, int backlog, int& error) {
    sockaddr_storage record{};
    const socklen_t length = RecordOf(address, port, record);
    UniqueFd listening(socket(record.ss_family, SOCK_STREAM, 0));
    if (!listening.Valid()) {
        error = errno;
        SetFailureReasonFromErrno("socket", error);
        return INVALID_SOCKET;
    }
    // A new start binds at once, even while the last exchange's connection lingers.
    int on = 1;
    setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (record.ss_family == AF_INET6) {
        // Set either way: the system's default (net.ipv6.bindv6only) may be the other one.
        int v6Only = dualStack ? 0 : 1;
        if (setsockopt(listening.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0 &&
            dualStack) {
            SetFailureReasonFromErrno("listen on both IPv4 and IPv6", errno);
            error = EAFNOSUPPORT;  // as good as no IPv6 for a server of both families
            return INVALID_SOCKET;
        }
    }
    const std::string where = EndpointText(address, port);
    if (bind(listening.Get(), reinterpret_cast<const sockaddr*>(&record), length) != 0) {
        error = errno;
        SetFailureReasonFromErrno("bind " + where, error);
        return INVALID_SOCKET;
    }
    if (listen(listening.Get(), backlog) != 0) {
        error = errno;
        SetFailureReasonFromErrno("listen " + where, error);
        return INVALID_SOCKET;
    }
    return listening.Release();
}

}  // namespace

bool SocketStartup(uint16_t versionRequested, uint16_t& versionInUse) {
    versionInUse = versionRequested;
    return true;
}

SOCKET OpenListeningSocket(uint16_t port, std::optional<IpAddress> bindAddress, int backlog) {
    // No look-up of our own host name: a name that does not resolve must not stop the server.
    int error = 0;
    if (bindAddress && *bindAddress != IpAddress{})
        return ListenAt(*bindAddress, port, false, backlog, error);
    const std::string before = FailureReason();
    const SOCKET both = ListenAt(IpAddress{}, port, true, backlog, error);
    if (both != INVALID_SOCKET || !MeansNoIpv6(error)) return both;
    const SOCKET v4 = ListenAt(Ipv4Address(htonl(INADDR_ANY)), port, false, backlog, error);
    // Listening on IPv4 alone is no failure: the IPv6 attempt's reason goes again.
    if (v4 != INVALID_SOCKET) SetFailureReason(before);
    return v4;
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

namespace {

// One connect to record within bound; the socket, or -1 with the error number
// (ETIMEDOUT after the bound, ECANCELED at a stop) in error.
SOCKET ConnectOne(const sockaddr* record, socklen_t length, std::chrono::milliseconds bound,
                  const std::atomic<bool>* stop, const std::optional<IpAddress>& from, int& error) {
    using Clock = std::chrono::steady_clock;
    const SOCKET connection = socket(record->sa_family, SOCK_STREAM, 0);
    if (connection < 0) {
        error = errno;
        return INVALID_SOCKET;
    }
    if (from) {
        sockaddr_storage local{};
        const socklen_t localLength = RecordOf(*from, 0, local);
        if (bind(connection, reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
            error = errno;
            close(connection);
            return INVALID_SOCKET;
        }
    }
    const int flags = fcntl(connection, F_GETFL, 0);
    fcntl(connection, F_SETFL, flags | O_NONBLOCK);
    error = 0;
    if (connect(connection, record, length) != 0) {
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
                    socklen_t errorLength = sizeof error;
                    getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &errorLength);
                    break;
                }
            }
        }
    }
    if (error != 0) {
        close(connection);
        return INVALID_SOCKET;
    }
    fcntl(connection, F_SETFL, flags);
    SetNoDelay(connection);
    return connection;
}

}  // namespace

SOCKET ConnectWithin(const std::string& address, uint16_t port, std::chrono::milliseconds bound,
                     const std::atomic<bool>* stop, const std::optional<IpAddress>& from) {
    using Clock = std::chrono::steady_clock;
    AddressList found;
    if (!LookUp(Unbracketed(address), found)) return INVALID_SOCKET;
    // A local address to connect from reaches only the server's addresses of its family.
    const int family = !from ? AF_UNSPEC : from->IsV4() ? AF_INET : AF_INET6;
    const auto tried = [&](const addrinfo* entry) {
        return family == AF_UNSPEC || entry->ai_family == family;
    };
    int left = 0;
    for (const addrinfo* entry = found.first; entry != nullptr; entry = entry->ai_next) left += tried(entry);
    // Each address gets its share of what remains, so that one that never
    // answers leaves time for the next; one refused at once leaves all of it.
    const auto deadline = Clock::now() + bound;
    std::string reasons;
    bool first = true;
    for (const addrinfo* entry = found.first; entry != nullptr; entry = entry->ai_next) {
        if (!tried(entry)) continue;
        const int ahead = left--;  // this address and those after it
        sockaddr_storage record{};
        std::memcpy(&record, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof record));
        IpAddress resolved;
        uint16_t ignored = 0;
        if (!FromRecord(reinterpret_cast<const sockaddr*>(&record), resolved, ignored)) continue;
        // The resolver gives no port: ours goes in the record.
        if (record.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(record).sin_port = htons(port);
        if (record.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(record).sin6_port = htons(port);
        const auto remaining =
            first ? bound : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        first = false;
        const auto share = ahead <= 1 ? remaining : remaining / ahead;
        const auto attempt = std::max(share, std::chrono::milliseconds(1));
        int error = 0;
        const SOCKET connection = ConnectOne(reinterpret_cast<const sockaddr*>(&record), entry->ai_addrlen,
                                             attempt, stop, from, error);
        if (connection != INVALID_SOCKET) return connection;
        const std::string what = "connect " + EndpointText(resolved, port);
        std::string reason;
        if (error == ETIMEDOUT) {
            reason = what + ": timed out after " + BoundText(attempt);
        } else if (error == ECANCELED) {
            SetFailureReason(what + ": stopped");
            return INVALID_SOCKET;
        } else {
            reason = what + ": " + std::strerror(error);
        }
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    SetFailureReason(reasons.empty() ? "connect " + address + ": no address to connect to" : reasons);
    return INVALID_SOCKET;
}

bool LocalAddressOf(SOCKET socket, IpAddress& address, uint16_t& port) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    return FromRecord(reinterpret_cast<const sockaddr*>(&local), address, port);
}

std::string ListeningAddressText(const std::optional<IpAddress>& bindAddress) {
    return !bindAddress || *bindAddress == IpAddress{} ? std::string() : AddressText(*bindAddress);
}

std::vector<IpAddress> ResolveAddresses(const std::string& name) {
    std::vector<IpAddress> addresses;
    AddressList found;
    if (name.empty() || !LookUp(Unbracketed(name), found)) return addresses;
    for (const addrinfo* entry = found.first; entry != nullptr; entry = entry->ai_next) {
        IpAddress address;
        uint16_t port = 0;
        if (!FromRecord(entry->ai_addr, address, port)) continue;
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    return addresses;
}

std::optional<IpAddress> ResolveAddress(const std::string& name) {
    const std::vector<IpAddress> addresses = ResolveAddresses(name);
    if (addresses.empty()) return std::nullopt;
    return addresses.front();
}

bool CanBindLocally(const IpAddress& address, std::string& reason) {
    sockaddr_storage record{};
    const socklen_t length = RecordOf(address, 0, record);
    const UniqueFd probe(socket(record.ss_family, SOCK_STREAM, 0));
    if (!probe.Valid()) {
        reason = std::strerror(errno);
        return false;
    }
    const bool bound = bind(probe.Get(), reinterpret_cast<const sockaddr*>(&record), length) == 0;
    if (!bound) reason = std::strerror(errno);
    return bound;
}

std::string PeerText(SOCKET socket) {
    IpAddress address;
    uint16_t port = 0;
    if (!PeerOf(socket, address, port)) return "the other side";
    return EndpointText(address, port);
}

SOCKET AcceptConnection(SOCKET listening, IpAddress* peer) {
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const SOCKET connection = accept(listening, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (connection >= 0) {
            SetNoDelay(connection);
            uint16_t port = 0;
            if (peer != nullptr && !FromRecord(reinterpret_cast<const sockaddr*>(&from), *peer, port))
                *peer = IpAddress{};
            return connection;
        }
        if (errno != EINTR) {
            SetFailureReasonFromErrno("accept", errno);
            return INVALID_SOCKET;
        }
    }
}

bool PeerOf(SOCKET connection, IpAddress& address, uint16_t& port) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    return FromRecord(reinterpret_cast<const sockaddr*>(&peer), address, port);
}

void CloseSocket(SOCKET socket) {
    if (socket != INVALID_SOCKET) close(socket);
}

void ShutdownSocket(SOCKET socket) {
    if (socket != INVALID_SOCKET) shutdown(socket, SHUT_RDWR);
}
