#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "channel.h"
#include "file_open.h"
#include "repair_test_support.h"
#include "socket_layer.h"

namespace {

bool NoDelayOn(SOCKET socket) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

// A loopback port bound and held, never listened on: a connect to it is
// refused for as long as the test holds it.
struct RefusingPort {
    RawSocket bound{::socket(AF_INET, SOCK_STREAM, 0)};
    uint16_t port = 0;
    RefusingPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            ADD_FAILURE() << "bind: " << std::strerror(errno);
        ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
};

// The port a listening socket was given (one opened on port 0 gets a free one).
uint16_t PortOf(SOCKET listening) {
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_TRUE(LocalAddressOf(listening, address, port));
    return port;
}

}  // namespace

TEST(SocketLayer, StartupNeedsNothingAndReportsTheVersionAsked) {
    for (uint16_t asked : {uint16_t{0x0002}, uint16_t{0x0101}}) {
        uint16_t inUse = 0;
        EXPECT_TRUE(SocketStartup(asked, inUse));
        EXPECT_EQ(inUse, asked);
    }
    EXPECT_EQ(PeerTimeout(), std::chrono::milliseconds(300000)) << "the default peer time-out";
}

TEST(SocketLayer, ListeningSocketServesLoopbackAndBindsAgainRightAfterAnExchange) {
    uint16_t port = 0;  // the first listen takes a free port, the second the same one again
    for (const char* address : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(address);
        const SOCKET listening = OpenListeningSocket(port);
        ASSERT_NE(listening, INVALID_SOCKET) << std::strerror(errno);
        port = PortOf(listening);
        const SOCKET client = ConnectWithin(address, port, std::chrono::seconds(60));
        ASSERT_NE(client, INVALID_SOCKET);
        const SOCKET accepted = AcceptConnection(listening);
        ASSERT_NE(accepted, INVALID_SOCKET);
        EXPECT_TRUE(NoDelayOn(client));
        EXPECT_TRUE(NoDelayOn(accepted));

        const char question[] = "ping";
        char answer[sizeof question] = {};
        Channel clientChannel(client);
        EXPECT_TRUE(clientChannel.Send(question, sizeof question));
        EXPECT_TRUE(Channel(accepted).Receive(answer, sizeof answer));
        EXPECT_STREQ(answer, question);

        // The server side closes first, so its end of the connection lingers on the port.
        CloseSocket(accepted);
        char rest = 0;
        EXPECT_FALSE(clientChannel.Receive(&rest, 1));
        CloseSocket(client);
        CloseSocket(listening);
    }
    // Without address reuse the lingering connection blocks the port.
    RawSocket plain(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    EXPECT_NE(::bind(plain.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "this system frees the port at once, so the rebinding above proves nothing";
}

TEST(SocketLayer, ListeningNeedsNoLookUpOfTheOwnHostName) {
    // In a child with a host name of its own that resolves nowhere.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWUTS) != 0) _exit(77);
        const char name[] = "mendle-nowhere.invalid";
        if (sethostname(name, sizeof name - 1) != 0) _exit(77);
        addrinfo* found = nullptr;
        if (getaddrinfo(name, nullptr, nullptr, &found) == 0) _exit(78);
        for (const auto bind : {std::optional<uint32_t>{}, std::optional<uint32_t>{htonl(INADDR_LOOPBACK)}}) {
            const SOCKET listening = OpenListeningSocket(0, bind);
            uint32_t address = 0;
            uint16_t port = 0;
            if (listening == INVALID_SOCKET || !LocalAddressOf(listening, address, port)) _exit(1);
            const SOCKET client = ConnectWithin("127.0.0.1", port, std::chrono::seconds(60));
            const SOCKET accepted = AcceptConnection(listening);
            if (client == INVALID_SOCKET || accepted == INVALID_SOCKET) _exit(2);
            CloseSocket(accepted);
            CloseSocket(client);
            CloseSocket(listening);
        }
        _exit(0);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw));
    if (WEXITSTATUS(raw) == 77) GTEST_SKIP() << "no UTS namespace here (needs root)";
    if (WEXITSTATUS(raw) == 78) GTEST_SKIP() << "the made-up host name resolves here";
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: no listening socket, 2: it did not serve";
}

TEST(SocketLayer, ConnectionsBeyondTheFirstWaitInTheBacklog) {
    // Each connect completes at once although nothing accepts yet; with the
    // window's backlog of 1 the later ones would hang in their handshake.
    constexpr int kWaiting = 24;
    const SOCKET listening = OpenListeningSocket(0, std::nullopt, 64);
    ASSERT_NE(listening, INVALID_SOCKET);
    const uint16_t port = PortOf(listening);
    std::deque<RawSocket> clients;  // stays in place as it grows
    for (int i = 0; i < kWaiting; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
        ::fcntl(clients.back().fd, F_SETFL, O_NONBLOCK);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(clients.back().fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    int connected = 0;
    for (auto& client : clients) {
        pollfd entry{client.fd, POLLOUT, 0};
        int error = -1;
        socklen_t length = sizeof error;
        if (::poll(&entry, 1, 500) == 1 &&
            ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            ++connected;
    }
    EXPECT_EQ(connected, kWaiting);
    for (int i = 0; i < connected; ++i) CloseSocket(AcceptConnection(listening));
    CloseSocket(listening);
}

TEST(SocketLayer, ConnectingWhereNothingListensGivesMinusOne) {
    const RefusingPort nobody;
    EXPECT_EQ(ConnectWithin("127.0.0.1", nobody.port, std::chrono::seconds(60)), INVALID_SOCKET);
}

// Every way an open can fail after it got a descriptor closes it again.
TEST(SocketLayer, AFailedOpenLeavesNoDescriptorBehind) {
    const auto openDescriptors = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    LoopbackListener busy;
    const RefusingPort nobody;
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    const struct {
        const char* name;
        std::function<bool()> fails;
    } cases[] = {
        {"connect where nothing listens",
         [&] { return ConnectWithin("127.0.0.1", nobody.port, std::chrono::seconds(60)) == INVALID_SOCKET; }},
        {"listen on a port in use", [&] { return OpenListeningSocket(busy.port) == INVALID_SOCKET; }},
        {"bind a probe to an address not ours",
         [] {
             std::string reason;
             return !CanBindLocally(htonl(0xC0000201), reason);  // 192.0.2.1, a documentation address
         }},
        {"open a folder as a file", [&] { return OpenRegularFile(folder.string(), "rb") == nullptr; }},
    };
    for (const auto& [name, fails] : cases) {
        SCOPED_TRACE(name);
        const size_t before = openDescriptors();
        EXPECT_TRUE(fails());
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST(SocketLayer, TransfersCollectPartialPiecesAndLargeBuffers) {
    AcceptedPair pair;
    ASSERT_NE(pair.ours, INVALID_SOCKET);
    std::thread trickle([fd = pair.peer.fd] {
        for (const char* piece : {"ab", "cde", "f", "ghij"}) {
            PeerSend(fd, Bytes(piece, piece + std::strlen(piece)));
            std::this_thread::sleep_for(20ms);
        }
    });
    Channel ours(pair.ours);
    char text[11] = {};
    EXPECT_TRUE(ours.Receive(text, 10));
    trickle.join();
    EXPECT_STREQ(text, "abcdefghij");

    const Bytes large = RandomBytes(8 << 20, 7);
    std::future<std::optional<Bytes>> received = std::async(
        std::launch::async, [fd = pair.peer.fd, size = large.size()] { return PeerReceive(fd, size); });
    EXPECT_TRUE(ours.Send(large.data(), large.size()));
    const auto got = received.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == large);
}

TEST(SocketLayer, ReceiveEndsAtOnceWhenThePeerClosesAndAfterTheTimeOutWhenItIsSilent) {
    struct Case {
        const char* name;
        bool peerCloses;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {{"peer closes", true, 60s}, {"peer silent", false, 200ms}};
    for (const auto& [name, peerCloses, timeout] : cases) {
        SCOPED_TRACE(name);
        PeerTimeoutScope scope(timeout);
        AcceptedPair pair;
        ASSERT_NE(pair.ours, INVALID_SOCKET);
        PeerSend(pair.peer.fd, Bytes(3, 'x'));
        if (peerCloses) pair.peer.Close();
        const auto began = std::chrono::steady_clock::now();
        auto receive = std::async(std::launch::async, [ours = pair.ours] {
            char buffer[10];
            return Channel(ours).Receive(buffer, sizeof buffer);
        });
        ASSERT_EQ(receive.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(receive.get());
        if (!peerCloses) {
            EXPECT_GE(std::chrono::steady_clock::now() - began, timeout / 2) << "gave up before the time-out";
        }
    }
}

TEST(SocketLayer, ShutdownWakesABlockedAcceptAndABlockedReceive) {
    PeerTimeoutScope scope(120s);
    {
        LoopbackListener listener;
        auto accepting = std::async(std::launch::async, [fd = listener.fd] { return AcceptConnection(fd); });
        std::this_thread::sleep_for(100ms);
        ShutdownSocket(listener.fd);
        const bool woke = accepting.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(woke) << "accept still blocked after shutdown";
        if (!woke) RawSocket unblock(RawConnect(listener.port));
        EXPECT_EQ(accepting.get(), INVALID_SOCKET);
    }
    {
        AcceptedPair pair;
        ASSERT_NE(pair.ours, INVALID_SOCKET);
        auto receiving = std::async(std::launch::async, [ours = pair.ours] {
            char byte = 0;
            return Channel(ours).Receive(&byte, 1);
        });
        std::this_thread::sleep_for(100ms);
        ShutdownSocket(pair.ours);
        const bool woke = receiving.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(woke) << "receive still blocked after shutdown";
        if (!woke) PeerSend(pair.peer.fd, Bytes(1, 0));
        EXPECT_FALSE(receiving.get());
    }
}

TEST(SocketLayer, SendingToAClosedPeerFailsWithoutASignal) {
    AcceptedPair pair;
    ASSERT_NE(pair.ours, INVALID_SOCKET);
    pair.peer.Close();
    const Bytes chunk(64 << 10, 1);
    Channel ours(pair.ours);
    bool failed = false;
    for (int attempt = 0; attempt < 200 && !failed; ++attempt)
        failed = !ours.Send(chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
}
