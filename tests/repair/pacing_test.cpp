// What one side sends ahead and what it lets the other run ahead, against
// servers written here from the byte layouts: nothing queued is ever left
// behind, and the three bounds hold (the incoming limit, the request window,
// the patience during the server's checksum pass).
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <memory>
#include <thread>

#include "channel.h"
#include "exchange_session.h"
#include "pacing_limits.h"
#include "repair_test_support.h"

namespace {

// Our client on a loopback connection; the test plays the server by hand.
struct Client {
    LoopbackListener listener;
    SOCKET ours = ConnectToServer("127.0.0.1", listener.port);
    RawSocket peer{RawAccept(listener.fd)};
    RecordingUi ui;
    TempFile file;
    std::unique_ptr<SessionThread<ClientResult>> session;

    Client(const Bytes& damaged, int32_t blockSizeKB, bool lockStep, std::chrono::milliseconds patience = 10s)
        : file(damaged) {
        // The peer's sends give up too, should the client stop reading without closing.
        const timeval wait{std::chrono::seconds(kPeerWait).count(), 0};
        ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        FILE* stream = file.Open("rb+");
        const auto size = static_cast<int64_t>(damaged.size());
        session = std::make_unique<SessionThread<ClientResult>>(
            ours, [this, stream, size, blockSizeKB, lockStep, patience](SOCKET socket) {
                return RunClientExchange(socket, stream, size, blockSizeKB, ui, lockStep, nullptr, false,
                                         WaitingAtMost(patience));
            });
    }
    int Fd() const { return peer.fd; }
};

bool PeerTakesHandshake(int fd, int32_t size, uint16_t kb) {
    return PeerReceive(fd, 8) == Field("1.0006 ", 8) && PeerSend(fd, Field("OKVER", 6)) &&
           PeerReceive(fd, 6) == AnnounceBytes(size, kb) && PeerSend(fd, Field("OKFIL", 6));
}

// Reads request slots and serves each block until the EndMarker; the indices served.
std::optional<std::vector<int32_t>> PeerServesUntilEnd(int fd, const Bytes& good, const Layout& layout) {
    std::vector<int32_t> served;
    for (int32_t guard = 0; guard <= layout.Count(); ++guard) {
        auto head = PeerReceive(fd, 3);
        if (!head) return std::nullopt;
        if (*head == Field("-1", 3)) return served;
        auto tail = PeerReceive(fd, 27);
        if (!tail) return std::nullopt;
        const Bytes slot = Concat(*head, *tail);
        const int32_t index = std::stoi(std::string(slot.begin(), std::find(slot.begin(), slot.end(), 0)));
        served.push_back(index);
        if (!PeerPacedSend(fd, good.data() + layout.Start(index), layout.Length(index))) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// A server may send CountAck right behind its list, and even the list before it
// has read the ready signal: those are the lock-step bytes in their order. The
// client still sends everything it owes, and the server takes it all.
TEST(SendingAhead, TheClientSendsWhatItOwesWhateverTheServerSentAhead) {
    const Layout layout{100000, 16384};  // K = 7: a list of 28 bytes, no acks
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 15);
    const struct {
        const char* name;
        bool listBeforeReady;  // else the list after the ready signal, the ack right behind it
        std::vector<int32_t> damaged;
        bool lockStep;
    } cases[] = {
        {"count ack behind the list, identical, streaming", false, {}, false},
        {"count ack behind the list, identical, lock-step", false, {}, true},
        {"count ack behind the list, damaged, streaming", false, {3}, false},
        {"count ack behind the list, damaged, lock-step", false, {3}, true},
        {"list before the ready signal, identical, streaming", true, {}, false},
        {"list before the ready signal, identical, lock-step", true, {}, true},
        {"list before the ready signal, damaged, streaming", true, {1, 6}, false},
        {"list before the ready signal, damaged, lock-step", true, {1, 6}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(Damaged(good, layout, c.damaged), 16, c.lockStep);
        const int fd = client.Fd();
        const Bytes listAndAck = Concat(WireList(good, layout), Field("OK", 3));
        ASSERT_TRUE(PeerTakesHandshake(fd, layout.size, 16));
        if (c.listBeforeReady) {
            ASSERT_TRUE(PeerSend(fd, listAndAck));
        }
        EXPECT_EQ(PeerReceive(fd, 4), Field("RDY", 4));
        if (!c.listBeforeReady) {
            ASSERT_TRUE(PeerSend(fd, listAndAck));
        }
        EXPECT_EQ(PeerReceive(fd, 30), Field(std::to_string(c.damaged.size()), 30));
        if (!c.damaged.empty()) {
            EXPECT_EQ(PeerServesUntilEnd(fd, good, layout), c.damaged);
        }
        EXPECT_EQ(BytesBeforeClose(fd), 0u) << "nothing after what was owed";
        const ClientResult result = client.session->Finish();
        EXPECT_EQ(result.end, ExchangeEnd::Completed);
        EXPECT_EQ(result.differing, static_cast<int32_t>(c.damaged.size()));
        EXPECT_EQ(client.file.Contents(), good);
    }
}

// Bytes nobody asked for stop being read at the incoming limit, whether the
// side only looks for what has come or sends meanwhile: the buffer never holds more.
TEST(PacingBounds, AFloodStopsBeingReadAtTheIncomingLimit) {
    constexpr size_t kFlood = size_t{64} << 20;
    const struct {
        const char* name;
        bool sending;
    } cases[] = {{"gathering", false}, {"sending to a peer that reads nothing", true}};
    for (const auto& [name, sending] : cases) {
        SCOPED_TRACE(name);
        AcceptedPair pair;
        std::atomic<bool> done = false;
        std::thread flood([fd = pair.peer.fd, &done] {
            const Bytes chunk(size_t{1} << 20, 0x42);
            size_t sent = 0;
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (sent < kFlood && !done && std::chrono::steady_clock::now() < until) {
                const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
                if (n < 0) std::this_thread::sleep_for(1ms);
            }
        });
        Channel channel(pair.ours, WaitingAtMost(500ms));
        size_t most = 0;
        if (sending) {
            const Bytes payload(size_t{32} << 20, 0x17);
            EXPECT_FALSE(channel.Send(payload.data(), payload.size())) << "the peer takes nothing";
            most = channel.Buffered();
        } else {
            for (int round = 0; round < 400; ++round) {
                ASSERT_TRUE(channel.Gather());
                most = std::max(most, channel.Buffered());
                std::this_thread::sleep_for(1ms);
            }
        }
        done = true;
        ShutdownSocket(pair.ours);
        flood.join();
        EXPECT_LE(most, kIncomingLimit);
        EXPECT_GE(most, kIncomingLimit / 2) << "the flood did reach the limit's neighbourhood";
    }
}

// A server that floods the client with what it never asked for ends the
// exchange as a bad peer, and the client stays within its limit meanwhile.
TEST(PacingBounds, AClientFloodedByItsServerStopsAsABadPeer) {
    const Layout layout{100000, 16384};
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 16);
    Client client(good, 16, false, 2s);
    ASSERT_TRUE(PeerTakesHandshake(client.Fd(), layout.size, 16));
    // A send that the client no longer reads gives up, so the flood is bounded in time too.
    const timeval patience{1, 0};
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const Bytes junk(size_t{1} << 20, 0x99);
    for (int i = 0; i < 64 && PeerSend(client.Fd(), junk); ++i) {
    }
    EXPECT_EQ(client.session->Finish().end, ExchangeEnd::BlockMismatch);
    EXPECT_EQ(client.file.Contents(), good) << "nothing of the junk was written";
}

// Streaming, the client has at most its request window of block data asked for
// and not yet arrived: counted at a server that holds back its blocks at first.
TEST(PacingBounds, TheClientNeverAsksForMoreThanItsRequestWindow) {
    const Layout layout{12 << 20, 65536};  // 192 blocks of 64 KB: 12 MiB, more than the window
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 17);
    std::vector<int32_t> every(static_cast<size_t>(layout.Count()) - 1);  // the last block is empty
    for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<int32_t>(i);
    Client client(Damaged(good, layout, every), 64, false);
    const int fd = client.Fd();
    ASSERT_TRUE(PeerTakesHandshake(fd, layout.size, 64));
    ASSERT_EQ(PeerReceive(fd, 4), Field("RDY", 4));
    ASSERT_TRUE(PeerSend(fd, WireList(good, layout)));  // 772 bytes: no acks
    ASSERT_EQ(PeerReceive(fd, 30), Field(std::to_string(every.size()), 30));
    ASSERT_TRUE(PeerSend(fd, Field("OK", 3)));

    // Each request comes with the acks of its 64 pieces.
    constexpr size_t kRequestBytes = 30 + 64 * 3;
    std::this_thread::sleep_for(300ms);  // whatever the client sends unanswered is here now
    int waiting = 0;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
    const size_t firstRequests = static_cast<size_t>(waiting) / kRequestBytes;
    EXPECT_GE(firstRequests, 2u) << "requests go out ahead";
    EXPECT_LE(static_cast<int64_t>(firstRequests) * layout.blockBytes, kInitialRequestWindowBytes);

    size_t requested = 0;
    int64_t most = 0;
    std::vector<int32_t> served;
    const auto takeRequest = [&] {
        auto slot = PeerReceive(fd, 30);
        auto acks = PeerReceive(fd, 64 * 3);
        if (!slot || !acks) return false;
        served.push_back(std::stoi(std::string(slot->begin(), std::find(slot->begin(), slot->end(), 0))));
        ++requested;
        return true;
    };
    for (size_t i = 0; i < firstRequests; ++i) ASSERT_TRUE(takeRequest());
    for (size_t sent = 0; sent < every.size(); ++sent) {
        // Serve the oldest request, then take in every request that came meanwhile.
        if (requested == sent) {
            ASSERT_TRUE(takeRequest());
        }
        const int32_t index = served[sent];
        ASSERT_TRUE(PeerSend(fd, Bytes(good.begin() + static_cast<std::ptrdiff_t>(layout.Start(index)),
                                       good.begin() + static_cast<std::ptrdiff_t>(layout.Start(index) +
                                                                                  layout.Length(index)))));
        int more = 0;
        ::ioctl(fd, FIONREAD, &more);
        for (size_t k = static_cast<size_t>(more) / kRequestBytes; k > 0 && requested < every.size(); --k)
            ASSERT_TRUE(takeRequest());
        most = std::max(most, static_cast<int64_t>(requested - sent - 1) * layout.blockBytes);
    }
    EXPECT_EQ(served, every);
    EXPECT_LE(most, kMostRequestWindowBytes);
    EXPECT_EQ(PeerReceive(fd, 3), Field("-1", 3));
    EXPECT_EQ(client.session->Finish().end, ExchangeEnd::Completed);
    EXPECT_EQ(client.file.Contents(), good);
}

// A server still in its checksum pass of a large file is waited for beyond
// the plain time-out, within the allowance for the file's size.
TEST(PacingBounds, TheClientWaitsOutAServerWhoseChecksumPassIsSlow) {
    const Layout layout{10'000'000, 1 << 20};  // allowance 1000 ms at 10 MB/s
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 18);
    for (bool lockStep : {false, true}) {
        SCOPED_TRACE(lockStep ? "lock-step" : "streaming");
        Client client(Damaged(good, layout, {2}), 1024, lockStep, 500ms);
        const int fd = client.Fd();
        ASSERT_TRUE(PeerTakesHandshake(fd, layout.size, 1024));
        ASSERT_EQ(PeerReceive(fd, 4), Field("RDY", 4));
        std::this_thread::sleep_for(1000ms);  // longer than the time-out, shorter than both together
        ASSERT_TRUE(PeerSend(fd, WireList(good, layout)));
        EXPECT_EQ(PeerReceive(fd, 30), Field("1", 30));
        ASSERT_TRUE(PeerSend(fd, Field("OK", 3)));
        EXPECT_EQ(PeerServesUntilEnd(fd, good, layout), std::vector<int32_t>{2});
        EXPECT_EQ(client.session->Finish().end, ExchangeEnd::Completed);
        EXPECT_EQ(client.file.Contents(), good);
    }
}
