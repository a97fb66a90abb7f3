#pragma once
// Stream sockets over POSIX, IPv4. Operations that fail give -1 (or false)
// and close whatever they made. Connected sockets of both roles send small
// messages at once (TCP_NODELAY); what travels on them goes through a Channel.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// The socket layer's start-up: reports the version in use. POSIX sockets need
// none, so it always succeeds with the version asked for.
bool SocketStartup(uint16_t versionRequested, uint16_t& versionInUse);

// A socket bound on all local IPv4 addresses at port (or only on bindAddress,
// network order), listening with the backlog given (the window's one exchange
// keeps 1). The address can be bound again at once after an exchange. -1 on failure.
SOCKET OpenListeningSocket(uint16_t port, std::optional<uint32_t> bindAddress = std::nullopt,
                           int backlog = 1);

// The first IPv4 address of a host name or dotted address, network order.
std::optional<uint32_t> ResolveAddress(const std::string& name);
// Whether a socket can be bound on the local address (network order); the
// reason when it cannot.
bool CanBindLocally(uint32_t address, std::string& reason);
// Dotted text of an IPv4 address in network order.
std::string AddressText(uint32_t address);
// "10.0.0.7:5198": the far end of a connected socket, as failure reasons name
// it; "the other side" when it cannot be had.
std::string PeerText(SOCKET socket);

// A socket connected to address (host name or dotted IPv4) at port, giving up
// after bound, or soon after *stop becomes true (when given); -1 on failure,
// and then the calling thread's failure reason says why:
// "connect 127.0.0.1:5198: timed out after 10 s".
SOCKET ConnectWithin(const std::string& address, uint16_t port, std::chrono::milliseconds bound,
                     const std::atomic<bool>* stop = nullptr);
// The local IPv4 address (network order; 0 for every address) and port a socket is bound to.
bool LocalAddressOf(SOCKET socket, uint32_t& address, uint16_t& port);

// Waits for one connection; -1 when the accept fails or the listening socket
// was shut down meanwhile. peer, when given, gets the peer's IPv4 address
// (network order).
SOCKET AcceptConnection(SOCKET listening, uint32_t* peer = nullptr);

// The IPv4 address (network order) and port of a connection's peer; false
// when the connection has none any more.
bool PeerOf(SOCKET connection, uint32_t& address, uint16_t& port);

// Releases the handle (nothing for -1).
void CloseSocket(SOCKET socket);
// Ends every wait on the socket at once (a blocked accept, send or receive
// returns failure), without releasing the handle.
void ShutdownSocket(SOCKET socket);

// How long a receive waits for a silent peer before giving up.
std::chrono::milliseconds PeerTimeout();
void SetPeerTimeout(std::chrono::milliseconds timeout);
