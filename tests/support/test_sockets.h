#pragma once
// Connections for tests that play a peer: a connect with a bound far beyond
// what loopback needs, so that a test never waits for ever.

#include <chrono>
#include <string>

#include "socket_layer.h"

// A socket connected to address at port; -1 on failure (the failure reason says why).
inline SOCKET ConnectToServer(const std::string& address, uint16_t port) {
    return ConnectWithin(address, port, std::chrono::seconds(60));
}
