#pragma once
// The terminal's commands of one exchange or one file, each run on the
// calling thread with SIGINT and SIGTERM taken by a thread of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CommandLine;
class TerminalOutput;

// What the server command needs beyond the command line: --bind and --allow
// resolved (IPv4, network order).
struct ServerAddresses {
    std::optional<uint32_t> bindAddress;
    std::vector<uint32_t> allowed;
};

// Each gives the exit status. Call before any other thread starts.
int RunClientCommand(const CommandLine& commandLine, TerminalOutput& output);
// --client --from: the same lines from a web server, then what the requests did.
int RunWebClientCommand(const CommandLine& commandLine, TerminalOutput& output);
int RunServerCommand(const CommandLine& commandLine, const ServerAddresses& addresses,
                     TerminalOutput& output);
int RunCheckStatsCommand(const CommandLine& commandLine, TerminalOutput& output);
int RunCrcCommand(const CommandLine& commandLine, TerminalOutput& output);
