#pragma once
// The headless server with --repeat: one good copy, many damaged machines.
// One listening socket for its whole life; each accepted client's exchange
// runs on a thread of its own, up to maxClients at a time, while further
// clients wait in the backlog. Each exchange owns its state (socket, block
// size, list, buffer, counters); what they share is the good copy, read with
// positioned reads, and one list per block size. Every line an exchange
// prints begins with its client, "[10.0.0.7:51234] ".

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"

struct FleetSettings {
    std::string path;  // the good copy
    uint16_t port = 5198;
    std::optional<uint32_t> bindAddress;  // network order; every address when empty
    std::vector<uint32_t> allowed;        // network order; anyone when empty
    int maxClients = kDefaultMaxClients;
    bool lockStep = false;
};

// Serves until SIGINT or SIGTERM, then ends every running exchange, prints
// the summary and gives kExitInterrupted; a start that fails gives its exit
// status at once. Status lines go to out, log lines and boxes to err.
int RunFleetServer(const FleetSettings& settings, FILE* out = stdout, FILE* err = stderr);
