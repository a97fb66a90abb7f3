// The option parser of both programs: what each command line gives, and the
// one line that each bad argument prints before exit status 2.
#include "command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// What one parse leaves to check: the verdict (run or exit, and with which status), the options it
// filled in, and everything written to the two standard streams meanwhile.
struct Parsed {
    ParseResult result;
    CommandLine line;
    std::string err;
    std::string out;
};

// Runs ParseCommandLine once as if from main. The list is taken by value because the program name
// is put in front of it, so a caller can pass the same args again for the other program. window
// picks both that name and the parser's last argument, which keeps the two in step.
Parsed Parse(std::vector<std::string> args, bool window = true) {
    // This insert has to come before any pointer is taken, since it moves the strings. The name
    // carries a directory, while the messages expected below start with the bare "mendle" or
    // "mendle-cli", so the parser has to drop the path.
    args.insert(args.begin(), window ? "/usr/bin/mendle" : "/usr/bin/mendle-cli");
    std::vector<char*> argv;
    // The pointers reach into args, which must not change from here to the end of the call. The
    // strings die when Parse returns, so whatever the tests read from the result afterwards has to
    // own its text.
    for (auto& arg : args) argv.push_back(arg.data());
    // As in main, argv[argc] is null. The terminator is not counted: argc comes from args, not
    // from argv, so "--crc f" gives an argc of 3 and four pointers.
    argv.push_back(nullptr);
    Parsed parsed;
    // GoogleTest allows one capture of a stream at a time, so each capture begun here must be
    // ended below before Parse is called again.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    parsed.result = ParseCommandLine(static_cast<int>(args.size()), argv.data(), parsed.line, window);
    // Reading a capture also ends it and restores the stream, so a failed expectation in the
    // caller is printed where it can be seen.
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

// Runs each bad command line through both programs and compares the whole of the error output, so
// extra text such as a usage summary would fail as well as a wrong message.
TEST(CommandLine, BadArgumentsExitTwoWithOneLineNamingTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::string line;  // after "<program>: "
    };
    const Case cases[] = {
        {{"--client", "f", "--port", "0"}, "--port must be a whole number from 1 to 10000, not \"0\""},
        {{"--client", "f", "--port=10001"}, "--port must be a whole number from 1 to 10000, not \"10001\""},
        {{"--server", "f", "--port", "70000"},
         "--port must be a whole number from 1 to 10000, not \"70000\""},
        {{"--client", "f", "--port", "abc"}, "--port must be a whole number from 1 to 10000, not \"abc\""},
        {{"--client", "f", "--port="}, "--port must be a whole number from 1 to 10000, not \"\""},
        {{"--client", "f", "--port"}, "--port needs a value: a whole number from 1 to 10000"},
        {{"--crc", "f", "--threads", "0"}, "--threads must be a whole number from 1 to 1024, not \"0\""},
        {{"--client", "f", "--threads=1025"},
         "--threads must be a whole number from 1 to 1024, not \"1025\""},
        {{"--client", "f", "--block-size", "0"},
         "--block-size must be a whole number from 1 to 1024, not \"0\""},
        {{"--client", "f", "--block-size=1025"},
         "--block-size must be a whole number from 1 to 1024, not \"1025\""},
        {{"--server", "f", "--block-size", "16"},
         "--block-size goes with --client, --check-stats or --publish"},
        {{"--crc", "f", "--port", "5"}, "--port goes with --server or --client"},
        {{"--client", "f", "--address", "host:0"},
         "--address host:0: the port after the colon must be a whole number from 1 to 10000"},
        {{"--client", "f", "--address", ":5198"}, "--address :5198: a host is needed before the colon"},
        {{"--client", "f", "--address", "[::1]:0"},
         "--address [::1]:0: the port after the colon must be a whole number from 1 to 10000"},
        {{"--client", "f", "--address", "[::1"}, "--address [::1: the [ has no ]"},
        {{"--client", "f", "--address", "[::1]5198"}, "--address [::1]5198: only :PORT may follow the ]"},
        {{"--client", "f", "--address", "[]:5198"}, "--address []:5198: no address inside the brackets"},
        {{"--client", "f", "--address="}, "--address needs a host name or address, not an empty one"},
        {{"--client", "f", "--address", "[::1]:5198", "--port", "5199"},
         "--address [::1]:5198 and --port 5199 name two ports"},
        // --allow: each value a name, an address or a range of either family.
        {{"--server", "f", "--allow", "10.0.0.0/33"},
         "--allow 10.0.0.0/33: the prefix after the / must be a whole number from 0 to 32"},
        {{"--server", "f", "--allow", "fd00::/129"},
         "--allow fd00::/129: the prefix after the / must be a whole number from 0 to 128"},
        {{"--server", "f", "--allow", "10.0.0.0/"},
         "--allow 10.0.0.0/: the prefix after the / must be a whole number from 0 to 32"},
        {{"--server", "f", "--allow", "10.0.0.0/-8"},
         "--allow 10.0.0.0/-8: the prefix after the / must be a whole number from 0 to 32"},
        {{"--server", "f", "--allow", "10.0.0.7/24"},
         "--allow 10.0.0.7/24: the address has bits set past its /24 prefix (the range would be "
         "10.0.0.0/24)"},
        {{"--server", "f", "--allow", "goodhost/24"},
         "--allow goodhost/24: a range needs an IPv4 or IPv6 address before the /"},
        {{"--server", "f", "--allow", "10.0.0.300"}, "--allow 10.0.0.300: not an IPv4 address"},
        {{"--server", "f", "--allow", "fd00::g"}, "--allow fd00::g: not an IPv6 address"},
        {{"--server", "f", "--allow", "good host"},
         "--allow good host: not an address, a range or a host name"},
        {{"--server", "f", "--allow", "10.0.0.0/24,,fd00::/8"},
         "--allow needs a host name or address, not an empty one"},
        {{"--server", "f", "--allow", "10.0.0.0/24,fd00::/x"},
         "--allow fd00::/x: the prefix after the / must be a whole number from 0 to 128"},
        {{"--client", "f", "--address", "host:5198", "--port", "5199"},
         "--address host:5198 and --port 5199 name two ports"},
        {{"--client", "f", "--repeat"}, "--repeat goes with --server"},
        {{"--client", "f", "--bind", "127.0.0.1"}, "--bind goes with --server"},
        {{"--server", "f", "--bind="}, "--bind needs a local address, not an empty one"},
        {{"--server", "f", "--repeat=2"}, "--repeat takes no value"},
        {{"--server", "f", "--repeat", "--max-clients", "0"},
         "--max-clients must be a whole number from 1 to 1024, not \"0\""},
        {{"--server", "f", "--repeat", "--max-clients=1025"},
         "--max-clients must be a whole number from 1 to 1024, not \"1025\""},
        {{"--server", "f", "--max-clients", "4"}, "--max-clients goes with --repeat"},
        {{"--client", "f", "--progress", "-q"}, "--progress and --quiet cannot go together"},
        {{"--client", "f", "-v", "--progress"}, "--progress and --verbose cannot go together"},
        {{"--server", "f", "--repeat", "--progress"},
         "--progress goes with a server of one client, not --repeat"},
        {{"--check-stats", "f", "--progress"}, "--progress goes with --server, --client or --crc"},
        {{"--client", "f", "--max-clients", "4"}, "--max-clients goes with --server"},
        {{"--server", "f", "--max-per-address", "4"}, "--max-per-address goes with --repeat"},
        {{"--server", "f", "--handshake-timeout", "4"}, "--handshake-timeout goes with --repeat"},
        {{"--check-stats", "f", "--timeout", "4"}, "--timeout goes with --server or --client"},
        {{"--server", "f", "--repeat", "--max-per-address=0"},
         "--max-per-address must be a whole number from 1 to 1024, not \"0\""},
        {{"--server", "f", "--repeat", "--handshake-timeout", "3601"},
         "--handshake-timeout must be a whole number from 1 to 3600, not \"3601\""},
        {{"--server", "f", "--repeat", "--timeout", "0"},
         "--timeout must be a whole number from 1 to 86400, not \"0\""},
        {{"--crc", "f", "--check-stats", "f"},
         "only one command at a time: --check-stats after another command"},
        {{"--server"}, "--server needs a value: FILE"},
        {{"--server="}, "--server needs a file name, not an empty one"},
        {{"--bogus"}, "unknown or ambiguous option --bogus"},
        {{"--bogus=1"}, "unknown or ambiguous option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"--crc", "a", "b"}, "unexpected argument: b"},
        {{"a", "b"}, "unexpected argument: b"},
        {{"--publish", "f", "--port", "5"}, "--port goes with --server or --client"},
        {{"--client", "f", "--output", "l"}, "--output goes with --publish"},
        {{"--publish", "f", "--from", "http://h/f"}, "--from goes with --client"},
        {{"--client", "f", "--list", "http://h/f.mendle"}, "--list goes with --from"},
        {{"--client", "f", "--cacert", "c.pem"}, "--cacert goes with --from"},
        {{"--server", "f", "--dry-run"}, "--dry-run goes with --client"},
        {{"--client", "f", "--no-cache"}, "--no-cache goes with --server or --publish"},
        {{"--client", "f", "--from", "http://h/f", "--address", "h"},
         "--from takes the block size from the list file, and no --address, --port, --lock-step or "
         "--protocol"},
        {{"--client", "f", "--protocol", "rsync"}, "--protocol takes auto, summary or flat, not rsync"},
        {{"--client", "f", "--lock-step", "--protocol=summary"},
         "--lock-step speaks the exchange of lists: it goes with --protocol flat only"},
        {{"--server", "f", "--protocol", "flat"}, "--protocol goes with --client"},
        {{"--publish", "f", "--block-size", "1025"},
         "--block-size must be a whole number from 1 to 1024, not \"1025\""},
    };
    for (const auto& [args, line] : cases) {
        // Apart from the program name, both programs owe the same message; the one exception is
        // handled below.
        for (bool window : {true, false}) {
            Parsed p = Parse(args, window);
            const std::string program = window ? "mendle" : "mendle-cli";
            // The expected line is added to the failure text because the loop gives no other sign
            // of which case failed.
            EXPECT_FALSE(p.result.run) << line;
            EXPECT_EQ(p.result.exitStatus, kExitBadArgument) << line;
            // "a b" is a window file and a second name in mendle; in mendle-cli the first is already
            // unexpected.
            const std::string expected = !window && args[0] == "a" ? "unexpected argument: a" : line;
            // For the arguments "a" and "b" this expects "mendle: unexpected argument: b" from the
            // window program and "mendle-cli: unexpected argument: a" from the other. The
            // comparison takes in the final newline, so exactly one line is allowed.
            EXPECT_EQ(p.err, program + ": " + expected + "\n");
            // Errors belong on standard error alone; a script that reads the program's output must
            // not find them there.
            EXPECT_EQ(p.out, "");
        }
    }
}

// Checks that the way an option is written does not change what it means, then that each accepted
// value reaches its own field.
TEST(CommandLine, EqualsAndSeparateValuesGiveTheSameCommand) {
    // Four spellings of one command: values as separate arguments, values after "=", a mixture in
    // another order with the command in the middle, and shortened names. A new option that shares
    // a beginning with one of these, such as a second one starting with "--po", would make the
    // last form ambiguous and break it.
    const std::vector<std::string> forms[] = {
        {"--client", "bad.bin", "--address", "127.0.0.1", "--port", "2345", "--block-size", "4",
         "--lock-step"},
        {"--client=bad.bin", "--address=127.0.0.1", "--port=2345", "--block-size=4", "--lock-step"},
        {"--port=2345", "--lock-step", "--block-size", "4", "--client", "bad.bin", "--address=127.0.0.1"},
        {"--cli=bad.bin", "--addr", "127.0.0.1", "--po=2345", "--block=4", "--lock"},  // unambiguous prefixes
    };
    for (const auto& args : forms) {
        Parsed p = Parse(args, false);
        // Stops at a refused line, with the parser's own message as the reason, since the fields
        // mean nothing then.
        ASSERT_TRUE(p.result.run) << p.err;
        EXPECT_EQ(p.line.command, HeadlessCommand::Client);
        EXPECT_EQ(p.line.file, "bad.bin");
        EXPECT_EQ(p.line.address, "127.0.0.1");
        // The port is still text at this point, and it is optional: an unset one is equal to no
        // string, so this also proves that the option was noticed.
        EXPECT_EQ(p.line.port, "2345");
        EXPECT_EQ(p.line.blockSize, "4");
        EXPECT_TRUE(p.line.lockStep);
        EXPECT_EQ(p.err, "");
    }
    // A server line that uses nearly all the server's options together, to show that they do not
    // exclude one another. The limits on clients need --repeat beside them, as the first test
    // shows.
    Parsed server = Parse({"--server", "good.bin", "--allow=10.0.0.1", "--allow", "host", "--bind=127.0.0.1",
                           "--repeat", "--max-clients=1024", "--max-per-address", "8",
                           "--handshake-timeout=5", "--timeout", "60", "--no-cache"});
    ASSERT_TRUE(server.result.run) << server.err;
    EXPECT_EQ(server.line.command, HeadlessCommand::Server);
    // A second --allow adds to the list and does not replace the first; the order given is kept.
    EXPECT_EQ(server.line.allowHosts, (std::vector<std::string>{"10.0.0.1", "host"}));
    // Several at once: ranges and addresses of both families, with commas or in more options.
    Parsed ranges =
        Parse({"--server", "good.bin", "--allow", "10.0.0.0/24,fd00::/8", "--allow=::1,goodhost"});
    ASSERT_TRUE(ranges.result.run) << ranges.err;
    // Commas split one value into several entries and a further --allow goes on with the same
    // list: two entries from each option make four, in the order typed. The colons inside IPv6
    // addresses do not split anything.
    EXPECT_EQ(ranges.line.allowHosts,
              (std::vector<std::string>{"10.0.0.0/24", "fd00::/8", "::1", "goodhost"}));
    EXPECT_EQ(server.line.bindAddress, "127.0.0.1");
    EXPECT_TRUE(server.line.repeat);
    EXPECT_TRUE(server.line.noCache);
    // The second server line leaves --no-cache out, so this checks the default against the line
    // above.
    EXPECT_FALSE(ranges.line.noCache);
    // Zero can stand for "not given" because a typed 0 is refused: --threads takes 1 to 1024.
    EXPECT_EQ(server.line.threads, 0) << "one per core unless given";

    // Unlike --port or --block-size, --threads is not tied to one kind of command, so it is tried
    // with four of them.
    for (const char* command : {"--server", "--client", "--check-stats", "--crc"}) {
        Parsed p = Parse({command, "f", "--threads", "3"}, false);
        ASSERT_TRUE(p.result.run) << command << p.err;
        EXPECT_EQ(p.line.threads, 3) << command;
    }
    // 1024 is the highest number accepted; 1025 is among the bad arguments above. This limit is
    // kept as text, whereas the three checked next are already numbers.
    EXPECT_EQ(server.line.maxClients, "1024");
    EXPECT_EQ(server.line.maxPerAddress, 8);
    EXPECT_EQ(server.line.handshakeTimeoutSeconds, 5);
    EXPECT_EQ(server.line.timeoutSeconds, 60);
}

// A bare file name, or nothing at all, opens the window in mendle. mendle-cli has no window to
// open, so there an empty command line is a mistake.
TEST(CommandLine, WindowFileOnlyInTheWindowProgram) {
    Parsed window = Parse({"copy.bin"});
    ASSERT_TRUE(window.result.run);
    // No headless command together with a result that says run is how the parser asks for the
    // window.
    EXPECT_EQ(window.line.command, HeadlessCommand::None);
    EXPECT_EQ(window.line.windowFile, "copy.bin");
    EXPECT_TRUE(Parse({}).result.run);  // the window

    // The same empty list that was accepted just above: only the window flag differs.
    Parsed cli = Parse({}, false);
    EXPECT_FALSE(cli.result.run);
    EXPECT_EQ(cli.result.exitStatus, kExitBadArgument);
    EXPECT_EQ(cli.err,
              "mendle-cli: give one of --server, --client, --check-stats, --crc or --publish (see mendle-cli "
              "--help)\n");
}

// The window program has to sort its arguments into Qt's and its own. The test covers what is
// passed on, what stays with mendle, and which mixtures are refused.
TEST(CommandLine, QtsOwnOptionsGoToTheWindowBesideMendlesOwn) {
    using Args = std::vector<std::string>;
    // One accepted command line and how it is divided. A null windowFile means that no file was
    // named.
    struct Case {
        Args args;
        Args toolkit;  // what the window's QApplication gets, in order
        const char* windowFile;
    };
    // An option of Qt's that takes a value must carry the value along: in "-platform offscreen
    // copy.bin" the word offscreen goes to Qt and copy.bin is the window's file. If the value were
    // left behind, it would be taken for the file. The file may stand before or after Qt's
    // options.
    const Case cases[] = {
        {{"-style", "fusion"}, {"-style", "fusion"}, nullptr},
        {{"-style=fusion", "-reverse"}, {"-style=fusion", "-reverse"}, nullptr},
        {{"--style", "fusion", "--reverse"}, {"--style", "fusion", "--reverse"}, nullptr},
        {{"-platform", "offscreen", "copy.bin"}, {"-platform", "offscreen"}, "copy.bin"},
        {{"copy.bin", "-reverse", "-qwindowgeometry", "640x480+0+0"},
         {"-reverse", "-qwindowgeometry", "640x480+0+0"},
         "copy.bin"},
        {{"-stylesheet", "a.qss", "-display", ":1", "-name", "m", "-title", "t"},
         {"-stylesheet", "a.qss", "-display", ":1", "-name", "m", "-title", "t"},
         nullptr},
        // A value that looks like one of Qt's options is the value all the same.
        {{"-title", "-reverse"}, {"-title", "-reverse"}, nullptr},
        // After "--" every argument is mendle's.
        {{"--", "-reverse"}, {}, "-reverse"},
    };
    for (const auto& [args, toolkit, windowFile] : cases) {
        Parsed p = Parse(args);
        // args[0] labels the failures, so a case added here needs at least one argument.
        ASSERT_TRUE(p.result.run) << args[0] << ": " << p.err;
        EXPECT_EQ(p.line.command, HeadlessCommand::None) << args[0];
        // Qt's arguments must arrive as they were typed, in the same order and with one dash or
        // two: "--style" is not shortened to "-style".
        EXPECT_EQ(p.line.toolkitArgs, toolkit) << args[0];
        // Both sides turn "no file" into the same word, so one comparison covers the cases with a
        // file and those without. It also keeps a null pointer out of a string.
        EXPECT_EQ(p.line.windowFile.value_or("(none)"), windowFile ? windowFile : "(none)") << args[0];
        EXPECT_EQ(p.err, "");
    }

    // A command's own options keep their values, even one spelled like Qt's.
    Parsed client = Parse({"--client", "-title", "--address", "-display"});
    ASSERT_TRUE(client.result.run) << client.err;
    EXPECT_EQ(client.line.file, "-title");
    EXPECT_EQ(client.line.address, "-display");
    EXPECT_TRUE(client.line.toolkitArgs.empty());

    // A command line that must be refused, the program it is given to, and the message without the
    // program name.
    struct Refused {
        Args args;
        bool window;
        std::string line;
    };
    // Qt's options are refused beside a headless command whichever comes first, and the message
    // names both. A word that is not accepted as Qt's falls back to being read as short options,
    // so -platform=offscreen is reported by its first letter, -p. The same happens to -reverse in
    // mendle-cli, which reports -r.
    const Refused refused[] = {
        {{"-style"}, true, "-style needs a value (an option of Qt's, for the window)"},
        {{"copy.bin", "-platform"}, true, "-platform needs a value (an option of Qt's, for the window)"},
        {{"--crc", "f", "-style", "fusion"},
         true,
         "-style is an option of the window's (Qt's), and --crc runs without the window"},
        {{"-reverse", "--server", "f"},
         true,
         "-reverse is an option of the window's (Qt's), and --server runs without the window"},
        // Only the options Qt itself takes with "=" are taken so.
        {{"-platform=offscreen"}, true, "unknown option -p"},
        // mendle's own mistakes are still reported as before.
        {{"-style", "fusion", "--port", "0"},
         true,
         "--port must be a whole number from 1 to 10000, not \"0\""},
        {{"-reverse", "--port", "5"}, true, "--port goes with --server or --client"},
        {{"-style", "fusion", "--bogus"}, true, "unknown or ambiguous option --bogus"},
        // The terminal program has no window and knows nothing of Qt.
        {{"--crc", "f", "-reverse"}, false, "unknown option -r"},
    };
    for (const auto& [args, window, line] : refused) {
        Parsed p = Parse(args, window);
        EXPECT_FALSE(p.result.run) << line;
        EXPECT_EQ(p.result.exitStatus, kExitBadArgument) << line;
        EXPECT_EQ(p.err, std::string(window ? "mendle" : "mendle-cli") + ": " + line + "\n");
    }
}

// Help and version end the program like a mistake does, with run false, but with status 0 and
// their text on standard output.
TEST(CommandLine, HelpAndVersionInShortAndLongForms) {
    for (bool window : {true, false}) {
        const std::string program = window ? "mendle" : "mendle-cli";
        // "--he" is a shortened form that still fits one option only.
        for (const char* option : {"-h", "--help", "--he"}) {
            Parsed p = Parse({option}, window);
            EXPECT_FALSE(p.result.run);
            EXPECT_EQ(p.result.exitStatus, 0);
            // The printed help must be exactly what HelpText returns for this program, which lets
            // the next test examine the text without parsing anything.
            EXPECT_EQ(p.out, HelpText(program, window));
            // Searching backwards from position 0 can match at the very start only, so this is a
            // test for the prefix.
            EXPECT_EQ(p.out.rfind("usage: " + program + " ", 0), 0u) << p.out;
        }
        // The capital V matters: the small -v is --verbose, as the bad arguments above show.
        for (const char* option : {"-V", "--version"}) {
            Parsed p = Parse({option}, window);
            EXPECT_FALSE(p.result.run);
            EXPECT_EQ(p.result.exitStatus, 0);
            // Both programs print the same name here, so mendle-cli does not put its own into the
            // version line.
            EXPECT_EQ(p.out, "mendle Application 1.0.0.1\n");
        }
    }
}

// Checks the layout of the help text line by line, then its content with the line breaks taken
// out, for both programs.
TEST(CommandLine, HelpLinesFitEightyColumnsAndNameEveryOption) {
    for (bool window : {true, false}) {
        const std::string help = HelpText(window ? "mendle" : "mendle-cli", window);
        std::istringstream lines(help);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            // The size is counted in bytes, which equals columns as long as the help is plain
            // ASCII.
            EXPECT_LE(line.size(), 80u) << line;
            ++count;
        }
        // Without a least number of lines, an empty help text would pass the loop above.
        EXPECT_GT(count, 20);
        // Wrapped lines read as one text.
        std::string flat;
        // Turns newlines into spaces and each run of spaces into one, so "--port" at the end of a
        // line and "N" on the next, indented one are found as "--port N". The test for an empty
        // string comes before back(), which must not be called on one.
        for (char c : help) {
            if (c == '\n') c = ' ';
            if (c != ' ' || flat.empty() || flat.back() != ' ') flat += c;
        }
        // Besides the options, the defaults and ranges have to be in the help, so a changed limit
        // must be changed in this list too.
        for (const char* option : {"--server FILE",
                                   "--client FILE",
                                   "--check-stats FILE",
                                   "--crc FILE",
                                   "--address HOST",
                                   "--port N",
                                   "--block-size KB",
                                   "--bind ADDRESS",
                                   "--allow HOST",
                                   "--repeat",
                                   "--max-clients N",
                                   "--max-per-address N",
                                   "--handshake-timeout S",
                                   "--timeout S",
                                   "(default 256)",
                                   "(default 4)",
                                   "(default 10)",
                                   "(default 300)",
                                   "--lock-step",
                                   "--no-cache",
                                   "--threads N",
                                   "-h, --help",
                                   "-V, --version",
                                   "1 to 10000",
                                   "1 to 1024",
                                   "Exit status:"}) {
            EXPECT_NE(flat.find(option), std::string::npos) << option;
        }
        // The file without a command is offered by mendle alone, so "[FILE]" must be in its help
        // and must be absent from the other.
        EXPECT_EQ(help.find("[FILE]") != std::string::npos, window);
    }
}

// An address as people write it: HOST:PORT gives both; a bare name keeps --port.
TEST(CommandLine, AddressWithItsPort) {
    // An --address value, with or without --port, and the host and port that should come out of
    // it.
    struct Case {
        std::vector<std::string> args;
        std::string address;
        std::string port;  // empty: none given
    };
    // Without brackets, an address with several colons is taken whole: "::1" is a host and not a
    // host with port 1. With brackets, the port follows the "]" and the brackets are dropped,
    // while a zone such as %eth0 stays. The same port given twice is accepted; two different ones
    // are refused in the first test.
    const Case cases[] = {
        {{"--client", "f", "--address", "goodhost:6000"}, "goodhost", "6000"},
        {{"--client", "f", "--address=10.0.0.7:5198", "--port", "5198"}, "10.0.0.7", "5198"},
        {{"--client", "f", "--address", "goodhost", "--port", "7"}, "goodhost", "7"},
        {{"--client", "f", "--address", "goodhost"}, "goodhost", ""},
        {{"--client", "f", "--address", "::1"}, "::1", ""},
        {{"--client", "f", "--address", "fd00::7", "--port", "7"}, "fd00::7", "7"},
        {{"--client", "f", "--address", "[::1]:6000"}, "::1", "6000"},
        {{"--client", "f", "--address", "[fd00::7]"}, "fd00::7", ""},
        {{"--client", "f", "--address", "[fe80::1%eth0]:6000", "--port", "6000"}, "fe80::1%eth0", "6000"},
    };
    for (const auto& [args, address, port] : cases) {
        const Parsed parsed = Parse(args, false);
        ASSERT_TRUE(parsed.result.run) << parsed.err;
        EXPECT_EQ(parsed.line.address.value_or(""), address);
        // An unset port reads as an empty string here, to match the table.
        EXPECT_EQ(parsed.line.port.value_or(""), port);
    }
}

}  // namespace
