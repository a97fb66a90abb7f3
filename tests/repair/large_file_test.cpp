/*
 * Drives the server and the client through exchanges too big for 32-bit sizes, plus one small
 * exchange for the time-outs. A session runs on its own thread over a loopback connection, while
 * the test thread plays the peer step by step and checks the exact bytes: version, announcement,
 * ready signal, checksum list, count, requests and end marker. Sparse files give real offsets in
 * the gigabytes while the disk stays nearly empty. The peer's steps must keep the order of the
 * conversation, since each receive asks for an exact length. Results and recorded events are read
 * once Finish has returned.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <thread>

#include "exchange_session.h"
#include "exchange_steps.h"
#include "repair_test_support.h"

// Files of 2^31 bytes and more: the large form of the version and the
// announcement, and the bound on the checksum list, against a peer playing
// the other side with bytes built by hand.

namespace {

// 2^31 is the first size that no longer fits int32_t.
constexpr int64_t k2G = int64_t{1} << 31;
// At 1 KB a block, 2^34 bytes are exactly 2^24 full blocks, and the empty block after them makes
// the count 2^24 + 1.
constexpr int64_t k16G = int64_t{1} << 34;

// A file of size bytes that takes no disk space: zeros, but for the bytes given.
class SparseFile {
public:
    // ftruncate sets the length without writing, which leaves one hole that reads as zeros; each
    // pwrite then fills in a single byte at its offset. The process id and the counter keep the
    // names of concurrent runs and of files within one run apart.
    SparseFile(int64_t size, const std::vector<std::pair<int64_t, uint8_t>>& bytes = {}) {
        static int counter = 0;
        m_path = std::filesystem::temp_directory_path() /
                 ("mendle_sparse_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        const int fd = ::open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto& [at, value] : bytes) EXPECT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
        ::close(fd);
    }
    ~SparseFile() {
        if (m_file) std::fclose(m_file);
        std::filesystem::remove(m_path);
    }
    // The stream stays owned by this object, which closes it on destruction, so whoever receives
    // it must not close it.
    FILE* Open(const char* mode) { return m_file = std::fopen(m_path.c_str(), mode); }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
    FILE* m_file = nullptr;
};

// Ten bytes, both numbers big-endian: the size in eight, the block size in KB in two. The cast to
// unsigned lets a negative size through as its bit pattern, so -1 becomes eight 0xFF bytes.
Bytes LargeAnnounce(int64_t size, uint16_t kb) {
    Bytes bytes;
    for (int k = 7; k >= 0; --k)
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * k)));
    bytes.push_back(static_cast<uint8_t>(kb >> 8));
    bytes.push_back(static_cast<uint8_t>(kb));
    return bytes;
}

// One server session with a peer played by hand. The order of the members matters: the listener
// must exist before the peer connects to its port, and the session, declared last, is destroyed
// first, so its thread has ended before the ui it reports to goes away. The thread holds this, so
// the object must stay where it was built.
struct LargeServer {
    LoopbackListener listener;
    RawSocket peer{RawConnect(listener.port)};
    RecordingUi ui;
    std::unique_ptr<SessionThread<ServerResult>> session;

    LargeServer(FILE* file, int64_t size, std::chrono::milliseconds wait = kDefaultPeerTimeout) {
        // The peer is already connected by now: the listener's backlog completes the connection,
        // and the accept picks it up.
        session = std::make_unique<SessionThread<ServerResult>>(
            AcceptConnection(listener.fd), [this, file, size, wait](SOCKET socket) {
                return RunServerExchange(socket, file, size, ui, false, nullptr, 0, WaitingAtMost(wait));
            });
    }
};

}  // namespace

TEST(LargeFiles, ServerTakesTheLargeFormAndServesBeyondTwoGigabytes) {
    // 2049 blocks of 1 MiB: the last one holds 1000 bytes.
    const int64_t size = k2G + 1000;
    // The marked byte is at offset 10 of block 2048, beyond 2^31, so a server that cut its offsets
    // to 32 bits would read the wrong place and miss it.
    SparseFile good(size, {{k2G + 10, 0xA5}});
    LargeServer server(good.Open("rb"), size);
    const int fd = server.peer.fd;
    ASSERT_TRUE(PeerSend(fd, Field("2.0000 ", 8)));
    ASSERT_EQ(PeerReceive(fd, 6), Field("OKVER", 6));
    ASSERT_TRUE(PeerSend(fd, LargeAnnounce(size, 1024)));
    ASSERT_EQ(PeerReceive(fd, 6), Field("OKFIL", 6));
    ASSERT_TRUE(PeerSend(fd, Field("RDY", 4)));
    // 2049 entries of 4 bytes are 8196 bytes: eight full pieces of 1024, each answered by an ack,
    // and a rest of 4 bytes without one, which is the last entry.
    const auto list = PeerPacedReceive(fd, 4 * 2049);
    ASSERT_TRUE(list.has_value());
    Bytes last(1000, 0);
    last[10] = 0xA5;
    const uint32_t lastCrc = ZlibCrc(last.data(), last.size());
    // The list carries each CRC with its low byte first, unlike the big-endian announcement.
    EXPECT_EQ(Bytes(list->end() - 4, list->end()),
              (Bytes{static_cast<uint8_t>(lastCrc), static_cast<uint8_t>(lastCrc >> 8),
                     static_cast<uint8_t>(lastCrc >> 16), static_cast<uint8_t>(lastCrc >> 24)}));
    // The count and each request travel as text in a 30-byte slot padded with NULs, while the end
    // marker further down takes just 3 bytes.
    ASSERT_TRUE(PeerSend(fd, Field("1", 30)));
    ASSERT_EQ(PeerReceive(fd, 3), Field("OK", 3));
    // Block indices start at 0, so 2048 names the last of the 2049 blocks. Its 1000 bytes are less
    // than a piece and get no ack.
    ASSERT_TRUE(PeerSend(fd, Field("2048", 30)));
    EXPECT_EQ(PeerPacedReceive(fd, 1000), last);
    ASSERT_TRUE(PeerSend(fd, Field("-1", 3)));
    const ServerResult result = server.session->Finish();
    EXPECT_EQ(result.end, ExchangeEnd::Completed);
    EXPECT_EQ(result.peerFileSize, size);
    EXPECT_EQ(server.ui.m_events.front(), "announced " + std::to_string(size) + " 1024");
}

// The server's own file holds 2^34 + 1 bytes, and each case announces something it must turn down.
// The answer is NOFIL and then a close, and the end reported to the caller tells the reasons
// apart.
TEST(LargeFiles, ServerRefusesALargeAnnouncementItCannotTakeBeforeAnyList) {
    SparseFile good(k16G + 1);
    struct Case {
        const char* what;
        int64_t size;
        uint16_t kb;
        ExchangeEnd end;
    };
    // The last case agrees on the size and uses a permitted block size, so only the count can stop
    // it: (2^34 + 1) / 1024 gives 2^24 full blocks, and the one byte left over makes it 2^24 + 1.
    const Case cases[] = {
        {"block size 0", k16G + 1, 0, ExchangeEnd::BadBlockSize},
        {"block size 1025", k16G + 1, 1025, ExchangeEnd::BadBlockSize},
        {"a negative size", -1, 16, ExchangeEnd::SizeStop},
        {"another size", k16G, 16, ExchangeEnd::SizeStop},
        {"2^24 + 1 blocks", k16G + 1, 1, ExchangeEnd::ListTooLong},
    };
    for (const auto& [what, size, kb, end] : cases) {
        SCOPED_TRACE(what);
        LargeServer server(good.Open("rb"), k16G + 1);
        ASSERT_TRUE(PeerSend(server.peer.fd, Field("2.0000 ", 8)));
        ASSERT_EQ(PeerReceive(server.peer.fd, 6), Field("OKVER", 6));
        ASSERT_TRUE(PeerSend(server.peer.fd, LargeAnnounce(size, kb)));
        EXPECT_EQ(PeerReceive(server.peer.fd, 6), Field("NOFIL", 6));
        // BytesBeforeClose returns an empty optional when the connection stays open, so comparing
        // with 0 demands both silence and a close.
        EXPECT_EQ(BytesBeforeClose(server.peer.fd), 0u);
        EXPECT_EQ(server.session->Finish().end, end);
        // The session has ended by here, so its events can be read without their lock.
        EXPECT_EQ(std::count(server.ui.m_events.begin(), server.ui.m_events.end(), "phase checksums"), 0)
            << "no checksum pass";
    }
}

TEST(LargeFiles, ClientOffersTheLargeVersionOnlyFromTwoGigabytesAndStopsAtNover) {
    // A server that knows only the 32-bit form answers anything else with NOVER.
    for (const int64_t size : {k2G, (int64_t{1} << 32) + 5}) {
        SCOPED_TRACE(size);
        SparseFile damaged(size);
        LoopbackListener listener;
        const SOCKET ours = ConnectToServer("127.0.0.1", listener.port);
        RawSocket peer{RawAccept(listener.fd)};
        RecordingUi ui;
        FILE* file = damaged.Open("rb+");
        // The session uses the file and the ui by reference, so it is declared after them and is
        // joined first when the scope ends.
        SessionThread<ClientResult> session(
            ours, [&](SOCKET socket) { return RunClientExchange(socket, file, size, 16, ui); });
        EXPECT_EQ(PeerReceive(peer.fd, 8), Field("2.0000 ", 8));
        ASSERT_TRUE(PeerSend(peer.fd, Field("NOVER", 6)));
        // The first send held the announce, the ready signal and the list's acks.
        Bytes firstSend = Concat(LargeAnnounce(size, 16), Field("RDY", 4));
        // One ack for each full 1024-byte piece of the list. For 2^31 bytes at 16 KB the list has
        // 131073 entries, or 524292 bytes, which makes 512 acks; with the 14 bytes before them the
        // first send is 1550 bytes.
        for (int64_t ack = 0; ack < 4 * (size / 16384 + 1) / 1024; ++ack)
            firstSend = Concat(firstSend, Field("OK", 3));
        // These bytes are expected although the version was refused, since the client sends them
        // without waiting for the answer.
        EXPECT_EQ(PeerReceive(peer.fd, firstSend.size()), firstSend);
        EXPECT_EQ(BytesBeforeClose(peer.fd), 0u) << "nothing follows a version stop";
        const ClientResult result = session.Finish();
        EXPECT_EQ(result.end, ExchangeEnd::VersionStop);
        EXPECT_EQ(result.offeredVersion, "2.0000 ");
    }
}

TEST(LargeFiles, ListBoundRefusesBeforeAnythingIsSentAndNamesTheSmallestBlockSize) {
    // The count is size / block + 1, so an exact multiple still gets one more, empty block. That
    // is why 2^34 - 1 fits at 1 KB with 2^24 blocks, while 2^34 needs 2 KB and then has 2^23 + 1.
    const std::pair<int64_t, int32_t> smallest[] = {
        {0, 1},
        {k16G - 1, 1},                   // 2^24 blocks of 1 KB
        {k16G, 2},                       // one more block at 1 KB
        {(int64_t{1} << 44) - 1, 1024},  // 2^24 blocks of 1 MiB
        {int64_t{1} << 44, 0},           // no block size fits
        {INT64_MAX, 0},
    };
    for (const auto& [size, kb] : smallest) EXPECT_EQ(SmallestFittingBlockSizeKB(size), kb) << size;

    LoopbackListener listener;
    const SOCKET ours = ConnectToServer("127.0.0.1", listener.port);
    RawSocket peer{RawAccept(listener.fd)};
    RecordingUi ui;
    SparseFile damaged(k16G + 1);
    FILE* file = damaged.Open("rb+");
    SessionThread<ClientResult> session(
        ours, [&](SOCKET socket) { return RunClientExchange(socket, file, k16G + 1, 1, ui); });
    // The local size and block size are enough to refuse, so the peer sees a close without even
    // the version text.
    EXPECT_EQ(BytesBeforeClose(peer.fd), 0u);
    const ClientResult result = session.Finish();
    EXPECT_EQ(result.end, ExchangeEnd::ListTooLong);
    EXPECT_EQ(result.smallestBlockSizeKB, 2);
    EXPECT_TRUE(ui.m_events.empty());
}

TEST(LargeFiles, EachSideWaitsForTheOthersChecksumPassBeyondThePeerTimeout) {
    // 5 MB allow half a second more than the 100 ms time-out; the client takes 300 ms.
    const int64_t size = 5000000;
    SparseFile good(size);
    // The 100 ms given here are less than the pause before the ready signal, so that signal is
    // still accepted only if the allowance for the file's size is added: 100 + 500 ms against a
    // pause of 300.
    LargeServer server(good.Open("rb"), size, 100ms);
    const int fd = server.peer.fd;
    // Below 2^31 the small form applies: version 1.0006 and a 6-byte announcement with a 32-bit
    // size.
    ASSERT_TRUE(PeerSend(fd, Field("1.0006 ", 8)));
    ASSERT_EQ(PeerReceive(fd, 6), Field("OKVER", 6));
    ASSERT_TRUE(PeerSend(fd, AnnounceBytes(static_cast<int32_t>(size), 16)));
    ASSERT_EQ(PeerReceive(fd, 6), Field("OKFIL", 6));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(PeerSend(fd, Field("RDY", 4)));
    // 5,000,000 bytes at 16 KB make 306 entries, or 1224 bytes, so one ack goes back during the
    // list.
    ASSERT_TRUE(PeerPacedReceive(fd, 4 * (size / 16384 + 1)).has_value());
    // After the list the time-out alone holds again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(BytesBeforeClose(fd), 0u) << "the server gave up waiting for the count";
    EXPECT_EQ(server.session->Finish().end, ExchangeEnd::ConnectionLost);
}

TEST(LargeFiles, AnEndDuringTheEarlyPassStopsItAndLeavesTheFileUntouched) {
    // 64 GiB of holes on one thread: the whole pass would read for many seconds.
    constexpr int64_t kSize = int64_t{64} << 30;
    // A failed ASSERT returns only from the lambda it stands in, so the test body still reaches
    // Finish and Wait.
    const auto handshake = [](RawSocket& peer) {
        ASSERT_EQ(PeerReceive(peer.fd, 8), Field("2.0000 ", 8));
        ASSERT_TRUE(PeerSend(peer.fd, Field("OKVER", 6)));
        ASSERT_EQ(PeerReceive(peer.fd, 10), LargeAnnounce(kSize, 16));
    };
    struct Case {
        const char* name;
        std::function<void(RawSocket&, SOCKET ours)> peer;
        ExchangeEnd end;
    };
    const Case cases[] = {
        {"a version stop",
         [](RawSocket& peer, SOCKET) {
             ASSERT_EQ(PeerReceive(peer.fd, 8), Field("2.0000 ", 8));
             ASSERT_TRUE(PeerSend(peer.fd, Field("NOVER", 6)));
         },
         ExchangeEnd::VersionStop},
        {"a size stop",
         [&](RawSocket& peer, SOCKET) {
             handshake(peer);
             ASSERT_TRUE(PeerSend(peer.fd, Field("NOFIL", 6)));
         },
         ExchangeEnd::SizeStop},
        {"the server closes once the sizes agreed",
         [&](RawSocket& peer, SOCKET) {
             handshake(peer);
             ASSERT_TRUE(PeerSend(peer.fd, Field("OKFIL", 6)));
             peer.Close();
         },
         ExchangeEnd::ConnectionLost},
        {"Stop shuts the connection down",
         [&](RawSocket& peer, SOCKET ours) {
             handshake(peer);
             ASSERT_TRUE(PeerSend(peer.fd, Field("OKFIL", 6)));
             // The pause gives the client time to take the agreed sizes, so that the shutdown
             // meets it with the pass still running.
             std::this_thread::sleep_for(50ms);
             ShutdownSocket(ours);
         },
         ExchangeEnd::ConnectionLost},
    };
    for (const auto& [name, script, end] : cases) {
        SCOPED_TRACE(name);
        SparseFile damaged(kSize, {{kSize / 2, 0x5A}});
        // Taken before the file is opened for writing, to compare with its state after the pass
        // has ended.
        struct stat before {};
        ASSERT_EQ(::stat(damaged.Path().c_str(), &before), 0);
        LoopbackListener listener;
        const SOCKET ours = ConnectToServer("127.0.0.1", listener.port);
        RawSocket peer{RawAccept(listener.fd)};
        RecordingUi ui;
        FILE* file = damaged.Open("rb+");
        // Begun as the start command begins it, before the handshake.
        const std::unique_ptr<CrcPass> early = StartChecksumPass(file, LayoutOf(kSize, 16), nullptr, 1);
        // The pass is lent as a raw pointer. The session is declared after it, so the session's
        // thread is joined before the pass is destroyed.
        SessionThread<ClientResult> session(ours, [&](SOCKET socket) {
            return RunClientExchange(socket, file, kSize, 16, ui, false, early.get());
        });
        script(peer, ours);
        EXPECT_EQ(session.Finish().end, end);
        // Nothing in the test asks the pass to stop, so the exchange must have done it; a pass
        // left alone would be waited for here until all 64 GiB were read.
        const PassResult pass = early->Wait();
        EXPECT_TRUE(pass.stopped) << "the pass ran on after the end";
        EXPECT_LT(pass.bytesRead, kSize);
        struct stat after {};
        ASSERT_EQ(::stat(damaged.Path().c_str(), &after), 0);
        // A write into a hole can leave the size as it was but allocates blocks and moves the
        // modification time, so all of these are compared, the time down to nanoseconds.
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_blocks, before.st_blocks);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}
