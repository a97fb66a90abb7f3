/*
 * Carries a command line from argv to the exit status of one command. RunTerminalProgram parses
 * the arguments and passes the result to RunTerminalCommand, which stores the program name, sends
 * web commands off first, then picks the output style and dispatches the rest. Server commands
 * take an extra step: their host names become addresses before either kind of server starts, and a
 * failure there ends the command with kExitBadArgument. The program name has to be stored before
 * that step, because its error messages read it back through TerminalProgramName.
 */
#include "terminal_front.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "command_line.h"
#include "command_results.h"
#include "fleet_server.h"
#include "engine.h"
#include "terminal_commands.h"
#include "terminal_output.h"
#include "web_commands.h"

namespace {

// --bind and --allow, resolved and checked before anything listens; false
// (with the reason on standard error) when one cannot be used. A --bind name
// takes the first of its addresses that can be bound; an --allow name lets in
// every address it has.
bool ResolveServerAddresses(const CommandLine& commandLine, ServerAddresses& addresses) {
    const char* program = TerminalProgramName().c_str();
    if (commandLine.bindAddress) {
        // This text stands when the lookup gives no address at all, since the loop body then never
        // runs.
        std::string reason = "no such address";
        for (const IpAddress& address : ResolveAddresses(*commandLine.bindAddress)) {
            if (CanBindLocally(address, reason)) {
                addresses.bindAddress = address;
                break;
            }
        }
        if (!addresses.bindAddress) {
            std::fprintf(stderr, "%s: cannot listen on %s: %s\n", program, commandLine.bindAddress->c_str(),
                         reason.c_str());
            return false;
        }
    }
    // The parser let through only ranges, addresses and names.
    for (const std::string& host : commandLine.allowHosts) {
        // A host that parses as a range is used as it is and skips the name lookup below.
        if (const auto range = ParseAddressRange(host)) {
            addresses.allowed.push_back(*range);
            continue;
        }
        const std::vector<IpAddress> found = ResolveAddresses(host);
        // One name without addresses fails the whole command, even if earlier hosts were already
        // added to the list.
        if (found.empty()) {
            std::fprintf(stderr, "%s: --allow %s: the name cannot be resolved\n", program, host.c_str());
            return false;
        }
        for (const IpAddress& address : found) addresses.allowed.push_back(SingleAddress(address));
    }
    return true;
}

// Copies the parsed options into FleetOptions. An option that was not given is left unassigned, so
// the default in FleetOptions stays in force.
int RunRepeatingServer(const CommandLine& commandLine, const ServerAddresses& addresses) {
    FleetOptions fleet;
    fleet.path = commandLine.file;
    if (commandLine.port)
        fleet.port = static_cast<uint16_t>(std::stoi(*commandLine.port));  // 1..10000, checked
    // std::stoi throws on text that does not start with a number and nothing here catches it, so
    // the value must already be numeric.
    if (commandLine.maxClients) fleet.maxClients = std::stoi(*commandLine.maxClients);
    if (commandLine.maxPerAddress) fleet.maxPerAddress = *commandLine.maxPerAddress;
    if (commandLine.handshakeTimeoutSeconds)
        fleet.handshakeTimeout = std::chrono::seconds(*commandLine.handshakeTimeoutSeconds);
    if (commandLine.timeoutSeconds) fleet.timeout = std::chrono::seconds(*commandLine.timeoutSeconds);
    fleet.threads = commandLine.threads;
    // Widened to 64 bits before the shift: 4096 MiB becomes 4294967296 bytes, which a 32-bit int
    // could not hold.
    if (commandLine.memoryBudgetMiB) fleet.memoryBudgetBytes = int64_t{*commandLine.memoryBudgetMiB} << 20;
    fleet.bindAddress = addresses.bindAddress;
    fleet.allowed = addresses.allowed;
    fleet.lockStep = commandLine.lockStep;
    if (!commandLine.noCache) fleet.digestCacheFolder = DefaultDigestCacheFolder();
    return RunFleetServer(fleet, commandLine.verbose, commandLine.quiet);
}

}  // namespace

// With both signals ignored, the failing write returns EPIPE or EFBIG to its caller. The setting
// holds for the whole process, threads started later included.
void IgnoreOutputSignals() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int RunTerminalCommand(const CommandLine& commandLine, const std::string& program) {
    SetTerminalProgramName(program);
    // Web commands leave here, before a TerminalOutput exists, so they get the program name
    // instead of an output object.
    if (IsWebCommand(commandLine)) return RunWebCommand(commandLine, program);
    // The terminal's own words wherever they go, progress where someone watches it.
    const OutputChoice choice = ChooseOutput(commandLine.quiet, commandLine.verbose, commandLine.progress,
                                             isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1);
    TerminalOutput output(stdout, stderr, program, choice);
    // Tested ahead of the switch, so the Client case below only sees a client without fromUrl.
    if (commandLine.command == HeadlessCommand::Client && commandLine.fromUrl)
        return RunWebClientCommand(commandLine, output);
    switch (commandLine.command) {
        case HeadlessCommand::CheckStats: return RunCheckStatsCommand(commandLine, output);
        case HeadlessCommand::Crc: return RunCrcCommand(commandLine, output);
        case HeadlessCommand::Client: return RunClientCommand(commandLine, output);
        case HeadlessCommand::Server: {
            ServerAddresses addresses;
            // Resolved once for both server modes, so a bad address is reported before either of
            // them runs.
            if (!ResolveServerAddresses(commandLine, addresses)) return kExitBadArgument;
            // Many exchanges at once, each with its own lines.
            if (commandLine.repeat) return RunRepeatingServer(commandLine, addresses);
            return RunServerCommand(commandLine, addresses, output);
        }
        case HeadlessCommand::Publish:  // a web command, run above
        case HeadlessCommand::None: break;
    }
    return kExitBadArgument;
}

int RunTerminalProgram(int argc, char** argv) {
    IgnoreOutputSignals();
    CommandLine commandLine;
    const ParseResult parsed = ParseCommandLine(argc, argv, commandLine, false);
    // The parser has settled the outcome itself, so its status is passed on and no command starts.
    if (!parsed.run) return parsed.exitStatus;
    return RunTerminalCommand(commandLine, ProgramNameOf(argc > 0 ? argv[0] : nullptr, "mendle-cli"));
}
