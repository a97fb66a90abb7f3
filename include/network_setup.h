#pragma once
// What a front end asks of the network before a call: the socket layer's
// start-up, and the addresses a name has and whether one can be bound here
// (the terminal checks --bind and --allow before it starts anything).

#include <cstdint>
#include <string>
#include <vector>

#include "ip_address.h"

// The socket layer's start-up: reports the version in use. POSIX sockets need
// none, so it always succeeds with the version asked for.
bool SocketStartup(uint16_t versionRequested, uint16_t& versionInUse);

// Every address of a host name or numeric address, of both families, in the
// order the resolver gives them (each once); empty, with the calling thread's
// failure reason ("look up nohost.invalid: Name or service not known"), when
// the look-up fails.
std::vector<IpAddress> ResolveAddresses(const std::string& name);

// Whether a socket can be bound on the local address; the reason when it cannot.
bool CanBindLocally(const IpAddress& address, std::string& reason);
