#include "command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "block_size.h"
#include "version.h"

namespace {

const char kUsage[] =
    "usage: mendle [FILE]\n"
    "       mendle --server FILE [--port N] [--bind ADDRESS] [--allow HOST]... [--repeat] [--lock-step]\n"
    "       mendle --client FILE [--address HOST] [--port N] [--block-size KB] [--lock-step]\n"
    "       mendle --check-stats FILE [--block-size KB]\n"
    "       mendle --crc FILE\n"
    "       mendle --help | --version\n";

const char kHelp[] =
    "Repairs a damaged copy of a file over TCP from a good copy on another machine,\n"
    "fetching only the blocks whose CRC-32 differs.\n"
    "\n"
    "Without options mendle opens its window, with FILE in its \"File:\" edit when one is\n"
    "given. With one of the commands below it runs the same form without a window and\n"
    "prints each change of its status lines.\n"
    "\n"
    "  --server FILE        serve the good copy FILE to one client (default port 5198)\n"
    "  --bind ADDRESS       with --server: listen on this local address only (default: every address)\n"
    "  --allow HOST         with --server: accept only this peer (name or IPv4 address); may be\n"
    "                       given more than once; any other peer is closed and logged\n"
    "  --repeat             with --server: serve one exchange after another until interrupted\n"
    "  --lock-step          with --server or --client: wait for each piece's acknowledgement\n"
    "                       instead of sending ahead (the same bytes, slower)\n"
    "  --client FILE        repair the damaged copy FILE from a server\n"
    "  --address HOST       with --client: the server's host name or IPv4 address (default localhost)\n"
    "  --port N             the TCP port, 1 to 10000 (default 5198)\n"
    "  --block-size KB      block size in KB, 1 to 1024 (default 16)\n"
    "  --check-stats FILE   show the file's size and number of blocks\n"
    "  --crc FILE           show the CRC-32 of the whole file\n"
    "  --help               show this help\n"
    "  --version            show the version\n"
    "\n"
    "Exit status:\n"
    "  0  the command completed (\"Operation Completed Sucessfullty\" or the file's figures shown)\n"
    "  1  the form refused a value, or the exchange stopped for another reason\n"
    "  2  bad command line, or a --bind or --allow address that cannot be resolved or bound\n"
    "  3  the file cannot be opened\n"
    "  4  no connection could be made, or the connection was lost\n"
    "  5  the two sides run different versions\n"
    "  6  the two files differ in size\n"
    "  8  interrupted (SIGINT or SIGTERM)\n";

int Problem(const std::string& message) {
    std::fprintf(stderr, "mendle: %s\n%s", message.c_str(), kUsage);
    return kExitBadArgument;
}

// A whole decimal number within [low, high].
bool IsNumberIn(const std::string& text, long low, long high) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

}  // namespace

ParseResult ParseCommandLine(int argc, char** argv, CommandLine& out) {
    ParseResult result;
    auto fail = [&](const std::string& message) {
        result.run = false;
        result.exitStatus = Problem(message);
        return result;
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::printf("%s%s", kUsage, kHelp);
            return result;
        }
        if (arg == "--version") {
            std::printf("%s %s\n", MENDLE_PRODUCT_NAME, MENDLE_VERSION);
            return result;
        }
        HeadlessCommand command = HeadlessCommand::None;
        if (arg == "--server") command = HeadlessCommand::Server;
        if (arg == "--client") command = HeadlessCommand::Client;
        if (arg == "--check-stats") command = HeadlessCommand::CheckStats;
        if (arg == "--crc") command = HeadlessCommand::Crc;
        std::string text;
        if (command != HeadlessCommand::None) {
            if (out.command != HeadlessCommand::None) return fail("only one command at a time: " + arg);
            if (!value(text)) return fail(arg + " needs a file name");
            out.command = command;
            out.file = text;
        } else if (arg == "--address") {
            if (!value(text)) return fail("--address needs a host name or address");
            out.address = text;
        } else if (arg == "--port") {
            if (!value(text)) return fail("--port needs a number");
            if (!IsNumberIn(text, SHRT_MIN, SHRT_MAX)) return fail("--port is not a port number: " + text);
            out.port = text;
        } else if (arg == "--block-size") {
            if (!value(text)) return fail("--block-size needs a number of KB");
            if (!IsNumberIn(text, kMinBlockSizeKB, kMaxBlockSizeKB))
                return fail("--block-size must be 1 to 1024 KB: " + text);
            out.blockSize = text;
        } else if (arg == "--bind") {
            if (!value(text) || text.empty()) return fail("--bind needs a local address");
            out.bindAddress = text;
        } else if (arg == "--allow") {
            if (!value(text) || text.empty()) return fail("--allow needs a host name or address");
            out.allowHosts.push_back(text);
        } else if (arg == "--repeat") {
            out.repeat = true;
        } else if (arg == "--lock-step") {
            out.lockStep = true;
        } else if (!arg.empty() && arg[0] != '-' && !out.windowFile) {
            out.windowFile = arg;
        } else {
            return fail((arg.empty() || arg[0] != '-' ? "unexpected argument: " : "unknown option: ") + arg);
        }
    }
    using C = HeadlessCommand;
    if (out.address && out.command != C::Client) return fail("--address goes with --client");
    if (out.port && out.command != C::Client && out.command != C::Server) {
        return fail("--port goes with --server or --client");
    }
    if (out.blockSize && out.command != C::Client && out.command != C::CheckStats) {
        return fail("--block-size goes with --client or --check-stats");
    }
    if (out.repeat && out.command != C::Server) return fail("--repeat goes with --server");
    if (out.bindAddress && out.command != C::Server) return fail("--bind goes with --server");
    if (!out.allowHosts.empty() && out.command != C::Server) return fail("--allow goes with --server");
    if (out.lockStep && out.command != C::Server && out.command != C::Client) {
        return fail("--lock-step goes with --server or --client");
    }
    if (out.windowFile && out.command != C::None) return fail("unexpected argument: " + *out.windowFile);
    if (out.command != C::None && out.file.empty()) return fail("the file name is empty");
    result.run = true;
    return result;
}
