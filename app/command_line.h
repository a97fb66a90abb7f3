#pragma once
// The command line: the window by default, or one command run in the
// terminal front end without it.

#include <optional>
#include <string>
#include <vector>

#include "command_results.h"

enum class HeadlessCommand { None, Server, Client, CheckStats, Crc, Publish };

struct CommandLine {
    HeadlessCommand command = HeadlessCommand::None;
    std::string file;
    std::optional<std::string> address;    // the host alone: a port given with it is in port
    std::optional<std::string> port;       // as typed, 1..10000 (the form's rule)
    std::optional<std::string> blockSize;  // as typed, 1..1024
    bool repeat = false;
    // With --repeat: exchanges served at the same time, as typed (1..1024).
    std::optional<std::string> maxClients;
    // With --repeat: exchanges at once from one address (1..1024), the
    // handshake's seconds in all, and the seconds of each later wait.
    std::optional<int> maxPerAddress;
    std::optional<int> handshakeTimeoutSeconds;
    std::optional<int> timeoutSeconds;
    // With --repeat: the mebibytes every exchange's read-ahead and block buffers may hold in all.
    std::optional<int> memoryBudgetMiB;
    // Server and client: one piece per acknowledgement, nothing sent ahead.
    bool lockStep = false;
    // Client: "auto", "summary" or "flat", as given (auto when not).
    std::optional<std::string> protocol;
    // Server: every list from a pass over the file, none kept between runs.
    bool noCache = false;
    bool wholeSha256 = false;  // --publish: the whole file's SHA-256 in the list too
    // The terminal's output: errors only, the window's status lines, or the
    // progress as lines into a pipe or a file.
    bool quiet = false;
    bool verbose = false;
    bool progress = false;
    // Every pass over the file: at most this many threads (0: one per core).
    int threads = 0;
    // Server: the local address to listen on (every address when not given).
    std::optional<std::string> bindAddress;
    // Server: the only peers let in, as given, one per entry (names, addresses
    // and ranges of both families; a value with commas gives several).
    std::vector<std::string> allowHosts;
    // Publish: where the list file goes (default FILE.mendle).
    std::optional<std::string> output;
    // Client: repair from this URL instead of a mendle server, with the list
    // at listUrl (default URL.mendle), https verified against cacert when given.
    std::optional<std::string> fromUrl;
    std::optional<std::string> listUrl;
    std::optional<std::string> cacert;
    bool dryRun = false;  // with fromUrl: count the differing blocks, fetch and write nothing
    // Window: the file to put into the "File:" edit at opening.
    std::optional<std::string> windowFile;
    // Window: Qt's own options (-style fusion, -platform offscreen, -reverse,
    // ...), as typed and in order, for the window's QApplication.
    std::vector<std::string> toolkitArgs;
};

struct ParseResult {
    bool run = false;    // go on with the command line's command (or the window)
    int exitStatus = 0;  // when not run: the status to end with
};

// Parses argv (GNU style: "--opt value" or "--opt=value", options and the
// window's FILE in any order); prints help or the version, or one line naming
// what is wrong and exits 2. window: mendle, whose FILE alone opens the
// window and which takes Qt's own options beside its own; otherwise
// mendle-cli, which always runs a command and knows nothing of Qt.
ParseResult ParseCommandLine(int argc, char** argv, CommandLine& out, bool window = true);

// The help, wrapped at 80 columns, for the program named.
std::string HelpText(const std::string& program, bool window);
