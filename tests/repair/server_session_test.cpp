#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "exchange_session.h"
#include "repair_test_support.h"

// Our server on an accepted loopback connection; the test plays the client
// with bytes built by hand.

namespace {

struct ServerHarness {
    LoopbackListener listener;
    // This connects before anything accepts. The listener already has a backlog, so the system
    // completes the connection and the constructor can accept it later on the same thread without
    // a deadlock.
    RawSocket peer{RawConnect(listener.port)};
    RecordingUi ui;
    TempFile good;
    std::unique_ptr<SessionThread<ServerResult>> session;

    // sizeTold is the size the start command measured; the file may since have changed.
    // wait: the patience with a silent client.
    ServerHarness(const Bytes& goodBytes, int32_t sizeTold,
                  std::chrono::milliseconds wait = kDefaultPeerTimeout)
        : good(goodBytes) {
        FILE* file = good.Open("rb");
        session = std::make_unique<SessionThread<ServerResult>>(
            AcceptConnection(listener.fd), [this, file, sizeTold, wait](SOCKET socket) {
                return RunServerExchange(socket, file, sizeTold, ui, false, nullptr, 0, WaitingAtMost(wait));
            });
    }
    int Fd() const { return peer.fd; }
};

// Plays the first two exchanges, stopping at the first that fails. The version is seven characters
// with the blank plus one NUL, and each verdict is five characters plus a NUL. A lost connection
// gives an empty optional, which equals no expected bytes, so it also yields false.
bool PeerHandshake(int fd, int32_t size, uint16_t kb) {
    return PeerSend(fd, Field("1.0006 ", 8)) && PeerReceive(fd, 6) == Field("OKVER", 6) &&
           PeerSend(fd, AnnounceBytes(size, kb)) && PeerReceive(fd, 6) == Field("OKFIL", 6);
}

// Handshake, ready signal and list; the list as received.
std::optional<Bytes> PeerReachesTheList(int fd, const Layout& layout, uint16_t kb) {
    if (!PeerHandshake(fd, layout.size, kb) || !PeerSend(fd, Field("RDY", 4))) return std::nullopt;
    // The list has four bytes for each block and no length in front, so the peer computes its size
    // from the layout. 257 blocks make 1028 bytes: one acknowledged piece of 1024, then 4 bytes
    // without an ack.
    return PeerPacedReceive(fd, 4 * static_cast<size_t>(layout.Count()));
}

// The count travels as decimal text in a 30-byte field. True means only that the field was
// acknowledged, which also happens for a count the server then refuses.
bool PeerSendsCount(int fd, const std::string& count) {
    return PeerSend(fd, Field(count, 30)) && PeerReceive(fd, 3) == Field("OK", 3);
}

// Asks for one block and acknowledges its full pieces. The reply carries no header, so the
// expected length comes from the layout, and the last block is shorter than the others.
std::optional<Bytes> PeerRequests(int fd, const Layout& layout, int32_t index) {
    if (!PeerSend(fd, Field(std::to_string(index), 30))) return std::nullopt;
    return PeerPacedReceive(fd, layout.Length(index));
}

// The bytes a correct reply to a request for this block must hold.
Bytes Slice(const Bytes& file, const Layout& layout, int32_t index) {
    return Bytes(file.begin() + static_cast<long>(layout.Start(index)),
                 file.begin() + static_cast<long>(layout.Start(index) + layout.Length(index)));
}

// Must match the text RecordingUi builds, for example "announced 100000 16".
std::vector<std::string> AnnouncedEvent(int32_t size, int kb) {
    return {"announced " + std::to_string(size) + " " + std::to_string(kb)};
}

// 257 blocks of 2 KB: a list of one full piece and a rest, blocks of two pieces.
constexpr uint16_t kFaultKB = 2;
// 524298 / 2048 gives 256 as the last index, so there are 257 blocks and the last one holds 10
// bytes.
const Layout kFaultLayout{256 * 2048 + 10, 2048};

}  // namespace

TEST(ServerSession, ServesTheListAndEveryRequestedBlockFromTheGoodCopy) {
    for (const auto& [name, size, kb, requested, listAcks] : RepairCases()) {
        SCOPED_TRACE(name);
        const Layout layout{size, kb * 1024};
        const Bytes good = RandomBytes(static_cast<size_t>(size), static_cast<uint32_t>(size));
        ServerHarness harness(good, size, 10s);

        ASSERT_TRUE(PeerHandshake(harness.Fd(), size, kb));
        ASSERT_TRUE(PeerSend(harness.Fd(), Field("RDY", 4)));
        int acks = -1;
        EXPECT_EQ(PeerPacedReceive(harness.Fd(), 4 * static_cast<size_t>(layout.Count()), &acks),
                  WireList(good, layout));
        EXPECT_EQ(acks, listAcks);
        ASSERT_TRUE(PeerSendsCount(harness.Fd(), std::to_string(requested.size())));
        for (int32_t index : requested)
            EXPECT_EQ(PeerRequests(harness.Fd(), layout, index), Slice(good, layout, index));
        if (!requested.empty()) {
            ASSERT_TRUE(PeerSend(harness.Fd(), Field("-1", 3)));
        }
        EXPECT_EQ(BytesBeforeClose(harness.Fd()), 0u);

        const ServerResult result = harness.session->Finish();
        EXPECT_EQ(result.end, ExchangeEnd::Completed);
        EXPECT_EQ(result.peerVersion, "1.0006 ");
        EXPECT_EQ(result.peerFileSize, size);
        EXPECT_EQ(result.blockSizeKB, kb);
        const auto d = static_cast<int32_t>(requested.size());
        EXPECT_EQ(harness.ui.m_events, Joined({AnnouncedEvent(size, kb),
                                               ChecksumEvents(layout.Count()),
                                               {"counted " + std::to_string(d)},
                                               d > 0 ? TransferEvents(d) : std::vector<std::string>{}}));
    }
}

// Requests all 101 blocks, the last of which is a single byte, so a byte total built from whole
// blocks would come out wrong.
TEST(ServerSession, ReportsTheBlocksAndBytesItServed) {
    const Layout layout{100 * 1024 + 1, 1024};
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 11);
    ServerHarness harness(good, layout.size);
    ASSERT_TRUE(PeerReachesTheList(harness.Fd(), layout, 1).has_value());
    ASSERT_TRUE(PeerSendsCount(harness.Fd(), "101"));
    for (int32_t index = 0; index <= 100; ++index) ASSERT_TRUE(PeerRequests(harness.Fd(), layout, index));
    ASSERT_TRUE(PeerSend(harness.Fd(), Field("-1", 3)));
    const ServerResult result = harness.session->Finish();
    EXPECT_EQ(result.end, ExchangeEnd::Completed);
    EXPECT_EQ(result.differing, 101);
    EXPECT_EQ(result.blocksSent, 101);
    EXPECT_EQ(harness.ui.m_events.back(), "progress transfer 101/101");
    // Each block was requested once, so the bytes add up to the file size: 100 * 1024 + 1 =
    // 102401.
    EXPECT_EQ(harness.ui.m_lastProgress.bytesDone, layout.size);
}

// A wrong ready signal or ack is recorded and the conversation continues with correct data.
TEST(ServerSession, LogsAWrongReadySignalAndWrongAcksAndGoesOn) {
    // The signal is four bytes. Text ends at the first NUL, so four NULs leave nothing after "odd
    // ready ", while RDYX without a NUL is reported with all four characters.
    const std::pair<Bytes, const char*> readySignals[] = {
        {Field("RDX", 4), "odd ready RDX"},
        {Bytes{'R', 'D', 'Y', 'X'}, "odd ready RDYX"},
        {Field("rdy", 4), "odd ready rdy"},
        {Field("", 4), "odd ready "},
    };
    for (const auto& [ready, logLine] : readySignals) {
        SCOPED_TRACE(logLine);
        const Bytes good = RandomBytes(static_cast<size_t>(kFaultLayout.size), 5);
        ServerHarness harness(good, kFaultLayout.size);
        ASSERT_TRUE(PeerHandshake(harness.Fd(), kFaultLayout.size, kFaultKB));
        ASSERT_TRUE(PeerSend(harness.Fd(), ready));
        // Piece numbers start at 0 again for each payload, so using this for the list and for
        // block 5 produces one wrong ack in each.
        const auto wrongFirst = [](int piece) { return Field(piece == 0 ? "NO" : "OK", 3); };
        EXPECT_EQ(PeerPacedReceive(harness.Fd(), 4 * 257, nullptr, wrongFirst), WireList(good, kFaultLayout));
        ASSERT_TRUE(PeerSendsCount(harness.Fd(), "2"));
        ASSERT_TRUE(PeerSend(harness.Fd(), Field("5", 30)));
        EXPECT_EQ(PeerPacedReceive(harness.Fd(), 2048, nullptr, wrongFirst), Slice(good, kFaultLayout, 5));
        EXPECT_EQ(PeerRequests(harness.Fd(), kFaultLayout, 6), Slice(good, kFaultLayout, 6));
        ASSERT_TRUE(PeerSend(harness.Fd(), Field("-1", 3)));
        EXPECT_EQ(harness.session->Finish().end, ExchangeEnd::Completed);
        // The odd ready signal is expected after the checksum events although the client sent it
        // before reading the list. In the transfer, the wrong ack precedes the first progress
        // report, so the reports for both blocks merge into one entry.
        EXPECT_EQ(harness.ui.m_events, Joined({AnnouncedEvent(kFaultLayout.size, kFaultKB),
                                               ChecksumEvents(257),
                                               {logLine, "odd ack NO", "counted 2", "phase transfer 2",
                                                "odd ack NO", "progress transfer 2/2"}}));
    }
}

// A refused version ends the session before the announcement is read; a refused size or block size
// ends it after the announcement was recorded.
TEST(ServerSession, StopsAtAVersionOrSizeItCannotServeAfterSendingItsVerdict) {
    constexpr int32_t kSize = 100000;
    struct Case {
        const char* name;
        Bytes version;
        int32_t announcedSize;
        uint16_t kb;
        // Six bytes when the version is refused, twelve when it is accepted and the announcement
        // is refused. The length also tells the loop below whether to send an announcement.
        Bytes verdicts;  // all the server sends
        ExchangeEnd end;
        std::string peerVersion;
        std::vector<std::string> events;
    };
    const Bytes okVersion = Field("1.0006 ", 8);
    // The version must match in all eight bytes, blank and NUL included. The block size cases
    // announce the correct file size, so the block size alone can cause the refusal; 1025 is one
    // above the largest size the repair cases use successfully.
    const Case cases[] = {
        {"version without the blank",
         Field("1.0006", 8),
         kSize,
         16,
         Field("NOVER", 6),
         ExchangeEnd::VersionStop,
         "1.0006",
         {}},
        {"another version",
         Field("1.0007 ", 8),
         kSize,
         16,
         Field("NOVER", 6),
         ExchangeEnd::VersionStop,
         "1.0007 ",
         {}},
        {"version without its NUL",
         Bytes{'1', '.', '0', '0', '0', '6', ' ', 'x'},
         kSize,
         16,
         Field("NOVER", 6),
         ExchangeEnd::VersionStop,
         "1.0006 x",
         {}},
        {"size one more", okVersion, kSize + 1, 16, Concat(Field("OKVER", 6), Field("NOFIL", 6)),
         ExchangeEnd::SizeStop, "1.0006 ", AnnouncedEvent(kSize + 1, 16)},
        {"size negative", okVersion, -kSize, 64, Concat(Field("OKVER", 6), Field("NOFIL", 6)),
         ExchangeEnd::SizeStop, "1.0006 ", AnnouncedEvent(-kSize, 64)},
        {"block size 0", okVersion, kSize, 0, Concat(Field("OKVER", 6), Field("NOFIL", 6)),
         ExchangeEnd::BadBlockSize, "1.0006 ", AnnouncedEvent(kSize, 0)},
        {"block size 1025", okVersion, kSize, 1025, Concat(Field("OKVER", 6), Field("NOFIL", 6)),
         ExchangeEnd::BadBlockSize, "1.0006 ", AnnouncedEvent(kSize, 1025)},
        {"block size 65535", okVersion, kSize, 65535, Concat(Field("OKVER", 6), Field("NOFIL", 6)),
         ExchangeEnd::BadBlockSize, "1.0006 ", AnnouncedEvent(kSize, 65535)},
    };
    for (const auto& [name, version, announcedSize, kb, verdicts, end, peerVersion, events] : cases) {
        SCOPED_TRACE(name);
        ServerHarness harness(RandomBytes(kSize, 1), kSize);
        ASSERT_TRUE(PeerSend(harness.Fd(), version));
        ASSERT_EQ(PeerReceive(harness.Fd(), 6), Bytes(verdicts.begin(), verdicts.begin() + 6));
        if (verdicts.size() > 6) {
            ASSERT_TRUE(PeerSend(harness.Fd(), AnnounceBytes(announcedSize, kb)));
            ASSERT_EQ(PeerReceive(harness.Fd(), 6), Bytes(verdicts.begin() + 6, verdicts.end()));
        }
        EXPECT_EQ(BytesBeforeClose(harness.Fd()), 0u);
        const ServerResult result = harness.session->Finish();
        EXPECT_EQ(result.end, end);
        EXPECT_EQ(result.peerVersion, peerVersion);
        EXPECT_EQ(harness.ui.m_events, events) << "no checksum pass, nothing after the verdict";
    }
}

// Counts may run from 0 to 257 and indexes from 0 to 256; a value outside, or text that is no
// number, ends the session as a bad request.
TEST(ServerSession, RefusesACountOrIndexOutOfRangeWithoutSendingABlock) {
    // K = 257, J = 256.
    struct Case {
        std::string count;
        std::string index;    // empty: refused at the count
        int32_t served = -1;  // a block served before the refused request
    };
    // The last: a second request beyond the count of one it announced.
    const Case cases[] = {
        {"-1", ""},  {"abc", ""}, {"258", ""},         {"99999999999", ""}, {"", ""},      {"1", "257"},
        {"1", "-5"}, {"1", "x"},  {"1", "4294967296"}, {"1", " "},          {"1", "4", 3},
    };
    for (const auto& [count, index, served] : cases) {
        SCOPED_TRACE("count '" + count + "', index '" + index + "'");
        const Bytes good = RandomBytes(static_cast<size_t>(kFaultLayout.size), 2);
        ServerHarness harness(good, kFaultLayout.size);
        ASSERT_TRUE(PeerReachesTheList(harness.Fd(), kFaultLayout, kFaultKB).has_value());
        // The ack comes before the count is judged, so even "abc" is answered with OK.
        ASSERT_TRUE(PeerSendsCount(harness.Fd(), count));
        if (served >= 0) {
            EXPECT_EQ(PeerRequests(harness.Fd(), kFaultLayout, served), Slice(good, kFaultLayout, served));
        }
        if (!index.empty()) {
            ASSERT_TRUE(PeerSend(harness.Fd(), Field(index, 30)));
        }
        EXPECT_EQ(BytesBeforeClose(harness.Fd()), 0u);
        EXPECT_EQ(harness.session->Finish().end, ExchangeEnd::BadRequest);
        // The events show how far the session got: a refused count is never reported as counted, a
        // refused first index comes after the transfer phase began, and a refused second one after
        // a completed transfer of one block.
        EXPECT_EQ(harness.ui.m_events,
                  Joined({AnnouncedEvent(kFaultLayout.size, kFaultKB), ChecksumEvents(257),
                          index.empty() ? std::vector<std::string>{}
                          : served >= 0 ? Joined({{"counted 1"}, TransferEvents(1)})
                                        : std::vector<std::string>{"counted 1", "phase transfer 1"}}));
    }
}

TEST(ServerSession, NeverSendsABlockTheGoodCopyNoLongerHoldsWhole) {
    // The good copy lost its tail after the start command measured it.
    const std::pair<size_t, int32_t> cases[] = {{5, 256}, {1010, 255}};
    for (const auto& [cut, index] : cases) {
        SCOPED_TRACE(index);
        const Bytes good = RandomBytes(static_cast<size_t>(kFaultLayout.size), 3);
        // The file is shorter than the size passed along, so the announced size still agrees and
        // the loss shows up only when the block is read.
        ServerHarness harness(Bytes(good.begin(), good.end() - static_cast<long>(cut)), kFaultLayout.size);
        ASSERT_TRUE(PeerReachesTheList(harness.Fd(), kFaultLayout, kFaultKB).has_value());
        ASSERT_TRUE(PeerSendsCount(harness.Fd(), "2"));
        // An intact block is still served; the count of 2 leaves room for the damaged one after
        // it.
        EXPECT_EQ(PeerRequests(harness.Fd(), kFaultLayout, 0), Slice(good, kFaultLayout, 0));
        ASSERT_TRUE(PeerSend(harness.Fd(), Field(std::to_string(index), 30)));
        EXPECT_EQ(BytesBeforeClose(harness.Fd()), 0u);
        EXPECT_EQ(harness.session->Finish().end, ExchangeEnd::ReadFailed);
    }
}

TEST(ServerSession, EndsWhenTheClientClosesOrFallsSilentAnywhere) {
    using Script = std::function<void(RawSocket&)>;
    const auto toList = [](RawSocket& peer) {
        ASSERT_TRUE(PeerHandshake(peer.fd, kFaultLayout.size, kFaultKB));
        ASSERT_TRUE(PeerSend(peer.fd, Field("RDY", 4)));
        ASSERT_TRUE(PeerReceive(peer.fd, 1024).has_value());
    };
    const auto toRequests = [](RawSocket& peer, const char* count) {
        ASSERT_TRUE(PeerReachesTheList(peer.fd, kFaultLayout, kFaultKB).has_value());
        ASSERT_TRUE(PeerSendsCount(peer.fd, count));
    };
    struct Case {
        const char* name;
        bool closes;  // else falls silent
        Script script;
        size_t sentAhead = 0;  // bytes the server sends on before it misses an ack
    };
    const Case cases[] = {
        {"closes before the version", true, [](RawSocket&) {}},
        {"closes inside the version", true, [](RawSocket& peer) { PeerSend(peer.fd, Field("1.00", 4)); }},
        {"closes before the ready signal", true,
         [](RawSocket& peer) { ASSERT_TRUE(PeerHandshake(peer.fd, kFaultLayout.size, kFaultKB)); }},
        {"closes inside the list", true, toList},
        {"closes before the count", true,
         [](RawSocket& peer) {
             ASSERT_TRUE(PeerReachesTheList(peer.fd, kFaultLayout, kFaultKB).has_value());
         }},
        {"closes inside a block", true,
         [&](RawSocket& peer) {
             toRequests(peer, "1");
             ASSERT_TRUE(PeerSend(peer.fd, Field("3", 30)));
             ASSERT_TRUE(PeerReceive(peer.fd, 1024).has_value());
         }},
        {"closes between requests", true,
         [&](RawSocket& peer) {
             toRequests(peer, "2");
             ASSERT_TRUE(PeerRequests(peer.fd, kFaultLayout, 3).has_value());
         }},
        {"closes inside a request", true,
         [&](RawSocket& peer) {
             toRequests(peer, "1");
             PeerSend(peer.fd, Field("12", 3));
         }},
        {"silent before the announcement", false,
         [](RawSocket& peer) {
             ASSERT_TRUE(PeerSend(peer.fd, Field("1.0006 ", 8)));
             ASSERT_EQ(PeerReceive(peer.fd, 6), Field("OKVER", 6));
         }},
        {"silent instead of an ack", false, toList, 4},
        {"silent between requests", false,
         [&](RawSocket& peer) {
             toRequests(peer, "2");
             ASSERT_TRUE(PeerRequests(peer.fd, kFaultLayout, 3).has_value());
         }},
    };
    for (const auto& [name, closes, script, sentAhead] : cases) {
        SCOPED_TRACE(name);
        ServerHarness harness(RandomBytes(static_cast<size_t>(kFaultLayout.size), 4), kFaultLayout.size,
                              closes ? 60s : 300ms);
        script(harness.peer);
        if (closes) harness.peer.Close();
        EXPECT_EQ(harness.session->Finish().end, ExchangeEnd::ConnectionLost);
        if (!closes) {
            EXPECT_EQ(BytesBeforeClose(harness.Fd()), sentAhead)
                << "the peer stayed open, so the time-out ended it";
        }
    }
}

// A streaming client sends its ready signal before its own pass, so its count
// may come long after the list: the server waits beyond the plain time-out,
// within the allowance for the file's size.
TEST(ServerSession, WaitsOutAClientWhoseChecksumPassIsSlow) {
    const Layout layout{10'000'000, 1 << 20};  // allowance 1000 ms at 10 MB/s
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 19);
    ServerHarness harness(good, static_cast<int32_t>(layout.size), 500ms);
    const int fd = harness.Fd();
    ASSERT_TRUE(PeerReachesTheList(fd, layout, 1024).has_value());
    std::this_thread::sleep_for(1000ms);  // longer than the time-out, shorter than both together
    ASSERT_TRUE(PeerSendsCount(fd, "1"));
    EXPECT_EQ(PeerRequests(fd, layout, 4), Slice(good, layout, 4));
    ASSERT_TRUE(PeerSend(fd, Field("-1", 3)));
    EXPECT_EQ(harness.session->Finish().end, ExchangeEnd::Completed);
}
