#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <memory>
#include <system_error>

#include "address_space.h"
#include "crc_pass.h"
#include "exchange_session.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "repair_test_support.h"

// Our client on a connection made by ConnectToServer; the test plays the server
// with bytes built by hand.

namespace {

struct ClientHarness {
    LoopbackListener listener;
    SOCKET ours = ConnectToServer("127.0.0.1", listener.port);
    RawSocket peer{RawAccept(listener.fd)};
    RecordingUi ui;
    TempFile damaged;
    std::unique_ptr<SessionThread<ClientResult>> session;

    ClientHarness(const Bytes& damagedBytes, int32_t blockSizeKB, const char* mode = "rb+",
                  bool lockStep = false, std::chrono::milliseconds wait = kDefaultPeerTimeout)
        : damaged(damagedBytes) {
        FILE* file = damaged.Open(mode);
        const auto size = static_cast<int32_t>(damagedBytes.size());
        session = std::make_unique<SessionThread<ClientResult>>(
            ours, [this, file, size, blockSizeKB, lockStep, wait](SOCKET socket) {
                return RunClientExchange(socket, file, size, blockSizeKB, ui, lockStep, nullptr, false,
                                         WaitingAtMost(wait));
            });
    }
    int Fd() const { return peer.fd; }
};

// Checks the client's version and announcement, answers both, takes the ready signal.
bool PeerAnswersHandshake(int fd, int32_t size, uint16_t kb) {
    // The chain stops at the first step that fails or does not match, so the peer does not answer
    // a wrong message. A streaming client may have sent all three messages already; reading them
    // in this order serves both modes.
    return PeerReceive(fd, 8) == Field("1.0006 ", 8) && PeerSend(fd, Field("OKVER", 6)) &&
           PeerReceive(fd, 6) == AnnounceBytes(size, kb) && PeerSend(fd, Field("OKFIL", 6)) &&
           PeerReceive(fd, 4) == Field("RDY", 4);
}

// Reads a request slot as the server does: 3 bytes, then the rest unless the
// EndMarker. The index, -1 for the EndMarker, nothing when the connection ended.
std::optional<int32_t> PeerReadsRequest(int fd) {
    // The EndMarker takes 3 bytes and a request 30, so the peer must look at 3 before it asks for
    // 27 more; waiting for 30 at once would hang on an EndMarker. Index 3 arrives as one digit and
    // 29 NULs.
    auto head = PeerReceive(fd, 3);
    if (!head) return std::nullopt;
    if (*head == Field("-1", 3)) return -1;
    auto tail = PeerReceive(fd, 27);
    if (!tail) return std::nullopt;
    const Bytes field = Concat(*head, *tail);
    const std::string text(field.begin(), std::find(field.begin(), field.end(), 0));
    EXPECT_EQ(field, Field(text, 30)) << "digits, then NULs";
    return static_cast<int32_t>(std::stol(text));
}

// listAcks stays -1 until the paced send of the list fills it in, which sets it apart from a list
// that drew no ack.
struct Served {
    std::vector<int32_t> requests;
    bool endMarker = false;
    int listAcks = -1;
};

// The whole server side of a repair from good.
Served PeerServes(int fd, const Bytes& good, const Layout& layout, uint16_t kb, size_t differing) {
    Served served;
    EXPECT_TRUE(PeerAnswersHandshake(fd, layout.size, kb));
    const Bytes list = WireList(good, layout);
    EXPECT_TRUE(PeerPacedSend(fd, list.data(), list.size(), &served.listAcks));
    EXPECT_EQ(PeerReceive(fd, 30), Field(std::to_string(differing), 30));
    EXPECT_TRUE(PeerSend(fd, Field("OK", 3)));
    // One round for each block and one more for the EndMarker, so a client that repeats requests
    // cannot keep the loop going. With no differing block no EndMarker comes either, and the loop
    // ends when the connection does.
    for (int32_t guard = 0; guard <= layout.Count(); ++guard) {
        const auto index = PeerReadsRequest(fd);
        if (!index) break;
        if (*index < 0) {
            served.endMarker = true;
            break;
        }
        served.requests.push_back(*index);
        EXPECT_TRUE(PeerPacedSend(fd, good.data() + layout.Start(*index), layout.Length(*index)));
    }
    return served;
}

std::vector<std::string> ReceivingEvents(int32_t d) {
    return Joined({TransferEvents(d), {"phase closing"}});
}

// The layout below has 256 full blocks of 2048 bytes and a last one of 10, 524298 bytes in all.
// This value and the layout's block size must agree, since the peer builds its list from the
// layout while the client cuts blocks by the KB value.
constexpr uint16_t kFaultKB = 2;
const Layout kFaultLayout{256 * 2048 + 10, 2048};  // K = 257

}  // namespace

TEST(ClientSession, RepairsEveryDifferingBlockInPlaceAndNothingElse) {
    for (const auto& [name, size, kb, damagedBlocks, listAcks] : RepairCases()) {
        SCOPED_TRACE(name);
        const Layout layout{size, kb * 1024};
        const Bytes good = RandomBytes(static_cast<size_t>(size), static_cast<uint32_t>(size) + 9);
        ClientHarness harness(Damaged(good, layout, damagedBlocks), kb, "rb+", false, 10s);
        ASSERT_NE(harness.ours, INVALID_SOCKET);

        const Served served = PeerServes(harness.Fd(), good, layout, kb, damagedBlocks.size());
        const ClientResult result = harness.session->Finish();
        const auto d = static_cast<int32_t>(damagedBlocks.size());
        EXPECT_EQ(result.end, ExchangeEnd::Completed);
        EXPECT_EQ(result.differing, d);
        EXPECT_EQ(result.written, d);
        EXPECT_EQ(served.requests, damagedBlocks);
        EXPECT_EQ(served.endMarker, d > 0);
        EXPECT_EQ(served.listAcks, listAcks);
        EXPECT_TRUE(harness.damaged.Contents() == good) << "repaired copy differs from the good one";
        EXPECT_EQ(harness.ui.m_events, Joined({ChecksumEvents(layout.Count()),
                                               {"counted " + std::to_string(d)},
                                               d > 0 ? ReceivingEvents(d) : std::vector<std::string>{}}));
    }
}

TEST(ClientSession, ReportsTheLastFiguresOfEachPhaseInBlocksAndBytes) {
    // 101 blocks of 1 KB and one of 1 byte, every one damaged.
    const Layout layout{100 * 1024 + 1, 1024};
    // 102401 bytes at 1 KB give indices 0 to 100: 100 full blocks and a last one of 1 byte.
    std::vector<int32_t> all(101);
    for (int32_t i = 0; i <= 100; ++i) all[static_cast<size_t>(i)] = i;
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 12);
    ClientHarness harness(Damaged(good, layout, all), 1);
    EXPECT_EQ(PeerServes(harness.Fd(), good, layout, 1, 101).requests, all);
    const ClientResult result = harness.session->Finish();
    EXPECT_EQ(result.end, ExchangeEnd::Completed);
    // The short last block counts with its real length: 102401 bytes, where 101 full blocks would
    // make 103424.
    EXPECT_EQ(result.bytesWritten, static_cast<uint64_t>(layout.size));
    EXPECT_EQ(harness.ui.m_events,
              Joined({ChecksumEvents(101), {"counted 101"}, TransferEvents(101), {"phase closing"}}));
    const ExchangeProgress& last = harness.ui.m_lastProgress;
    EXPECT_EQ(last.phase, ExchangePhase::Transfer);
    EXPECT_EQ(last.bytesDone, layout.size);
    EXPECT_EQ(last.bytesTotal, layout.size);
}

TEST(ClientSession, StopsAtAnyVerdictButOkAndSendsNothingPastItsFirstSend) {
    struct Case {
        Bytes versionVerdict;
        Bytes fileVerdict;  // empty: not reached
        ExchangeEnd end;
    };
    // A verdict must match whole and in its case: a wrong letter, lower case and a missing letter
    // all count as a refusal.
    const Case cases[] = {
        {Field("NOVER", 6), {}, ExchangeEnd::VersionStop},
        {Field("OKVEX", 6), {}, ExchangeEnd::VersionStop},
        {Field("okver", 6), {}, ExchangeEnd::VersionStop},
        {Field("OKVER", 6), Field("NOFIL", 6), ExchangeEnd::SizeStop},
        {Field("OKVER", 6), Field("OKFI", 6), ExchangeEnd::SizeStop},
    };
    // 50 000 bytes at 16 KB: a list of 4 entries, without acks. Streaming, the
    // first send holds the offer, the announce and the ready signal; in
    // lock-step nothing follows a refusal.
    const Bytes file = RandomBytes(50000, 6);
    for (bool lockStep : {false, true}) {
        for (const auto& [versionVerdict, fileVerdict, end] : cases) {
            SCOPED_TRACE(std::string(versionVerdict.begin(), versionVerdict.end() - 1) + " " +
                         std::string(fileVerdict.begin(), fileVerdict.end()) +
                         (lockStep ? " lock-step" : ""));
            ClientHarness harness(file, 16, "rb+", lockStep);
            EXPECT_EQ(PeerReceive(harness.Fd(), 8), Field("1.0006 ", 8));
            ASSERT_TRUE(PeerSend(harness.Fd(), versionVerdict));
            Bytes after;  // what the client sent after the offer, up to its close
            // Refused at the version, a streaming client has already sent 6 bytes of announcement
            // and 4 of ready signal, a lock-step one nothing. Where the file verdict is reached,
            // the peer reads the announcement first, so its 6 bytes are taken off again below: the
            // ready signal remains when streaming, nothing in lock-step.
            if (!lockStep || !fileVerdict.empty()) after = AnnounceBytes(50000, 16);
            if (!lockStep) after = Concat(after, Field("RDY", 4));
            if (!fileVerdict.empty()) {
                EXPECT_EQ(PeerReceive(harness.Fd(), 6), AnnounceBytes(50000, 16));
                ASSERT_TRUE(PeerSend(harness.Fd(), fileVerdict));
                after.erase(after.begin(), after.begin() + 6);
            }
            EXPECT_EQ(PeerReceive(harness.Fd(), after.size()), after);
            EXPECT_EQ(BytesBeforeClose(harness.Fd()), 0u);
            EXPECT_EQ(harness.session->Finish().end, end);
            EXPECT_TRUE(harness.ui.m_events.empty());
            EXPECT_TRUE(harness.damaged.Contents() == file);
        }
    }
}

TEST(ClientSession, RefusesABlockSizeOutsideItsRangeBeforeSendingAnything) {
    for (int32_t kb : {0, -1, 1025}) {
        SCOPED_TRACE(kb);
        ClientHarness harness(RandomBytes(5000, 7), kb);
        EXPECT_EQ(BytesBeforeClose(harness.Fd()), 0u);
        EXPECT_EQ(harness.session->Finish().end, ExchangeEnd::BadBlockSize);
    }
}

TEST(ClientSession, APassWhoseThreadCannotStartEndsTheExchangeWithItsReason) {
    const Bytes data = RandomBytes(50000, 8);
    TempFile damaged(data);
    FILE* file = damaged.Open("rb+");
    PassOptions options{2, nullptr, 1};
    options.startThread = [](std::function<void()>) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category());
    };
    const BlockLayout layout = LayoutOf(static_cast<int64_t>(data.size()), 16);
    CrcPass early(fileno(file), 0, layout.fileSize, layout.blockBytes, options);
    LoopbackListener listener;
    RecordingUi ui;
    std::string reason;  // the session thread's, read after Finish
    SessionThread<ClientResult> session(ConnectToServer("127.0.0.1", listener.port), [&](SOCKET socket) {
        ClearFailureReason();
        ClientResult result = RunClientExchange(socket, file, layout.fileSize, 16, ui, false, &early);
        reason = FailureReason();
        return result;
    });
    RawSocket peer{RawAccept(listener.fd)};
    EXPECT_TRUE(PeerAnswersHandshake(peer.fd, static_cast<int32_t>(data.size()), 16));
    EXPECT_EQ(session.Finish().end, ExchangeEnd::NoResources) << "no lost connection, no crash";
    EXPECT_EQ(reason, "start a checksum thread: " + std::generic_category().message(EAGAIN));
    EXPECT_EQ(BytesBeforeClose(peer.fd), 0u) << "nothing past the ready signal: no count, no request";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The client of a copy of size bytes at 1 KB, on a socket pair whose peer
// said OKVER and OKFIL, with no room left for the server's list; exits 0 when
// the exchange ends with its reason.
[[noreturn]] void ClientWithoutRoomForTheServerList(FILE* file, int64_t size) {
    // One arena: a thread's own would take the list from address space it reserved earlier.
    if (mallopt(M_ARENA_MAX, 1) != 1) _exit(3);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(3);
    if (!PeerSend(pair[1], Concat(Field("OKVER", 6), Field("OKFIL", 6)))) _exit(3);
    // The own pass done and its threads gone before the limit, so that nothing they held comes free after.
    const BlockLayout layout = LayoutOf(size, 1);
    CrcPass early(fileno(file), 0, layout.fileSize, layout.blockBytes, PassOptions{2, nullptr});
    if (!early.Wait().complete) _exit(3);
    if (!CapAddressSpaceAtNowPlus(size_t{4} << 20)) _exit(3);
    RecordingUi ui;
    ClearFailureReason();
    ClientResult result;
    try {
        result = RunClientExchange(pair[0], file, size, 1, ui, false, &early);
    } catch (...) {
        _exit(4);
    }
    const bool named = FailureReason().find("Cannot allocate memory") != std::string::npos;
    _exit(result.end == ExchangeEnd::NoResources && named ? 0 : 2);
}

// Where the server's list (8 MiB for a copy of 2 GiB at 1 KB) cannot be had,
// the exchange ends with its reason, never an abort. In a process of its own
// (a death test re-run from the start), so that no heap of an earlier test
// holds room for the list. Exit 2: no end with its reason; 3: no socket pair,
// pass or limit; 4: it threw. (The sanitizers reserve more than any limit
// leaves: plain builds only.)
TEST(ClientSession, AServerListThatCannotBeHadEndsTheExchangeWithItsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFile damaged({});
    const int64_t size = (int64_t{1} << 31) - 1024;
    std::filesystem::resize_file(damaged.Path(), static_cast<uintmax_t>(size));  // sparse
    FILE* file = damaged.Open("rb+");
    // Gone from the folder once open: the death test's child, which makes its
    // own, ends without its destructor.
    std::filesystem::remove(damaged.Path());
    EXPECT_EXIT(ClientWithoutRoomForTheServerList(file, size), testing::ExitedWithCode(0), "");
}
#endif

TEST(ClientSession, WritesNoBlockThatDoesNotMatchTheListOrCannotBeWritten) {
    // Block 3 is damaged; the peer's list is right.
    const Bytes good = RandomBytes(static_cast<size_t>(kFaultLayout.size), 8);
    const Bytes damaged = Damaged(good, kFaultLayout, {3});
    struct Case {
        const char* name;
        const char* mode;
        bool servedBytesAltered;
        ExchangeEnd end;
    };
    // In the first case the file could be written but the bytes are wrong; in the second the bytes
    // are right but the file is open for reading alone. Either way nothing may reach the file.
    const Case cases[] = {
        {"block bytes differ from the list", "rb+", true, ExchangeEnd::BlockMismatch},
        {"file cannot be written", "rb", false, ExchangeEnd::WriteFailed},
    };
    for (const auto& [name, mode, altered, end] : cases) {
        SCOPED_TRACE(name);
        ClientHarness harness(damaged, kFaultKB, mode);
        ASSERT_TRUE(PeerAnswersHandshake(harness.Fd(), kFaultLayout.size, kFaultKB));
        const Bytes list = WireList(good, kFaultLayout);
        ASSERT_TRUE(PeerPacedSend(harness.Fd(), list.data(), list.size()));
        EXPECT_EQ(PeerReceive(harness.Fd(), 30), Field("1", 30));
        ASSERT_TRUE(PeerSend(harness.Fd(), Field("OK", 3)));
        EXPECT_EQ(PeerReadsRequest(harness.Fd()), 3);
        Bytes block(good.begin() + 3 * 2048, good.begin() + 4 * 2048);
        // Flips the lowest bit of the block's last byte, so the difference shows only when the
        // check covers the whole block.
        if (altered) block[2047] ^= 1;
        ASSERT_TRUE(PeerPacedSend(harness.Fd(), block.data(), block.size()));
        EXPECT_EQ(BytesBeforeClose(harness.Fd()), 0u) << "no EndMarker after a failed block";
        const ClientResult result = harness.session->Finish();
        EXPECT_EQ(result.end, end);
        EXPECT_EQ(result.written, 0);
        EXPECT_TRUE(harness.damaged.Contents() == damaged) << "the damaged copy changed";
    }
}

TEST(ClientSession, EndsWhenTheServerClosesOrFallsSilentAndKeepsOnlyWholeBlocks) {
    // Blocks 3 and 200 are damaged.
    const Bytes good = RandomBytes(static_cast<size_t>(kFaultLayout.size), 9);
    const Bytes damaged = Damaged(good, kFaultLayout, {3, 200});
    const Bytes list = WireList(good, kFaultLayout);
    const auto toRequests = [&](RawSocket& peer) {
        ASSERT_TRUE(PeerAnswersHandshake(peer.fd, kFaultLayout.size, kFaultKB));
        ASSERT_TRUE(PeerPacedSend(peer.fd, list.data(), list.size()));
        ASSERT_TRUE(PeerReceive(peer.fd, 30).has_value());
        ASSERT_TRUE(PeerSend(peer.fd, Field("OK", 3)));
        ASSERT_EQ(PeerReadsRequest(peer.fd), 3);
    };
    const auto insideBlock = [&](RawSocket& peer) {
        toRequests(peer);
        ASSERT_TRUE(PeerSend(peer.fd, Bytes(good.begin() + 3 * 2048, good.begin() + 3 * 2048 + 1024)));
        ASSERT_EQ(PeerReceive(peer.fd, 3), Field("OK", 3));
    };
    struct Case {
        const char* name;
        bool closes;  // else falls silent
        std::function<void(RawSocket&)> script;
        std::vector<int32_t> stillDamaged;
        size_t sentAhead = 0;  // bytes the client sends on before it misses the server
    };
    const Case cases[] = {
        {"closes before the version verdict",
         true,
         [](RawSocket& peer) { PeerReceive(peer.fd, 8); },
         {3, 200}},
        {"closes inside the list",
         true,
         [&](RawSocket& peer) {
             ASSERT_TRUE(PeerAnswersHandshake(peer.fd, kFaultLayout.size, kFaultKB));
             ASSERT_TRUE(PeerSend(peer.fd, Bytes(list.begin(), list.begin() + 1024)));
             ASSERT_EQ(PeerReceive(peer.fd, 3), Field("OK", 3));
         },
         {3, 200}},
        {"closes before the count ack",
         true,
         [&](RawSocket& peer) {
             ASSERT_TRUE(PeerAnswersHandshake(peer.fd, kFaultLayout.size, kFaultKB));
             ASSERT_TRUE(PeerPacedSend(peer.fd, list.data(), list.size()));
             ASSERT_TRUE(PeerReceive(peer.fd, 30).has_value());
         },
         {3, 200}},
        {"closes inside a block", true, insideBlock, {3, 200}},
        {"closes between requests",
         true,
         [&](RawSocket& peer) {
             toRequests(peer);
             ASSERT_TRUE(PeerPacedSend(peer.fd, good.data() + 3 * 2048, 2048));
             ASSERT_EQ(PeerReadsRequest(peer.fd), 200);
         },
         {200}},
        // The announce, the ready signal and the list's one ack went with the offer.
        {"silent before the version verdict",
         false,
         [](RawSocket& peer) { PeerReceive(peer.fd, 8); },
         {3, 200},
         6 + 4 + 3},
        // Block 3's second ack, then request 200 and its two acks.
        {"silent inside a block", false, insideBlock, {3, 200}, 3 + 30 + 6},
    };
    for (const auto& [name, closes, script, stillDamaged, sentAhead] : cases) {
        SCOPED_TRACE(name);
        ClientHarness harness(damaged, kFaultKB, "rb+", false, closes ? 60s : 300ms);
        script(harness.peer);
        if (closes) harness.peer.Close();
        const ClientResult result = harness.session->Finish();
        EXPECT_EQ(result.end, ExchangeEnd::ConnectionLost);
        EXPECT_EQ(result.written, 2 - static_cast<int32_t>(stillDamaged.size()));
        EXPECT_TRUE(harness.damaged.Contents() == Damaged(good, kFaultLayout, stillDamaged));
        if (!closes) {
            EXPECT_EQ(BytesBeforeClose(harness.Fd()), sentAhead)
                << "the peer stayed open, so the time-out ended it";
        }
    }
}
