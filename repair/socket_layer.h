#pragma once
// Stream sockets over POSIX, IPv4 and IPv6. Operations that fail give -1 (or
// false) and close whatever they made. Connected sockets of both roles send
// small messages at once (TCP_NODELAY); what travels on them goes through a
// Channel. Addresses are the layer's and the people's: none goes on the wire.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange_constants.h"
#include "ip_address.h"
#include "network_setup.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// A socket listening on port with the backlog given (the window's one
// exchange keeps 1): by default on every address of both families, as one
// IPv6 socket on :: that takes IPv4 too (on 0.0.0.0 where the system has no
// IPv6); with bindAddress on that address only (:: is the default again,
// 0.0.0.0 every IPv4 address only). The address can be bound again at once
// after an exchange. -1 on failure.
SOCKET OpenListeningSocket(uint16_t port, std::optional<IpAddress> bindAddress = std::nullopt,
                           int backlog = 1);

// The first address a name has (ResolveAddresses).
std::optional<IpAddress> ResolveAddress(const std::string& name);
// "10.0.0.7:5198" or "[fd00::7]:5198": the far end of a connected socket, as
// failure reasons name it; "the other side" when it cannot be had.
std::string PeerText(SOCKET socket);

// A socket connected to address (a host name or a numeric address of either
// family, brackets allowed around IPv6) at port, trying each address the name
// has in turn, all of them within bound, or given up soon after *stop becomes
// true (when given); -1 on failure, and then the calling thread's failure
// reason says why, for each address tried:
// "connect 127.0.0.1:5198: timed out after 10 s". With from, from that
// local address, to the addresses of its family only.
SOCKET ConnectWithin(const std::string& address, uint16_t port, std::chrono::milliseconds bound,
                     const std::atomic<bool>* stop = nullptr,
                     const std::optional<IpAddress>& from = std::nullopt);
// The local address (unspecified for every address) and port a socket is bound to.
bool LocalAddressOf(SOCKET socket, IpAddress& address, uint16_t& port);
// Where a server listens, as it says it: empty for every address (no bind
// asked, or ::; on IPv4 alone where the machine has no IPv6, that is still
// every address it has), else the address asked ("0.0.0.0": IPv4's only).
std::string ListeningAddressText(const std::optional<IpAddress>& bindAddress);

// Waits for one connection; -1 when the accept fails or the listening socket
// was shut down meanwhile. peer, when given, gets the peer's address (an IPv4
// peer of a dual-stack socket as IPv4).
SOCKET AcceptConnection(SOCKET listening, IpAddress* peer = nullptr);

// The address and port of a connection's peer; false when the connection has none any more.
bool PeerOf(SOCKET connection, IpAddress& address, uint16_t& port);

// Releases the handle (nothing for -1).
void CloseSocket(SOCKET socket);
// Ends every wait on the socket at once (a blocked accept, send or receive
// returns failure), without releasing the handle.
void ShutdownSocket(SOCKET socket);
