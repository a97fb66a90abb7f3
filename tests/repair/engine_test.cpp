// The engine's calls end to end over loopback: a server call on a thread of
// the test, the client call here, each with an observer that keeps what it heard.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "repair_test_support.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;

// The port a server call listens on, once it does, and the peers it let in or refused.
class ListeningWatch final : public ExchangeObserver {
public:
    void OnEvent(const ExchangeEvent& event) override {
        std::lock_guard lock(m_mutex);
        if (event.kind == ExchangeEventKind::PeerLetIn) letIn.push_back(event.text);
        if (event.kind == ExchangeEventKind::PeerRefused) refused.push_back(event.text);
        if (event.kind != ExchangeEventKind::Listening) return;
        m_port = static_cast<uint16_t>(event.number);
        m_at = event.text;
        m_listening.notify_all();
    }
    // Read once the call is over.
    std::vector<std::string> letIn;
    std::vector<std::string> refused;

    uint16_t Port() {
        std::unique_lock lock(m_mutex);
        m_listening.wait_for(lock, 30s, [&] { return m_port != 0; });
        return m_port;
    }
    // Where the server said it listens ("" for every address of both families).
    std::string At() {
        std::lock_guard lock(m_mutex);
        return m_at;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_listening;
    uint16_t m_port = 0;
    std::string m_at;
};

// A server call on port 0 (the system picks) and the port it took; on
// 127.0.0.1 unless told otherwise (nullopt: every address).
struct ServerCall {
    explicit ServerCall(const std::string& path, StopSignal* stop = nullptr,
                        std::optional<IpAddress> bind = ParseIpAddress("127.0.0.1"),
                        std::vector<AddressRange> allowed = {}) {
        ServerOptions options;
        options.path = path;
        options.port = 0;
        options.bindAddress = bind;
        options.allowed = std::move(allowed);
        options.stop = stop;
        options.timeout = 30s;
        result = std::async(std::launch::async, [this, options] { return RunServer(options, watch); });
        port = watch.Port();
    }
    ListeningWatch watch;
    std::future<ExchangeResult> result;
    uint16_t port = 0;
};

}  // namespace

TEST(Engine, RepairsAtTheServersEarlyBlockSizeAndAtOthers) {
    // 16 KB is the list the server begins before any client comes; the others make their own.
    for (const int32_t kb : {16, 4, 1024}) {
        SCOPED_TRACE(kb);
        const Bytes good = RandomBytes(3 * 1024 * 1024 + 77, static_cast<uint32_t>(kb));
        Bytes bad = good;
        const std::vector<size_t> damaged = {0, 1500000, good.size() - 1};
        for (const size_t at : damaged) bad[at] ^= 0x5A;
        TempFile goodFile(good);
        TempFile badFile(bad);
        ServerCall server(goodFile.Path());
        ASSERT_NE(server.port, 0);

        RepairOptions options;
        options.path = badFile.Path();
        options.address = "127.0.0.1";
        options.port = server.port;
        options.timeout = 30s;
        options.blockSizeKB = kb;
        RecordingUi client;
        const ExchangeResult repaired = RunRepair(options, client);
        const ExchangeResult served = server.result.get();

        EXPECT_EQ(repaired.end, ExchangeEnd::Completed) << repaired.reason;
        EXPECT_EQ(served.end, ExchangeEnd::Completed) << served.reason;
        EXPECT_TRUE(badFile.Contents() == good);
        const int32_t blocks = 3;  // each damaged byte in a block of its own, at every size
        EXPECT_EQ(repaired.differing, blocks);
        EXPECT_EQ(repaired.blocksMoved, blocks);
        EXPECT_EQ(served.blocksMoved, blocks);
        EXPECT_EQ(served.blockSizeKB, kb);
        EXPECT_EQ(repaired.fileSize, static_cast<int64_t>(good.size()));
        EXPECT_EQ(client.m_lastProgress.phase, ExchangePhase::Transfer);
        EXPECT_EQ(client.m_lastProgress.blocksDone, blocks);
        EXPECT_EQ(client.m_lastProgress.bytesDone, static_cast<int64_t>(repaired.bytesMoved));
    }
}

TEST(Engine, AStopEndsAWaitingServerAndNoReasonIsGiven) {
    const Bytes good = RandomBytes(64 * 1024, 3);
    TempFile goodFile(good);
    StopSignal stop;
    ServerCall server(goodFile.Path(), &stop);
    ASSERT_NE(server.port, 0);
    stop.Request();
    ASSERT_EQ(server.result.wait_for(30s), std::future_status::ready);
    const ExchangeResult result = server.result.get();
    EXPECT_EQ(result.end, ExchangeEnd::Stopped);
    EXPECT_EQ(result.endedIn, ExchangePhase::Listening);
    EXPECT_EQ(result.reason, "");
}

TEST(Engine, AFileThatCannotBeUsedEndsTheCallBeforeAnyConnectWithItsReason) {
    const auto dir = std::filesystem::temp_directory_path() / ("mendle_engine_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {(dir / "missing").string(), ": No such file or directory"},
        {dir.string(), ": Is a directory"},
        {(dir / "fifo").string(), ": not a regular file"},
    };
    for (const auto& [path, why] : cases) {
        SCOPED_TRACE(path);
        RepairOptions repair;
        repair.path = path;
        repair.address = "127.0.0.1";
        repair.port = 1;  // never reached
        RecordingUi client;
        const ExchangeResult repaired = RunRepair(repair, client);
        EXPECT_EQ(repaired.end, ExchangeEnd::CannotOpen);
        EXPECT_EQ(repaired.reason, path + why);
        EXPECT_EQ(repaired.endedIn, ExchangePhase::Opening);

        ServerOptions serve;
        serve.path = path;
        serve.port = 0;
        RecordingUi server;
        const ExchangeResult served = RunServer(serve, server);
        EXPECT_EQ(served.end, ExchangeEnd::CannotOpen);
        EXPECT_EQ(served.reason, path + why);
    }
    std::filesystem::remove_all(dir);
}

// Repairs over both families: a server on every address (one socket takes
// both) or bound to one, reached at an address of either family, and let in
// or closed on by its --allow ranges. A peer of IPv4 on the IPv6 socket is
// named, and matched, as IPv4.
TEST(Engine, RepairsOverBothFamiliesAndLetsInOnlyTheAllowedRanges) {
    const bool ipv6 = HasIpv6Loopback();
    struct Case {
        const char* bind;  // "": every address
        const char* address;
        std::vector<const char*> allowed;
        ExchangeEnd end;        // the client's
        const char* peer;       // as the server names it, let in or refused; null: it never came
        const char* from = "";  // the client's local address; "": the system's choice
    };
    const Case cases[] = {
        {"", "127.0.0.1", {}, ExchangeEnd::Completed, "127.0.0.1"},
        {"", "::1", {}, ExchangeEnd::Completed, "::1"},
        {"::1", "::1", {}, ExchangeEnd::Completed, "::1"},
        {"::1", "127.0.0.1", {}, ExchangeEnd::CannotConnect, nullptr},
        {"127.0.0.1", "::1", {}, ExchangeEnd::CannotConnect, nullptr},
        {"0.0.0.0", "127.0.0.1", {}, ExchangeEnd::Completed, "127.0.0.1"},
        {"0.0.0.0", "::1", {}, ExchangeEnd::CannotConnect, nullptr},
        {"::", "127.0.0.1", {}, ExchangeEnd::Completed, "127.0.0.1"},
        // Inside a range, and outside.
        {"", "127.0.0.1", {"10.0.0.0/24", "127.0.0.0/8"}, ExchangeEnd::Completed, "127.0.0.1"},
        {"", "127.0.0.1", {"::ffff:127.0.0.0/104"}, ExchangeEnd::Completed, "127.0.0.1"},
        {"", "127.0.0.1", {"10.0.0.0/24", "127.0.0.2"}, ExchangeEnd::ConnectionLost, "127.0.0.1"},
        {"", "127.0.0.1", {"::1"}, ExchangeEnd::ConnectionLost, "127.0.0.1"},
        {"", "::1", {"fd00::/8", "::/127"}, ExchangeEnd::Completed, "::1"},
        {"", "::1", {"fd00::/8"}, ExchangeEnd::ConnectionLost, "::1"},
        {"", "::1", {"127.0.0.1"}, ExchangeEnd::ConnectionLost, "::1"},
        // From a local address of the client's choice, to the server's addresses of its family only.
        {"", "127.0.0.1", {}, ExchangeEnd::Completed, "127.0.0.2", "127.0.0.2"},
        {"", "127.0.0.1", {"127.0.0.1"}, ExchangeEnd::ConnectionLost, "127.0.0.3", "127.0.0.3"},
        {"", "::1", {}, ExchangeEnd::CannotConnect, nullptr, "127.0.0.2"},
    };
    int ran = 0;
    for (const auto& [bind, address, allowed, end, peer, from] : cases) {
        const std::string name =
            std::string(bind) + " <- " + address + (*from != '\0' ? " from " : "") + from;
        SCOPED_TRACE(name);
        const bool needsIpv6 = std::string(bind).find(':') != std::string::npos ||
                               std::string(address).find(':') != std::string::npos;
        if (needsIpv6 && !ipv6) continue;
        ++ran;
        const Bytes good = RandomBytes(200 * 1024 + 5, 11);
        Bytes bad = good;
        bad[70000] ^= 0x01;
        TempFile goodFile(good);
        TempFile badFile(bad);
        std::vector<AddressRange> ranges;
        for (const char* text : allowed) ranges.push_back(ParseAddressRange(text).value());
        StopSignal stop;
        ServerCall server(
            goodFile.Path(), &stop,
            *bind == '\0' ? std::nullopt : std::optional<IpAddress>(ParseIpAddress(bind).value()), ranges);
        ASSERT_NE(server.port, 0);
        // :: is every address of both families, as no bind is; 0.0.0.0 only IPv4's.
        EXPECT_EQ(server.watch.At(), std::string(bind) == "::" ? "" : bind);

        RepairOptions options;
        options.path = badFile.Path();
        options.address = address;
        options.port = server.port;
        if (*from != '\0') options.from = ParseIpAddress(from);
        options.timeout = 30s;
        RecordingUi client;
        const ExchangeResult repaired = RunRepair(options, client);
        EXPECT_EQ(repaired.end, end) << repaired.reason;
        EXPECT_EQ(badFile.Contents() == good, end == ExchangeEnd::Completed);
        // A refused client leaves the one-shot server waiting for its own.
        if (end != ExchangeEnd::Completed) stop.Request();
        ASSERT_EQ(server.result.wait_for(30s), std::future_status::ready);
        const ExchangeResult served = server.result.get();
        EXPECT_EQ(served.end, end == ExchangeEnd::Completed ? ExchangeEnd::Completed : ExchangeEnd::Stopped);
        const std::vector<std::string> expectedPeer =
            peer != nullptr ? std::vector<std::string>{peer} : std::vector<std::string>{};
        const bool letIn = end == ExchangeEnd::Completed;
        EXPECT_EQ(server.watch.letIn, letIn ? expectedPeer : std::vector<std::string>{});
        // Closed at its offer, a client connects once more with the exchange of lists.
        std::vector<std::string> refusedTwice = expectedPeer;
        refusedTwice.insert(refusedTwice.end(), expectedPeer.begin(), expectedPeer.end());
        EXPECT_EQ(server.watch.refused, letIn ? std::vector<std::string>{} : refusedTwice);
    }
    if (!ipv6) GTEST_SKIP() << "no IPv6 on loopback here: only the " << ran << " IPv4 cases ran";
}

TEST(Engine, EachCallWaitsForASilentServerAsLongAsItsOwnOptionsSay) {
    const Bytes data = RandomBytes(64 * 1024, 8);
    TempFile first(data);
    TempFile second(data);
    // Listeners that never accept: the connect completes, no verdict ever comes.
    LoopbackListener quick;
    LoopbackListener patient;
    const auto repair = [](const std::string& path, uint16_t port, std::chrono::milliseconds timeout) {
        RepairOptions options;
        options.path = path;
        options.address = "127.0.0.1";
        options.port = port;
        options.timeout = timeout;
        RecordingUi ui;
        return RunRepair(options, ui);
    };
    auto longer = std::async(std::launch::async, repair, second.Path(), patient.port, 3s);
    const ExchangeResult shorter = repair(first.Path(), quick.port, 1s);
    EXPECT_NE(shorter.reason.find("no answer within 1 s"), std::string::npos) << shorter.reason;
    const ExchangeResult other = longer.get();
    EXPECT_NE(other.reason.find("no answer within 3 s"), std::string::npos) << other.reason;
}

namespace {

// A peer on loopback for one client: once it read the offer it sends answer,
// then closes, resets, or stays silent until the client has gone. A client
// that offered the summary exchange comes back once after a close, a reset
// or "NOVER": it is played the same.
enum class Then { Close, Reset, Silent };

void PlayPeerOnce(int listening, const std::string& answer, Then then) {
    RawSocket peer(RawAccept(listening));
    if (peer.fd < 0) return;
    if (!PeerReceive(peer.fd, 8)) return;  // the version offer
    if (!answer.empty()) (void)!::send(peer.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (then == Then::Reset) {
        const linger abort{1, 0};
        ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    if (then == Then::Close) ::shutdown(peer.fd, SHUT_WR);
    // What the client sent ahead is read, so that the close is a close and not a reset.
    uint8_t buffer[4096];
    for (int round = 0; round < 10000; ++round) {
        pollfd entry{peer.fd, POLLIN, 0};
        if (::poll(&entry, 1, 30000) != 1 || ::recv(peer.fd, buffer, sizeof buffer, 0) <= 0) break;
    }
}

void PlayPeer(int listening, std::string answer, Then then) {
    const bool comesBack = answer.empty() ? then != Then::Silent : answer == std::string("NOVER\0", 6);
    for (int connection = 0; connection < (comesBack ? 2 : 1); ++connection)
        PlayPeerOnce(listening, answer, then);
}

}  // namespace

// Each way a repair can end says what kind of end it was, with what it concerns.
TEST(Engine, EachKindOfEndCarriesItsCause) {
    enum class Peer { None, NotListening, Playing };
    struct Row {
        const char* what;
        Peer peer;
        std::string answer;
        Then then;
        FailureCause cause;
        int error;  // the detail's errno; 0: not checked
    };
    const Row rows[] = {
        {"a missing file", Peer::None, "", Then::Close, FailureCause::CannotOpen, ENOENT},
        {"nobody listening", Peer::NotListening, "", Then::Close, FailureCause::CannotConnect, 0},
        {"a silent server", Peer::Playing, "", Then::Silent, FailureCause::Silent, 0},
        {"a server that closes", Peer::Playing, "", Then::Close, FailureCause::PeerClosed, 0},
        {"a server that resets", Peer::Playing, "", Then::Reset, FailureCause::PeerReset, ECONNRESET},
        {"a refused version", Peer::Playing, std::string("NOVER\0", 6), Then::Silent,
         FailureCause::VersionRefused, 0},
        {"a refused size", Peer::Playing, std::string("OKVER\0NOFIL\0", 12), Then::Silent,
         FailureCause::SizeRefused, 0},
        {"an HTTP server", Peer::Playing, "HTTP/1.1 400 Bad Request\r\n\r\n", Then::Close,
         FailureCause::NotAMendlePeer, 0},
    };
    const Bytes data = RandomBytes(64 * 1024, 9);
    TempFile file(data);
    for (const auto& [what, peer, answer, then, cause, error] : rows) {
        SCOPED_TRACE(what);
        LoopbackListener listener;
        std::future<void> played;
        if (peer == Peer::Playing) {
            played = std::async(std::launch::async, PlayPeer, listener.fd, answer, then);
        } else if (peer == Peer::NotListening) {
            // Bound and never listening: a connect is refused at once.
            ::close(listener.fd);
            listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(listener.port);
            ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        RepairOptions options;
        options.path = peer == Peer::None ? file.Path() + ".missing" : file.Path();
        options.address = "127.0.0.1";
        options.port = listener.port;
        options.timeout = 1s;
        options.connectTimeout = 30s;
        RecordingUi ui;
        const ExchangeResult result = RunRepair(options, ui);
        if (played.valid()) played.get();
        EXPECT_EQ(result.cause, cause) << result.reason;
        if (error != 0) {
            EXPECT_EQ(result.detail.error, error) << result.reason;
        }
        if (peer == Peer::Playing) {
            EXPECT_EQ(result.detail.peer, "127.0.0.1:" + std::to_string(listener.port)) << result.reason;
        }
        if (cause == FailureCause::Silent) {
            EXPECT_EQ(result.detail.span, 1s);
        }
    }
}
