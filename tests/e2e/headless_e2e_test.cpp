// Whole repairs between two mendle processes on loopback, run as a user runs
// them from a terminal, and the command line's statuses and refusals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "forwarder.h"
#include "process.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether a socket listens on port (either family), within the bound.
bool WaitForListening(int port, std::chrono::milliseconds bound) {
    char wanted[16] = {};
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                // 0A: listening.
                if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart, and the test's name
        // keeps the tests of one process apart.
        m_dir = fs::temp_directory_path() / ("mendle_e2e_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed before its TearDown may have left a directory of the same name
        // once the id comes round again; its files must not be taken for this test's.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    // GoogleTest calls this after a failed ASSERT too, so the directory goes whatever the result.
    void TearDown() override { fs::remove_all(m_dir); }

    // Starts the program and returns while it runs: the caller must WaitFor the process before it
    // reads a status. The window program is the default, and tests of the terminal program pass
    // MENDLE_CLI_BINARY.
    Process Run(const std::vector<std::string>& args, const std::string& name,
                const std::string& program = MENDLE_BINARY) {
        return Spawn(program, args, m_dir.string(), name);
    }

    Process StartServer(const std::string& file, int port, std::vector<std::string> extra = {},
                        const std::string& program = MENDLE_BINARY) {
        std::vector<std::string> args{"--server", file, "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        Process server = Run(args, "server", program);
        // -q prints nothing: the kernel's table of sockets shows the port listening.
        if (std::find(extra.begin(), extra.end(), "-q") != extra.end()) {
            EXPECT_TRUE(WaitForListening(port, 10s)) << server.Err();
            return server;
        }
        // "serving FILE on every address, port N", with -v "Listening on all addresses, port N", and with
        // --repeat "... - listening on *:N".
        const bool repeat = std::find(extra.begin(), extra.end(), "--repeat") != extra.end();
        const std::string listening = repeat ? " - listening on *:" + std::to_string(port) + "\n"
                                             : ", port " + std::to_string(port) + "\n";
        EXPECT_TRUE(WaitForText(server.outPath, listening, 10s)) << server.Out() << server.Err();
        return server;
    }

    fs::path m_dir;
};

}  // namespace

TEST_F(Headless, RepairsADamagedCopyAtEachBlockSize) {
    struct Case {
        int blockSizeKB;
        size_t size;
        std::vector<size_t> damaged;  // byte offsets
        bool lockStep = false;        // both sides
    };
    const Case cases[] = {
        {1, 300 * 1024 + 300, {0, 5000, 300 * 1024 + 299}},
        {16, 3 * 1024 * 1024 + 1500, {16384 * 3 + 7, 3 * 1024 * 1024 + 1499}},
        {1024, 5 * 1024 * 1024, {0, 2 * 1024 * 1024 + 1}},
        {16, 16384 * 4, {}},  // identical copies
        {4, 2 * 1024 * 1024 + 100, {4096 * 3, 2 * 1024 * 1024 + 99}, true},
    };
    for (const auto& [blockSizeKB, size, damaged, lockStep] : cases) {
        std::vector<char> good = Pattern(size, static_cast<unsigned>(size));
        std::vector<char> bad = good;
        for (size_t offset : damaged) bad[offset] = static_cast<char>(~bad[offset]);
        Write(m_dir / "good.bin", good);
        Write(m_dir / "bad.bin", bad);
        int port = FreePort();
        std::vector<std::string> both;
        if (lockStep) both.push_back("--lock-step");
        Process server = StartServer("good.bin", port, both);
        std::vector<std::string> clientArgs{"--client",     "bad.bin",
                                            "--address",    "127.0.0.1",
                                            "--port",       std::to_string(port),
                                            "--block-size", std::to_string(blockSizeKB)};
        clientArgs.insert(clientArgs.end(), both.begin(), both.end());
        Process client = Run(clientArgs, "client");
        ASSERT_TRUE(WaitFor(client, 60s));
        ASSERT_TRUE(WaitFor(server, 30s));
        EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
        EXPECT_EQ(server.status, 0) << server.Out() << server.Err();
        EXPECT_EQ(Read(m_dir / "bad.bin"), good)
            << "block size " << blockSizeKB << (lockStep ? ", lock-step" : "");
        // Each side's summary, with the count of blocks that truly differ.
        std::set<size_t> blocks;
        for (size_t offset : damaged) blocks.insert(offset / (static_cast<size_t>(blockSizeKB) * 1024));
        const std::string moved = std::to_string(blocks.size()) + " of ";
        // A copy that needed nothing is not called repaired.
        EXPECT_NE(
            client.Out().find(damaged.empty() ? "\nbad.bin is identical: " : "\nrepaired bad.bin: " + moved),
            std::string::npos)
            << client.Out();
        EXPECT_NE(server.Out().find("\nserved good.bin to 127.0.0.1: " + moved), std::string::npos)
            << server.Out();
        if (damaged.empty()) {
            EXPECT_NE(client.Out().find("\nno block differs\n"), std::string::npos) << client.Out();
        }
    }
}

namespace {

// What a client closed before any answer is told: the likely causes, in one line.
const std::string kClosedBeforeAnswering =
    " closed the connection before answering: its --allow list may leave this machine out, it may serve as "
    "many clients from this address as it takes (--max-per-address), or it is not a mendle server\n";

// A raw connection from source to destination at port on loopback; -1 (errno
// set) when it is refused.
int ConnectFrom(const char* source, const char* destination, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, destination, &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // close may change errno, and callers compare it with ECONNREFUSED or print it, so it is
        // kept across the call.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

// What a read gives within the bound: 0 when the peer closed, -1 on a failure
// or when nothing came, else the bytes read.
ssize_t FirstRead(int fd, std::chrono::milliseconds bound) {
    pollfd entry{fd, POLLIN, 0};
    // Bounds the wait, since recv alone would block for as long as the peer stays silent. A wait
    // that runs out gives -1, so it can't be mistaken for the 0 of a close.
    if (poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return -1;
    char byte = 0;
    // An orderly close gives 0 and a reset gives -1, so a test that expects 0 asks for the first.
    return recv(fd, &byte, 1, 0);
}

}  // namespace

// The server serves one client and then ends, so this also shows that a refused stranger doesn't
// use up that one exchange.
TEST_F(Headless, AllowingOnlyItsClientTheServerClosesOnAStrangerAndStillRepairs) {
    std::vector<char> good = Pattern(200000, 6);
    std::vector<char> bad = good;
    bad[150000] ^= 1;
    Write(m_dir / "good.bin", good);
    Write(m_dir / "bad.bin", bad);
    int port = FreePort();
    Process server = StartServer("good.bin", port, {"--allow", "127.0.0.1"});
    int stranger = ConnectFrom("127.0.0.2", "127.0.0.1", port);
    // The connection itself succeeds although the stranger is not allowed: the kernel completes it
    // for a listening socket, and the server can judge the address only after that.
    ASSERT_GE(stranger, 0) << std::strerror(errno);
    EXPECT_EQ(FirstRead(stranger, 10s), 0) << "closed at once, nothing sent";
    close(stranger);
    // Waited for rather than read at once, as the server may print the line after the stranger has
    // seen the close.
    EXPECT_TRUE(WaitForText(server.outPath, "refused 127.0.0.2: not on the --allow list\n", 10s))
        << server.Out();

    Process client =
        Run({"--client", "bad.bin", "--address", "127.0.0.1", "--port", std::to_string(port)}, "client");
    ASSERT_TRUE(WaitFor(client, 30s));
    ASSERT_TRUE(WaitFor(server, 30s));
    EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
    EXPECT_EQ(server.status, 0) << server.Out() << server.Err();
    EXPECT_EQ(Read(m_dir / "bad.bin"), good);
    EXPECT_NE(server.Out().find("client 127.0.0.1 connected\n"), std::string::npos) << server.Out();
    // The stranger must not appear as a client at any time, only in the line of its refusal.
    EXPECT_EQ(server.Out().find("client 127.0.0.2"), std::string::npos) << server.Out();
    // A refusal is an ordinary event of the server's log: it stands on standard output, and
    // standard error stays empty.
    EXPECT_EQ(server.Err(), "") << "all went well";
}

// A client the server's --allow list leaves out hears only a close: its
// reason names the likely cause. The one-shot server waits on for its client.
TEST_F(Headless, AClientLeftOutByAllowIsToldWhy) {
    Write(m_dir / "file.bin", Pattern(20000, 10));
    const int port = FreePort();
    Process server = StartServer("file.bin", port, {"--allow", "127.0.0.2"});
    Process client =
        Run({"--client", "file.bin", "--address", "127.0.0.1", "--port", std::to_string(port)}, "client");
    ASSERT_TRUE(WaitFor(client, 30s));
    EXPECT_EQ(client.status, 4);
    EXPECT_NE(client.Err().find("127.0.0.1:" + std::to_string(port) + kClosedBeforeAnswering),
              std::string::npos)
        << client.Err();
    EXPECT_TRUE(WaitForText(server.outPath, "refused 127.0.0.1: not on the --allow list\n", 10s))
        << server.Out();
    kill(server.pid, SIGTERM);
    ASSERT_TRUE(WaitFor(server, 30s));
    EXPECT_EQ(server.status, 8);
}

// The server is tried on the address it wasn't bound to first, because after the one repair it has
// ended and nothing would answer anywhere.
TEST_F(Headless, BoundServerAnswersOnlyOnItsAddress) {
    std::vector<char> good = Pattern(200000, 7);
    std::vector<char> bad = good;
    bad[10] ^= 1;
    Write(m_dir / "good.bin", good);
    Write(m_dir / "bad.bin", bad);
    int port = FreePort();
    Process server = StartServer("good.bin", port, {"--bind", "127.0.0.1"});
    // The same port on another loopback address. A server listening on every address would answer
    // here.
    const int elsewhere = ConnectFrom("127.0.0.1", "127.0.0.2", port);
    EXPECT_EQ(elsewhere, -1) << "a connection to 127.0.0.2 was answered";
    // ECONNREFUSED means that the address was reached and nobody listened there; a failure to bind
    // the source address would show another error and prove nothing about the server.
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    if (elsewhere >= 0) close(elsewhere);

    // The address as people write it, with its port.
    Process client = Run({"--client", "bad.bin", "--address", "127.0.0.1:" + std::to_string(port)}, "client");
    ASSERT_TRUE(WaitFor(client, 30s));
    ASSERT_TRUE(WaitFor(server, 30s));
    EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
    EXPECT_EQ(server.status, 0) << server.Out() << server.Err();
    EXPECT_EQ(Read(m_dir / "bad.bin"), good);
}

// Repairs with the address as people write it, over both families: a server
// on every address (one socket takes both) reached at each, one bound to ::1,
// and one whose --allow ranges of both families let the client in and close
// on a stranger. The server names its client in its normal form.
TEST_F(Headless, RepairsOverBothFamiliesWithTheAddressAsPeopleWriteIt) {
    // Asked once. Cases that need IPv6 are passed over without it, and the test reports that at
    // its end.
    const bool ipv6 = HasIpv6Loopback();
    enum class Stranger { None, ConnectRefused, ClosedByAllow };  // a connection from 127.0.0.1 meanwhile
    struct Case {
        std::vector<std::string> server;  // beyond --server and --port
        std::vector<std::string> client;  // the address options; {port} stands for the port
        const char* peer;  // "client <peer> connected" in the server's lines (null: either family)
        Stranger stranger = Stranger::None;
    };
    const Case cases[] = {
        {{}, {"--address", "127.0.0.1:{port}"}, "127.0.0.1"},
        {{}, {"--address", "localhost:{port}"}, nullptr},  // whichever address of the name answers first
        {{}, {"--address", "::1", "--port", "{port}"}, "::1"},
        {{}, {"--address", "[::1]:{port}"}, "::1"},
        {{}, {"--address", "[::1]", "--port", "{port}"}, "::1"},
        {{"--bind", "::1"}, {"--address", "[::1]:{port}"}, "::1", Stranger::ConnectRefused},
        {{"--allow", "10.0.0.0/8,::1/128"}, {"--address", "[::1]:{port}"}, "::1", Stranger::ClosedByAllow},
    };
    for (const auto& [serverOptions, clientOptions, peer, stranger] : cases) {
        // The joined options name the case in a failure and also tell below whether it needs IPv6.
        std::string name;
        for (const auto& option : serverOptions) name += option + " ";
        for (const auto& option : clientOptions) name += option + " ";
        SCOPED_TRACE(name);
        const bool needsIpv6 = name.find("::") != std::string::npos;
        if (needsIpv6 && !ipv6) continue;
        std::vector<char> good = Pattern(300000, 21);
        std::vector<char> bad = good;
        bad[123456] ^= 1;
        Write(m_dir / "good.bin", good);
        Write(m_dir / "bad.bin", bad);
        const int port = FreePort();
        Process server = StartServer("good.bin", port, serverOptions);
        // The stranger has to come before the client, as the server ends with the client's
        // exchange.
        if (stranger != Stranger::None) {
            const int fd = ConnectFrom("127.0.0.1", "127.0.0.1", port);
            if (stranger == Stranger::ConnectRefused) {
                EXPECT_EQ(fd, -1) << "a server bound to ::1 answered on 127.0.0.1";
            } else {
                ASSERT_GE(fd, 0) << std::strerror(errno);
                EXPECT_EQ(FirstRead(fd, 10s), 0) << "closed at once, nothing sent";
                EXPECT_TRUE(WaitForText(server.outPath, "refused 127.0.0.1: not on the --allow list\n", 10s))
                    << server.Out();
            }
            if (fd >= 0) close(fd);
        }
        std::vector<std::string> args{"--client", "bad.bin"};
        // A copy, not a reference, since the placeholder is replaced in it and the case's own
        // options are const.
        for (std::string option : clientOptions) {
            const size_t at = option.find("{port}");
            // 6 is the length of "{port}". With port 5000, "[::1]:{port}" becomes "[::1]:5000"; an
            // option without the placeholder goes through as it is.
            if (at != std::string::npos) option.replace(at, 6, std::to_string(port));
            args.push_back(option);
        }
        Process client = Run(args, "client", MENDLE_CLI_BINARY);
        ASSERT_TRUE(WaitFor(client, 30s));
        ASSERT_TRUE(WaitFor(server, 30s));
        EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
        EXPECT_EQ(server.status, 0) << server.Out() << server.Err();
        EXPECT_EQ(Read(m_dir / "bad.bin"), good);
        // For localhost either family may have answered, so only the word before the address is
        // looked for.
        const std::string letIn =
            peer != nullptr ? std::string("client ") + peer + " connected\n" : "client ";
        EXPECT_NE(server.Out().find(letIn), std::string::npos) << server.Out();
    }
    // Comes after the loop, so the cases that need no IPv6 have run by now. A failure among them
    // still counts, as GoogleTest reports a failed test as failed even when it is skipped later.
    if (!ipv6) GTEST_SKIP() << "no IPv6 on loopback here: only the IPv4 case ran";
}

// The message must name the value at fault, and standard output must stay empty: the "serving"
// line there would mean that the server had started.
TEST_F(Headless, AnAddressThatCannotBeUsedIsRefusedBeforeListening) {
    Write(m_dir / "good.bin", Pattern(1000, 8));
    struct Case {
        std::vector<std::string> option;
        const char* named;  // in the message
    };
    const Case cases[] = {
        {{"--bind", "10.255.255.1"}, "10.255.255.1"},
        {{"--bind", "no.such.host.invalid"}, "no.such.host.invalid"},
        {{"--allow", "no.such.host.invalid"}, "no.such.host.invalid"},
        {{"--allow", "127.0.0.1", "--allow", "no.such.host.invalid"}, "no.such.host.invalid"},
        {{"--bind", "fd00::7"}, "fd00::7"},
        // A value that is no name, address or range: refused by the parser.
        {{"--allow", "10.0.0.0/33"}, "10.0.0.0/33: the prefix after the / must be"},
        {{"--allow", "fd00::/8,10.0.0.300"}, "10.0.0.300: not an IPv4 address"},
    };
    for (const auto& [option, named] : cases) {
        SCOPED_TRACE(option[0] + " " + option[1]);
        std::vector<std::string> args{"--server", "good.bin", "--port", std::to_string(FreePort())};
        args.insert(args.end(), option.begin(), option.end());
        Process p = Run(args, "refused");
        ASSERT_TRUE(WaitFor(p, 30s));
        EXPECT_EQ(p.status, 2);
        // The programs' messages start with their own name, here the window program's, as Run
        // starts that one by default.
        EXPECT_NE(p.Err().find(std::string("mendle: ")), std::string::npos) << p.Err();
        EXPECT_NE(p.Err().find(named), std::string::npos) << p.Err();
        EXPECT_EQ(p.Out(), "") << "nothing started";
    }
}

// Each stop in both outputs: the window's boxes and status lines under -v,
// the terminal's own reason otherwise.
TEST_F(Headless, SizeAndVersionStopsEndBothSidesWithTheirStatus) {
    // One byte of difference in size is enough to stop both sides, whatever the contents.
    Write(m_dir / "good.bin", Pattern(1000, 1));
    Write(m_dir / "bad.bin", Pattern(1001, 1));
    struct Case {
        std::vector<std::string> flags;
        std::string clientSize, serverSize, serverVersion;  // on standard error
        const char* clientOut;                              // on standard output
    };
    // The same two stops in two wordings: the first case has the lines shown with -v, the second
    // the plain ones.
    const Case cases[] = {
        {{"-v"},
         "File Size Mismatch: File sizes do not match.\nClient File Size 1001\n",
         "File Size Mismatch: File Sizes do not match.\nClient File Size 1001\nServer File Size "
         "1000\nStopping "
         "Server",
         "Version Mismatch: Versions do not match.\nClient Version 1.0006\nServer Version 1.0006 \nStopping "
         "Server",
         "Connection Status: Not Connected. Enter an Address to a Server"},
        {{},
         "mendle: the two copies differ in size (1,001 bytes here)\n",
         "mendle: the client 127.0.0.1 has 1,001 bytes, the good copy 1,000: the two copies differ in size\n",
         "mendle: the client 127.0.0.1 offered version \"1.0006\"; this server speaks \"1.0006 \"\n",
         "connected to 127.0.0.1:"},
    };
    for (const auto& [flags, clientSize, serverSize, serverVersion, clientOut] : cases) {
        SCOPED_TRACE(flags.empty() ? "words" : "form lines");
        int port = FreePort();
        Process server = StartServer("good.bin", port, flags);
        // The address named, as "localhost" may be ::1 first and the words name the client.
        std::vector<std::string> args{"--client",  "bad.bin", "--address",
                                      "127.0.0.1", "--port",  std::to_string(port)};
        args.insert(args.end(), flags.begin(), flags.end());
        Process client = Run(args, "client");
        ASSERT_TRUE(WaitFor(client, 30s));
        ASSERT_TRUE(WaitFor(server, 30s));
        // Both sides learn of the mismatch and end with the same status, 6.
        EXPECT_EQ(client.status, 6);
        EXPECT_EQ(server.status, 6);
        EXPECT_NE(client.Err().find(clientSize), std::string::npos) << client.Err();
        EXPECT_NE(server.Err().find(serverSize), std::string::npos) << server.Err();
        EXPECT_NE(client.Out().find(clientOut), std::string::npos) << client.Out();

        // A peer offering another version, written from the bytes the server expects.
        port = FreePort();
        // The first server has ended with its one client, so the second stop needs a new server,
        // on a new port.
        server = StartServer("good.bin", port, flags);
        int peer = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Six characters and two zero bytes, eight in all. The server's own version has a space
        // after the 6, as its message shows, so this offer differs from it in the seventh byte.
        const char offer[8] = {'1', '.', '0', '0', '0', '6', 0, 0};
        ASSERT_EQ(send(peer, offer, sizeof offer, 0), 8);
        char verdict[6] = {};
        // TCP may deliver the six bytes in pieces; MSG_WAITALL makes the one call wait for all of
        // them.
        ASSERT_EQ(recv(peer, verdict, sizeof verdict, MSG_WAITALL), 6);
        // Compared as bytes, with the zero at the end, which a string comparison would leave out.
        EXPECT_EQ(std::memcmp(verdict, "NOVER\0", 6), 0);
        // The peer's socket is still open here, so the server ends because of its verdict and not
        // because the peer went away. A version mismatch has a status of its own, 5.
        ASSERT_TRUE(WaitFor(server, 30s));
        close(peer);
        EXPECT_EQ(server.status, 5);
        EXPECT_NE(server.Err().find(serverVersion), std::string::npos) << server.Err();
    }
}

TEST_F(Headless, RefusedConnectionAndUnopenableFiles) {
    Write(m_dir / "bad.bin", Pattern(100, 2));
    // The form's lines under -v, the reason on standard error either way.
    Process client = Run({"--client", "bad.bin", "--port", std::to_string(FreePort()), "-v"}, "client");
    ASSERT_TRUE(WaitFor(client, 30s));
    EXPECT_EQ(client.status, 4);
    EXPECT_NE(client.Out().find("Connection Status: Cannot Connect. Invalid Socket..."), std::string::npos);
    EXPECT_NE(client.Err().find(": Connection refused\n"), std::string::npos) << client.Err();

    Process missing = Run({"--server", "missing.bin", "--port", std::to_string(FreePort())}, "missing");
    ASSERT_TRUE(WaitFor(missing, 30s));
    EXPECT_EQ(missing.status, 3);
    // Empty output shows that the file was tried before the server announced itself.
    EXPECT_EQ(missing.Out(), "");
    EXPECT_NE(missing.Err().find("missing.bin: No such file or directory\n"), std::string::npos)
        << missing.Err();

    // The form's port rule is the command line's: refused before the form runs.
    Process port0 = Run({"--client", "bad.bin", "--port", "0"}, "port0");
    ASSERT_TRUE(WaitFor(port0, 30s));
    EXPECT_EQ(port0.status, 2);
    // The whole of standard error is compared, so the refusal is this one line, with the value
    // quoted as it was typed.
    EXPECT_EQ(port0.Err(), "mendle: --port must be a whole number from 1 to 10000, not \"0\"\n");
    EXPECT_EQ(port0.Out(), "");
}

// A server that takes the connection and drops it: the status of a lost
// connection, and on standard error whom it was lost with and why that may be.
TEST_F(Headless, ALostConnectionNamesThePeer) {
    Write(m_dir / "bad.bin", Pattern(100, 2));
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    const int port = FreePort();
    // As the programs do: a connection of the port's last user may still be in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    for (const std::string program : {MENDLE_BINARY, MENDLE_CLI_BINARY}) {
        const std::string name = fs::path(program).filename().string();
        Process client =
            Run({"--client", "bad.bin", "--address", "127.0.0.1", "--port", std::to_string(port), "-v"},
                "client", program);
        // Closed at its offer, the client connects once more with the exchange of lists: dropped too.
        for (int connection = 0; connection < 2; ++connection) {
            pollfd waiting{listening, POLLIN, 0};
            ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << "the client did not connect";
            ::close(::accept(listening, nullptr, nullptr));
        }
        ASSERT_TRUE(WaitFor(client, 30s));
        EXPECT_EQ(client.status, 4) << client.Out() << client.Err();
        EXPECT_NE(client.Out().find("Connection Status: Connection Lost. Operation Not Completed\n"),
                  std::string::npos)
            << client.Out();
        // Closed or reset, as the timing has it, before any answer: the peer is
        // named, and the likely cause.
        const std::string err = client.Err();
        EXPECT_EQ(err, name + ": 127.0.0.1:" + std::to_string(port) + kClosedBeforeAnswering);
    }
    ::close(listening);
}

TEST_F(Headless, FileCommandsShowTheirFigures) {
    // "123456789" is the usual check input for checksums; its CRC-32 is CBF43926, so the figure
    // doesn't rest on the program's own word.
    Write(m_dir / "nine.bin", std::vector<char>{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // Exactly one block of 16 KB, to pin down how a size without a remainder is counted.
    Write(m_dir / "blocks.bin", std::vector<char>(16384, 'x'));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    };
    // A size that is a whole multiple counts one more block: 16384 / 16384 + 1 = 2, and with 1 KB
    // blocks 16384 / 1024 + 1 = 17. The data beside it is 4 bytes a block: 2 * 4 = 8 bytes round
    // to 0.01 KB, 17 * 4 = 68 bytes to 0.07 KB.
    const Case cases[] = {
        {{"--crc", "nine.bin"}, 0, {"nine.bin: CRC-32 CBF43926 (9 bytes)"}},
        {{"--check-stats", "blocks.bin"}, 0, {"blocks.bin: 16,384 bytes (16.0 KiB), 2 blocks of 16 KB"}},
        {{"--crc", "nine.bin", "-v"},
         0,
         {"File Status: File Size is 9 bytes", "CRC-32 Calc / Transfer Status: CBF43926"}},
        {{"--check-stats", "blocks.bin", "-v"},
         0,
         {"No.of Segments: 2 = 0.01 KB of data", "File Status: File Size is 16.00 KB"}},
        {{"--check-stats", "blocks.bin", "--block-size", "1", "-v"},
         0,
         {"No.of Segments: 17 = 0.07 KB of data"}},
        {{"--crc", "nowhere.bin", "-v"}, 3, {"File Status: Cannot Open File"}},
    };
    for (const auto& [args, status, lines] : cases) {
        Process p = Run(args, "command");
        ASSERT_TRUE(WaitFor(p, 30s));
        EXPECT_EQ(p.status, status) << args[0] << " " << args[1];
        for (const auto& line : lines) EXPECT_NE(p.Out().find(line + "\n"), std::string::npos) << p.Out();
        // Without -v the one line is the entire output. With it other lines may stand around the
        // expected ones, so those are only searched for.
        if (args.back() != "-v") {
            EXPECT_EQ(p.Out(), lines[0] + "\n");
        }
    }
    // With -v a missing file is reported on standard output, as the last case shows; without it
    // the reason goes to standard error alone.
    Process missing = Run({"--crc", "nowhere.bin"}, "missing");
    ASSERT_TRUE(WaitFor(missing, 30s));
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.Out(), "");
    EXPECT_EQ(missing.Err(), "mendle: nowhere.bin: No such file or directory\n");
}

// One form, one output: both programs print the same lines, end with the same
// status, and give the same reasons (each under its own name).
TEST_F(Headless, BothProgramsPrintTheSameForTheSameCommand) {
    Write(m_dir / "nine.bin", std::vector<char>{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    Write(m_dir / "blocks.bin", std::vector<char>(40000, 'x'));
    // Chosen once for both programs, because the port is part of the messages compared. Nobody
    // listens on it, so both clients are refused.
    const std::string port = std::to_string(FreePort());
    // Two commands that succeed, and four that fail in different ways: a missing file, a refused
    // connection, a port out of range and an address that can't be bound.
    const std::vector<std::string> commands[] = {
        {"--crc", "nine.bin"},
        {"--check-stats", "blocks.bin", "--block-size", "2"},
        {"--crc", "missing.bin"},
        {"--client", "blocks.bin", "--address", "127.0.0.1", "--port", port},
        {"--client", "blocks.bin", "--port", "99999"},
        {"--server", "blocks.bin", "--bind", "192.0.2.1"},  // an address of no machine here
    };
    for (const auto& args : commands) {
        // The first program has ended before the second starts, so they don't meet over the file.
        Process window = Run(args, "window", MENDLE_BINARY);
        ASSERT_TRUE(WaitFor(window, 30s));
        Process cli = Run(args, "cli", MENDLE_CLI_BINARY);
        ASSERT_TRUE(WaitFor(cli, 30s));
        EXPECT_EQ(window.status, cli.status) << args[0] << " " << args[1];
        EXPECT_EQ(window.Out(), cli.Out()) << args[0] << " " << args[1];
        std::string windowErr = window.Err();
        std::string cliErr = cli.Err();
        // Puts the terminal program's name in place of the window program's, 8 characters by 12,
        // and goes on after the inserted text. What is left must then be equal.
        for (size_t at = 0; (at = windowErr.find("mendle: ", at)) != std::string::npos; at += 12)
            windowErr.replace(at, 8, "mendle-cli: ");
        EXPECT_EQ(windowErr, cliErr) << args[0] << " " << args[1];
    }
}

TEST_F(Headless, BadArgumentsAreRefusedInOneLine) {
    // An unknown option, missing values, a value that is no number, block sizes on either side of
    // 1 to 1024, an option the server doesn't take, and two commands at once. No f.bin exists, and
    // the status must still be 2 and not the 3 of a file that can't be opened.
    const std::vector<std::string> cases[] = {
        {"--bogus"},
        {"--server"},
        {"--client", "f.bin", "--port", "abc"},
        {"--client", "f.bin", "--port"},
        {"--client", "f.bin", "--block-size", "0"},
        {"--client", "f.bin", "--block-size", "1025"},
        {"--server", "f.bin", "--block-size", "16"},
        {"--crc", "f.bin", "--check-stats", "f.bin"},
    };
    for (const std::string program : {MENDLE_BINARY, MENDLE_CLI_BINARY}) {
        const std::string name = fs::path(program).filename().string();
        for (const auto& args : cases) {
            Process p = Run(args, "bad", program);
            ASSERT_TRUE(WaitFor(p, 30s));
            EXPECT_EQ(p.status, 2) << name << " " << args[0];
            const std::string err = p.Err();
            // rfind from position 0 matches only at the start, so the program's name has to come
            // first.
            EXPECT_EQ(err.rfind(name + ": ", 0), 0u) << err;
            // One newline in all: the reason without the help text after it.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(p.Out(), "");
        }
        // Help and version are no errors: both answer on standard output.
        Process help = Run({"--help"}, "help", program);
        ASSERT_TRUE(WaitFor(help, 30s));
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.Out().find("Exit status:"), std::string::npos);
        Process version = Run({"-V"}, "version", program);
        ASSERT_TRUE(WaitFor(version, 30s));
        // The text is the same for both programs, unlike their messages, which carry each one's
        // own name.
        EXPECT_EQ(version.Out(), "mendle Application 1.0.0.1\n");
    }
}

// What a command cannot be given (an output that is its input, memory for a
// checksum pass) ends it with its status and the reason in one line, never
// an abort and never a file lost. Rows with an address-space limit (ulimit -v,
// in KiB: room for the program, not for the pass) run only in plain builds:
// the sanitizers reserve more than any limit leaves.
TEST_F(Headless, WhatCannotBeHadEndsWithItsStatusAndOneLine) {
    const std::vector<char> good = Pattern(1 << 20, 11);
    [[maybe_unused]] const int port = FreePort();  // the rows of plain builds
    struct Case {
        std::vector<std::string> args;
        int limitKiB;  // 0: none
        int status;
        const char* line;  // the start of standard error's one line
    } cases[] = {
        {{"--publish", "good.bin", "--output", "good.bin"},
         0,
         2,
         "mendle-cli: good.bin: is the file being read"},
        {{"--publish", "good.bin", "--output", "./good.bin"},
         0,
         2,
         "mendle-cli: ./good.bin: is the file being read"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        {{"--publish", "good.bin"}, 40000, 1, "mendle-cli: good.bin: "},
        {{"--client", "good.bin", "--address", "127.0.0.1", "--port", std::to_string(port)},
         40000,
         1,
         "mendle-cli: "},
#endif
    };
    for (const auto& [args, limitKiB, status, line] : cases) {
        Write(m_dir / "good.bin", good);
        fs::resize_file(m_dir / "good.bin", 64 << 20);  // 64 MiB, sparse: four ranges of the pass
        std::vector<std::string> shell{"-c", "ulimit -v " + std::to_string(limitKiB) + "; exec \"$0\" \"$@\"",
                                       MENDLE_CLI_BINARY};
        if (limitKiB == 0) shell[1] = "exec \"$0\" \"$@\"";
        shell.insert(shell.end(), args.begin(), args.end());
        Process p = Run(shell, "limited", "/bin/sh");
        ASSERT_TRUE(WaitFor(p, 60s));
        const std::string what = args[0] + " " + args[1] + " (limit " + std::to_string(limitKiB) + " KiB)";
        EXPECT_EQ(p.status, status) << what << ": " << p.Err();
        const std::string err = p.Err();
        EXPECT_EQ(err.rfind(line, 0), 0u) << what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << ": " << err;
        std::vector<char> kept = Read(m_dir / "good.bin");
        kept.resize(good.size());
        EXPECT_EQ(kept, good) << what;
        EXPECT_EQ(fs::file_size(m_dir / "good.bin"), 64u << 20) << what;
        EXPECT_FALSE(fs::exists(m_dir / "good.bin.mendle")) << what;
    }
}

// The terminal program and the window program's terminal mode are one form:
// each repairs from the other, the values given either way.
TEST_F(Headless, CliAndWindowProgramRepairEachOther) {
    struct Case {
        const char* server;
        const char* client;
        bool equalsForm;  // --opt=value rather than --opt value
    };
    // The programs change places between the two cases, and the form of the options changes with
    // them.
    const Case cases[] = {{MENDLE_CLI_BINARY, MENDLE_BINARY, false},
                          {MENDLE_BINARY, MENDLE_CLI_BINARY, true}};
    for (const auto& [serverProgram, clientProgram, equalsForm] : cases) {
        // 700 * 1024 + 5 bytes are 175 blocks of 4 KB and one of 5 bytes, 176 in all.
        std::vector<char> good = Pattern(700 * 1024 + 5, 77);
        std::vector<char> bad = good;
        // The offsets fall in blocks 0, 40 and 175, the last being the short one, hence "3 of 176
        // blocks" below. The braces give all three the type size_t, which the list needs to have
        // one element type.
        for (size_t offset : {size_t{3}, size_t{4096 * 40 + 1}, good.size() - 1}) bad[offset] ^= 0x33;
        Write(m_dir / "good.bin", good);
        Write(m_dir / "bad.bin", bad);
        const int port = FreePort();
        Process server = StartServer("good.bin", port, {}, serverProgram);
        const std::vector<std::string> args =
            equalsForm ? std::vector<std::string>{"--client=bad.bin", "--address=127.0.0.1",
                                                  "--port=" + std::to_string(port), "--block-size=4"}
                       : std::vector<std::string>{"--client",     "bad.bin", "--address",
                                                  "127.0.0.1",    "--port",  std::to_string(port),
                                                  "--block-size", "4"};
        Process client = Run(args, "client", clientProgram);
        ASSERT_TRUE(WaitFor(client, 60s));
        ASSERT_TRUE(WaitFor(server, 30s));
        EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
        EXPECT_EQ(server.status, 0) << server.Out() << server.Err();
        EXPECT_EQ(Read(m_dir / "bad.bin"), good) << serverProgram << " serving " << clientProgram;
        EXPECT_NE(client.Out().find("\nrepaired bad.bin: 3 of 176 blocks"), std::string::npos)
            << client.Out();
    }
}

// The exchange is held open by a forwarder that has passed the server's
// first bytes only (the list and a few hundred blocks): the kill comes while
// the transfer is under way, never after its end.
TEST_F(Headless, TerminatingEitherSideMidTransferLeavesWholeBlocks) {
    constexpr size_t kBlock = 1024;
    constexpr size_t kBlocks = 20000;
    // The summary (at most about the hash list's 8 bytes a block in symbols, then that list) and about
    // 300 blocks with their hashes.
    constexpr size_t kPassed = kBlocks * 16 + 300 * (kBlock + 32);
    std::vector<char> good = Pattern(kBlock * kBlocks, 3);
    std::vector<char> bad = good;
    for (size_t i = 0; i < kBlocks; ++i) bad[i * kBlock + i % kBlock] ^= 0x5A;
    for (bool killClient : {true, false}) {
        SCOPED_TRACE(killClient ? "client killed" : "server killed");
        Write(m_dir / "good.bin", good);
        Write(m_dir / "bad.bin", bad);
        int port = FreePort();
        Process server = StartServer("good.bin", port);
        Forwarder forwarder(port, kPassed);
        Process client =
            Run({"--client", "bad.bin", "--port", std::to_string(forwarder.Port()), "--block-size", "1"},
                "client");
        ASSERT_TRUE(WaitForText(client.outPath, "20,000 blocks differ\n", 30s)) << client.Out();
        // Every byte the forwarder passes is with the client: the transfer is held mid-way.
        ASSERT_TRUE(forwarder.WaitUntilHolding(30s)) << "passed " << forwarder.Passed();
        Process& victim = killClient ? client : server;
        Process& peer = killClient ? server : client;
        kill(victim.pid, SIGTERM);
        ASSERT_TRUE(WaitFor(victim, 30s));
        if (!killClient) forwarder.ServerGone();
        ASSERT_TRUE(WaitFor(peer, 30s)) << peer.Out() << peer.Err() << "passed " << forwarder.Passed()
                                        << (forwarder.Holding() ? ", holding" : "");
        EXPECT_EQ(victim.status, 8) << victim.Out() << victim.Err();
        // What the stop left, and no network error of its own making beside it.
        const std::string said = victim.Err();
        EXPECT_NE(said.find(killClient ? " blocks repaired; run again to fetch the rest\n"
                                       : " blocks sent to 127.0.0.1\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("Broken pipe"), std::string::npos) << said;
        EXPECT_EQ(said.find("the connection was closed"), std::string::npos) << said;
        EXPECT_EQ(peer.status, 4) << peer.Out() << peer.Err();
        // A failure, never a summary of a success.
        EXPECT_EQ(peer.Out().find(killClient ? "served " : "repaired "), std::string::npos) << peer.Out();
        EXPECT_NE(peer.Err(), "");
        std::vector<char> now = Read(m_dir / "bad.bin");
        ASSERT_EQ(now.size(), good.size());
        size_t repaired = 0;
        for (size_t i = 0; i < kBlocks; ++i) {
            auto begin = static_cast<std::ptrdiff_t>(i * kBlock);
            bool isGood = std::equal(now.begin() + begin, now.begin() + begin + kBlock, good.begin() + begin);
            bool isBad = std::equal(now.begin() + begin, now.begin() + begin + kBlock, bad.begin() + begin);
            ASSERT_TRUE(isGood || isBad) << "block " << i << " is neither copy";
            repaired += isGood ? 1 : 0;
        }
        EXPECT_LT(repaired, kBlocks);
        // A client that outlives its server keeps every whole block passed to it.
        if (!killClient) {
            EXPECT_GE(repaired, 200u) << client.Out() << client.Err() << "passed " << forwarder.Passed();
        }
    }
}

// A closed standard output (| head -2) fails the client's writes, and the
// repair goes on to its end: the forwarder holds the server's answer until the
// reader has gone, so that the lines after it ("connecting to", "connected
// to") meet a closed pipe.
TEST_F(Headless, AClosedOutputNeverStopsARepair) {
    std::vector<char> good = Pattern(300 * 1024, 12);
    std::vector<char> bad = good;
    for (size_t offset : {size_t{5}, size_t{100000}, good.size() - 1}) bad[offset] ^= 0x21;
    Write(m_dir / "good.bin", good);
    Write(m_dir / "bad.bin", bad);
    const int port = FreePort();
    Process server = StartServer("good.bin", port);
    // A limit of 0 holds back the server's very first byte, so the client can't get past its wait
    // for the answer before Release.
    Forwarder forwarder(port, 0);
    int lines[2];
    ASSERT_EQ(pipe(lines), 0);
    const std::string portText = std::to_string(forwarder.Port());
    // Forked by hand, because the test needs to own the reading end of the client's standard
    // output and close it midway.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(lines[1], 1);
        // The child must not keep the reading end: as long as any process has it open, the pipe
        // has a reader and writes to it don't fail.
        close(lines[0]);
        close(lines[1]);
        // Standard error is thrown away, as this test judges the client by its status and the
        // file.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (chdir(m_dir.c_str()) != 0) _exit(127);
        execl(MENDLE_CLI_BINARY, MENDLE_CLI_BINARY, "--client", "bad.bin", "--address", "127.0.0.1", "--port",
              portText.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves at once, without running the test program's
        // own exit handlers in the child.
        _exit(127);
    }
    // With this copy of the writing end gone, the read below meets the end of the pipe if the
    // client dies early, and the loop ends.
    close(lines[1]);
    // As head -2: two lines, then the reading end closes.
    std::string read;
    char byte = 0;
    while (std::count(read.begin(), read.end(), '\n') < 2 && ::read(lines[0], &byte, 1) == 1) read += byte;
    // Must come before Release: only then do the client's later lines meet a pipe without a
    // reader.
    close(lines[0]);
    EXPECT_EQ(std::count(read.begin(), read.end(), '\n'), 2) << read;
    forwarder.Release();
    // Wraps the pid from fork, so that WaitFor can collect this child like those started by Run.
    Process client;
    client.pid = pid;
    ASSERT_TRUE(WaitFor(client, 60s));
    ASSERT_TRUE(WaitFor(server, 30s));
    EXPECT_EQ(client.status, 0) << "141 is SIGPIPE";
    EXPECT_EQ(server.status, 0) << server.Out() << server.Err();
    EXPECT_EQ(Read(m_dir / "bad.bin"), good);
}

// A peer that takes the connection and says nothing: each side gives up after
// its --timeout, and its reason names the option.
TEST_F(Headless, TimeoutEndsAWaitForASilentPeer) {
    Write(m_dir / "file.bin", Pattern(50000, 9));
    for (const bool client : {true, false}) {
        SCOPED_TRACE(client ? "client" : "server");
        Process side;
        // Both start at -1, as the client's case opens two sockets and the server's case one; the
        // listening one is closed only if it was opened.
        int silent = -1;
        int listening = -1;
        if (client) {
            listening = ::socket(AF_INET, SOCK_STREAM, 0);
            // Binds and listens in one step, so the port is already held by this socket when the
            // client is told of it.
            const int port = ListenOnLowPort(listening);
            ASSERT_NE(port, 0);
            side = Run({"--client", "file.bin", "--address", "127.0.0.1", "--port", std::to_string(port),
                        "--timeout", "1"},
                       "side");
            pollfd waiting{listening, POLLIN, 0};
            ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << "the client did not connect";
            // The connection is taken and kept open without a byte sent, so the client has nothing
            // to wait for but its own timeout.
            silent = ::accept(listening, nullptr, nullptr);
        } else {
            const int port = FreePort();
            // The other way round: here the server waits for the first bytes of a client that only
            // connects.
            side = StartServer("file.bin", port, {"--timeout", "1"});
            silent = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        // The silent socket stays open until the side has ended. Closed earlier, it would show a
        // lost connection instead of a wait that ran out.
        ASSERT_TRUE(WaitFor(side, 30s));
        EXPECT_EQ(side.status, 4) << side.Out() << side.Err();
        EXPECT_NE(side.Err().find(": no answer within 1 s (--timeout)\n"), std::string::npos) << side.Err();
        ::close(silent);
        if (listening >= 0) ::close(listening);
    }
}

// One server process takes both rounds, which the tests without --repeat can't show, as their
// servers end after one client.
TEST_F(Headless, RepeatingServerServesEachClientAndEndsOnInterrupt) {
    std::vector<char> good = Pattern(100000, 4);
    Write(m_dir / "good.bin", good);
    int port = FreePort();
    Process server = StartServer("good.bin", port, {"--repeat"});
    for (int round = 0; round < 2; ++round) {
        std::vector<char> bad = good;
        // Byte 0 in the first round and byte 40000 in the second, one damaged block each time,
        // which the counts in the log rely on.
        bad[static_cast<size_t>(round) * 40000] ^= 1;
        Write(m_dir / "bad.bin", bad);
        Process client = Run({"--client", "bad.bin", "--port", std::to_string(port)}, "client");
        ASSERT_TRUE(WaitFor(client, 30s));
        EXPECT_EQ(client.status, 0) << client.Out();
        EXPECT_EQ(Read(m_dir / "bad.bin"), good) << "round " << round;
    }
    // Waiting for the next client, the server ends at once on Ctrl-C.
    kill(server.pid, SIGINT);
    ASSERT_TRUE(WaitFor(server, 10s));
    EXPECT_EQ(server.status, 8);
    // The log: each client served, and the fleet's end, on one stream.
    const std::string out = server.Out();
    // Counts the log's lines for one block sent; starting each search one further on keeps it from
    // finding the same place again.
    size_t sent = 0;
    for (size_t at = out.find(" sent 1 block ("); at != std::string::npos;
         at = out.find(" sent 1 block (", at + 1))
        ++sent;
    EXPECT_EQ(sent, 2u) << out;
    // The closing line adds up both rounds: two exchanges of one block each make 2 blocks.
    EXPECT_NE(out.find(" - stopped: 2 exchanges served, 0 failed, 2 blocks"), std::string::npos) << out;
    EXPECT_EQ(server.Err(), "");
}

namespace {

// Where the program's standard output goes; the programs word their progress differently on a
// terminal.
enum class Into { Terminal, Pipe, File };

// mendle-cli run in dir with its standard output into a pseudo-terminal (as
// both outputs), a pipe or a file, and what it wrote there; standard error
// goes to err unless on the terminal.
std::string RunInto(Into into, const std::vector<std::string>& args, const fs::path& dir, int& status,
                    std::string& err) {
    // Both names carry the full directory, so the child can open them before it changes into it
    // and the parent can read them from where it is.
    const std::string errPath = (dir / "into.err").string();
    const std::string outPath = (dir / "into.out").string();
    int fds[2] = {-1, -1};
    int master = -1;
    pid_t pid = -1;
    if (into == Into::Terminal) {
        // The child gets the new terminal as its standard input, output and error at once, so it
        // needs no redirecting below, and both outputs arrive together at master.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
    } else {
        if (into == Into::Pipe && pipe(fds) != 0) return "";
        pid = fork();
    }
    if (pid == 0) {
        if (into != Into::Terminal) {
            const int out =
                into == Into::Pipe ? fds[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            // The child keeps no reading end, so the pipe's only reader is the parent.
            if (into == Into::Pipe) close(fds[0]);
        }
        if (chdir(dir.c_str()) != 0) _exit(127);
        // argv holds pointers into these strings, so the vector has to live, unchanged, until
        // execv. The list ends with a null pointer, as execv requires.
        std::vector<std::string> all{MENDLE_CLI_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(MENDLE_CLI_BINARY, argv.data());
        _exit(127);
    }
    std::string out;
    // A file has nothing to read while the child runs, so -1 skips the loop and the text is taken
    // from the file at the end.
    const int from = into == Into::Terminal ? master : into == Into::Pipe ? fds[0] : -1;
    // The parent's own copy of the writing end would keep the pipe open, and the loop below would
    // wait for an end that never comes.
    if (into == Into::Pipe) close(fds[1]);
    char buffer[4096];
    // Until the child's end closes its side.
    if (from >= 0)
        for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<size_t>(n));
    if (from >= 0) close(from);
    Process child;
    child.pid = pid;
    // Waits only after the output was read to its end: a child blocked on a full pipe could not
    // finish, and waiting first would hold both up. A child that doesn't end in time gives -1.
    status = WaitFor(child, 30s) ? child.status : -1;
    if (into == Into::File) out = Process::Slurp(outPath);
    // On a terminal the two streams can't be told apart; whatever went to standard error is in the
    // returned text.
    err = into == Into::Terminal ? "" : Process::Slurp(errPath);
    return out;
}

}  // namespace

// One repair, its output where it goes: the terminal's own words everywhere,
// with one progress line redrawn on a terminal and none in a pipe or a file
// unless --progress asks; the window's status lines only with -v; nothing
// with -q. The summary counts the blocks that truly differ.
TEST_F(Headless, OutputFitsWhereItGoes) {
    constexpr size_t kBlock = 4096;
    // 40 whole blocks and one of 10 bytes: 41 blocks, 163,850 bytes, shown as 160.0 KiB.
    std::vector<char> good = Pattern(40 * kBlock + 10, 14);
    struct Case {
        const char* what;
        Into into;
        std::vector<std::string> flags;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        bool wordsExactly = false;  // the phases' lines and the summary, nothing else
    };
    // Blocks 0, 17 and 40 are damaged, and the last has 10 bytes: 4096 + 4096 + 10 = 8202 bytes,
    // shown as 8.0 KiB. The text stops before the port, which changes from case to case.
    const std::string summary =
        "repaired bad.bin: 3 of 41 blocks (8.0 KiB of 160.0 KiB) fetched from 127.0.0.1:";
    // A terminal turns each newline into "\r\n", hence the different line ends in the first case.
    // "\r\033[K" goes back to the line's start and clears it, which is how one line is redrawn; in
    // a pipe or a file neither may appear.
    const Case cases[] = {
        {"terminal",
         Into::Terminal,
         {},
         {"connected to 127.0.0.1:", "bad.bin: 41 blocks of 4 KB\r\n", "3 blocks differ\r\n",
          "\r\033[Kfetching  100%  3 of 3 blocks", summary},
         {"Connection Status:", "Transferred"}},
        {"terminal, -v",
         Into::Terminal,
         {"-v"},
         {"Connection Status: Operation Completed Sucessfullty", "Transferred 3 of 3", summary},
         {"blocks differ", "checksums "}},
        {"pipe", Into::Pipe, {}, {}, {"\r", "\033[", "Connection Status:", "checksums"}, true},
        {"file", Into::File, {}, {}, {"\r", "\033[", "Connection Status:", "checksums"}, true},
        {"file, --progress",
         Into::File,
         {"--progress"},
         {"\nchecksums  100%  41 of 41 blocks  160.0 KiB of 160.0 KiB\n",
          "\nfetching  100%  3 of 3 blocks  8.0 KiB of 8.0 KiB", "3 blocks differ\n", summary},
         {"\r", "\033["}},
        {"pipe, -v",
         Into::Pipe,
         {"-v"},
         {"Connection Status: Operation Completed Sucessfullty\n", "Transferred 3 of 3\n", summary},
         {"\r", "blocks differ"}},
        {"file, -q", Into::File, {"-q"}, {}, {"Connection", "repaired", "blocks"}},
    };
    for (const auto& [what, into, flags, present, absent, wordsExactly] : cases) {
        SCOPED_TRACE(what);
        std::vector<char> bad = good;
        // Byte 3 of a block also lies within the last one, which has only 10.
        for (size_t block : {size_t{0}, size_t{17}, size_t{40}}) bad[block * kBlock + 3] ^= 0x44;
        Write(m_dir / "good.bin", good);
        Write(m_dir / "bad.bin", bad);
        const int port = FreePort();
        Process server = StartServer("good.bin", port);
        std::vector<std::string> args{"--client",     "bad.bin", "--address",
                                      "127.0.0.1",    "--port",  std::to_string(port),
                                      "--block-size", "4"};
        args.insert(args.end(), flags.begin(), flags.end());
        int status = -1;
        std::string err;
        // Returns only when the client has ended, so just the server is left to wait for.
        const std::string out = RunInto(into, args, m_dir, status, err);
        ASSERT_TRUE(WaitFor(server, 30s));
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(Read(m_dir / "bad.bin"), good);
        EXPECT_EQ(err, "") << "nothing on standard error when all went well";
        for (const std::string& text : present)
            EXPECT_NE(out.find(text), std::string::npos) << text << " in\n" << out;
        for (const std::string& text : absent)
            EXPECT_EQ(out.find(text), std::string::npos) << text << " in\n" << out;
        // The lines are compared up to " in ", as the time after it varies from run to run. Five
        // newlines then allow nothing beyond the four lines of the phases and the summary.
        if (wordsExactly) {
            const std::string peer = "127.0.0.1:" + std::to_string(port);
            const std::string lines = "connecting to " + peer + "\nconnected to " + peer +
                                      "\nbad.bin: 41 blocks of 4 KB\n3 blocks differ\n" + summary +
                                      std::to_string(port) + " in ";
            EXPECT_EQ(out.substr(0, lines.size()), lines) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
        }
        // With -q the output must be empty, which is more than the absence of the few words listed
        // for that case.
        if (flags == std::vector<std::string>{"-q"}) {
            EXPECT_EQ(out, "");
        }
    }
}

// --dry-run compares and counts, asks for no block and writes nothing: the
// file keeps its bytes and its time; the status tells differing copies (9)
// from identical ones (0), and the server ends as for identical copies.
TEST_F(Headless, DryRunShowsTheDifferingBlocksAndWritesNothing) {
    constexpr size_t kBlock = 4096;
    const std::vector<char> good = Pattern(40 * kBlock + 10, 15);
    struct Case {
        std::vector<size_t> damagedBlocks;
        int status;
        std::string line;
    };
    // Neighbouring blocks are shown as one range, 0-2, and single ones by their number. Four whole
    // blocks and the last one of 10 bytes are 16,394 bytes, shown as 16.0 KiB.
    const Case cases[] = {
        {{0, 1, 2, 17, 40},
         9,
         "dry run: 5 of 41 blocks of bad.bin differ (16.0 KiB): blocks 0-2, 17, 40; nothing written\n"},
        {{}, 0, "dry run: 0 of 41 blocks of bad.bin differ; nothing written\n"},
    };
    for (const auto& [damagedBlocks, status, line] : cases) {
        std::vector<char> bad = good;
        // Damages byte 1 of each listed block; the second case lists none, so its copies are
        // identical.
        for (size_t block : damagedBlocks) bad[block * kBlock + 1] ^= 0x11;
        Write(m_dir / "good.bin", good);
        Write(m_dir / "bad.bin", bad);
        // An hour back, so that any write would show in the time.
        const auto then = fs::last_write_time(m_dir / "bad.bin") - std::chrono::hours(1);
        fs::last_write_time(m_dir / "bad.bin", then);
        const int port = FreePort();
        Process server = StartServer("good.bin", port);
        Process client = Run({"--client", "bad.bin", "--address", "127.0.0.1:" + std::to_string(port),
                              "--block-size", "4", "--dry-run"},
                             "client", MENDLE_CLI_BINARY);
        ASSERT_TRUE(WaitFor(client, 30s));
        ASSERT_TRUE(WaitFor(server, 30s));
        EXPECT_EQ(client.status, status) << client.Out() << client.Err();
        // The server's status is 0 in both cases: only the client tells differing copies from
        // identical ones.
        EXPECT_EQ(server.status, 0) << server.Out() << server.Err();
        EXPECT_NE(client.Out().find(line), std::string::npos) << client.Out();
        EXPECT_EQ(client.Out().find("Transferred"), std::string::npos) << client.Out();
        // Compared with the damaged copy, not the good one: a repair here would be the failure.
        EXPECT_EQ(Read(m_dir / "bad.bin"), bad);
        EXPECT_EQ(fs::last_write_time(m_dir / "bad.bin"), then);
    }
}

// Ctrl+C of a server waiting for its client: it says what happened, with
// status 8, and no network error of its own making ("accept: ...").
TEST_F(Headless, InterruptingAWaitingServerSaysSo) {
    Write(m_dir / "good.bin", Pattern(10000, 16));
    for (const std::string program : {MENDLE_BINARY, MENDLE_CLI_BINARY}) {
        for (const bool verbose : {false, true}) {
            const std::string name = fs::path(program).filename().string();
            const int port = FreePort();
            Process server =
                StartServer("good.bin", port,
                            verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{}, program);
            // StartServer has seen the listening line, so the signal meets a server that is
            // already waiting for a client.
            kill(server.pid, SIGINT);
            ASSERT_TRUE(WaitFor(server, 30s));
            EXPECT_EQ(server.status, 8);
            EXPECT_EQ(server.Err(), name + ": interrupted: no client came\n");
            if (verbose) {
                EXPECT_NE(server.Out().find("Connection Status: Stopped. Operation Not Completed\n"),
                          std::string::npos)
                    << server.Out();
            } else {
                // Without -v the line from the start is all there is on standard output; the
                // interrupt is told on standard error alone.
                EXPECT_EQ(server.Out(),
                          "serving good.bin on every address, port " + std::to_string(port) + "\n");
            }
        }
    }
}

// Standard output into a file and standard error on a terminal: the file gets
// whole lines, the terminal the progress (the terminal's own progress line,
// or with -v the window's bar).
TEST_F(Headless, ProgressGoesToATerminalOnly) {
    // Written to be read by --crc alone; this test needs no server, as the checksum of a larger
    // file has progress to show.
    Write(m_dir / "big.bin", Pattern(8 * 1024 * 1024, 5));
    struct Case {
        const char* flag;  // or nullptr
        std::vector<std::string> onTerminal;
        std::string inFile;
    };
    // The first text of each case belongs to the terminal and the last to the file, so a mix-up of
    // the two streams fails on both sides.
    const Case cases[] = {
        {nullptr, {"\r\033[Kchecksum  100%  8.0 MiB of 8.0 MiB"}, "big.bin: CRC-32 "},
        {"-v", {"] 100%", "[####"}, "CRC-32 Calc / Transfer Status: "},
    };
    for (const auto& [flag, onTerminal, inFile] : cases) {
        SCOPED_TRACE(flag != nullptr ? flag : "default");
        int master = -1;
        std::string out = (m_dir / "tty.out").string();
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Only standard output is moved to the file; standard error stays on the terminal that
            // forkpty gave the child.
            dup2(fd, 1);
            // Without DISPLAY there is no X display to reach, so the window program has to do the
            // command in the terminal alone.
            unsetenv("DISPLAY");
            // A null flag ends the argument list early, and the null after it is then not looked
            // at. The file has its full path here, since this child doesn't change its directory.
            execl(MENDLE_BINARY, MENDLE_BINARY, "--crc", (m_dir / "big.bin").c_str(), flag,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string terminal;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;  // the child has ended and closed the terminal
            terminal.append(buffer, static_cast<size_t>(n));
        }
        Process child;
        child.pid = pid;
        ASSERT_TRUE(WaitFor(child, 30s));
        // Closed only after the child has ended, as closing the master hangs up the terminal and
        // could stop a program still running on it.
        close(master);
        EXPECT_EQ(child.status, 0);
        for (const std::string& text : onTerminal)
            EXPECT_NE(terminal.find(text), std::string::npos) << terminal;
        const std::string file = Process::Slurp(out);
        EXPECT_NE(file.find(inFile), std::string::npos) << file;
        // A carriage return is what redraws a line, so one in the file would mean that progress
        // went there.
        EXPECT_EQ(file.find('\r'), std::string::npos) << "no progress in the file";

        std::vector<std::string> args{"--crc", "big.bin"};
        if (flag != nullptr) args.push_back(flag);
        // The same command through Run, where standard error is not a terminal: the progress seen
        // above must then be gone.
        Process plain = Run(args, "plain");
        ASSERT_TRUE(WaitFor(plain, 30s));
        EXPECT_EQ(plain.Err(), "") << "no progress when standard error is not a terminal";
    }
}

namespace {

// A peer that is not our server, on loopback: it takes one connection, reads
// at least `read` bytes of what comes, sends `answer` and closes its side,
// then reads what the client still sends until it closes (so that no byte
// left unread turns the close into a reset). With close set it closes at once.
class ScriptedPeer {
public:
    // reset: once it read, it resets the connection instead of answering.
    ScriptedPeer(std::string answer, size_t read, bool closeAtOnce = false, bool reset = false)
        : m_answer(std::move(answer)), m_read(read), m_closeAtOnce(closeAtOnce), m_reset(reset) {
        m_listening = ::socket(AF_INET, SOCK_STREAM, 0);
        m_port = ListenOnLowPort(m_listening);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedPeer() {
        m_thread.join();
        ::close(m_listening);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    int Port() const { return m_port; }

private:
    // A client that offered the summary exchange first connects once more
    // after a close, a reset or "NOVER" at its offer: it is played the same.
    void Serve() {
        const bool comesBack =
            m_closeAtOnce || m_reset || m_answer.empty() || m_answer.rfind("NOVER", 0) == 0;
        for (int connection = 0; connection < (comesBack ? 2 : 1); ++connection) {
            if (!ServeOne(connection == 0 ? 30000 : 10000)) return;
        }
    }

    // false when no client came within waitMs, or it offered the exchange of lists.
    bool ServeOne(int waitMs) {
        pollfd waiting{m_listening, POLLIN, 0};
        if (::poll(&waiting, 1, waitMs) != 1) return false;  // bounded: a client that never came
        const int fd = ::accept(m_listening, nullptr, nullptr);
        if (fd < 0) return false;
        bool summary = m_closeAtOnce;
        if (!m_closeAtOnce) {
            char buffer[4096];
            size_t got = 0;
            for (int round = 0; round < 1000 && got < m_read; ++round) {
                pollfd entry{fd, POLLIN, 0};
                if (::poll(&entry, 1, 10000) != 1) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                if (got == 0 && n >= 7) summary = std::string(buffer, 7) == "3.0000 ";
                got += static_cast<size_t>(n);
            }
            if (m_reset) {
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(fd);
                return summary;
            }
            (void)!::send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            for (int round = 0; round < 100000; ++round) {
                pollfd entry{fd, POLLIN, 0};
                if (::poll(&entry, 1, 30000) != 1 || ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
            }
        }
        ::close(fd);
        return summary;
    }

    std::string m_answer;
    size_t m_read;
    bool m_closeAtOnce;
    bool m_reset;
    int m_listening = -1;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace

// The terminal's words where they were wrong: each row a command, its status
// and a line it prints (PORT stands for the port of the row's peer).
TEST_F(Headless, TheTerminalSaysWhatHappened) {
    constexpr size_t kBlock = 4096;
    const std::vector<char> good = Pattern(40 * kBlock + 10, 17);
    enum class Peer { None, Nobody, OurServer, Scripted };  // Nobody: a port where nothing listens
    enum class Copy { Same, TenApart, Big, Large };
    struct Case {
        const char* what;
        Peer peer;
        std::string answer;  // Scripted: what it sends once it read `read` bytes
        size_t read;
        bool closeAtOnce;
        Copy copy;
        std::vector<std::string> args;
        int status;
        bool onErr;  // the line is on standard error, else on standard output
        std::string line;
        std::vector<std::string> serverFlags;
        std::string serverSays;  // OurServer: on its standard output ("" for nothing there or on its error)
    };
    const std::string client = "mendle-cli: 127.0.0.1:PORT";
    const std::vector<std::string> to{"--client", "bad.bin", "--address", "127.0.0.1", "--port", "PORT"};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = to;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"a CRC-32 in 8 digits",
         Peer::None,
         "",
         0,
         false,
         Copy::Same,
         {"--crc", "z.bin"},
         0,
         false,
         "z.bin: CRC-32 005ABF67 (9 bytes)\n",
         {},
         ""},
        {"an identical copy",
         Peer::OurServer,
         "",
         0,
         false,
         Copy::Same,
         with({"--block-size", "4"}),
         0,
         false,
         "bad.bin is identical: 41 blocks of 4 KB checked against 127.0.0.1:PORT in ",
         {},
         ""},
        {"an HTTP server",
         Peer::Scripted,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n",
         8,
         false,
         Copy::Same,
         with({}),
         5,
         true,
         client + " answered with bytes that are not a mendle server's (it looks like an HTTP server)\n",
         {},
         ""},
        {"-q and a peer that closes during the pass",
         Peer::Scripted,
         std::string("OKVER\0OKFIL\0", 12),
         14,
         false,
         Copy::Big,
         with({"-q", "--threads", "1"}),
         4,
         true,
         client + ": the connection was closed\n",
         {},
         ""},
        {"closed before answering",
         Peer::Scripted,
         "",
         0,
         true,
         Copy::Same,
         with({}),
         4,
         true,
         client + kClosedBeforeAnswering,
         {},
         ""},
        {"-q on a server",
         Peer::OurServer,
         "",
         0,
         false,
         Copy::TenApart,
         with({"--block-size", "4"}),
         0,
         false,
         "repaired bad.bin: 10 of 41 blocks",
         {"-q"},
         ""},
        {"a dry run of exactly 10 ranges",
         Peer::OurServer,
         "",
         0,
         false,
         Copy::TenApart,
         with({"--block-size", "4", "--dry-run"}),
         9,
         false,
         "dry run: 10 of 41 blocks of bad.bin differ (40.0 KiB): blocks 0, 4, 8, 12, 16, 20, 24, 28, 32, 36; "
         "nothing written\n",
         {},
         "the client asks for no block: its copy is identical, or it made a dry run\n"},
        {"an IPv6 address in a URL",
         Peer::Nobody,
         "",
         0,
         false,
         Copy::Same,
         {"--client", "bad.bin", "--from", "http://[::1]:PORT/good.bin"},
         4,
         false,
         "connecting to [::1]:PORT\n",
         {},
         ""},
        {"2 GB to a server of the 32-bit form",
         Peer::Scripted,
         std::string("NOVER\0", 6),
         8,
         false,
         Copy::Large,
         with({}),
         5,
         true,
         "mendle-cli: the server 127.0.0.1:PORT refused version \"2.0000 \": it cannot take files of 2 GB or "
         "more, and this one has 2,147,483,648 bytes\n",
         {},
         ""},
    };
    for (const auto& [what, peer, answer, read, closeAtOnce, copy, args, status, onErr, line, serverFlags,
                      serverSays] : cases) {
        SCOPED_TRACE(what);
        if (peer == Peer::Nobody && !HasIpv6Loopback()) continue;
        Write(m_dir / "z.bin", {'m', 'e', 'n', 'd', 'l', 'e', ' ', '5', '1'});
        Write(m_dir / "good.bin", good);
        std::vector<char> bad = good;
        if (copy == Copy::TenApart) {
            for (size_t block = 0; block < 40; block += 4) bad[block * kBlock + 9] ^= 0x3C;
        }
        Write(m_dir / "bad.bin", bad);
        // Sparse: a pass over it takes a while on one thread, and it costs no disk.
        if (copy == Copy::Big) fs::resize_file(m_dir / "bad.bin", (uintmax_t{1} << 31) - 4096 * 7);
        if (copy == Copy::Large) fs::resize_file(m_dir / "bad.bin", uintmax_t{1} << 31);
        std::optional<Process> server;
        std::optional<ScriptedPeer> scripted;
        int port = 0;
        if (peer == Peer::OurServer) {
            port = FreePort();
            server = StartServer("good.bin", port, serverFlags, MENDLE_CLI_BINARY);
        } else if (peer == Peer::Scripted) {
            scripted.emplace(answer, read, closeAtOnce);
            port = scripted->Port();
        } else if (peer == Peer::Nobody) {
            port = FreePort();
        }
        const auto named = [&](std::string text) {
            for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
                text.replace(at, 4, std::to_string(port));
            return text;
        };
        std::vector<std::string> command;
        for (const std::string& arg : args) command.push_back(named(arg));
        const std::string expected = named(line);
        Process run = Run(command, "client", MENDLE_CLI_BINARY);
        ASSERT_TRUE(WaitFor(run, 60s));
        EXPECT_EQ(run.status, status) << run.Out() << run.Err();
        const std::string said = onErr ? run.Err() : run.Out();
        EXPECT_NE(said.find(expected), std::string::npos) << said;
        if (server) {
            ASSERT_TRUE(WaitFor(*server, 30s));
            EXPECT_EQ(server->status, 0) << server->Out() << server->Err();
            EXPECT_EQ(server->Err(), "");
            if (serverSays.empty() && serverFlags == std::vector<std::string>{"-q"}) {
                EXPECT_EQ(server->Out(), "");
            } else {
                EXPECT_NE(server->Out().find(serverSays), std::string::npos) << server->Out();
            }
        }
        scripted.reset();
    }
}

// Each kind of end reaches the terminal as its own status and line, against
// real ends (PORT stands for the port of the row's peer).
TEST_F(Headless, EachKindOfEndHasItsOwnStatusAndLine) {
    Write(m_dir / "bad.bin", Pattern(4096 * 3, 5));
    enum class Peer { Nobody, Scripted };
    struct Row {
        const char* what;
        Peer peer;
        std::string answer;  // once the peer read the offer
        bool reset;
        const char* file;
        std::vector<std::string> flags;
        int status;
        std::string line;  // on standard error
    };
    const std::string client = "mendle-cli: 127.0.0.1:PORT";
    const Row rows[] = {
        {"a refused version",
         Peer::Scripted,
         std::string("NOVER\0", 6),
         false,
         "bad.bin",
         {},
         5,
         "mendle-cli: the server 127.0.0.1:PORT refused version \"1.0006 \": the two sides run different "
         "versions\n"},
        {"a refused size",
         Peer::Scripted,
         std::string("OKVER\0NOFIL\0", 12),
         false,
         "bad.bin",
         {},
         6,
         "mendle-cli: the two copies differ in size (12,288 bytes here)\n"},
        {"a silent server",
         Peer::Scripted,
         "",
         false,
         "bad.bin",
         {"--timeout", "1"},
         4,
         client + ": no answer within 1 s (--timeout)\n"},
        {"a reset", Peer::Scripted, "", true, "bad.bin", {}, 4, client + kClosedBeforeAnswering},
        {"no server", Peer::Nobody, "", false, "bad.bin", {}, 4, ":PORT: Connection refused\n"},
        {"a missing file",
         Peer::Nobody,
         "",
         false,
         "missing.bin",
         {},
         3,
         "mendle-cli: missing.bin: No such file or directory\n"},
    };
    for (const auto& [what, peer, answer, reset, file, flags, status, line] : rows) {
        SCOPED_TRACE(what);
        std::optional<ScriptedPeer> scripted;
        // The silent peer reads until the client has gone.
        if (peer == Peer::Scripted)
            scripted.emplace(answer, answer.empty() && !reset ? SIZE_MAX : 8, false, reset);
        const int port = scripted ? scripted->Port() : FreePort();
        std::vector<std::string> args{"--client",  file,     "--address",
                                      "127.0.0.1", "--port", std::to_string(port)};
        args.insert(args.end(), flags.begin(), flags.end());
        Process run = Run(args, "client", MENDLE_CLI_BINARY);
        ASSERT_TRUE(WaitFor(run, 60s));
        std::string expected = line;
        for (size_t at = expected.find("PORT"); at != std::string::npos; at = expected.find("PORT"))
            expected.replace(at, 4, std::to_string(port));
        EXPECT_EQ(run.status, status) << run.Out() << run.Err();
        EXPECT_NE(run.Err().find(expected), std::string::npos) << run.Err();
        scripted.reset();
    }
}

// A client held in the middle of its exchange, as a user meets it: a server
// busy with another client, a transfer that stalls, a peer that dies, closes
// or resets mid-repair. Each side says what it waits for, that it stalls, and
// what an early end kept; a second run fetches the rest.
TEST_F(Headless, WaitsStallsAndEarlyEndsAreSaid) {
    constexpr size_t kBlock = 1024;
    constexpr size_t kBlocks = 20000;
    // The list (4 bytes a block) and about 300 blocks.
    constexpr size_t kPassed = kBlocks * 4 + 300 * kBlock;
    const std::vector<char> good = Pattern(kBlock * kBlocks, 21);
    std::vector<char> damaged = good;
    for (size_t i = 0; i < kBlocks; ++i) damaged[i * kBlock + i % kBlock] ^= 0x5A;
    enum class Act { Busy, Stall, KillServer, KillClient, Cut };
    struct Case {
        const char* what;
        Act act;
        Forwarder::AtLimit atLimit;
        std::vector<std::string> clientLines;  // on its standard output, then its error
        std::vector<std::string> clientErr;
        std::vector<std::string> serverLines;  // on its standard output, then its error
        std::vector<std::string> serverErr;
    };
    const std::string kept = " of 20,000 blocks repaired and written to bad.bin, ";
    const std::string rest = " left; run again to fetch the rest\n";
    const Case cases[] = {
        {"a busy one-shot server",
         Act::Busy,
         Forwarder::AtLimit::Hold,
         {"waiting for 127.0.0.1:PORT to answer: it may be busy with another client, or it is not a mendle "
          "server\n"},
         {"without answering: it was likely busy with another client"},
         {},
         {}},
        {"a stall, then the time-out",
         Act::Stall,
         Forwarder::AtLimit::Hold,
         {"  stalled "},
         {": no answer within 5 s (--timeout)\n", kept, rest},
         {"  stalled "},
         {" blocks sent to 127.0.0.1 before the exchange ended\n"}},
        {"a server killed",
         Act::KillServer,
         Forwarder::AtLimit::Hold,
         {},
         {": the connection was closed\n", kept, rest},
         {},
         {}},
        {"a client killed",
         Act::KillClient,
         Forwarder::AtLimit::Hold,
         {},
         {},
         {},
         {" blocks sent to 127.0.0.1 before the exchange ended\n"}},
        {"a close",
         Act::Cut,
         Forwarder::AtLimit::Close,
         {},
         {": the connection was closed\n", kept, rest},
         {},
         {}},
        {"a reset",
         Act::Cut,
         Forwarder::AtLimit::Reset,
         {},
         {": Connection reset by peer\n", kept, rest},
         {},
         {}},
    };
    for (const auto& [what, act, atLimit, clientLines, clientErr, serverLines, serverErr] : cases) {
        SCOPED_TRACE(what);
        Write(m_dir / "good.bin", good);
        Write(m_dir / "bad.bin", damaged);
        const int port = FreePort();
        const bool stall = act == Act::Stall;
        std::vector<std::string> both{"--progress"};
        if (stall) both.insert(both.end(), {"--timeout", "5"});
        Process server = StartServer("good.bin", port, both);
        Forwarder forwarder(port, kPassed, atLimit);
        std::vector<std::string> args{"--client",     "bad.bin", "--address",
                                      "127.0.0.1",    "--port",  std::to_string(forwarder.Port()),
                                      "--block-size", "1"};
        args.insert(args.end(), both.begin(), both.end());
        Process client = Run(args, "client");
        Process* watched = &client;  // whose lines the row is about
        std::optional<Process> second;
        if (atLimit == Forwarder::AtLimit::Hold) {
            ASSERT_TRUE(forwarder.WaitUntilHolding(30s)) << "passed " << forwarder.Passed();
        }
        switch (act) {
            case Act::Busy:
                // A second client straight to the server, which serves the first.
                second = Run({"--client", "bad.bin", "--address", "127.0.0.1", "--port", std::to_string(port),
                              "--block-size", "1"},
                             "second");
                watched = &*second;
                EXPECT_TRUE(WaitForText(second->outPath, "waiting for ", 30s)) << second->Out();
                forwarder.Release();
                break;
            case Act::Stall: break;  // the time-outs end it
            case Act::KillServer:
                kill(server.pid, SIGKILL);
                ASSERT_TRUE(WaitFor(server, 30s));
                forwarder.ServerGone();
                break;
            case Act::KillClient:
                kill(client.pid, SIGKILL);
                ASSERT_TRUE(WaitFor(client, 30s));
                break;
            case Act::Cut: break;
        }
        ASSERT_TRUE(WaitFor(client, 60s));
        ASSERT_TRUE(WaitFor(server, 60s));
        if (second) {
            ASSERT_TRUE(WaitFor(*second, 60s));
        }
        if (act != Act::KillClient) {
            EXPECT_EQ(watched->status, 4) << watched->Out() << watched->Err();
        }
        const auto named = [&](std::string text) {
            for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
                text.replace(at, 4, std::to_string(port));
            return text;
        };
        for (const std::string& line : clientLines)
            EXPECT_NE(watched->Out().find(named(line)), std::string::npos) << line << " in\n"
                                                                           << watched->Out();
        for (const std::string& line : clientErr)
            EXPECT_NE(watched->Err().find(named(line)), std::string::npos) << line << " in\n"
                                                                           << watched->Err();
        for (const std::string& line : serverLines)
            EXPECT_NE(server.Out().find(line), std::string::npos) << line << " in\n" << server.Out();
        for (const std::string& line : serverErr)
            EXPECT_NE(server.Err().find(line), std::string::npos) << line << " in\n" << server.Err();
        if (act == Act::Busy || act == Act::KillClient) continue;

        // What the client kept, and a second run that fetches what it left.
        const std::string err = client.Err();
        const size_t at = err.find(kept);
        if (at == std::string::npos) {
            ADD_FAILURE() << "nothing said of what was kept:\n" << err;
            continue;
        }
        const size_t from = err.rfind(' ', at - 1) + 1;
        const size_t after = at + kept.size();
        const std::string left = err.substr(after, err.find(' ', after) - after);
        const int retry = FreePort();
        Process again = StartServer("good.bin", retry);
        Process rerun = Run({"--client", "bad.bin", "--address", "127.0.0.1", "--port", std::to_string(retry),
                             "--block-size", "1"},
                            "rerun");
        ASSERT_TRUE(WaitFor(rerun, 60s));
        ASSERT_TRUE(WaitFor(again, 30s));
        EXPECT_EQ(rerun.status, 0) << rerun.Out() << rerun.Err();
        EXPECT_NE(rerun.Out().find("\nrepaired bad.bin: " + left + " of 20,001 blocks"), std::string::npos)
            << "kept " << err.substr(from, at - from) << ", left " << left << ":\n"
            << rerun.Out();
        EXPECT_EQ(Read(m_dir / "bad.bin"), good);
    }
}
