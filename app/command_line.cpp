/*
 * Turns the command line into a CommandLine record, or into a message on standard error with an
 * exit status, and writes the help text. Everything hangs on one table of options:
 * ParseCommandLine builds getopt's table from it, checks values against its ranges and commands
 * against its bits, and HelpText prints it. Parsing runs in three steps: Qt's own options are set
 * aside for the window, getopt_long reads the rest one by one, and then the rules between options
 * are checked. Those rules wait until the end so that the order in which options are typed does
 * not matter. The first error ends the parse.
 */
#include "command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine.h"
#include "version.h"

namespace {

// Option ids past the character range; the short ones are their own letter.
enum OptionId : int {
    // An id below 256 is also the option's short letter: ParseCommandLine adds it to getopt's
    // short options and HelpText prints it before the long name.
    kOptHelp = 'h',
    kOptVersion = 'V',
    kOptQuiet = 'q',
    kOptVerbose = 'v',
    // Starting at 256 keeps these ids apart from every letter and from the '?' and ':' that
    // getopt_long returns for errors.
    kOptServer = 256,
    kOptClient,
    kOptCheckStats,
    kOptCrc,
    kOptAddress,
    kOptPort,
    kOptBlockSize,
    kOptBind,
    kOptAllow,
    kOptRepeat,
    kOptMaxClients,
    kOptMaxPerAddress,
    kOptHandshakeTimeout,
    kOptMemoryBudget,
    kOptTimeout,
    kOptLockStep,
    kOptProtocol,
    kOptNoCache,
    kOptThreads,
    kOptPublish,
    kOptOutput,
    kOptWholeSha256,
    kOptFrom,
    kOptList,
    kOptCacert,
    kOptDryRun,
    kOptProgress,
};

// Which commands an option goes with.
enum Goes : unsigned {
    kWithServer = 1u << 0,
    kWithClient = 1u << 1,
    kWithCheckStats = 1u << 2,
    kWithCrc = 1u << 3,
    kWithPublish = 1u << 4,
    // The five command bits together. A sixth command needs its bit added here too, or the options
    // meant for any command would be refused with it.
    kWithAny = 0x1Fu,
};

// One row per option: getopt's table, the checks and the help are all made from it.
struct OptionRow {
    // Without the dashes, as getopt_long wants it; Long adds them for messages and help.
    const char* name;
    int id;
    const char* argName;  // null when the option takes no value
    const char* help;
    unsigned goes;  // commands it goes with (0: a command itself, or help/version)
    // When high is not above low the value is free text and no range is checked or printed. The
    // --protocol row writes 0, 0 only to reach the default text behind them.
    long low = 0;   // a whole number in [low, high] when high > low
    long high = 0;
    // Shown in the help only. The parser never stores it, so an option that was not given leaves
    // its field in CommandLine untouched.
    const char* defaultText = nullptr;
};

// The rows are built on the first call and live until the program ends, so the pointers RowOf
// returns and the names lent to getopt's table stay valid.
const std::vector<OptionRow>& Options() {
    // The order here is the order of the help. Lookups go by id, so rows can be moved freely.
    static const std::vector<OptionRow> rows = {
        {"server", kOptServer, "FILE",
         "serve the good copy FILE to one client (default port 5198); FILE is only read", 0},
        {"bind", kOptBind, "ADDRESS",
         "listen on this local address only, IPv4 or IPv6, such as 127.0.0.1 or ::1 (default: every "
         "address of both families)",
         kWithServer},
        {"allow", kOptAllow, "HOST",
         "accept only this peer: a name (each of its addresses), an IPv4 or IPv6 address, or a range "
         "(10.0.0.0/24, fd00::/8); several may be given, with commas between them or in more --allow "
         "options; any other peer is closed and logged",
         kWithServer},
        {"repeat", kOptRepeat, nullptr,
         "serve client after client, several at the same time, until interrupted (SIGINT or SIGTERM)",
         kWithServer},
        {"max-clients", kOptMaxClients, "N",
         "the exchanges --repeat serves at the same time; later clients (up to 4096) have their handshake "
         "answered at once and wait for a slot in the order they came",
         kWithServer, 1, kMaxMaxClients, "256"},
        {"max-per-address", kOptMaxPerAddress, "N",
         "the exchanges --repeat serves at the same time to one address (an IPv6 one: its /64); more from "
         "it wait for their turn among the clients of other addresses, none closed for the waiting alone",
         kWithServer, 1, kMaxMaxClients, "4"},
        {"memory-budget", kOptMemoryBudget, "MIB",
         "the mebibytes that the read-ahead and block buffers of every exchange --repeat runs may hold in "
         "all; a client whose exchange would pass it waits for its turn (one exchange runs whatever it "
         "needs)",
         kWithServer, 1, 1048576, "64"},
        {"handshake-timeout", kOptHandshakeTimeout, "S",
         "the seconds --repeat gives a client from its connection to its version and file announce, in all",
         kWithServer, 1, 3600, "10"},
        {"timeout", kOptTimeout, "S",
         "the seconds a wait for the other side lasts before the exchange ends (its checksum pass is allowed "
         "more, and a client whose handshake was answered waits an hour more for the list); with --repeat an "
         "exchange that moves less than 1024 bytes a second for a minute ends as "
         "well",
         kWithServer | kWithClient, 1, 86400, "300"},
        {"client", kOptClient, "FILE",
         "repair the damaged copy FILE from a server: the blocks that differ are overwritten in FILE with "
         "the "
         "server's (swapped names would damage the good copy)",
         0},
        {"address", kOptAddress, "HOST",
         "the server's host name (each of its addresses tried in turn) or IPv4 or IPv6 address, with its "
         "port as HOST:PORT or [IPv6]:PORT if wanted: goodhost, goodhost:6000, ::1, [::1]:6000 (default "
         "localhost)",
         kWithClient},
        {"port", kOptPort, "N", "the TCP port", kWithServer | kWithClient, 1, 10000, "5198"},
        {"from", kOptFrom, "URL",
         "repair from a web server instead of a mendle server: the good copy at this http, https or file "
         "URL, "
         "beside the list file that --publish made",
         kWithClient},
        {"list", kOptList, "URL",
         "with --from: the list file's URL (default: beside URL, its path + .mendle)", kWithClient},
        {"cacert", kOptCacert, "FILE",
         "with --from: verify https servers against the certificates in FILE "
         "instead of the system's",
         kWithClient},
        {"dry-run", kOptDryRun, nullptr,
         "compare the lists and show the blocks that differ (how many, their bytes, the first ranges); fetch "
         "and write nothing",
         kWithClient},
        {"block-size", kOptBlockSize, "KB", "block size in KB", kWithClient | kWithCheckStats | kWithPublish,
         kMinBlockSizeKB, kMaxBlockSizeKB, "16"},
        {"lock-step", kOptLockStep, nullptr,
         "wait for each piece's acknowledgement instead of sending ahead (the same bytes, slower); a client "
         "speaks the exchange of lists",
         kWithServer | kWithClient},
        {"protocol", kOptProtocol, "auto|summary|flat",
         "what the client speaks: auto offers the summary exchange (a summary of the good copy whose size "
         "follows the damage, every block checked by its SHA-256 and the copy by its root) and falls back "
         "to the exchange of lists when the server does not speak it; summary never falls back; flat "
         "speaks only the exchange of lists, as a mendle before it did",
         kWithClient, 0, 0, "auto"},
        {"no-cache", kOptNoCache, nullptr,
         "read FILE for every list, neither using nor keeping the lists saved between runs (in "
         "$XDG_CACHE_HOME/mendle, by default ~/.cache/mendle); --publish keeps its list there for a "
         "later server of the unchanged file unless given it",
         kWithServer | kWithPublish},
        {"threads", kOptThreads, "N", "read the file with at most N threads (default: one per core)",
         kWithAny, 1, 1024},
        {"check-stats", kOptCheckStats, "FILE", "show the file's size and number of blocks", 0},
        {"crc", kOptCrc, "FILE", "show the CRC-32 of the whole file, in 8 hexadecimal digits", 0},
        {"publish", kOptPublish, "FILE",
         "write the list file of the good copy FILE (each block's CRC-32 and SHA-256) to serve beside it "
         "from "
         "a web server",
         0},
        {"output", kOptOutput, "LIST", "the list file to write (default: FILE.mendle)", kWithPublish},
        {"whole-sha256", kOptWholeSha256, nullptr,
         "write the whole file's SHA-256 into the list as well, for clients of mendle before the root "
         "(one sequential read: slower)",
         kWithPublish},
        {"quiet", kOptQuiet, nullptr, "print errors only (on standard error)", kWithAny},
        {"verbose", kOptVerbose, nullptr,
         "print the window's status lines, each under its label, instead of the terminal's own words",
         kWithAny},
        {"progress", kOptProgress, nullptr,
         "into a pipe or a file, print the progress as lines too (at most one a second, and each phase's "
         "last); a terminal shows it on one line anyway",
         kWithClient | kWithServer | kWithCrc},
        {"help", kOptHelp, nullptr, "show this help", 0},
        {"version", kOptVersion, nullptr, "show the version", 0},
    };
    return rows;
}

// Null when no row has the id, which happens for the 0 that getopt leaves in optopt after an
// unknown long option. Callers that pass an id taken from the table use the result without a test.
const OptionRow* RowOf(int id) {
    for (const OptionRow& row : Options()) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Takes only the ids of the five commands: any other id would come back as Crc, so a new command
// needs its own case.
HeadlessCommand CommandOf(int id) {
    switch (id) {
        case kOptServer: return HeadlessCommand::Server;
        case kOptClient: return HeadlessCommand::Client;
        case kOptCheckStats: return HeadlessCommand::CheckStats;
        case kOptPublish: return HeadlessCommand::Publish;
        default: return HeadlessCommand::Crc;
    }
}

// No command gives 0, which matches no option's bits. That is how ParseCommandLine refuses --port,
// and even --quiet, when no command was given.
unsigned GoesBit(HeadlessCommand command) {
    switch (command) {
        case HeadlessCommand::Server: return kWithServer;
        case HeadlessCommand::Client: return kWithClient;
        case HeadlessCommand::CheckStats: return kWithCheckStats;
        case HeadlessCommand::Crc: return kWithCrc;
        case HeadlessCommand::Publish: return kWithPublish;
        default: return 0;
    }
}

std::string Long(const OptionRow& row) {
    return std::string("--") + row.name;
}

// "--server or --client", from the bits of the commands.
std::string CommandNames(unsigned goes) {
    // Names follow the order of this list, not of the bits. The bits of --block-size give
    // "--client, --check-stats or --publish": a comma before the second name, "or" before the
    // last.
    std::vector<std::string> names;
    for (int id : {kOptServer, kOptClient, kOptCheckStats, kOptCrc, kOptPublish}) {
        if ((goes & GoesBit(CommandOf(id))) != 0) names.push_back(Long(*RowOf(id)));
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// Meant for rows with a range. ParseCommandLine uses it for a missing value, a bad value and a bad
// port inside --address, so the three messages word the limits alike.
std::string RangeText(const OptionRow& row) {
    return "a whole number from " + std::to_string(row.low) + " to " + std::to_string(row.high);
}

// Appends text broken at blanks into lines of at most kWidth columns; lines
// after the first begin with indent blanks.
constexpr size_t kWidth = 80;
// The text in first opens the first line and counts towards its width, and no blank is put after
// it, so the caller brings its own. Runs of blanks in text shrink to one, and a word is never
// split.
void AppendWrapped(std::string& out, const std::string& first, const std::string& text, size_t indent) {
    std::string line = first;
    size_t pos = 0;
    bool lineHasWord = false;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(pos, end - pos);
        // At the last word end is text.size(), so pos lands one past the size and the loop ends.
        pos = end + 1;
        if (word.empty()) continue;
        // The blank before the word counts too: a line of 74 columns takes a word of 5 (74 + 1 + 5
        // = 80), while a word of 6 makes 81 and goes to the next line.
        const size_t needed = line.size() + (lineHasWord ? 1 : 0) + word.size();
        // A line without a word is never broken off, so a word too long for the width runs over it
        // instead of leaving an empty line above.
        if (lineHasWord && needed > kWidth) {
            out += line + "\n";
            line = std::string(indent, ' ');
            lineHasWord = false;
        }
        if (lineHasWord) line += ' ';
        line += word;
        lineHasWord = true;
    }
    // The last line is still pending here. With an empty text this writes first alone.
    out += line + "\n";
}

// Each form starts on a line of its own, and its further lines are indented to stand under the
// first option: for mendle-cli that is 7 + 10 + 1 = 18 blanks.
std::string UsageText(const std::string& program, bool window) {
    const std::string forms[] = {
        "--server FILE [--port N] [--bind ADDRESS] [--allow HOST]... [--repeat [--max-clients N] "
        "[--max-per-address N] [--memory-budget MIB] [--handshake-timeout S]] [--timeout S] [--lock-step] "
        "[--no-cache] [--threads N]",
        "--client FILE [--address HOST] [--port N] [--block-size KB] [--timeout S] [--dry-run] "
        "[--protocol auto|summary|flat] [--lock-step] [--threads N]",
        "--check-stats FILE [--block-size KB] [--threads N]",
        "--crc FILE [--threads N]",
        "--publish FILE [--block-size KB] [--output LIST] [--whole-sha256] [--threads N]",
        "--client FILE --from URL [--list LIST-URL] [--cacert FILE] [--dry-run] [--threads N]",
        "... [-q | -v | --progress]",
        "-h | --help | -V | --version",
    };
    std::string out;
    std::string lead = "usage: ";
    if (window) {
        out += lead + program + " [FILE]\n";
        // Seven blanks, as wide as "usage: ", so that the program names stand in one column.
        lead = "       ";
    }
    for (const std::string& form : forms) {
        AppendWrapped(out, lead + program + " ", form, lead.size() + program.size() + 1);
        lead = "       ";
    }
    return out;
}

// Kept by hand, unlike the option list, and printed as it stands: a status that changes in meaning
// must be changed here as well.
const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  the command completed (\"Operation Completed Sucessfullty\" or the file's\n"
    "     figures shown)\n"
    "  1  the form refused a value, or the exchange stopped for another reason\n"
    "  2  bad command line, a --bind or --allow address that cannot be resolved\n"
    "     or bound, or a --publish --output that is the file published\n"
    "  3  the file cannot be opened\n"
    "  4  no connection could be made, or the connection was lost\n"
    "  5  the two sides run different versions\n"
    "  6  the two files differ in size\n"
    "  8  interrupted (SIGINT or SIGTERM)\n"
    "  9  --dry-run: the copies differ (0: they are the same)\n"
    "  10 the repaired copy does not match the good copy's root\n";

// The last part of argv[0], so /usr/bin/mendle shows as mendle. The fixed names serve when the
// caller passed no argv[0] or an empty one.
std::string ProgramName(int argc, char** argv, bool window) {
    std::string name = window ? "mendle" : "mendle-cli";
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        name = argv[0];
        const size_t slash = name.find_last_of('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);
    }
    return name;
}

// Qt's standard options, which the window's QApplication (and its platform
// plugin) takes: each with one dash or two, a value after it when it has one.
// The names are Qt's; the window hands them on as typed.
struct ToolkitOption {
    const char* name;
    // The next argument belongs to the option and goes to Qt with it, unless the value already
    // came after an equals sign.
    bool value;
    bool equals;  // Qt takes "-name=value" as well
};
// Names are compared whole, so an option that is not listed here stays with mendle's own and
// getopt reports it as unknown.
constexpr ToolkitOption kToolkitOptions[] = {
    {"style", true, true},
    {"stylesheet", true, true},
    {"platform", true, false},
    {"platformpluginpath", true, false},
    {"platformtheme", true, false},
    {"plugin", true, false},
    {"qwindowgeometry", true, false},
    {"qwindowtitle", true, false},
    {"qwindowicon", true, false},
    {"geometry", true, false},
    {"title", true, false},
    {"icon", true, false},
    {"display", true, false},
    {"name", true, false},
    {"visual", true, false},
    {"session", true, true},
    {"qmljsdebugger", false, true},
    {"reverse", false, false},
    {"widgetcount", false, false},
    {"testability", false, false},
    {"nograb", false, false},
    {"dograb", false, false},
    {"sync", false, false},
};

// The Qt option an argument names, and whether its value is in the argument itself.
const ToolkitOption* ToolkitOptionOf(const std::string& arg, bool& valueInside) {
    // A lone "-" or a word without a dash is an ordinary argument, not an option.
    if (arg.size() < 2 || arg[0] != '-') return nullptr;
    const std::string bare = arg.substr(arg[1] == '-' ? 2 : 1);
    const size_t equals = bare.find('=');
    // Without an equals sign the position is npos and substr gives the whole text. For
    // "-style=fusion" the name is "style" and valueInside becomes true.
    const std::string name = bare.substr(0, equals);
    for (const ToolkitOption& option : kToolkitOptions) {
        if (name != option.name) continue;
        // "-title=x" is therefore not a Qt option here: it stays among mendle's arguments.
        if (equals != std::string::npos && !option.equals) return nullptr;
        // Written only on a match, so the caller has to start it at false.
        valueInside = equals != std::string::npos;
        return &option;
    }
    return nullptr;
}

// A whole decimal number within [low, high].
bool IsNumberIn(const std::string& text, long low, long high) {
    // strtol reads nothing from an empty text but leaves end at the terminator, so without this
    // line the text would count as the number 0.
    if (text.empty()) return false;
    // strtol sets errno on overflow but never clears it, so an old error would make a good number
    // fail.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The end test refuses trailing characters such as the "x" of "12x"; the errno test refuses
    // numbers too large for a long.
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

}  // namespace

// Built from the same rows the parser uses, so a new option appears here with its range, default
// and commands once it has a row.
std::string HelpText(const std::string& program, bool window) {
    std::string out = UsageText(program, window);
    out += "\n";
    AppendWrapped(out, "",
                  "Repairs a damaged copy of a file over TCP from a good copy on another machine, fetching "
                  "only the blocks whose CRC-32 differs.",
                  0);
    const std::string output =
        "It prints in its own words what happens (on a terminal with one progress line redrawn in place; "
        "into a pipe or a file as lines, the progress too with --progress) and a summary at the end; a "
        "failure's reason goes to standard error. It says when it waits for a server that answers nothing "
        "and "
        "when a transfer stalls, and an exchange cut short says what it kept. -v prints the window's status "
        "lines instead, -q errors "
        "only. With --repeat the server logs one line per event on standard output: a time in ISO 8601 "
        "(UTC), the client (or - for the server itself) and what happened.";
    std::string about = window ? "Without options " + program +
                                     " opens its window, with FILE in its \"File:\" edit when one is given. "
                                     "With one of the commands below it runs without a window. " +
                                     output
                               : program +
                                     " runs one of the commands below, without a window and without a "
                                     "display. " +
                                     output;
    out += "\n";
    AppendWrapped(out, "", about, 0);
    if (window) {
        out += "\n";
        AppendWrapped(out, "",
                      "The window also takes Qt's standard options, such as -style NAME, -platform NAME, "
                      "-reverse, -stylesheet FILE and -qwindowgeometry WxH+X+Y.",
                      0);
    }
    out += "\n";
    // Descriptions start in column 23, after 22 columns for the option and its value name.
    constexpr size_t kColumn = 23;
    for (const OptionRow& row : Options()) {
        std::string head = "  ";
        if (row.id < 256) head += std::string("-") + static_cast<char>(row.id) + ", ";
        head += Long(row);
        if (row.argName != nullptr) head += std::string(" ") + row.argName;
        std::string text = row.help;
        // For --port the text grows in three steps: "the TCP port", then ", 1 to 10000", then "
        // (default 5198)". The commands go in front, giving "with --server or --client: the TCP
        // port, 1 to 10000 (default 5198)".
        if (row.high > row.low) {
            text += ", " + std::to_string(row.low) + " to " + std::to_string(row.high);
        }
        if (row.defaultText != nullptr) text += std::string(" (default ") + row.defaultText + ")";
        if (row.goes != 0 && row.goes != kWithAny) text = "with " + CommandNames(row.goes) + ": " + text;
        // "  --handshake-timeout S" has 23 characters, so it gets a line of its own and the
        // description starts on the next one. "  --max-per-address N" has 21 and shares its line.
        if (head.size() + 1 > kColumn) {
            out += head + "\n";
            head.clear();
        }
        head.resize(kColumn - 1, ' ');
        AppendWrapped(out, head, text, kColumn - 1);
    }
    out += "\n";
    out += kExitStatusHelp;
    return out;
}

// Expects a fresh out: --allow values are appended, and a command left from an earlier parse would
// make the next one fail as a second command. After a failure out may be partly filled, so look at
// the result first.
ParseResult ParseCommandLine(int argc, char** argv, CommandLine& out, bool window) {
    const std::string program = ProgramName(argc, argv, window);
    ParseResult result;
    // Prints the message and hands back the result, so that each check can report and leave in one
    // return statement.
    auto fail = [&](const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
        result.run = false;
        result.exitStatus = kExitBadArgument;
        return result;
    };

    std::vector<option> table;
    std::string shortOptions = ":";  // ':' reports a missing value apart from an unknown option
    for (const OptionRow& row : Options()) {
        // The null flag makes getopt_long return row.id itself.
        table.push_back(option{row.name, row.argName ? required_argument : no_argument, nullptr, row.id});
        // No colon follows the letter, so a short option cannot take a value. An option with a
        // value that gets a letter as its id would need one here.
        if (row.id < 256) shortOptions += static_cast<char>(row.id);
    }
    // getopt_long finds the end of the table by this row of zeros.
    table.push_back(option{nullptr, 0, nullptr, 0});

    // The window's Qt options go to Qt: what is left is mendle's. A value of
    // one of mendle's own options is never taken for one ("--client -title").
    std::vector<char*> args;
    // getopt starts reading at index 1, so the program name must keep its place.
    if (argc > 0) args.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            // From "--" on everything is an ordinary argument, even one spelled like a Qt option.
            // The "--" is copied too, since getopt must see it as well.
            args.insert(args.end(), argv + i, argv + argc);
            break;
        }
        bool valueInside = false;
        // Without the window nothing is set aside, and a Qt option reaches getopt like any other
        // word.
        const ToolkitOption* toolkit = window ? ToolkitOptionOf(arg, valueInside) : nullptr;
        if (toolkit == nullptr) {
            args.push_back(argv[i]);
            const OptionRow* own = nullptr;
            for (const OptionRow& row : Options()) {
                // The whole argument is compared, so "--client=FILE" does not match and the
                // argument after it is rightly judged on its own.
                if (arg == Long(row)) own = &row;
            }
            if (own != nullptr && own->argName != nullptr && i + 1 < argc) args.push_back(argv[++i]);
            continue;
        }
        out.toolkitArgs.push_back(arg);
        if (toolkit->value && !valueInside) {
            if (i + 1 >= argc) return fail(arg + " needs a value (an option of Qt's, for the window)");
            // The value follows its option in toolkitArgs, so Qt sees the pair in the order typed.
            out.toolkitArgs.push_back(argv[++i]);
        }
    }
    const int ownCount = static_cast<int>(args.size());
    // A real argv ends with a null pointer after argc entries, and getopt may count on it. The
    // count is taken before, so it does not include this one.
    args.push_back(nullptr);
    argc = ownCount;
    // From here on argc and argv mean the filtered list. getopt_long reorders that copy, and the
    // caller's array stays as it was.
    argv = args.data();

    std::vector<int> given;  // ids in order, for the "goes with" checks
    // getopt prints nothing itself, so an error appears once, in the words of fail.
    opterr = 0;
    optind = 0;  // 0 starts getopt afresh, also for a second parse in one process
    for (;;) {
        int longIndex = -1;
        const int id = getopt_long(argc, argv, shortOptions.c_str(), table.data(), &longIndex);
        if (id == -1) break;
        // optind already points past the argument just read, so the one before it is what the user
        // typed.
        const std::string typed = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (id == '?') {
            if (optopt != 0 && optopt < 256) {
                return fail(std::string("unknown option -") + static_cast<char>(optopt));
            }
            // A value given to an option that takes none arrives here with the option's id in
            // optopt: "--repeat=5" gives "--repeat takes no value". For an unknown or ambiguous
            // long name optopt is 0 and no row is found.
            if (const OptionRow* row = RowOf(optopt)) return fail(Long(*row) + " takes no value");
            return fail("unknown or ambiguous option " + typed.substr(0, typed.find('=')));
        }
        if (id == ':') {
            const OptionRow* row = RowOf(optopt);
            if (row == nullptr) return fail("an option needs a value: " + typed);
            // For --port this reads "a whole number from 1 to 10000", for --bind just "ADDRESS".
            // The value name is never null here, as only options that take a value can lack one.
            std::string what = row->high > row->low ? RangeText(*row) : std::string(row->argName);
            return fail(Long(*row) + " needs a value: " + what);
        }
        // The error codes are dealt with above, so id comes from a table row and the lookup cannot
        // be null.
        const OptionRow& row = *RowOf(id);
        const std::string value = optarg != nullptr ? optarg : "";
        // Checking the range here lets the cases below use atoi without looking for errors.
        if (row.high > row.low && !IsNumberIn(value, row.low, row.high)) {
            return fail(Long(row) + " must be " + RangeText(row) + ", not \"" + value + "\"");
        }
        given.push_back(id);
        switch (id) {
            // Help and version end the parse at once: options after them are not read and the
            // checks between options do not run. An error typed before them is still reported
            // first.
            case kOptHelp: std::printf("%s", HelpText(program, window).c_str()); return result;
            case kOptVersion: std::printf("%s %s\n", MENDLE_PRODUCT_NAME, MENDLE_VERSION); return result;
            case kOptServer:
            case kOptClient:
            case kOptCheckStats:
            case kOptCrc:
            case kOptPublish:
                // A second command is refused even when it repeats the first. Other single-valued
                // options may be repeated, and the last one wins.
                if (out.command != HeadlessCommand::None) {
                    return fail("only one command at a time: " + Long(row) + " after another command");
                }
                if (value.empty()) return fail(Long(row) + " needs a file name, not an empty one");
                out.command = CommandOf(id);
                out.file = value;
                break;
            case kOptAddress:
                if (value.empty()) return fail("--address needs a host name or address, not an empty one");
                out.address = value;
                break;
            // Kept as text, already checked, so that it can be compared below with a port written
            // inside --address.
            case kOptPort: out.port = value; break;
            case kOptBlockSize: out.blockSize = value; break;
            case kOptBind:
                if (value.empty()) return fail("--bind needs a local address, not an empty one");
                out.bindAddress = value;
                break;
            case kOptAllow: {
                // Several at once, with commas between them.
                size_t begin = 0;
                for (;;) {
                    const size_t comma = value.find(',', begin);
                    const std::string one = value.substr(begin, comma - begin);
                    // Also catches a doubled comma and one at the end, instead of passing over the
                    // gap.
                    if (one.empty()) return fail("--allow needs a host name or address, not an empty one");
                    std::string why;
                    if (!IsAllowValue(one, why)) return fail("--allow " + one + ": " + why);
                    out.allowHosts.push_back(one);
                    if (comma == std::string::npos) break;
                    begin = comma + 1;
                }
                break;
            }
            case kOptRepeat: out.repeat = true; break;
            case kOptMaxClients: out.maxClients = value; break;
            case kOptMaxPerAddress: out.maxPerAddress = std::atoi(value.c_str()); break;
            case kOptHandshakeTimeout: out.handshakeTimeoutSeconds = std::atoi(value.c_str()); break;
            case kOptMemoryBudget: out.memoryBudgetMiB = std::atoi(value.c_str()); break;
            case kOptTimeout: out.timeoutSeconds = std::atoi(value.c_str()); break;
            case kOptLockStep: out.lockStep = true; break;
            case kOptProtocol:
                if (value != "auto" && value != "summary" && value != "flat")
                    return fail("--protocol takes auto, summary or flat, not " + value);
                out.protocol = value;
                break;
            case kOptNoCache: out.noCache = true; break;
            case kOptThreads: out.threads = std::atoi(value.c_str()); break;
            case kOptOutput: out.output = value; break;
            case kOptWholeSha256: out.wholeSha256 = true; break;
            case kOptFrom: out.fromUrl = value; break;
            case kOptList: out.listUrl = value; break;
            case kOptCacert: out.cacert = value; break;
            case kOptDryRun: out.dryRun = true; break;
            case kOptQuiet: out.quiet = true; break;
            case kOptVerbose: out.verbose = true; break;
            case kOptProgress: out.progress = true; break;
            default: break;
        }
    }
    // getopt_long has moved the free arguments behind the options. The window takes one of them as
    // its file when there is no command; anything more is an error.
    for (int i = optind; i < argc; ++i) {
        if (window && out.command == HeadlessCommand::None && !out.windowFile) {
            out.windowFile = argv[i];
        } else {
            return fail(std::string("unexpected argument: ") + argv[i]);
        }
    }
    if (out.windowFile && out.command != HeadlessCommand::None) {
        return fail("unexpected argument: " + *out.windowFile);
    }
    // A command runs without Qt: an option for the window's would do nothing.
    if (!out.toolkitArgs.empty() && out.command != HeadlessCommand::None) {
        return fail(out.toolkitArgs.front() + " is an option of the window's (Qt's), and " +
                    CommandNames(GoesBit(out.command)) + " runs without the window");
    }
    // With the window this is no error: no command means that the window opens.
    if (!window && out.command == HeadlessCommand::None) {
        return fail("give one of --server, --client, --check-stats, --crc or --publish (see " + program +
                    " --help)");
    }
    // Done after the loop because the command may come last: "--port 6000 --server FILE" is as
    // good as the other order.
    for (int id : given) {
        const OptionRow& row = *RowOf(id);
        if (row.goes != 0 && (row.goes & GoesBit(out.command)) == 0) {
            return fail(Long(row) + " goes with " + CommandNames(row.goes));
        }
    }
    // The table only says that an option goes with --server. That it also needs --repeat is
    // checked here and in the loop over the three other limits below.
    if (out.maxClients && !out.repeat) return fail("--max-clients goes with --repeat");
    if (out.quiet && out.verbose) return fail("--quiet and --verbose cannot go together");
    if (out.progress && (out.quiet || out.verbose))
        return fail(std::string("--progress and ") + (out.quiet ? "--quiet" : "--verbose") +
                    " cannot go together");
    if (out.progress && out.repeat) return fail("--progress goes with a server of one client, not --repeat");
    // HOST:PORT and [IPv6]:PORT, as people write an address: the port as --port takes it.
    if (out.address) {
        AddressForm form;
        std::string why;
        if (!SplitAddressForm(*out.address, form, why)) return fail("--address " + *out.address + ": " + why);
        if (form.port) {
            // Using the row of --port gives both spellings of the port the same limits.
            const OptionRow& portRow = *RowOf(kOptPort);
            if (!IsNumberIn(*form.port, portRow.low, portRow.high))
                return fail("--address " + *out.address + ": the port after the colon must be " +
                            RangeText(portRow));
            // Naming the port twice is accepted when both texts are equal, as in "--address
            // goodhost:6000 --port 6000".
            if (out.port && *out.port != *form.port)
                return fail("--address " + *out.address + " and --port " + *out.port + " name two ports");
            out.port = form.port;
        }
        // Replaced only now, because the messages above quote the address as typed. From here on
        // address holds the host alone and port the number.
        out.address = form.host;
    }
    for (const auto& [isGiven, name] :
         {std::pair{out.maxPerAddress.has_value(), "--max-per-address"},
          std::pair{out.handshakeTimeoutSeconds.has_value(), "--handshake-timeout"},
          std::pair{out.memoryBudgetMiB.has_value(), "--memory-budget"}}) {
        // Tests whether the option was given, not its value, so typing the default also calls for
        // --repeat.
        if (isGiven && !out.repeat) return fail(std::string(name) + " goes with --repeat");
    }
    if ((out.listUrl || out.cacert) && !out.fromUrl) {
        return fail(std::string(out.listUrl ? "--list" : "--cacert") + " goes with --from");
    }
    // The table lets these through, since they go with --client, but with --from there is no
    // mendle server to speak to and the list file sets the block size.
    if (out.fromUrl && (out.address || out.port || out.lockStep || out.blockSize || out.protocol)) {
        return fail(
            "--from takes the block size from the list file, and no --address, --port, --lock-step or "
            "--protocol");
    }
    // An explicit "auto" is refused like "summary", although it is the default; leaving --protocol
    // out is accepted.
    if (out.lockStep && out.protocol && *out.protocol != "flat")
        return fail("--lock-step speaks the exchange of lists: it goes with --protocol flat only");
    // Reached only when every check has passed; help, version and errors have returned before
    // this.
    result.run = true;
    return result;
}
