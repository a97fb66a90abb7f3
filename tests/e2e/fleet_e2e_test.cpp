// One --repeat server, many clients at once on loopback: real mendle clients
// beside peers that misbehave, written from the wire's byte layouts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "process.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kStopBound = 3s;  // the sanitizers slow the ending down
#else
constexpr auto kStopBound = 1s;
#endif

// ---- a peer from the byte layouts -----------------------------------------

using Bytes = std::vector<uint8_t>;

Bytes Field(const std::string& text, size_t width) {
    Bytes bytes(width, 0);
    std::copy_n(text.begin(), std::min(text.size(), width), bytes.begin());
    return bytes;
}

// How long a raw peer waits for each answer: a bound on a failure, not a
// figure of speed, since a loaded machine may hold a queued peer for seconds.
constexpr int kPatienceMs = 60000;

struct RawPeer {
    int fd = -1;
    ~RawPeer() {
        if (fd >= 0) ::close(fd);
    }

    bool Connect(const char* from, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not held by the clients it starts
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
               ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    // " 127.0.0.1:40312 ", as the server's log names this peer after the time.
    std::string Prefix() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
        return " " + std::string(address) + ":" + std::to_string(ntohs(local.sin_port)) + " ";
    }
    bool Send(const Bytes& bytes) const {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly length bytes within 10 s, or nothing.
    std::optional<Bytes> Receive(size_t length) const {
        Bytes bytes(length);
        size_t done = 0;
        while (done < length) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, kPatienceMs) <= 0) return std::nullopt;
            const ssize_t got = ::recv(fd, bytes.data() + done, length - done, 0);
            if (got <= 0) return std::nullopt;
            done += static_cast<size_t>(got);
        }
        return bytes;
    }
    // True when the server closes the connection within 10 s with nothing more sent.
    bool SeesClose() const {
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&entry, 1, kPatienceMs) == 1 && ::recv(fd, &byte, 1, 0) == 0;
    }
    // Version and file verdicts for a file of size bytes at kb.
    bool Handshake(uint32_t size, uint16_t kb) const {
        const Bytes announce{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8),  static_cast<uint8_t>(size),
                             static_cast<uint8_t>(kb >> 8),    static_cast<uint8_t>(kb)};
        return Send(Field("1.0006 ", 8)) && Receive(6) == Field("OKVER", 6) && Send(announce) &&
               Receive(6) == Field("OKFIL", 6);
    }
    // Ready signal, and a list of fewer than 256 entries (one piece, no ack).
    bool ShortList(size_t entries) const { return Send(Field("RDY", 4)) && Receive(4 * entries).has_value(); }
    bool Count(int count) const {
        return Send(Field(std::to_string(count), 30)) && Receive(3) == Field("OK", 3);
    }
};

// What the odd peer of a row does beside the mendle clients.
enum class Odd { None, SilentInList, BadIndex, ClosesMidBlock, Stranger, OtherVersion, OtherSize };

constexpr size_t kFileBytes = 2 * 1024 * 1024 + 777;

// The odd peer's part: true when the server treated it as it should, as far
// as the peer can see. A silent peer keeps its connection until released.
// prefix: how the server names the peer, once it is connected.
bool PlayOdd(Odd odd, int port, std::promise<std::string>& prefix, const std::function<bool()>& released) {
    RawPeer peer;
    const bool connected = peer.Connect(odd == Odd::Stranger ? "127.0.0.2" : "127.0.0.1", port);
    prefix.set_value(connected ? peer.Prefix() : "");
    if (!connected) return false;
    const auto size = static_cast<uint32_t>(kFileBytes);
    switch (odd) {
        case Odd::SilentInList: {
            // 1 KB blocks: a list of many pieces, of which only the first is taken and none acknowledged.
            if (!peer.Handshake(size, 1) || !peer.Send(Field("RDY", 4)) || !peer.Receive(1024)) return false;
            for (int i = 0; i < 6000 && !released(); ++i) std::this_thread::sleep_for(10ms);
            return released();
        }
        case Odd::BadIndex:
            return peer.Handshake(size, 16) && peer.ShortList(kFileBytes / 16384 + 1) && peer.Count(1) &&
                   peer.Send(Field("999999", 30)) && peer.SeesClose();
        case Odd::ClosesMidBlock:
            return peer.Handshake(size, 16) && peer.ShortList(kFileBytes / 16384 + 1) && peer.Count(1) &&
                   peer.Send(Field("0", 30)) && peer.Receive(1024).has_value();
        case Odd::Stranger: return peer.SeesClose();
        case Odd::OtherVersion:
            return peer.Send(Field("1.0005 ", 8)) && peer.Receive(6) == Field("NOVER", 6) && peer.SeesClose();
        case Odd::OtherSize: {
            const Bytes announce{0, 0, 0x10, 0, 0, 16};  // 1 MiB + 0: not the server's size
            return peer.Send(Field("1.0006 ", 8)) && peer.Receive(6) == Field("OKVER", 6) &&
                   peer.Send(announce) && peer.Receive(6) == Field("NOFIL", 6) && peer.SeesClose();
        }
        case Odd::None: return true;
    }
    return false;
}

// The ends of an exchange in the server's log.
const char kEnds[] =
    "sent |timed out|too slow|stopped after|version stop|size stop|connection lost|bad block size|bad "
    "request|read failed|list too long|no resources";

// The most exchanges the server's log shows running at one time.
int MostAtOnce(const std::string& out) {
    static const std::regex line(std::string(R"(^\S+ ([0-9.]+:[0-9]+) (connected$|)") + kEnds + ")");
    std::set<std::string> running;
    size_t most = 0;
    std::istringstream lines(out);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (!std::regex_search(text, match, line)) continue;
        if (match[2].str() == "connected") {
            running.insert(match[1]);
        } else {
            running.erase(match[1]);
        }
        most = std::max(most, running.size());
    }
    return static_cast<int>(most);
}

// The exchanges the server's log shows ended completed.
size_t CompletedExchanges(const std::string& out) {
    static const std::regex sent(R"(^\S+ [0-9.]+:[0-9]+ sent [0-9,]+ blocks? \(.* in all\) in [0-9.]+ s$)");
    size_t completed = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) completed += std::regex_match(line, sent) ? 1u : 0u;
    return completed;
}

// Each block of now is whole: either the good one or the damaged one.
::testing::AssertionResult OnlyWholeBlocks(const std::vector<char>& now, const std::vector<char>& good,
                                           const std::vector<char>& bad, size_t block) {
    if (now.size() != good.size()) return ::testing::AssertionFailure() << "the length changed";
    for (size_t start = 0; start < now.size(); start += block) {
        const size_t end = std::min(start + block, now.size());
        const auto at = [start](const std::vector<char>& v) { return v.begin() + static_cast<long>(start); };
        const long length = static_cast<long>(end - start);
        if (!std::equal(at(now), at(now) + length, at(good)) &&
            !std::equal(at(now), at(now) + length, at(bad)))
            return ::testing::AssertionFailure() << "block at " << start << " is neither copy";
    }
    return ::testing::AssertionSuccess();
}

class Fleet : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("mendle_fleet_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    Process Run(const std::vector<std::string>& args, const std::string& name) {
        return Spawn(MENDLE_BINARY, args, m_dir.string(), name);
    }
    Process StartServer(int port, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--server", "good.bin", "--port", std::to_string(port), "--repeat"};
        args.insert(args.end(), extra.begin(), extra.end());
        Process server = Run(args, "server");
        EXPECT_TRUE(WaitForText(server.outPath, " - listening on *:" + std::to_string(port) + "\n", 10s))
            << server.Out() << server.Err();
        return server;
    }
    Process StartClient(const std::string& file, int port, int kb, const std::string& name) {
        return Run({"--client", file, "--address", "127.0.0.1", "--port", std::to_string(port),
                    "--block-size", std::to_string(kb)},
                   name);
    }
    // SIGTERM, and the server's status once it ended within the bound.
    int Terminate(Process& server, std::chrono::milliseconds bound) {
        kill(server.pid, SIGTERM);
        return WaitFor(server, bound) ? server.status : -1;
    }

    fs::path m_dir;
};

}  // namespace

TEST_F(Fleet, ClientsStartedTogetherAreEachRepairedWhateverTheOddOneBesideThemDoes) {
    struct Row {
        const char* name;
        int clients;
        Odd odd;
        std::vector<std::string> serverExtra;
        int maxAtOnce;          // 0: no bound to check
        const char* oddResult;  // in the odd exchange's last line, or nullptr
    };
    const Row rows[] = {
        {"eight clients, two block sizes", 8, Odd::None, {}, 0, nullptr},
        {"beside one silent inside the list", 3, Odd::SilentInList, {}, 0, "stopped after"},
        {"beside one asking for a block outside the file", 3, Odd::BadIndex, {}, 0, "bad request"},
        {"beside one closing in the middle of a block", 3, Odd::ClosesMidBlock, {}, 0, "connection lost"},
        {"beside a stranger --allow refuses", 3, Odd::Stranger, {"--allow", "127.0.0.1"}, 0, nullptr},
        {"beside one of another version", 2, Odd::OtherVersion, {}, 0, "version stop"},
        {"beside one with a file of another size", 2, Odd::OtherSize, {}, 0, "size stop"},
        {"two more than --max-clients", 4, Odd::None, {"--max-clients", "2"}, 2, nullptr},
    };
    const std::vector<char> good = Pattern(kFileBytes, 21);
    Write(m_dir / "good.bin", good);
    for (const auto& [name, clients, odd, serverExtra, maxAtOnce, oddResult] : rows) {
        SCOPED_TRACE(name);
        const int port = FreePort();
        Process server = StartServer(port, serverExtra);
        std::vector<std::vector<char>> damaged;
        for (int c = 0; c < clients; ++c) {
            std::vector<char> bad = good;
            for (int k = 0; k <= c; ++k) bad[static_cast<size_t>(k * 70001 + c * 977) % bad.size()] ^= 0x41;
            Write(m_dir / ("bad" + std::to_string(c) + ".bin"), bad);
            damaged.push_back(bad);
        }
        std::vector<Process> started;
        for (int c = 0; c < clients; ++c) {
            started.push_back(StartClient("bad" + std::to_string(c) + ".bin", port, c % 2 == 0 ? 16 : 4,
                                          "client" + std::to_string(c)));
        }
        std::atomic<bool> released{false};
        std::promise<std::string> prefixOfOdd;
        std::future<std::string> oddPrefixLater = prefixOfOdd.get_future();
        bool oddOk = true;
        std::thread oddPeer([&] {
            if (odd == Odd::None) {
                prefixOfOdd.set_value("");
            } else {
                oddOk = PlayOdd(odd, port, prefixOfOdd, [&] { return released.load(); });
            }
        });
        for (int c = 0; c < clients; ++c) {
            Process& client = started[static_cast<size_t>(c)];
            EXPECT_TRUE(WaitFor(client, 120s)) << "client " << c;
            EXPECT_EQ(client.status, 0) << "client " << c << "\n" << client.Out() << client.Err();
            EXPECT_EQ(Read(m_dir / ("bad" + std::to_string(c) + ".bin")), good) << "client " << c;
        }

        const bool oddFails = oddResult != nullptr;
        const std::string oddPrefix = oddPrefixLater.get();
        // An odd exchange that ended on its own has said so before the stop.
        if (oddFails && std::string(oddResult) != "stopped after") {
            EXPECT_TRUE(WaitForText(server.outPath, oddPrefix + oddResult, 10s)) << server.Out();
        }
        // A client is done once its copy is written, which can be before the
        // server has read its last message and logged the exchange's end.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (CompletedExchanges(server.Out()) < static_cast<size_t>(clients) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        // A silent peer is still there when the server stops.
        EXPECT_EQ(Terminate(server, 10s), 8) << server.Err();
        released = true;
        oddPeer.join();
        EXPECT_TRUE(oddOk) << "the odd peer was not answered as it should be";
        const std::string out = server.Out();
        EXPECT_NE(out.find(" - stopped: " + std::to_string(clients) + " exchanges served, " +
                           std::to_string(oddFails ? 1 : 0) + " failed"),
                  std::string::npos)
            << out;
        // One stream: nothing on standard error, whatever the clients did.
        EXPECT_EQ(server.Err(), "");
        if (oddFails) {
            // The odd exchange's last line is its end.
            const size_t ended = out.rfind(oddPrefix);
            ASSERT_NE(ended, std::string::npos) << out;
            const std::string line = out.substr(ended, out.find('\n', ended) - ended);
            EXPECT_EQ(line.find(oddPrefix + oddResult), 0u) << line;
        }
        if (odd == Odd::Stranger) {
            EXPECT_NE(out.find(oddPrefix + "refused (not on --allow)\n"), std::string::npos) << out;
        }
        if (maxAtOnce > 0) {
            EXPECT_LE(MostAtOnce(out), maxAtOnce) << out;
        }
        EXPECT_EQ(CompletedExchanges(out), static_cast<size_t>(clients))
            << "each client's exchange ended completed\n"
            << out;
    }
}

TEST_F(Fleet, ABlockSizeIsCheckedOnceWhileTheGoodCopyStaysTheSame) {
    std::vector<char> good = Pattern(kFileBytes, 22);
    Write(m_dir / "good.bin", good);
    const int port = FreePort();
    Process server = StartServer(port);
    // One after another, so that the order of the log is known.
    const auto repairWith = [&](int kb, const std::vector<char>& from, int n) {
        std::vector<char> bad = from;
        bad[static_cast<size_t>(n) * 100003 % bad.size()] ^= 0x11;
        const std::string file = "bad" + std::to_string(n) + ".bin";
        Write(m_dir / file, bad);
        Process client = StartClient(file, port, kb, "client" + std::to_string(n));
        ASSERT_TRUE(WaitFor(client, 60s));
        EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
        EXPECT_EQ(Read(m_dir / file), from) << "client " << n;
    };
    struct Step {
        int kb;
        bool changeFirst;  // the good copy is written anew before this client
        const char* listLine;
    };
    const Step steps[] = {
        // The default block size's list is begun as the server starts.
        {16, false, "checksums shared block=16KB"}, {16, false, "checksums shared block=16KB"},
        {4, false, "checksums made block=4KB"},     {16, false, "checksums shared block=16KB"},
        {16, true, "checksums made block=16KB"},    {16, false, "checksums shared block=16KB"},
    };
    int n = 0;
    for (const auto& [kb, changeFirst, listLine] : steps) {
        SCOPED_TRACE(n);
        if (changeFirst) {
            good[12345] ^= 0x7F;
            Write(m_dir / "good.bin", good);
            fs::last_write_time(m_dir / "good.bin", fs::last_write_time(m_dir / "good.bin") + 2s);
        }
        // The list is had before it is sent, so its line is in once the client has ended.
        const size_t before = server.Out().size();
        repairWith(kb, good, n++);
        const std::string added = server.Out().substr(before);
        EXPECT_NE(added.find(listLine), std::string::npos) << added;
        EXPECT_EQ(added.find("good copy changed") != std::string::npos, changeFirst) << added;
    }
    EXPECT_EQ(Terminate(server, 10s), 8);
    const std::string out = server.Out();
    size_t passes = 0;
    for (size_t at = out.find(" checksums made "); at != std::string::npos;
         at = out.find(" checksums made ", at + 1))
        ++passes;
    EXPECT_EQ(passes, 3u) << out;
}

TEST_F(Fleet, SigtermEndsEveryRunningExchangeAtOnceAndClientsKeepWholeBlocks) {
    constexpr size_t kBlock = 1024;
    constexpr size_t kBytes = 4 * 1024 * 1024;
    const std::vector<char> good = Pattern(kBytes, 23);
    std::vector<char> bad = good;
    for (size_t i = 0; i < kBytes; i += kBlock) bad[i + i / kBlock % kBlock] ^= 0x5A;
    Write(m_dir / "good.bin", good);
    const int port = FreePort();
    Process server = StartServer(port);
    constexpr int kClients = 4;
    std::vector<Process> clients;
    for (int c = 0; c < kClients; ++c) {
        const std::string file = "bad" + std::to_string(c) + ".bin";
        Write(m_dir / file, bad);
        // In lock-step, so that its transfer of 4096 blocks lasts long enough to be caught.
        clients.push_back(Run({"--client", file, "--address", "127.0.0.1", "--port", std::to_string(port),
                               "--block-size", "1", "--lock-step"},
                              "client" + std::to_string(c)));
        // Held in the middle of its transfer, so that every exchange still runs at the stop.
        bool transferring = false;
        for (int i = 0; i < 60000 && !transferring; ++i) {
            // The count is sent: the transfer has begun.
            transferring = clients.back().Out().find(" blocks differ\n") != std::string::npos;
            if (!transferring) std::this_thread::sleep_for(1ms);
        }
        kill(clients.back().pid, SIGSTOP);
        ASSERT_TRUE(transferring) << clients.back().Out();
    }
    const auto signalled = std::chrono::steady_clock::now();
    const int status = Terminate(server, kStopBound);
    const auto took = std::chrono::steady_clock::now() - signalled;
    for (Process& client : clients) kill(client.pid, SIGCONT);
    EXPECT_EQ(status, 8) << "ended after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const std::string out = server.Out();
    EXPECT_NE(out.find(" - stopped: 0 exchanges served, 4 failed"), std::string::npos) << out;
    for (int c = 0; c < kClients; ++c) {
        Process& client = clients[static_cast<size_t>(c)];
        ASSERT_TRUE(WaitFor(client, 60s));
        EXPECT_NE(client.status, 0) << client.Out();
        const std::vector<char> now = Read(m_dir / ("bad" + std::to_string(c) + ".bin"));
        EXPECT_TRUE(OnlyWholeBlocks(now, good, bad, kBlock)) << "client " << c;
        EXPECT_NE(now, good) << "client " << c << " was stopped before its end";
    }
}

// The --repeat log as a program writes it: one stream, the port it listens
// on first, then for each client its lines, each with a time in ISO 8601
// (UTC) of this run, the client and a named event; nothing on standard error.
TEST_F(Fleet, TheLogIsOneStreamOfTimedNamedEvents) {
    const std::vector<char> good = Pattern(kFileBytes, 24);
    Write(m_dir / "good.bin", good);
    std::vector<char> bad = good;
    bad[5] ^= 0x10;
    Write(m_dir / "bad.bin", bad);
    const auto began = std::chrono::system_clock::now();
    const int port = FreePort();
    Process server = StartServer(port, {"--allow", "127.0.0.1"});
    std::string stranger;
    {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect("127.0.0.2", port));
        stranger = peer.Prefix();
        EXPECT_TRUE(peer.SeesClose());
    }
    Process client = StartClient("bad.bin", port, 16, "client");
    ASSERT_TRUE(WaitFor(client, 60s));
    EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
    EXPECT_EQ(Read(m_dir / "bad.bin"), good);
    ASSERT_TRUE(WaitForText(server.outPath, " sent 1 block (", 10s)) << server.Out();
    EXPECT_EQ(Terminate(server, 10s), 8);
    const auto ended = std::chrono::system_clock::now();
    EXPECT_EQ(server.Err(), "");

    static const std::regex line(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (\S+) (.+)$)");
    std::vector<std::pair<std::string, std::string>> events;  // client, event
    std::istringstream lines(server.Out());
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        std::tm utc{};
        utc.tm_year = std::stoi(match[1]) - 1900;
        utc.tm_mon = std::stoi(match[2]) - 1;
        utc.tm_mday = std::stoi(match[3]);
        utc.tm_hour = std::stoi(match[4]);
        utc.tm_min = std::stoi(match[5]);
        utc.tm_sec = std::stoi(match[6]);
        const auto at = std::chrono::system_clock::from_time_t(timegm(&utc)) +
                        std::chrono::milliseconds(std::stoi(match[7]));
        // Within the run, give or take the second the clocks may round to.
        EXPECT_GE(at, began - 1s) << text;
        EXPECT_LE(at, ended + 1s) << text;
        events.emplace_back(match[8], match[9]);
    }
    ASSERT_GE(events.size(), 4u) << server.Out();
    using Event = std::pair<std::string, std::string>;
    EXPECT_EQ(events[0], Event("-", "opened good.bin size=" + std::to_string(kFileBytes)));
    EXPECT_EQ(events[1], Event("-", "listening on *:" + std::to_string(port)));
    const std::string refused = stranger.substr(1, stranger.size() - 2);
    std::vector<std::string> served;  // the client's events, in order
    std::string clientName;
    bool refusedSeen = false;
    for (const auto& [who, event] : events) {
        if (who == refused) {
            EXPECT_EQ(event, "refused (not on --allow)");
            refusedSeen = true;
        } else if (who != "-") {
            if (clientName.empty()) clientName = who;
            EXPECT_EQ(who, clientName) << "one client besides the stranger";
            served.push_back(event);
        }
    }
    EXPECT_TRUE(refusedSeen) << server.Out();
    EXPECT_EQ(clientName.rfind("127.0.0.1:", 0), 0u) << server.Out();
    const std::string announce = "announce size=" + std::to_string(kFileBytes) + " block=16KB";
    ASSERT_EQ(served.size(), 5u) << server.Out();
    EXPECT_EQ(served[0], "connected");
    EXPECT_EQ(served[1], announce);
    EXPECT_EQ(served[2], "checksums shared block=16KB");
    EXPECT_EQ(served[3], "count 1 of 129 blocks");
    EXPECT_EQ(served[4].rfind("sent 1 block (", 0), 0u) << served[4];
    EXPECT_EQ(events.back().second.rfind("stopped: 1 exchange served, 0 failed, 1 block (", 0), 0u)
        << events.back().second;
}

// What strangers send reaches the log escaped, and a run of bad acks is one line.
TEST_F(Fleet, WhatStrangersSendIsLoggedAsTextAndRepeatsAsOneLine) {
    const std::vector<char> good = Pattern(kFileBytes, 25);
    Write(m_dir / "good.bin", good);
    constexpr auto size = static_cast<uint32_t>(kFileBytes);
    struct Row {
        const char* what;
        std::function<bool(const RawPeer&)> play;
        const char* line;  // the peer's line in the log, after its name
    };
    const Row rows[] = {
        {"control bytes and invalid UTF-8 in the offer",
         [](const RawPeer& peer) {
             return peer.Send(Bytes{0x1B, '[', '2', 'J', 0x07, 0x08, 0x7F, 0xFF}) &&
                    peer.Receive(6) == Field("NOVER", 6) && peer.SeesClose();
         },
         "version stop (the client offered version \"\\x1B[2J\\x07\\x08\\x7F\\xFF\")\n"},
        {"every piece of the list answered with a bad ack",
         [](const RawPeer& peer) {
             // 1 KB blocks: a list of 8 full pieces and a rest.
             const size_t listBytes = 4 * (kFileBytes / 1024 + 1);
             if (!peer.Handshake(size, 1) || !peer.Send(Field("RDY", 4))) return false;
             for (size_t piece = 0; piece < listBytes / 1024; ++piece) {
                 if (!peer.Receive(1024) || !peer.Send(Field("NO", 3))) return false;
             }
             return peer.Receive(listBytes % 1024) && peer.Count(0) && peer.SeesClose();
         },
         "odd ack \"NO\" (8 acks)\n"},
    };
    for (const auto& [what, play, line] : rows) {
        SCOPED_TRACE(what);
        const int port = FreePort();
        Process server = StartServer(port);
        RawPeer peer;
        ASSERT_TRUE(peer.Connect("127.0.0.1", port));
        EXPECT_TRUE(play(peer));
        EXPECT_TRUE(WaitForText(server.outPath, peer.Prefix() + line, 10s)) << server.Out();
        EXPECT_EQ(Terminate(server, 10s), 8);
        const std::string out = server.Out();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\x1B'), 0) << out;
    }
}

// An output nobody reads costs the fleet nothing: its clients are served, and
// SIGTERM ends it as soon as ever.
TEST_F(Fleet, AnOutputNobodyReadsNeitherStopsTheServingNorTheStop) {
    const std::vector<char> good = Pattern(kFileBytes, 26);
    Write(m_dir / "good.bin", good);
    // The log goes into a fifo whose reader reads nothing, and holds a page at most.
    const fs::path fifo = m_dir / "server.out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);
    const int port = FreePort();
    Process server = Run({"--server", "good.bin", "--port", std::to_string(port), "--repeat"}, "server");
    bool listening = false;
    for (int i = 0; i < 1000 && !listening; ++i) {
        RawPeer probe;
        listening = probe.Connect("127.0.0.1", port);
        if (!listening) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(listening);
    // Each exchange logs five lines or so: a page holds those of a few.
    constexpr int kClients = 24;
    for (int c = 0; c < kClients; ++c) {
        std::vector<char> bad = good;
        bad[static_cast<size_t>(c) * 50021 % bad.size()] ^= 0x24;
        const std::string file = "bad" + std::to_string(c) + ".bin";
        Write(m_dir / file, bad);
        Process client = StartClient(file, port, 16, "client" + std::to_string(c));
        if (!WaitFor(client, 30s)) {
            ADD_FAILURE() << "client " << c << " was not served";
            break;
        }
        EXPECT_EQ(client.status, 0) << client.Out() << client.Err();
        EXPECT_EQ(Read(m_dir / file), good) << "client " << c;
    }
    // Past the bound it is killed.
    EXPECT_EQ(Terminate(server, 3s), 8) << server.Err();
    ::close(reader);
}

// A lab behind one NAT: forty machines from one address at once, with the
// defaults, while four slow ones hold the address's share. Those past it wait
// for their turn; none is closed.
TEST_F(Fleet, FortyClientsFromOneAddressAreAllRepaired) {
    const std::vector<char> good = Pattern(kFileBytes, 27);
    Write(m_dir / "good.bin", good);
    const int port = FreePort();
    Process server = StartServer(port);
    constexpr int kShare = 4;  // --max-per-address unless given
    std::vector<std::unique_ptr<RawPeer>> slow;
    for (int i = 0; i < kShare; ++i) {
        slow.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(slow.back()->Connect("127.0.0.1", port));
        ASSERT_TRUE(slow.back()->Handshake(static_cast<uint32_t>(kFileBytes), 16));
    }
    constexpr int kClients = 40;
    std::vector<Process> clients;
    for (int c = 0; c < kClients; ++c) {
        std::vector<char> bad = good;
        for (int k = 0; k < 8; ++k) bad[static_cast<size_t>(k * 262147 + c * 1031) % bad.size()] ^= 0x42;
        const std::string file = "bad" + std::to_string(c) + ".bin";
        Write(m_dir / file, bad);
        clients.push_back(StartClient(file, port, 16, "client" + std::to_string(c)));
    }
    // Every client answered and waiting, then the slow ones leave.
    const auto waitingLines = [&] {
        const std::string out = server.Out();
        size_t count = 0;
        for (size_t at = out.find(" waiting for a free slot\n"); at != std::string::npos;
             at = out.find(" waiting for a free slot\n", at + 1))
            ++count;
        return count;
    };
    for (int i = 0; i < 6000 && waitingLines() < kClients; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(waitingLines(), static_cast<size_t>(kClients)) << server.Out();
    slow.clear();
    for (int c = 0; c < kClients; ++c) {
        Process& client = clients[static_cast<size_t>(c)];
        EXPECT_TRUE(WaitFor(client, 120s)) << "client " << c;
        EXPECT_EQ(client.status, 0) << "client " << c << "\n" << client.Out() << client.Err();
        EXPECT_EQ(Read(m_dir / ("bad" + std::to_string(c) + ".bin")), good) << "client " << c;
    }
    EXPECT_EQ(Terminate(server, 10s), 8);
    const std::string out = server.Out();
    EXPECT_NE(out.find(" - stopped: " + std::to_string(kClients) + " exchanges served, " +
                       std::to_string(kShare) + " failed"),
              std::string::npos)
        << out;
    EXPECT_LE(MostAtOnce(out), kShare) << out;
}

namespace {

// The server's peak resident memory so far, from /proc.
int64_t PeakBytesOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

// A client that asks for every block at 1024 KB with every ack, then sends
// acks on and on, and never reads: it stops once the server has taken
// nothing for two seconds (or after 64 MiB).
bool AskForAllAndNeverRead(RawPeer& peer, size_t fileBytes) {
    const size_t blocks = fileBytes / (1024 * 1024) + 1;
    if (!peer.Handshake(static_cast<uint32_t>(fileBytes), 1024)) return false;
    Bytes ahead = Field("RDY", 4);
    const Bytes count = Field(std::to_string(blocks), 30);
    ahead.insert(ahead.end(), count.begin(), count.end());
    for (size_t i = 0; i < blocks; ++i) {
        const Bytes request = Field(std::to_string(i), 30);
        ahead.insert(ahead.end(), request.begin(), request.end());
        for (int piece = 0; piece < 1024; ++piece) {
            const Bytes ack = Field("OK", 3);
            ahead.insert(ahead.end(), ack.begin(), ack.end());
        }
    }
    while (ahead.size() < (size_t{64} << 20)) ahead.insert(ahead.end(), {'O', 'K', 0});
    size_t sent = 0;
    while (sent < ahead.size()) {
        pollfd entry{peer.fd, POLLOUT, 0};
        if (::poll(&entry, 1, 2000) <= 0) return true;  // the server reads no more
        const ssize_t n =
            ::send(peer.fd, ahead.data() + sent, ahead.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) return false;
        if (n > 0) sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Sixteen clients that ask for every block of the largest size and never
// read cost the fleet no more than its budget, whatever they send ahead.
TEST_F(Fleet, ClientsThatNeverReadCostNoMoreThanTheMemoryBudget) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory and shadow all of it";
#endif
    constexpr size_t kBytes = 16 * 1024 * 1024 + 5;
    Write(m_dir / "good.bin", Pattern(kBytes, 28));
    struct Row {
        const char* what;
        std::vector<std::string> extra;
        int64_t budgetMiB;
    };
    const Row rows[] = {
        {"with the defaults", {}, 64},
        {"with an 8 MiB budget", {"--memory-budget", "8"}, 8},
    };
    constexpr int kClients = 16;
    // Threads, their stacks and the allocator's own, beside the budget.
    constexpr int64_t kMargin = int64_t{8} << 20;
    for (const auto& [what, extra, budgetMiB] : rows) {
        SCOPED_TRACE(what);
        const int port = FreePort();
        Process server = StartServer(port, extra);
        const int64_t before = PeakBytesOf(server.pid);
        ASSERT_GT(before, 0);
        std::vector<RawPeer> peers(kClients);
        std::vector<std::thread> clients;
        std::atomic<int> played{0};
        // Each from an address of its own, so that the cap per address leaves them all running.
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&peer = peers[static_cast<size_t>(c)], &played, port, c] {
                const std::string from = "127.0.0." + std::to_string(c + 1);
                if (peer.Connect(from.c_str(), port) && AskForAllAndNeverRead(peer, kBytes)) ++played;
            });
        }
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(played.load(), kClients);
        const int64_t grown = PeakBytesOf(server.pid) - before;
        std::printf("%s: the server's peak grew by %.1f MiB\n", what, static_cast<double>(grown) / (1 << 20));
        EXPECT_LE(grown, (budgetMiB << 20) + kMargin);
        EXPECT_EQ(Terminate(server, 10s), 8);
    }
}
