#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "exchange_session.h"
#include "repair_test_support.h"

// Sending ahead changes when bytes leave, never which bytes: our client and our
// server, streaming or in lock-step in any pairing, put the same bytes on the
// wire in each direction. And a peer that reads slowly never leaves either
// side blocked for good.

namespace {

// Socket options for a peer that must not wait on us for ever.
void BoundPeerWaits(int fd) {
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// Sits between our client and our server on two loopback connections, copying
// each direction on a thread of its own and keeping every byte that passed.
class RecordingRelay {
public:
    RecordingRelay(int fromClient, int toServer) : m_client(fromClient), m_server(toServer) {
        BoundPeerWaits(m_client.fd);
        BoundPeerWaits(m_server.fd);
        m_up = std::thread([this] { Pump(m_client.fd, m_server.fd, m_clientBytes); });
        m_down = std::thread([this] { Pump(m_server.fd, m_client.fd, m_serverBytes); });
    }
    ~RecordingRelay() { Join(); }
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    void Join() {
        if (m_up.joinable()) m_up.join();
        if (m_down.joinable()) m_down.join();
    }
    // Read only after Join.
    const Bytes& ClientBytes() const { return m_clientBytes; }
    const Bytes& ServerBytes() const { return m_serverBytes; }

private:
    // Until the source ends (or a bound passes), then the end is passed on.
    static void Pump(int from, int to, Bytes& record) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        uint8_t buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{from, POLLIN, 0};
            if (::poll(&entry, 1, 30000) <= 0) break;
            const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            record.insert(record.end(), buffer, buffer + got);
            if (!PeerSend(to, Bytes(buffer, buffer + got))) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    RawSocket m_client;
    RawSocket m_server;
    Bytes m_clientBytes;
    Bytes m_serverBytes;
    std::thread m_up;
    std::thread m_down;
};

struct Recording {
    ClientResult client;
    ServerResult server;
    Bytes clientBytes;  // client to server
    Bytes serverBytes;  // server to client
    Bytes repaired;
};

// One whole repair of damaged from good through the relay.
Recording RecordRepair(const Bytes& good, const Bytes& damaged, uint16_t kb, bool clientLockStep,
                       bool serverLockStep) {
    const auto size = static_cast<int32_t>(good.size());
    TempFile serverFile(good);
    TempFile clientFile(damaged);
    FILE* serverStream = serverFile.Open("rb");
    FILE* clientStream = clientFile.Open("rb+");
    RecordingUi serverUi;
    RecordingUi clientUi;
    LoopbackListener serverListener;
    LoopbackListener relayListener;
    const SOCKET client = ConnectToServer("127.0.0.1", relayListener.port);
    const int relayClientSide = RawAccept(relayListener.fd);
    const int relayServerSide = RawConnect(serverListener.port);
    const SOCKET server = AcceptConnection(serverListener.fd);
    EXPECT_NE(client, INVALID_SOCKET);
    EXPECT_NE(server, INVALID_SOCKET);
    EXPECT_GE(relayClientSide, 0);
    EXPECT_GE(relayServerSide, 0);

    Recording recording;
    RecordingRelay relay(relayClientSide, relayServerSide);
    {
        SessionThread<ServerResult> serverSession(server, [&](SOCKET socket) {
            return RunServerExchange(socket, serverStream, size, serverUi, serverLockStep, nullptr, 0,
                                     WaitingAtMost(10s));
        });
        SessionThread<ClientResult> clientSession(client, [&](SOCKET socket) {
            return RunClientExchange(socket, clientStream, size, kb, clientUi, clientLockStep, nullptr, false,
                                     WaitingAtMost(10s));
        });
        recording.client = clientSession.Finish();
        recording.server = serverSession.Finish();
    }
    relay.Join();
    recording.clientBytes = relay.ClientBytes();
    recording.serverBytes = relay.ServerBytes();
    clientFile.Close();
    recording.repaired = clientFile.Contents();
    return recording;
}

Bytes Acks(size_t payload) {
    Bytes acks;
    for (size_t piece = 0; piece < payload / 1024; ++piece) acks = Concat(acks, Field("OK", 3));
    return acks;
}

// The lock-step conversation, written down from the byte layouts: each side's
// bytes in the order it sends them.
std::pair<Bytes, Bytes> ExpectedBytes(const Bytes& good, const Layout& layout, uint16_t kb,
                                      const std::vector<int32_t>& damaged) {
    const Bytes list = WireList(good, layout);
    Bytes client = Concat(Concat(Field("1.0006 ", 8), AnnounceBytes(layout.size, kb)), Field("RDY", 4));
    client = Concat(Concat(client, Acks(list.size())), Field(std::to_string(damaged.size()), 30));
    Bytes server = Concat(Concat(Concat(Field("OKVER", 6), Field("OKFIL", 6)), list), Field("OK", 3));
    for (const int32_t i : damaged) {
        client = Concat(Concat(client, Field(std::to_string(i), 30)), Acks(layout.Length(i)));
        const auto start = good.begin() + static_cast<long>(layout.Start(i));
        server.insert(server.end(), start, start + static_cast<long>(layout.Length(i)));
    }
    if (!damaged.empty()) client = Concat(client, Field("-1", 3));
    return {client, server};
}

// Where two byte streams first part, for a message that does not print megabytes.
std::string Difference(const Bytes& got, const Bytes& want) {
    const auto [at, _] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(at - got.begin());
}

}  // namespace

TEST(StreamIdentity, StreamedAndLockStepExchangesPutTheSameBytesOnTheWire) {
    std::vector<RepairCase> cases = RepairCases();
    // More requested block data than the client keeps outstanding, and every
    // block of a list with a short last piece.
    std::vector<int32_t> nine(9);
    for (int32_t i = 0; i < 9; ++i) nine[static_cast<size_t>(i)] = i;
    cases.push_back({"9 blocks of 1024 KB, all damaged", 8 * 1048576 + 100, 1024, nine, 0});
    std::vector<int32_t> all257(257);
    for (int32_t i = 0; i < 257; ++i) all257[static_cast<size_t>(i)] = i;
    cases.push_back({"K = 257, all damaged", 256 * 1024 + 10, 1, all257, 1});

    struct Mode {
        const char* name;
        bool clientLockStep;
        bool serverLockStep;
    };
    // The first is the reference the others are held to.
    const Mode modes[] = {
        {"lock-step", true, true},
        {"streamed", false, false},
        {"streaming client, lock-step server", false, true},
        {"lock-step client, streaming server", true, false},
    };
    for (const auto& [name, size, kb, damagedBlocks, listAcks] : cases) {
        SCOPED_TRACE(name);
        const Layout layout{size, kb * 1024};
        const Bytes good = RandomBytes(static_cast<size_t>(size), static_cast<uint32_t>(size) + 31);
        const Bytes damaged = Damaged(good, layout, damagedBlocks);
        const auto [clientWant, serverWant] = ExpectedBytes(good, layout, kb, damagedBlocks);
        std::optional<Recording> reference;
        for (const auto& [modeName, clientLockStep, serverLockStep] : modes) {
            SCOPED_TRACE(modeName);
            Recording got = RecordRepair(good, damaged, kb, clientLockStep, serverLockStep);
            const auto d = static_cast<int32_t>(damagedBlocks.size());
            EXPECT_EQ(got.client.end, ExchangeEnd::Completed);
            EXPECT_EQ(got.server.end, ExchangeEnd::Completed);
            EXPECT_EQ(got.client.differing, d);
            EXPECT_EQ(got.client.written, d);
            EXPECT_TRUE(got.repaired == good) << "the repaired copy differs from the good one";
            if (!reference) {
                EXPECT_TRUE(got.clientBytes == clientWant) << Difference(got.clientBytes, clientWant);
                EXPECT_TRUE(got.serverBytes == serverWant) << Difference(got.serverBytes, serverWant);
                reference = std::move(got);
                continue;
            }
            EXPECT_TRUE(got.clientBytes == reference->clientBytes)
                << "client to server: " << Difference(got.clientBytes, reference->clientBytes);
            EXPECT_TRUE(got.serverBytes == reference->serverBytes)
                << "server to client: " << Difference(got.serverBytes, reference->serverBytes);
        }
    }
}

namespace {

// The smallest receive buffer the system grants, so that the peer's reading
// paces everything sent to it. Set before connect or listen: the window is
// agreed when the connection is made.
void SmallReceiveBuffer(int fd) {
    const int bytes = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// 25 blocks of 1024 KB: far more requested data than either side's window.
constexpr uint16_t kSlowKB = 1024;
const Layout kSlowLayout{24 * 1048576 + 5000, 1048576};

std::vector<int32_t> EverySlowBlock() {
    std::vector<int32_t> all(static_cast<size_t>(kSlowLayout.Count()));
    for (int32_t i = 0; i < kSlowLayout.Count(); ++i) all[static_cast<size_t>(i)] = i;
    return all;
}

Bytes Slice(const Bytes& file, const Layout& layout, int32_t index) {
    const auto start = file.begin() + static_cast<long>(layout.Start(index));
    return Bytes(start, start + static_cast<long>(layout.Length(index)));
}

}  // namespace

TEST(SlowPeer, StreamingServerServesALockStepClientThatReadsSlowly) {
    const Bytes good = RandomBytes(static_cast<size_t>(kSlowLayout.size), 41);
    TempFile goodFile(good);
    FILE* stream = goodFile.Open("rb");
    RecordingUi ui;
    LoopbackListener listener;
    RawSocket peer(WithNoDelay(::socket(AF_INET, SOCK_STREAM, 0)));
    SmallReceiveBuffer(peer.fd);
    BoundPeerWaits(peer.fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SessionThread<ServerResult> session(AcceptConnection(listener.fd), [&](SOCKET socket) {
        return RunServerExchange(socket, stream, kSlowLayout.size, ui, false, nullptr, 0, WaitingAtMost(10s));
    });

    // Strict lock-step: each message only after the whole previous one, each
    // piece's ack only after the piece, and a pause every 32 pieces.
    const auto slowAck = [](int piece) {
        if (piece % 32 == 31) std::this_thread::sleep_for(1ms);
        return Field("OK", 3);
    };
    ASSERT_TRUE(PeerSend(peer.fd, Field("1.0006 ", 8)));
    ASSERT_EQ(PeerReceive(peer.fd, 6), Field("OKVER", 6));
    ASSERT_TRUE(PeerSend(peer.fd, AnnounceBytes(kSlowLayout.size, kSlowKB)));
    ASSERT_EQ(PeerReceive(peer.fd, 6), Field("OKFIL", 6));
    ASSERT_TRUE(PeerSend(peer.fd, Field("RDY", 4)));
    ASSERT_EQ(PeerPacedReceive(peer.fd, 4 * static_cast<size_t>(kSlowLayout.Count())),
              WireList(good, kSlowLayout));
    const std::vector<int32_t> requested = EverySlowBlock();
    ASSERT_TRUE(PeerSend(peer.fd, Field(std::to_string(requested.size()), 30)));
    ASSERT_EQ(PeerReceive(peer.fd, 3), Field("OK", 3));
    for (const int32_t index : requested) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(PeerSend(peer.fd, Field(std::to_string(index), 30)));
        int acks = 0;
        const auto block = PeerPacedReceive(peer.fd, kSlowLayout.Length(index), &acks, slowAck);
        ASSERT_TRUE(block.has_value());
        ASSERT_TRUE(*block == Slice(good, kSlowLayout, index));
        EXPECT_EQ(acks, static_cast<int>(kSlowLayout.Length(index) / 1024));
    }
    ASSERT_TRUE(PeerSend(peer.fd, Field("-1", 3)));
    EXPECT_EQ(BytesBeforeClose(peer.fd), 0u);
    EXPECT_EQ(session.Finish().end, ExchangeEnd::Completed);
    EXPECT_EQ(ui.m_events.back(), "progress transfer 25/25");
    EXPECT_EQ(std::count_if(ui.m_events.begin(), ui.m_events.end(),
                            [](const std::string& event) { return event.rfind("odd ack", 0) == 0; }),
              0);
}

TEST(SlowPeer, StreamingServerKeepsReadingAClientThatSendsEverythingFirst) {
    // A client that knows its requests sends all it will ever send before it
    // reads a byte, then reads slowly. Its bytes outgrow the buffers between
    // them, so a server that stopped reading while a send waits would leave
    // both sides blocked in a send. 16385 blocks of 1 KB, all requested.
    const Layout layout{16 * 1048576 + 100, 1024};
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 47);
    TempFile goodFile(good);
    FILE* stream = goodFile.Open("rb");
    RecordingUi ui;
    LoopbackListener listener;
    RawSocket peer(WithNoDelay(::socket(AF_INET, SOCK_STREAM, 0)));
    SmallReceiveBuffer(peer.fd);
    const int sendBuffer = 4096;
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    BoundPeerWaits(peer.fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SessionThread<ServerResult> session(AcceptConnection(listener.fd), [&](SOCKET socket) {
        return RunServerExchange(socket, stream, layout.size, ui, false, nullptr, 0, WaitingAtMost(10s));
    });

    ASSERT_TRUE(PeerSend(peer.fd, Field("1.0006 ", 8)));
    ASSERT_EQ(PeerReceive(peer.fd, 6), Field("OKVER", 6));
    ASSERT_TRUE(PeerSend(peer.fd, AnnounceBytes(layout.size, 1)));
    ASSERT_EQ(PeerReceive(peer.fd, 6), Field("OKFIL", 6));
    const Bytes list = WireList(good, layout);
    Bytes ahead =
        Concat(Concat(Field("RDY", 4), Acks(list.size())), Field(std::to_string(layout.Count()), 30));
    for (int32_t i = 0; i < layout.Count(); ++i) {
        const Bytes request = Concat(Field(std::to_string(i), 30), Acks(layout.Length(i)));
        ahead.insert(ahead.end(), request.begin(), request.end());
    }
    ahead = Concat(ahead, Field("-1", 3));
    ASSERT_TRUE(PeerSend(peer.fd, ahead)) << "the server stopped reading";

    ASSERT_EQ(PeerReceive(peer.fd, list.size()), list);
    ASSERT_EQ(PeerReceive(peer.fd, 3), Field("OK", 3));
    for (int32_t i = 0; i < layout.Count(); ++i) {
        if (i % 256 == 255) std::this_thread::sleep_for(1ms);
        const auto block = PeerReceive(peer.fd, layout.Length(i));
        ASSERT_TRUE(block.has_value()) << "block " << i;
        ASSERT_TRUE(*block == Slice(good, layout, i)) << "block " << i;
    }
    EXPECT_EQ(BytesBeforeClose(peer.fd), 0u);
    EXPECT_EQ(session.Finish().end, ExchangeEnd::Completed);
    EXPECT_EQ(ui.m_events.back(), "progress transfer 16385/16385");
}

TEST(SlowPeer, StreamingClientRepairsFromAServerThatReadsSlowly) {
    const Bytes good = RandomBytes(static_cast<size_t>(kSlowLayout.size), 43);
    const std::vector<int32_t> damagedBlocks = EverySlowBlock();
    TempFile damagedFile(Damaged(good, kSlowLayout, damagedBlocks));
    FILE* stream = damagedFile.Open("rb+");
    RecordingUi ui;

    RawSocket listening(::socket(AF_INET, SOCK_STREAM, 0));
    SmallReceiveBuffer(listening.fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listening.fd, 1), 0);
    ASSERT_EQ(::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const SOCKET ours = ConnectToServer("127.0.0.1", ntohs(address.sin_port));
    ASSERT_NE(ours, INVALID_SOCKET);
    RawSocket peer(RawAccept(listening.fd));
    ASSERT_GE(peer.fd, 0);
    BoundPeerWaits(peer.fd);
    SessionThread<ClientResult> session(ours, [&](SOCKET socket) {
        return RunClientExchange(socket, stream, kSlowLayout.size, kSlowKB, ui, false, nullptr, false,
                                 WaitingAtMost(10s));
    });

    // The peer reads each request after a pause, sends the block whole while
    // reading nothing, then reads the block's acks a few at a time.
    ASSERT_EQ(PeerReceive(peer.fd, 8), Field("1.0006 ", 8));
    ASSERT_TRUE(PeerSend(peer.fd, Field("OKVER", 6)));
    ASSERT_EQ(PeerReceive(peer.fd, 6), AnnounceBytes(kSlowLayout.size, kSlowKB));
    ASSERT_TRUE(PeerSend(peer.fd, Field("OKFIL", 6)));
    ASSERT_EQ(PeerReceive(peer.fd, 4), Field("RDY", 4));
    ASSERT_TRUE(PeerSend(peer.fd, WireList(good, kSlowLayout)));  // under one piece: no acks
    ASSERT_EQ(PeerReceive(peer.fd, 30), Field(std::to_string(damagedBlocks.size()), 30));
    ASSERT_TRUE(PeerSend(peer.fd, Field("OK", 3)));
    for (const int32_t index : damagedBlocks) {
        SCOPED_TRACE(index);
        std::this_thread::sleep_for(2ms);
        ASSERT_EQ(PeerReceive(peer.fd, 30), Field(std::to_string(index), 30));
        ASSERT_TRUE(PeerSend(peer.fd, Slice(good, kSlowLayout, index)));
        const size_t acks = kSlowLayout.Length(index) / 1024;
        for (size_t ack = 0; ack < acks; ++ack) {
            if (ack % 128 == 127) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(PeerReceive(peer.fd, 3), Field("OK", 3)) << "ack " << ack;
        }
    }
    ASSERT_EQ(PeerReceive(peer.fd, 3), Field("-1", 3));
    EXPECT_EQ(BytesBeforeClose(peer.fd), 0u);

    const ClientResult result = session.Finish();
    EXPECT_EQ(result.end, ExchangeEnd::Completed);
    EXPECT_EQ(result.written, kSlowLayout.Count());
    damagedFile.Close();
    EXPECT_TRUE(damagedFile.Contents() == good) << "the repaired copy differs from the good one";
}

TEST(SlowPeer, StreamingClientKeepsReadingAServerThatSendsEverythingFirst) {
    // The mirror image: a server that knows what will be asked sends the list,
    // the count's ack and every block before it reads a byte, then reads
    // slowly. The client's requests and acks outgrow the buffers between them,
    // so a client that stopped reading while a send waits would block for good.
    const Layout layout{2 * 1048576 + 100, 1024};
    const Bytes good = RandomBytes(static_cast<size_t>(layout.size), 53);
    std::vector<int32_t> all(static_cast<size_t>(layout.Count()));
    for (int32_t i = 0; i < layout.Count(); ++i) all[static_cast<size_t>(i)] = i;
    TempFile damagedFile(Damaged(good, layout, all));
    FILE* stream = damagedFile.Open("rb+");
    RecordingUi ui;

    RawSocket listening(::socket(AF_INET, SOCK_STREAM, 0));
    SmallReceiveBuffer(listening.fd);
    const int sendBuffer = 4096;
    ::setsockopt(listening.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listening.fd, 1), 0);
    ASSERT_EQ(::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const SOCKET ours = ConnectToServer("127.0.0.1", ntohs(address.sin_port));
    ASSERT_NE(ours, INVALID_SOCKET);
    // Our own send buffer small too, as a system might leave it.
    ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    RawSocket peer(RawAccept(listening.fd));
    ASSERT_GE(peer.fd, 0);
    BoundPeerWaits(peer.fd);
    SessionThread<ClientResult> session(ours, [&](SOCKET socket) {
        return RunClientExchange(socket, stream, layout.size, 1, ui, false, nullptr, false,
                                 WaitingAtMost(10s));
    });

    ASSERT_EQ(PeerReceive(peer.fd, 8), Field("1.0006 ", 8));
    ASSERT_TRUE(PeerSend(peer.fd, Field("OKVER", 6)));
    ASSERT_EQ(PeerReceive(peer.fd, 6), AnnounceBytes(layout.size, 1));
    ASSERT_TRUE(PeerSend(peer.fd, Field("OKFIL", 6)));
    const Bytes list = WireList(good, layout);
    ASSERT_TRUE(PeerSend(peer.fd, Concat(Concat(list, Field("OK", 3)), good)))
        << "the client stopped reading";

    const auto [clientWant, serverWant] = ExpectedBytes(good, layout, 1, all);
    const size_t handshake = 8 + 6;
    Bytes got;
    for (size_t at = handshake; at < clientWant.size();) {
        std::this_thread::sleep_for(1ms);
        const size_t chunk = std::min<size_t>(8192, clientWant.size() - at);
        const auto bytes = PeerReceive(peer.fd, chunk);
        ASSERT_TRUE(bytes.has_value()) << "at byte " << at;
        got.insert(got.end(), bytes->begin(), bytes->end());
        at += chunk;
    }
    EXPECT_TRUE(got == Bytes(clientWant.begin() + handshake, clientWant.end()))
        << Difference(got, Bytes(clientWant.begin() + handshake, clientWant.end()));
    EXPECT_EQ(BytesBeforeClose(peer.fd), 0u);

    const ClientResult result = session.Finish();
    EXPECT_EQ(result.end, ExchangeEnd::Completed);
    EXPECT_EQ(result.written, layout.Count());
    damagedFile.Close();
    EXPECT_TRUE(damagedFile.Contents() == good) << "the repaired copy differs from the good one";
}
