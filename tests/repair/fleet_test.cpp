// RunFleet called directly, with an observer that records what it hears, and
// peers written from the wire's byte layouts on loopback: the ends each
// exchange reports, strangers that try to stall the server, queues and caps.
#include <arpa/inet.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine.h"
#include "good_copy.h"
#include "repair_test_support.h"
#include "test_files.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Everything the fleet tells, kept for the test to wait on and look at.
class Recorder final : public FleetObserver {
public:
    // The exchange adds its events here without a lock, from its own thread. The recorder reads
    // them in ExchangeEnded, when the exchange has no more to add.
    struct One final : ExchangeObserver {
        std::string peer;
        std::vector<ExchangeEvent> events;  // the exchange's own thread until it ended
        void OnEvent(const ExchangeEvent& event) override { events.push_back(event); }
    };
    struct Ended {
        std::string peer;
        ExchangeResult result;
        std::vector<ExchangeEvent> events;
    };

    void OnEvent(const ExchangeEvent& event) override {
        std::lock_guard lock(m_mutex);
        m_fleetEvents.push_back(event);
        if (event.kind == ExchangeEventKind::Listening) m_port = static_cast<uint16_t>(event.number);
        m_changed.notify_all();
    }
    // The returned reference is used for as long as the exchange runs, so the One sits behind a
    // pointer and stays put while m_running changes. The peak is taken after the insert, so the
    // new exchange is counted too.
    ExchangeObserver& ExchangeBegan(uint64_t id, const std::string& peer) override {
        std::lock_guard lock(m_mutex);
        auto& one = m_running[id];
        one = std::make_unique<One>();
        one->peer = peer;
        m_began.push_back(peer);
        m_most = std::max(m_most, static_cast<int>(m_running.size()));
        m_changed.notify_all();
        return *one;
    }
    void ExchangeEnded(uint64_t id, const ExchangeResult& result) override {
        std::lock_guard lock(m_mutex);
        const auto it = m_running.find(id);
        // An end without a beginning fails here. An exchange that is reported as ended therefore
        // has an earlier entry in m_began, even if its client never finished the handshake.
        ASSERT_NE(it, m_running.end());
        // The One dies with the erase below, so its events are moved out first. m_ended keeps the
        // order in which the ends were reported, and tests rely on that when they take front() or
        // back().
        m_ended.push_back({it->second->peer, result, std::move(it->second->events)});
        m_running.erase(it);
        m_changed.notify_all();
    }

    // Waits (at most a minute) until what holds of the recorder.
    template <typename What>
    bool WaitUntil(What what, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        // The predicate runs with m_mutex held, and one thread cannot lock a std::mutex twice, so
        // it may call just the accessors that take no lock. During the wait the lock is released
        // and the fleet can go on reporting. The result is false if the bound passes first.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return what(*this); });
    }
    uint16_t Port() {
        // WaitUntil has given the lock back when it returns, so it is taken again for the read. If
        // no Listening event came within the minute, the port is 0.
        WaitUntil([](const Recorder& r) { return r.m_port != 0; });
        std::lock_guard lock(m_mutex);
        return m_port;
    }
    std::vector<Ended> EndedSoFar() {
        std::lock_guard lock(m_mutex);
        return m_ended;
    }
    std::vector<std::string> BeganSoFar() {
        std::lock_guard lock(m_mutex);
        return m_began;
    }
    std::vector<ExchangeEvent> FleetEvents() {
        std::lock_guard lock(m_mutex);
        return m_fleetEvents;
    }
    int MostAtOnce() {
        std::lock_guard lock(m_mutex);
        return m_most;
    }
    // Under the recorder's lock, from WaitUntil.
    const std::vector<ExchangeEvent>& FleetEventsHeld() const { return m_fleetEvents; }
    size_t EndedCount() const { return m_ended.size(); }
    size_t BeganCount() const { return m_began.size(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint16_t m_port = 0;
    std::vector<ExchangeEvent> m_fleetEvents;
    std::map<uint64_t, std::unique_ptr<One>> m_running;
    std::vector<std::string> m_began;
    std::vector<Ended> m_ended;
    int m_most = 0;
};

// RunFleet on a thread of its own, on a port the system picks; stopped at scope end.
class Server {
public:
    // Blocks until the fleet reports its port, so a test can connect as soon as it has a Server.
    // The thread works on the members through this and on the recorder by reference. Tests declare
    // the recorder, and whatever a passGate captures, before the Server, so that these outlive the
    // thread.
    Server(FleetOptions options, Recorder& recorder) : m_options(std::move(options)) {
        m_options.port = 0;
        m_options.stop = &m_stop;
        m_thread = std::thread([this, &recorder] { m_result = RunFleet(m_options, recorder); });
        port = recorder.Port();
    }
    ~Server() { Stop(); }
    const FleetResult& Stop() {
        // After the first join the thread is no longer joinable, so the destructor can follow an
        // explicit Stop. The join also has to come before m_result is returned, since the thread
        // writes it when RunFleet ends.
        if (m_thread.joinable()) {
            m_stop.Request();
            m_thread.join();
        }
        return m_result;
    }
    uint16_t port = 0;

private:
    FleetOptions m_options;
    StopSignal m_stop;
    FleetResult m_result;
    std::thread m_thread;
};

// A peer from a loopback address of its choice.
struct Peer {
    int fd = -1;
    // From an IPv4 address to 127.0.0.1, or from an IPv6 one to ::1.
    explicit Peer(uint16_t port, const char* from = "127.0.0.1") {
        sockaddr_storage local{};
        sockaddr_storage server{};
        socklen_t length = 0;
        // A colon means IPv6. The local port stays 0 in both branches, so the system picks one and
        // several peers from one address still have different names.
        if (std::strchr(from, ':') != nullptr) {
            auto& local6 = reinterpret_cast<sockaddr_in6&>(local);
            local6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, from, &local6.sin6_addr);
            auto& server6 = reinterpret_cast<sockaddr_in6&>(server);
            server6.sin6_family = AF_INET6;
            server6.sin6_port = htons(port);
            server6.sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto& local4 = reinterpret_cast<sockaddr_in&>(local);
            local4.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local4.sin_addr);
            auto& server4 = reinterpret_cast<sockaddr_in&>(server);
            server4.sin_family = AF_INET;
            server4.sin_port = htons(port);
            server4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
        fd = WithNoDelay(::socket(local.ss_family, SOCK_STREAM, 0));
        // Binding before connecting fixes the source address the server sees, and the limits per
        // address are tested through it. ASSERT returns from its function and cannot be used in a
        // constructor, so a failure is recorded and the test goes on.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&server), length) != 0)
            ADD_FAILURE() << "connect from " << from << ": " << std::strerror(errno);
    }
    ~Peer() {
        // A test that closes the socket itself sets fd to -1. Closing the number a second time
        // could hit another socket that has been given it since.
        if (fd >= 0) ::close(fd);
    }
    // "127.0.0.1:40312", as the fleet names this peer.
    std::string Name() const {
        // Reads the address as IPv4, so it is meant for peers made from an IPv4 address, and it
        // needs the socket to be still open.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
        return std::string(address) + ":" + std::to_string(ntohs(local.sin_port));
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Plays the version and the announce up to the server's acceptance. True does not mean that
    // the exchange has a slot: clients that must queue are answered as well. The chain stops at
    // the first step that fails.
    bool Handshake(size_t size, uint16_t kb) const {
        return PeerSend(fd, Field("1.0006 ", 8)) && PeerReceive(fd, 6) == Field("OKVER", 6) &&
               PeerSend(fd, AnnounceBytes(static_cast<int32_t>(size), kb)) &&
               PeerReceive(fd, 6) == Field("OKFIL", 6);
    }
    // The whole exchange of an identical copy: the list, a count of 0 and its ack.
    bool Identical(size_t size, uint16_t kb) const {
        // Four bytes for each block: 204803 bytes at 16 KB are 12 full blocks and a part, so 13
        // entries or 52 bytes. The + 1 stands for the partial last block; the sizes used here are
        // odd, so there is one.
        const size_t listBytes = 4 * (size / (size_t{kb} * 1024) + 1);
        return Handshake(size, kb) && PeerSend(fd, Field("RDY", 4)) && PeerPacedReceive(fd, listBytes) &&
               PeerSend(fd, Field("0", 30)) && PeerReceive(fd, 3) == Field("OK", 3) &&
               BytesBeforeClose(fd) == 0u;
    }
};

// The good copy in a folder of the test's own.
class FleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps runs apart, and one run needs that too: the IPv6 test starts this
        // program again under the same test name, and the inner run must not remove the folder
        // that holds the outer one's output file.
        m_dir = fs::temp_directory_path() / ("mendle_fleet_unit_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    FleetOptions OptionsFor(const Bytes& good) {
        const fs::path path = m_dir / "good.bin";
        // The temporary stream closes at the end of its statement, so the file is whole before a
        // Server opens it. Tests with rows write the same path again, after the Server of the row
        // before is gone.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
        FleetOptions options;
        options.path = path.string();
        return options;
    }

    fs::path m_dir;
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Two exchanges wait for one pass, and the file is cut to half under it. Both must fail with the
// reason, while the server carries on: a third client, which announces the new size of 1572869
// bytes, has to be served.
TEST_F(FleetTest, AGoodCopyThatShrinksDuringThePassEndsTheExchangesWaitingOnItWithAReasonAndTheNextIsServed) {
    const Bytes good = RandomBytes(3 * 1024 * 1024 + 11, 31);
    FleetOptions options = OptionsFor(good);
    const std::string path = options.path;
    // The early pass of the default block size is held until both exchanges wait for its list.
    std::atomic<bool> sawBoth{false};
    options.passGate = [&](GoodCopy& copy, int32_t) {
        // Later passes go straight through. Without this, the pass for the third client would cut
        // the file in half once more.
        if (sawBoth.load()) return;
        // The wait is bounded at 30000 sleeps of a millisecond or more, so if the two never arrive
        // the test fails on sawBoth and the pass does not hang.
        for (int i = 0; i < 30000 && copy.Waiting() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawBoth = copy.Waiting() >= 2;
        fs::resize_file(path, good.size() / 2);
    };
    Recorder recorder;
    Server server(options, recorder);
    {
        Peer first(server.port);
        Peer second(server.port);
        ASSERT_TRUE(first.Handshake(good.size(), 16));
        ASSERT_TRUE(second.Handshake(good.size(), 16));
        ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) { return r.EndedCount() == 2; }));
        EXPECT_TRUE(sawBoth.load());
        EXPECT_TRUE(BytesBeforeClose(first.fd).has_value());
        EXPECT_TRUE(BytesBeforeClose(second.fd).has_value());
    }
    for (const Recorder::Ended& ended : recorder.EndedSoFar()) {
        EXPECT_EQ(ended.result.end, ExchangeEnd::ReadFailed) << ended.peer;
        EXPECT_TRUE(Has(ended.result.reason, path + ": the file shrank from ")) << ended.result.reason;
    }
    // The file as it is now is served, from lists made anew.
    Peer next(server.port);
    EXPECT_TRUE(next.Identical(good.size() / 2, 16));
    ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) { return r.EndedCount() == 3; }));
    // The two failed ends were waited for before this client connected, so the newest entry is the
    // third client's.
    const Recorder::Ended last = recorder.EndedSoFar().back();
    EXPECT_EQ(last.result.end, ExchangeEnd::Completed) << last.result.reason;
    EXPECT_TRUE(std::any_of(last.events.begin(), last.events.end(), [](const ExchangeEvent& event) {
        return event.kind == ExchangeEventKind::GoodCopyChanged;
    }));
    const FleetResult result = server.Stop();
    EXPECT_EQ(result.end, ExchangeEnd::Stopped);
    EXPECT_EQ(result.served, 1);
    EXPECT_EQ(result.failed, 2);
}

// One server plays the rows in turn, so a row also shows that the fleet still serves after the
// failure before it. The rows differ in how far the peer gets: version, announce, silence after
// it, or a request.
TEST_F(FleetTest, EachEndReportsItsOwnReason) {
    const Bytes good = RandomBytes(200 * 1024 + 3, 32);
    FleetOptions options = OptionsFor(good);
    Recorder recorder;
    Server server(options, recorder);
    struct Row {
        const char* name;
        std::function<bool(const Peer&)> play;
        ExchangeEnd end;
        FailureCause cause;
        const char* reason;  // in the reason, or nullptr for none
    };
    const size_t size = good.size();
    const Row rows[] = {
        {"identical", [&](const Peer& p) { return p.Identical(size, 16); }, ExchangeEnd::Completed,
         FailureCause::None, nullptr},
        {"another version",
         [](const Peer& p) {
             return PeerSend(p.fd, Field("1.0005 ", 8)) && PeerReceive(p.fd, 6) == Field("NOVER", 6);
         },
         ExchangeEnd::VersionStop, FailureCause::VersionRefused, nullptr},
        {"a block size outside 1..1024",
         [&](const Peer& p) {
             // The size is right and the block size is 0, so the refusal can come from that field
             // alone.
             return PeerSend(p.fd, Field("1.0006 ", 8)) && PeerReceive(p.fd, 6) == Field("OKVER", 6) &&
                    PeerSend(p.fd, AnnounceBytes(static_cast<int32_t>(size), 0)) &&
                    PeerReceive(p.fd, 6) == Field("NOFIL", 6);
         },
         ExchangeEnd::BadBlockSize, FailureCause::SizeRefused, nullptr},
        {"the large form, of another size",
         [](const Peer& p) {
             // 2^31 + 5 bytes, 16 KB: the 64-bit size, then the block size, big-endian.
             const Bytes announce{0, 0, 0, 0, 0x80, 0, 0, 5, 0, 16};
             // This version is followed by a longer announce, 8 bytes of size and 2 of block size.
             // 0x80000005 is 2147483653, the number that the expected reason gives in decimal.
             return PeerSend(p.fd, Field("2.0000 ", 8)) && PeerReceive(p.fd, 6) == Field("OKVER", 6) &&
                    PeerSend(p.fd, announce) && PeerReceive(p.fd, 6) == Field("NOFIL", 6);
         },
         ExchangeEnd::SizeStop, FailureCause::SizeRefused, ": the client's copy is 2147483653 bytes"},
        {"closed after the announce",
         [&](const Peer& p) { return p.Handshake(size, 16) && ::shutdown(p.fd, SHUT_WR) == 0; },
         ExchangeEnd::ConnectionLost, FailureCause::PeerClosed, ": the connection was closed"},
        {"a request outside the file",
         [&](const Peer& p) {
             // At 16 KB the file has blocks 0 to 12, hence a list of 13 entries. The count of 1 is
             // accepted, and it is the request for block 999 that ends the exchange.
             return p.Handshake(size, 16) && PeerSend(p.fd, Field("RDY", 4)) && PeerReceive(p.fd, 4 * 13) &&
                    PeerSend(p.fd, Field("1", 30)) && PeerReceive(p.fd, 3) == Field("OK", 3) &&
                    PeerSend(p.fd, Field("999", 30));
         },
         ExchangeEnd::BadRequest, FailureCause::BadRequest, nullptr},
    };
    size_t ended = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            Peer peer(server.port);
            EXPECT_TRUE(row.play(peer));
            ++ended;
            // The wait stands inside the peer's scope, so the socket is still open while the
            // server reaches its verdict. Otherwise the destructor's close could be reported in
            // place of the cause that the row sets up.
            ASSERT_TRUE(recorder.WaitUntil([ended](const Recorder& r) { return r.EndedCount() == ended; }));
        }
        const Recorder::Ended last = recorder.EndedSoFar().back();
        EXPECT_EQ(last.result.end, row.end) << last.result.reason;
        EXPECT_EQ(last.result.cause, row.cause) << last.result.reason;
        if (row.cause != FailureCause::None) {
            EXPECT_EQ(last.result.detail.peer, last.peer) << last.result.reason;
        }
        if (row.reason != nullptr) {
            EXPECT_TRUE(Has(last.result.reason, row.reason)) << last.result.reason;
        }
        // Checks both directions: a completed exchange has an empty reason, and one that ended
        // otherwise has some text.
        EXPECT_EQ(last.result.reason.empty(), row.end == ExchangeEnd::Completed) << last.result.reason;
    }
}

// Strangers connect first, then an honest client that must be served within 5 seconds and be the
// first to end. Silent sockets may not take slots at all; answered ones may take their address's
// share, 4 of the 16 slots in the second row, which leaves room for the other address.
TEST_F(FleetTest, StrangersCannotStallIt) {
    const Bytes good = RandomBytes(100 * 1024 + 7, 33);
    const size_t size = good.size();
    struct Row {
        const char* name;
        int maxPerAddress;
        std::chrono::milliseconds handshake;
        int strangers;
        bool answered;  // the strangers take their verdicts, then say nothing; else they send nothing at all
        const char* strangersFrom;
        const char* honestFrom;
    };
    using std::chrono::milliseconds;
    const Row rows[] = {
        {"16 silent sockets ahead of an honest client", 16, milliseconds(3000), 16, false, "127.0.0.1",
         "127.0.0.1"},
        {"8 stalled after their handshake from one address, capped at 4", 4, milliseconds(30000), 8, true,
         "127.0.0.1", "127.0.0.2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FleetOptions options = OptionsFor(good);
        options.maxClients = 16;
        options.maxPerAddress = row.maxPerAddress;
        options.handshakeTimeout = row.handshake;
        Recorder recorder;
        Server server(options, recorder);
        std::vector<std::unique_ptr<Peer>> strangers;
        for (int i = 0; i < row.strangers; ++i) {
            strangers.push_back(std::make_unique<Peer>(server.port, row.strangersFrom));
            if (row.answered) {
                ASSERT_TRUE(strangers.back()->Handshake(size, 16));
            }
        }
        // Those answered run up to their address's share; the rest wait for a slot.
        const size_t running = row.answered ? static_cast<size_t>(row.maxPerAddress) : 0;
        if (row.answered) {
            // The 4 strangers must hold their slots before the clock starts, or the honest client
            // could be measured against an idle server.
            ASSERT_TRUE(recorder.WaitUntil([&](const Recorder& r) { return r.BeganCount() == running; }));
        }
        const auto began = Clock::now();
        Peer honest(server.port, row.honestFrom);
        EXPECT_TRUE(honest.Identical(size, 16));
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
        // Asks for exactly 1 end, so the honest client has to be done and noticed before the
        // silent sockets of the first row reach their deadline of 3 seconds.
        ASSERT_TRUE(recorder.WaitUntil(
            [&](const Recorder& r) { return r.EndedCount() == 1 && r.BeganCount() > running; }));
        // The honest client ended first, served at once; no stranger took a slot it had not answered for.
        const Recorder::Ended first = recorder.EndedSoFar().front();
        EXPECT_EQ(first.peer, honest.Name());
        EXPECT_EQ(first.result.end, ExchangeEnd::Completed) << first.result.reason;
        // The list is copied before the silent sockets time out. Their ends also need a beginning
        // in the recorder, so after the deadline they would be among these names and the expected
        // count of 0 would not hold.
        const std::vector<std::string> peers = recorder.BeganSoFar();
        EXPECT_EQ(std::count_if(peers.begin(), peers.end(),
                                [&](const std::string& peer) { return peer != honest.Name(); }),
                  static_cast<long>(running));
        if (row.answered) {
            const std::vector<ExchangeEvent> events = recorder.FleetEvents();
            // 8 strangers against a share of 4 leave 4 that are told to wait. The honest client
            // finds a free slot and adds none.
            EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                    [](const ExchangeEvent& event) {
                                        return event.kind == ExchangeEventKind::ClientWaiting;
                                    }),
                      row.strangers - row.maxPerAddress);
        } else {
            // Each silent socket ends at the handshake's deadline.
            ASSERT_TRUE(recorder.WaitUntil(
                [&](const Recorder& r) { return r.EndedCount() == static_cast<size_t>(row.strangers) + 1; }));
            // There are 17 ends by now. The honest one is passed over, and the other 16 must give
            // the deadline as their cause, with its 3 seconds in detail.span.
            for (const Recorder::Ended& one : recorder.EndedSoFar()) {
                if (one.peer == honest.Name()) continue;
                EXPECT_EQ(one.result.end, ExchangeEnd::ConnectionLost) << one.peer;
                EXPECT_EQ(one.result.cause, FailureCause::HandshakeDeadline) << one.result.reason;
                EXPECT_EQ(one.result.detail.span, row.handshake) << one.result.reason;
                EXPECT_TRUE(
                    Has(one.result.reason, one.peer + ": the handshake was not over within its deadline"))
                    << one.result.reason;
            }
        }
    }
}

// The peer has finished its handshake, so that deadline no longer applies and the minimum rate has
// to catch it. At 1024 bytes a second the window of 2 seconds calls for 2048 bytes, and the peer
// sends about 2.
TEST_F(FleetTest, ATrickleIsEndedByTheRateFloor) {
    const Bytes good = RandomBytes(100 * 1024 + 7, 34);
    FleetOptions options = OptionsFor(good);
    options.rateWindow = std::chrono::seconds(2);
    Recorder recorder;
    Server server(options, recorder);
    Peer peer(server.port);
    ASSERT_TRUE(peer.Handshake(good.size(), 16));
    ASSERT_TRUE(PeerSend(peer.fd, Field("RDY", 4)) && PeerReceive(peer.fd, 4 * 7));
    ASSERT_TRUE(PeerSend(peer.fd, Field("1", 30)) && PeerReceive(peer.fd, 3) == Field("OK", 3));
    // The request, one byte a second: far below the floor.
    const Bytes request = Field("0", 30);
    const auto over = [](const Recorder& r) { return r.EndedCount() == 1; };
    for (size_t i = 0; i < request.size() && PeerSend(peer.fd, Bytes{request[i]}); ++i) {
        // This wait is both the pause between two bytes and the early way out. The loop also stops
        // when a send fails, as it can once the server has closed. With 30 bytes to send it lasts
        // about half a minute at most.
        if (recorder.WaitUntil(over, std::chrono::seconds(1))) break;
    }
    ASSERT_TRUE(recorder.WaitUntil(over));
    const ExchangeResult result = recorder.EndedSoFar().front().result;
    EXPECT_EQ(result.end, ExchangeEnd::ConnectionLost);
    EXPECT_TRUE(Has(result.reason, "below the floor of 1024 bytes a second")) << result.reason;
    EXPECT_EQ(result.cause, FailureCause::BelowFloor) << result.reason;
    EXPECT_EQ(result.detail.bound, 1024);
    EXPECT_EQ(result.detail.span, options.rateWindow);
}

// The first row has more clients than slots but a single list to share; the second has slots to
// spare and a list per client. Besides the clients' success, the test checks how many passes over
// the file it took.
TEST_F(FleetTest, ClientsQueuedBehindTheSlotsAndAtManyBlockSizesAreAllServed) {
    const Bytes good = RandomBytes(200 * 1024 + 1, 35);
    struct Row {
        const char* name;
        int clients;
        int maxClients;
        bool manyBlockSizes;  // client i asks for i + 1 KB
    };
    const Row rows[] = {
        {"40 clients through 4 slots", 40, 4, false},
        {"30 clients at 30 block sizes", 30, 64, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FleetOptions options = OptionsFor(good);
        options.maxClients = row.maxClients;
        // All the clients come from one address, so its share is raised to their number and
        // maxClients is the limit that counts.
        options.maxPerAddress = row.clients;
        GoodCopy* copy = nullptr;
        // This gate holds nothing up and just notes where the server's GoodCopy is. The checks
        // read through the pointer before server.Stop(), while RunFleet is still running.
        options.passGate = [&copy](GoodCopy& asked, int32_t) { copy = &asked; };
        Recorder recorder;
        Server server(options, recorder);
        std::vector<std::thread> clients;
        std::atomic<int> served{0};
        for (int i = 0; i < row.clients; ++i) {
            clients.emplace_back([&, i] {
                Peer peer(server.port);
                // The sizes run from 1 KB, where 204801 bytes make 201 entries, to 30 KB, where
                // they make 7.
                if (peer.Identical(good.size(), static_cast<uint16_t>(row.manyBlockSizes ? i + 1 : 16)))
                    ++served;
            });
        }
        for (auto& client : clients) client.join();
        EXPECT_EQ(served.load(), row.clients);
        // A client can be done a moment before the fleet reports its end, so joining the client
        // threads is not enough for the checks below.
        ASSERT_TRUE(recorder.WaitUntil(
            [&](const Recorder& r) { return r.EndedCount() == static_cast<size_t>(row.clients); }));
        EXPECT_LE(recorder.MostAtOnce(), row.maxClients);
        ASSERT_NE(copy, nullptr);
        EXPECT_LE(copy->ListsKept(), kListsKept);
        // One pass per block size asked, and the early one of 16 KB: shared by the 16 KB client unless the
        // lists asked after it had let it go by then.
        if (row.manyBlockSizes) {
            // The sizes 1 to 30 include 16, so there are 30 passes if the early list was still
            // there for that client and 31 if it had to be made again.
            EXPECT_GE(copy->PassesMade(), row.clients);
            EXPECT_LE(copy->PassesMade(), row.clients + 1);
        } else {
            EXPECT_EQ(copy->PassesMade(), 1);
        }
        const FleetResult result = server.Stop();
        EXPECT_EQ(result.served, row.clients);
        EXPECT_EQ(result.failed, 0);
    }
}

// Clients queued behind busy slots longer than their own time-out: the
// server answered their handshakes at once, so each waits for its turn and is
// served; none is turned away by the waiting alone.
TEST_F(FleetTest, QueuedClientsOutwaitTheirOwnTimeOutAndAreAllServed) {
    constexpr int kClients = 40;
    constexpr int kSlots = 4;
    constexpr auto kClientTimeout = std::chrono::seconds(1);
    const Bytes good = RandomBytes(300 * 1024 + 9, 39);
    FleetOptions options = OptionsFor(good);
    options.maxClients = kSlots;
    options.maxPerAddress = kClients;
    Recorder recorder;
    // Meant for use inside WaitUntil, where the lock is held already; FleetEvents would try to
    // lock it again.
    const auto queued = [](const Recorder& r) {
        const std::vector<ExchangeEvent>& events = r.FleetEventsHeld();
        return std::count_if(events.begin(), events.end(), [](const ExchangeEvent& event) {
            return event.kind == ExchangeEventKind::ClientWaiting;
        });
    };
    // The list is held until every slot waits for it and every other client waits for a slot, and then
    // for longer than the clients' time-out.
    std::atomic<bool> held{false};
    options.passGate = [&](GoodCopy& copy, int32_t) {
        // Tests and sets the flag in one step, so a single pass is held, and passes that come
        // later or at the same time go through.
        if (held.exchange(true)) return;
        // 36 clients must be queued and 4 must wait for the list before the hold begins to count.
        // The gate can wait on the recorder because WaitUntil gives up the lock while it sleeps,
        // so the fleet can still report the clients it queues.
        recorder.WaitUntil([&](const Recorder& r) { return queued(r) == kClients - kSlots; });
        for (int i = 0; i < 60000 && copy.Waiting() < kSlots; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Adds 2.5 seconds to a time-out of 1, counted from when the last client was in place, so
        // even the latest one has to outwait its own limit.
        std::this_thread::sleep_for(kClientTimeout + std::chrono::milliseconds(1500));
    };
    Server server(options, recorder);
    std::vector<fs::path> copies;
    for (int i = 0; i < kClients; ++i) {
        Bytes bad = good;
        // One changed byte per copy, at a different place in each: 39 * 7001 = 273039 is below the
        // 307209 bytes, so the remainder never wraps here. XOR with a nonzero value makes sure
        // that the byte differs.
        bad[static_cast<size_t>(i) * 7001 % bad.size()] ^= 0x5A;
        copies.push_back(m_dir / ("bad" + std::to_string(i) + ".bin"));
        std::ofstream(copies.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    }
    // Given its full size before the threads start, so each thread writes an element of its own
    // without a lock, and the elements are read after the joins.
    std::vector<ExchangeResult> results(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            RepairOptions repair;
            repair.path = copies[static_cast<size_t>(i)].string();
            repair.address = "127.0.0.1";
            repair.port = server.port;
            repair.threads = 1;
            repair.timeout = kClientTimeout;
            ExchangeObserver quiet;
            results[static_cast<size_t>(i)] = RunRepair(repair, quiet);
        });
    }
    for (auto& client : clients) client.join();
    // If the gate had never run, the clients would have been served without a long wait and the
    // checks below would prove nothing about it.
    EXPECT_TRUE(held.load());
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        const ExchangeResult& result = results[static_cast<size_t>(i)];
        EXPECT_EQ(result.end, ExchangeEnd::Completed) << result.reason;
        std::ifstream in(copies[static_cast<size_t>(i)], std::ios::binary);
        const Bytes now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(now == good);
    }
    ASSERT_TRUE(recorder.WaitUntil([&](const Recorder& r) { return r.EndedCount() == kClients; }));
    const std::vector<ExchangeEvent> events = recorder.FleetEvents();
    // Still 36 when everyone has been served, so nobody was reported as waiting a second time
    // while the queue moved up.
    EXPECT_EQ(std::count_if(
                  events.begin(), events.end(),
                  [](const ExchangeEvent& event) { return event.kind == ExchangeEventKind::ClientWaiting; }),
              kClients - kSlots);
    EXPECT_LE(recorder.MostAtOnce(), kSlots);
    const FleetResult result = server.Stop();
    EXPECT_EQ(result.served, kClients);
    EXPECT_EQ(result.failed, 0);
}

// A free slot goes to the client that connected first, not to the one whose
// handshake happened to be answered first.
TEST_F(FleetTest, AnsweredClientsTakeFreeSlotsInTheOrderTheyConnected) {
    const Bytes good = RandomBytes(100 * 1024 + 3, 40);
    const size_t size = good.size();
    const size_t listBytes = 4 * (size / 16384 + 1);
    FleetOptions options = OptionsFor(good);
    // With one slot the order of service shows in the order of beginnings. The share of 4 covers
    // all four peers, which have one address, so the slot is the one thing they wait for.
    options.maxClients = 1;
    options.maxPerAddress = 4;
    Recorder recorder;
    Server server(options, recorder);
    // The rest of an exchange of an identical copy, after its handshake.
    const auto rest = [&](const Peer& peer) {
        return PeerSend(peer.fd, Field("RDY", 4)) && PeerPacedReceive(peer.fd, listBytes) &&
               PeerSend(peer.fd, Field("0", 30)) && PeerReceive(peer.fd, 3) == Field("OK", 3);
    };
    // Stops after its handshake and sends no RDY, which keeps the only slot taken until rest is
    // played for it.
    Peer holder(server.port);
    ASSERT_TRUE(holder.Handshake(size, 16));
    ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) { return r.BeganCount() == 1; }));
    // a connects first and announces last.
    Peer a(server.port);
    Peer b(server.port);
    ASSERT_TRUE(b.Handshake(size, 16));
    Peer c(server.port);
    ASSERT_TRUE(c.Handshake(size, 16));
    ASSERT_TRUE(a.Handshake(size, 16));
    // Each is told to wait once its handshake is answered, which can come a
    // little after the answer: the holder ends only once all three wait.
    ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) {
        const auto& events = r.FleetEventsHeld();
        return std::count_if(events.begin(), events.end(), [](const ExchangeEvent& event) {
                   return event.kind == ExchangeEventKind::ClientWaiting;
               }) == 3;
    }));
    EXPECT_TRUE(rest(holder));
    // Played in turn on this thread: a gets its list once it has the slot, so if b had been let in
    // before it, a's step would wait for a list that does not come.
    for (const Peer* next : {&a, &b, &c}) EXPECT_TRUE(rest(*next));
    ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) { return r.EndedCount() == 4; }));
    EXPECT_EQ(recorder.BeganSoFar(), (std::vector<std::string>{holder.Name(), a.Name(), b.Name(), c.Name()}));
    std::vector<std::string> waited;
    // The event carries the name in two parts, the address as text and the port as number; joined,
    // they compare with Name().
    for (const ExchangeEvent& event : recorder.FleetEvents()) {
        if (event.kind == ExchangeEventKind::ClientWaiting)
            waited.push_back(event.text + ":" + std::to_string(event.number));
    }
    // Waiting was reported in the order of the answers, b, c, a, while the beginnings above follow
    // the order of connecting, a, b, c. Because the two differ, the test can tell which one
    // decides.
    EXPECT_EQ(waited, (std::vector<std::string>{b.Name(), c.Name(), a.Name()}));
    for (const Recorder::Ended& ended : recorder.EndedSoFar())
        EXPECT_EQ(ended.result.end, ExchangeEnd::Completed) << ended.peer << ": " << ended.result.reason;
}

// Here the old file's bytes are left alone and its path is given to another file, unlike in the
// test that shrinks it. The exchange under way must get its list and its block from the old copy,
// and the next client is served under the new size.
TEST_F(FleetTest, AGoodCopyReplacedDuringThePassServesItsExchangesWholeAndTheNextOnesTheNewFile) {
    const Bytes before = RandomBytes(2 * 1024 * 1024 + 5, 37);
    const Bytes after = RandomBytes(1024 * 1024 + 77, 38);
    FleetOptions options = OptionsFor(before);
    const fs::path path = options.path;
    std::atomic<bool> replaced{false};
    // The early pass is held until an exchange waits for it; then the file is replaced under it.
    options.passGate = [&](GoodCopy& copy, int32_t) {
        if (replaced.load()) return;
        for (int i = 0; i < 30000 && copy.Waiting() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const fs::path beside = path.string() + ".new";
        std::ofstream(beside, std::ios::binary)
            .write(reinterpret_cast<const char*>(after.data()), static_cast<std::streamsize>(after.size()));
        // The new file is written in full under another name first, so the path never shows half
        // of it; rename then puts it in place in one step.
        fs::rename(beside, path);
        replaced = true;
    };
    Recorder recorder;
    Server server(options, recorder);
    {
        // The exchange that waited: the list and a block of the copy it began with.
        Peer peer(server.port);
        // 2097157 bytes are 128 full blocks and a part, so the list has 129 entries or 516 bytes.
        const size_t listBytes = 4 * (before.size() / 16384 + 1);
        ASSERT_TRUE(peer.Handshake(before.size(), 16));
        ASSERT_TRUE(PeerSend(peer.fd, Field("RDY", 4)));
        const std::optional<Bytes> list = PeerPacedReceive(peer.fd, listBytes);
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(*list, WireList(before, Layout{static_cast<int32_t>(before.size()), 16384}));
        ASSERT_TRUE(PeerSend(peer.fd, Field("1", 30)) && PeerReceive(peer.fd, 3) == Field("OK", 3));
        // Block 5 covers bytes 81920 to 98303. The list cannot arrive before the gate has let the
        // pass go, so this request comes after the replacement, and a match shows that the old
        // contents are still being served.
        ASSERT_TRUE(PeerSend(peer.fd, Field("5", 30)));
        const std::optional<Bytes> block = PeerPacedReceive(peer.fd, 16384);
        ASSERT_TRUE(block.has_value());
        EXPECT_TRUE(std::equal(block->begin(), block->end(), before.begin() + 5 * 16384));
        // The count of 1 announced a single request. After it, -1 ends the exchange from the
        // client's side, and the server has to close without sending more and report it as
        // Completed.
        ASSERT_TRUE(PeerSend(peer.fd, Field("-1", 3)));
        EXPECT_EQ(BytesBeforeClose(peer.fd), 0u);
    }
    EXPECT_TRUE(replaced.load());
    // The next one is served the new file.
    Peer next(server.port);
    EXPECT_TRUE(next.Identical(after.size(), 16));
    ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) { return r.EndedCount() == 2; }));
    const std::vector<Recorder::Ended> ended = recorder.EndedSoFar();
    for (const Recorder::Ended& one : ended)
        EXPECT_EQ(one.result.end, ExchangeEnd::Completed) << one.result.reason;
    EXPECT_TRUE(std::any_of(
        ended.back().events.begin(), ended.back().events.end(),
        [](const ExchangeEvent& event) { return event.kind == ExchangeEventKind::GoodCopyChanged; }));
}

// One fleet on every address serves clients of both families, names each in
// its normal form, and lets in only what its ranges hold: an IPv4 client of
// the IPv6 socket is IPv4 to them.
TEST_F(FleetTest, ServesBothFamiliesAndLetsInOnlyTheAllowedRanges) {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 on loopback here";
    const Bytes good = RandomBytes(100 * 1024 + 3, 41);
    FleetOptions options = OptionsFor(good);
    options.allowed = {*ParseAddressRange("127.0.0.0/8"), *ParseAddressRange("fd00::/8")};
    Recorder recorder;
    Server server(options, recorder);
    struct Row {
        const char* address;
        ExchangeEnd end;
    };
    const Row rows[] = {{"127.0.0.1", ExchangeEnd::Completed}, {"::1", ExchangeEnd::ConnectionLost}};
    for (const auto& [address, end] : rows) {
        SCOPED_TRACE(address);
        Bytes bad = good;
        bad[5000] ^= 1;
        TempFile badFile(bad);
        RepairOptions repair;
        repair.path = badFile.Path();
        repair.address = address;
        repair.port = server.port;
        RecordingUi quiet;
        const ExchangeResult repaired = RunRepair(repair, quiet);
        EXPECT_EQ(repaired.end, end) << repaired.reason;
        // Serves both rows: the copy equals the good one exactly when the exchange completed, so
        // the refused client's file must still hold its changed bit.
        EXPECT_EQ(badFile.Contents() == good, end == ExchangeEnd::Completed);
    }
    // Two clients came but one exchange began and ended; the refused one shows up in the fleet's
    // own events alone.
    ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) { return r.EndedCount() == 1; }));
    const std::vector<std::string> began = recorder.BeganSoFar();
    ASSERT_EQ(began.size(), 1u);
    EXPECT_EQ(began[0].rfind("127.0.0.1:", 0), 0u) << began[0];
    std::vector<std::string> refused;
    for (const ExchangeEvent& event : recorder.FleetEvents()) {
        if (event.kind == ExchangeEventKind::PeerRefused) refused.push_back(event.text);
    }
    // Closed at its offer, the client connects once more with the exchange of lists.
    EXPECT_EQ(refused, (std::vector<std::string>{"::1", "::1"}));
    EXPECT_EQ(server.Stop().served, 1);
}

// One address past its share: the rest wait for their turn, none is closed,
// and a free slot goes to another address that waits before the next of the
// same one.
TEST_F(FleetTest, ClientsPastTheirAddressShareWaitAndSlotsGoRoundTheAddresses) {
    const Bytes good = RandomBytes(100 * 1024 + 3, 42);
    const size_t size = good.size();
    FleetOptions options = OptionsFor(good);
    // One slot in all and a share of one per address, so 12 of the 13 clients have to wait.
    options.maxClients = 1;
    options.maxPerAddress = 1;
    Recorder recorder;
    Server server(options, recorder);
    // Twelve from one address (more than four times its share), then one from another.
    std::vector<std::unique_ptr<Peer>> many;
    for (int i = 0; i < 12; ++i) {
        many.push_back(std::make_unique<Peer>(server.port, "127.0.0.1"));
        ASSERT_TRUE(many.back()->Handshake(size, 16)) << i;
    }
    Peer other(server.port, "127.0.0.2");
    ASSERT_TRUE(other.Handshake(size, 16));
    ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) { return r.BeganCount() == 1; }));
    // Each ends in turn by closing; the next to begin is seen before the next closes.
    std::vector<std::string> expected{many[0]->Name(), other.Name()};
    for (size_t i = 1; i < many.size(); ++i) expected.push_back(many[i]->Name());
    // Closing without another message ends the running exchange and frees its slot. The -1 keeps
    // the destructor from closing the same number again.
    const auto close = [](Peer& peer) {
        ::close(peer.fd);
        peer.fd = -1;
    };
    close(*many[0]);
    ASSERT_TRUE(recorder.WaitUntil([](const Recorder& r) { return r.BeganCount() == 2; }));
    close(other);
    for (size_t i = 1; i < many.size(); ++i) {
        // By now many[0], other and many[1] to many[i] have begun, which makes i + 2, or 3 for i =
        // 1. Waiting for this means that the peer closed next is the one that holds the slot and
        // not one in the queue.
        ASSERT_TRUE(recorder.WaitUntil([i](const Recorder& r) { return r.BeganCount() == i + 2; })) << i;
        close(*many[i]);
    }
    ASSERT_TRUE(recorder.WaitUntil([&](const Recorder& r) { return r.EndedCount() == many.size() + 1; }));
    EXPECT_EQ(recorder.BeganSoFar(), expected);
    for (const ExchangeEvent& event : recorder.FleetEvents())
        EXPECT_NE(event.kind, ExchangeEventKind::PeerOverLimit) << event.text << ":" << event.number;
}

// Set in the copy of this test that runs in a namespace of its own.
constexpr char kInNamespace[] = "MENDLE_TEST_IN_NAMESPACE";

// Clients from many addresses of one IPv6 /64 share its cap, as one machine's
// would; another /64 has a share of its own. The addresses are added to lo in
// a user and network namespace that the test makes and runs itself again in.
TEST_F(FleetTest, Ipv6ClientsAreCountedPerSlash64) {
    if (std::getenv(kInNamespace) == nullptr) {
        // Tries the namespace with a command that does nothing, so a system that forbids it leads
        // to a skip and not to a failure.
        if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no user and network namespace can be made here (unshare -rn)";
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path output = m_dir / "in_namespace.out";
        // The link is read here because inside the command /proc/self/exe would name another
        // program. The variable in front is inherited down to the inner run and sends it past this
        // branch, the filter limits it to this test, and timeout ends it after 120 seconds if it
        // hangs.
        const std::string command = std::string(kInNamespace) + "=1 timeout 120 unshare -rn " +
                                    fs::read_symlink("/proc/self/exe").string() +
                                    " --gtest_filter=" + test->test_suite_name() + "." + test->name() + " >" +
                                    output.string() + " 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(output);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
        return;
    }
    // The first three share the 64-bit prefix fd00:64:0:0 and the last has fd00:64:0:1, so a cap
    // per /64 sees two groups, of three and of one.
    const char* const kSame[] = {"fd00:64::1", "fd00:64::2", "fd00:64::3"};
    const char kOther[] = "fd00:64:0:1::1";
    // In a new network namespace lo is down and must be raised first. nodad skips duplicate
    // address detection so that the addresses can be bound at once, and the && chain makes one
    // failed step fail the whole command.
    std::string setUp = "PATH=\"$PATH:/usr/sbin:/sbin\"; ip link set lo up";
    for (const char* address : {kSame[0], kSame[1], kSame[2], kOther})
        setUp += std::string(" && ip -6 addr add ") + address + "/128 dev lo nodad";
    ASSERT_EQ(std::system(setUp.c_str()), 0) << setUp;

    const Bytes good = RandomBytes(100 * 1024 + 3, 43);
    FleetOptions options = OptionsFor(good);
    options.maxClients = 16;
    options.maxPerAddress = 1;
    Recorder recorder;
    Server server(options, recorder);
    std::vector<std::unique_ptr<Peer>> peers;
    for (const char* address : {kSame[0], kSame[1], kSame[2], kOther}) {
        peers.push_back(std::make_unique<Peer>(server.port, address));
        ASSERT_TRUE(peers.back()->Handshake(good.size(), 16)) << address;
    }
    const auto waiting = [](const Recorder& r) {
        const std::vector<ExchangeEvent>& events = r.FleetEventsHeld();
        return static_cast<size_t>(std::count_if(
            events.begin(), events.end(),
            [](const ExchangeEvent& event) { return event.kind == ExchangeEventKind::ClientWaiting; }));
    };
    // A client is either begun or told to wait, so a sum of 4 means that the fleet has decided on
    // all of them: 2 running and 2 waiting, as the checks below spell out.
    ASSERT_TRUE(recorder.WaitUntil([&](const Recorder& r) { return r.BeganCount() + waiting(r) == 4; }));
    std::vector<std::string> began;
    // Cuts the port off at the last colon and keeps the brackets that set an IPv6 address apart
    // from it. The waiting events below carry the bare address in their text, so they are compared
    // without brackets.
    for (const std::string& peer : recorder.BeganSoFar()) began.push_back(peer.substr(0, peer.rfind(':')));
    EXPECT_EQ(began, (std::vector<std::string>{"[fd00:64::1]", "[fd00:64:0:1::1]"}));
    std::vector<std::string> waited;
    for (const ExchangeEvent& event : recorder.FleetEvents()) {
        if (event.kind == ExchangeEventKind::ClientWaiting) waited.push_back(event.text);
    }
    EXPECT_EQ(waited, (std::vector<std::string>{"fd00:64::2", "fd00:64::3"}));
}
