#pragma once
// The terminal's commands of one exchange or one file, each run on the
// calling thread with SIGINT and SIGTERM taken by a thread of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"

struct CommandLine;
class TerminalOutput;

// What the server command needs beyond the command line: --bind and --allow
// resolved (names to their addresses, of both families).
struct ServerAddresses {
    std::optional<IpAddress> bindAddress;
    std::vector<AddressRange> allowed;
};

// Each gives the exit status. Call before any other thread starts.
int RunClientCommand(const CommandLine& commandLine, TerminalOutput& output);
// --client --from: the same lines from a web server, then what the requests did.
int RunWebClientCommand(const CommandLine& commandLine, TerminalOutput& output);
int RunServerCommand(const CommandLine& commandLine, const ServerAddresses& addresses,
                     TerminalOutput& output);
int RunCheckStatsCommand(const CommandLine& commandLine, TerminalOutput& output);
int RunCrcCommand(const CommandLine& commandLine, TerminalOutput& output);
