/*
 * Exercises the socket layer on real loopback sockets: listening, connecting, accepting, moving
 * data, waking blocked calls, and reading and printing addresses. Tests that must change the host
 * name, the system call filter or the mounts do so in a forked child, which reports by exit code;
 * the parent turns 77 into a skip, since it means the system does not allow the set-up. Calls that
 * could block run on another thread or under a time limit, so that a failure does not hang the
 * run. The failure reason is shared state that is read straight after the call it describes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "channel.h"
#include "failure_reason.h"
#include "file_open.h"
#include "repair_test_support.h"
#include "socket_layer.h"
#include "test_files.h"

namespace {

// Asks the kernel for the option rather than trusting that it was set. A failed query counts as
// off.
bool NoDelayOn(SOCKET socket) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

// A loopback port bound and held, never listened on: a connect to it is
// refused for as long as the test holds it, at 127.0.0.1 and (where there is
// IPv6) at ::1 alike.
struct RefusingPort {
    // Both sockets stay open as long as this object lives, which keeps the port from being given
    // to someone else. A value of -1 means no socket.
    RawSocket bound{-1};
    RawSocket bound6{-1};
    uint16_t port = 0;
    RefusingPort() {
        const bool ipv6 = HasIpv6Loopback();
        for (int attempt = 0; attempt < 100; ++attempt) {
            // An earlier round may have left a socket here; it is closed before fd is overwritten,
            // or its descriptor would be lost.
            bound.Close();
            bound.fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // The port is left at 0, so the kernel picks a free one, which getsockname then reads
            // back.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                // A fatal assertion cannot be used in a constructor, so the failure is recorded
                // and the constructor returns by itself.
                ADD_FAILURE() << "bind: " << std::strerror(errno);
                return;
            }
            ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
            if (!ipv6) return;
            // The same port on ::1, unless something holds it there: then another port.
            bound6.Close();
            bound6.fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            // With this option the socket is for IPv6 alone and lays no claim to the IPv4 side of
            // the port, which the other socket already holds.
            int on = 1;
            ::setsockopt(bound6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 address6{};
            address6.sin6_family = AF_INET6;
            address6.sin6_addr = in6addr_loopback;
            address6.sin6_port = htons(port);
            // Success here means one port number is held on both addresses. Otherwise the next
            // round starts over with a new port from the IPv4 side.
            if (::bind(bound6.fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0) return;
        }
        ADD_FAILURE() << "no port free on both loopback addresses";
    }
};

// The port a listening socket was given (one opened on port 0 gets a free one).
uint16_t PortOf(SOCKET listening) {
    IpAddress address;
    uint16_t port = 0;
    // A non-fatal check, because a function that returns a value cannot use a fatal one. If it
    // fails, the port returned is 0.
    EXPECT_TRUE(LocalAddressOf(listening, address, port));
    return port;
}

}  // namespace

TEST(SocketLayer, StartupNeedsNothingAndReportsTheVersionAsked) {
    for (uint16_t asked : {uint16_t{0x0002}, uint16_t{0x0101}}) {
        // Starts at a value that is not among those asked for, so the comparison shows that the
        // call really wrote it.
        uint16_t inUse = 0;
        EXPECT_TRUE(SocketStartup(asked, inUse));
        EXPECT_EQ(inUse, asked);
    }
    EXPECT_EQ(ChannelLimits{}.wait, std::chrono::milliseconds(300000)) << "the default peer time-out";
}

TEST(SocketLayer, ListeningSocketServesLoopbackAndBindsAgainRightAfterAnExchange) {
    uint16_t port = 0;  // the first listen takes a free port, the second the same one again
    for (const char* address : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(address);
        const SOCKET listening = OpenListeningSocket(port);
        ASSERT_NE(listening, INVALID_SOCKET) << std::strerror(errno);
        port = PortOf(listening);
        // Connecting before anything accepts works on a single thread, because the kernel
        // completes the handshake and keeps the connection queued until AcceptConnection takes it.
        const SOCKET client = ConnectWithin(address, port, std::chrono::seconds(60));
        ASSERT_NE(client, INVALID_SOCKET);
        const SOCKET accepted = AcceptConnection(listening);
        ASSERT_NE(accepted, INVALID_SOCKET);
        EXPECT_TRUE(NoDelayOn(client));
        EXPECT_TRUE(NoDelayOn(accepted));

        // sizeof counts the closing zero, so five bytes travel and the answer arrives as a
        // complete string.
        const char question[] = "ping";
        char answer[sizeof question] = {};
        Channel clientChannel(client);
        EXPECT_TRUE(clientChannel.Send(question, sizeof question));
        EXPECT_TRUE(Channel(accepted).Receive(answer, sizeof answer));
        EXPECT_STREQ(answer, question);

        // The server side closes first, so its end of the connection lingers on the port.
        CloseSocket(accepted);
        char rest = 0;
        // The failed receive shows that the server's close has arrived. Waiting for it before
        // closing the client fixes the order: the side that closes first is the one whose port
        // stays occupied for a while.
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
        // The child leaves through _exit, so it does not run the exit handlers or the rest of the
        // test program it was copied from.
        if (unshare(CLONE_NEWUTS) != 0) _exit(77);
        const char name[] = "mendle-nowhere.invalid";
        // The length leaves out the closing zero, as sethostname takes a counted name.
        if (sethostname(name, sizeof name - 1) != 0) _exit(77);
        addrinfo* found = nullptr;
        // If this name does resolve, the test could not tell whether a look-up was made, so the
        // child reports 78 and the parent skips.
        if (getaddrinfo(name, nullptr, nullptr, &found) == 0) _exit(78);
        // Tried both with no address given and bound to loopback, so that neither way of listening
        // may depend on the host name.
        for (const auto bind :
             {std::optional<IpAddress>{}, std::optional<IpAddress>{Ipv4Address(htonl(INADDR_LOOPBACK))}}) {
            const SOCKET listening = OpenListeningSocket(0, bind);
            IpAddress address;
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
    // A child that was killed by a signal has no exit code to read, so this has to hold before
    // WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(raw));
    if (WEXITSTATUS(raw) == 77) GTEST_SKIP() << "no UTS namespace here (needs root)";
    if (WEXITSTATUS(raw) == 78) GTEST_SKIP() << "the made-up host name resolves here";
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: no listening socket, 2: it did not serve";
}

TEST(SocketLayer, ConnectionsBeyondTheFirstWaitInTheBacklog) {
    // Each connect completes at once although nothing accepts yet; with the
    // window's backlog of 1 the later ones would hang in their handshake.
    constexpr int kWaiting = 24;
    // The backlog of 64 leaves ample room for the 24 connections that queue up unaccepted.
    const SOCKET listening = OpenListeningSocket(0, std::nullopt, 64);
    ASSERT_NE(listening, INVALID_SOCKET);
    const uint16_t port = PortOf(listening);
    std::deque<RawSocket> clients;  // stays in place as it grows
    for (int i = 0; i < kWaiting; ++i) {
        // The socket is made non-blocking before the connect, so a handshake that hangs cannot
        // stop the loop. The result of each connect is collected afterwards with poll.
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
        // A refused connect also makes a socket writable, so poll alone does not prove success;
        // SO_ERROR must read 0 as well. Starting at -1 keeps an unwritten value from passing as
        // success.
        int error = -1;
        socklen_t length = sizeof error;
        if (::poll(&entry, 1, 500) == 1 &&
            ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            ++connected;
    }
    EXPECT_EQ(connected, kWaiting);
    // Accepts just as many as did connect, since one accept more would block with nobody left to
    // serve.
    for (int i = 0; i < connected; ++i) CloseSocket(AcceptConnection(listening));
    CloseSocket(listening);
}

TEST(SocketLayer, ConnectingWhereNothingListensGivesMinusOne) {
    const RefusingPort nobody;
    // A refused connect comes back at once, so the limit of 60 seconds is not what ends this call.
    EXPECT_EQ(ConnectWithin("127.0.0.1", nobody.port, std::chrono::seconds(60)), INVALID_SOCKET);
}

// Every way an open can fail after it got a descriptor closes it again.
TEST(SocketLayer, AFailedOpenLeavesNoDescriptorBehind) {
    // The directory being read is itself an open descriptor and appears in the count. It does so
    // both before and after a case, so the comparison still holds.
    const auto openDescriptors = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    // These two hold their descriptors before the first count is taken, so they do not show up as
    // a difference.
    LoopbackListener busy;
    const RefusingPort nobody;
    // On Linux a folder can be opened for reading, so it may be turned down only once a descriptor
    // exists, which is the path this case is after.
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
             return !CanBindLocally(Ipv4Address(htonl(0xC0000201)),
                                    reason);  // 192.0.2.1, a documentation address
         }},
        {"open a folder as a file", [&] { return OpenRegularFile(folder.string(), "rb") == nullptr; }},
    };
    for (const auto& [name, fails] : cases) {
        SCOPED_TRACE(name);
        // Counted anew for each case, so a leak is pinned on the case that made it and does not
        // fail the ones after it.
        const size_t before = openDescriptors();
        EXPECT_TRUE(fails());
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST(SocketLayer, TransfersCollectPartialPiecesAndLargeBuffers) {
    AcceptedPair pair;
    ASSERT_NE(pair.ours, INVALID_SOCKET);
    // The pauses make it likely that the pieces arrive separately: 2, 3, 1 and 4 bytes. A receive
    // of 10 must keep reading until all are there and not return after the first.
    std::thread trickle([fd = pair.peer.fd] {
        for (const char* piece : {"ab", "cde", "f", "ghij"}) {
            PeerSend(fd, Bytes(piece, piece + std::strlen(piece)));
            std::this_thread::sleep_for(20ms);
        }
    });
    Channel ours(pair.ours);
    // One byte longer than what is received and zeroed, so the text is already terminated for the
    // comparison.
    char text[11] = {};
    EXPECT_TRUE(ours.Receive(text, 10));
    trickle.join();
    EXPECT_STREQ(text, "abcdefghij");

    // The peer reads 8 MiB on another thread while this one sends. If nobody were reading, the
    // socket buffers could fill up and the send would wait.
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
    // The first time-out is far longer than the 10 seconds the test waits, so finishing in time
    // can only come from the close. The second is short, so that the silent case ends by itself.
    const Case cases[] = {{"peer closes", true, 60s}, {"peer silent", false, 200ms}};
    for (const auto& [name, peerCloses, timeout] : cases) {
        SCOPED_TRACE(name);
        AcceptedPair pair;
        ASSERT_NE(pair.ours, INVALID_SOCKET);
        // Three of the ten bytes wanted arrive, so the receive has a part in hand when the peer
        // closes or goes quiet and must still report failure.
        PeerSend(pair.peer.fd, Bytes(3, 'x'));
        if (peerCloses) pair.peer.Close();
        const auto began = std::chrono::steady_clock::now();
        auto receive = std::async(std::launch::async, [ours = pair.ours, timeout] {
            char buffer[10];
            return Channel(ours, WaitingAtMost(timeout)).Receive(buffer, sizeof buffer);
        });
        ASSERT_EQ(receive.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(receive.get());
        if (!peerCloses) {
            // Half the time-out is asked for and not all of it, which leaves room for coarse
            // timers: with 200 ms the receive must have lasted at least 100 ms.
            EXPECT_GE(std::chrono::steady_clock::now() - began, timeout / 2) << "gave up before the time-out";
        }
    }
}

TEST(SocketLayer, ShutdownWakesABlockedAcceptAndABlockedReceive) {
    {
        LoopbackListener listener;
        auto accepting = std::async(std::launch::async, [fd = listener.fd] { return AcceptConnection(fd); });
        // Gives the other thread time to reach its blocking call, so that the shutdown has
        // something to wake.
        std::this_thread::sleep_for(100ms);
        // A shutdown is used because on Linux closing a descriptor does not wake a thread that is
        // already blocked on it in accept.
        ShutdownSocket(listener.fd);
        const bool woke = accepting.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(woke) << "accept still blocked after shutdown";
        // If the shutdown did not wake the accept, a real connection does, so that get() below
        // returns and the test fails instead of hanging.
        if (!woke) RawSocket unblock(RawConnect(listener.port));
        EXPECT_EQ(accepting.get(), INVALID_SOCKET);
    }
    {
        AcceptedPair pair;
        ASSERT_NE(pair.ours, INVALID_SOCKET);
        auto receiving = std::async(std::launch::async, [ours = pair.ours] {
            char byte = 0;
            // The limit of 120 seconds lies well beyond the 5 the test waits, so an early return
            // cannot be mistaken for a time-out.
            return Channel(ours, WaitingAtMost(120s)).Receive(&byte, 1);
        });
        std::this_thread::sleep_for(100ms);
        ShutdownSocket(pair.ours);
        const bool woke = receiving.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(woke) << "receive still blocked after shutdown";
        // As with the accept, one byte from the peer releases a receive that is still waiting; the
        // check after it then fails.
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
    // The first sends may succeed, as the data only goes into the local buffer until the peer's
    // reset arrives. Hence up to 200 tries of 64 KiB, stopping at the first failure. A SIGPIPE on
    // the way would end the whole test program.
    for (int attempt = 0; attempt < 200 && !failed; ++attempt)
        failed = !ours.Send(chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
}

// Addresses as they are shown and as --allow's ranges take them.
TEST(SocketLayer, AddressesShowInTheirNormalFormAndRangesHoldWhatTheyName) {
    const std::pair<const char*, const char*> shown[] = {
        {"127.0.0.1", "127.0.0.1"},     {"::ffff:127.0.0.1", "127.0.0.1"},  // an IPv4 peer on the IPv6 socket
        {"::FFFF:7F00:1", "127.0.0.1"}, {"FD00:0:0::07", "fd00::7"},       {"::1", "::1"},
    };
    // The normal form is lower case with zeros shortened, and an IPv4 address wrapped in IPv6 is
    // shown as plain IPv4, so one peer has one spelling.
    for (const auto& [text, normal] : shown) {
        ASSERT_TRUE(ParseIpAddress(text).has_value()) << text;
        EXPECT_EQ(AddressText(*ParseIpAddress(text)), normal) << text;
    }
    // An IPv6 address gets brackets when a port follows, because its own colons would otherwise
    // run into the one before the port.
    EXPECT_EQ(EndpointText(*ParseIpAddress("::ffff:10.0.0.7"), 5198), "10.0.0.7:5198");
    EXPECT_EQ(EndpointText(*ParseIpAddress("fd00::7"), 5198), "[fd00::7]:5198");
    EXPECT_EQ(HostPortText("::1", 5198), "[::1]:5198");
    EXPECT_EQ(HostPortText("[::1]", 5198), "[::1]:5198");  // as a URL writes it: one pair
    EXPECT_EQ(HostPortText("goodhost", 5198), "goodhost:5198");
    // Parsing takes literal addresses only; a host name gives no value and is not looked up.
    EXPECT_FALSE(ParseIpAddress("goodhost").has_value());

    struct Case {
        const char* range;
        const char* shownAs;
        const char* peer;
        bool inside;
    };
    // A range without a slash is a single address, and a range of one family does not hold
    // addresses of the other, even at /0. A /127 holds two addresses, so 2001:db8::1 is in and ::2
    // is out. An IPv4 range written in IPv6 form loses the 96 bits of its wrapping: /120 becomes
    // /24.
    const Case cases[] = {
        {"10.0.0.0/24", "10.0.0.0/24", "10.0.0.200", true},
        {"10.0.0.0/24", "10.0.0.0/24", "10.0.1.1", false},
        {"10.0.0.0/24", "10.0.0.0/24", "::ffff:10.0.0.9", true},
        {"10.0.0.0/24", "10.0.0.0/24", "fd00::1", false},
        {"0.0.0.0/0", "0.0.0.0/0", "192.0.2.1", true},
        {"0.0.0.0/0", "0.0.0.0/0", "fd00::1", false},
        {"10.0.0.7", "10.0.0.7", "10.0.0.7", true},
        {"10.0.0.7", "10.0.0.7", "10.0.0.8", false},
        {"fd00::/8", "fd00::/8", "fdff:1::2", true},
        {"fd00::/8", "fd00::/8", "fe00::1", false},
        {"fd00::/8", "fd00::/8", "10.0.0.1", false},
        {"FD00:0::/8", "fd00::/8", "fd12::1", true},
        {"::1", "::1", "::1", true},
        {"::1", "::1", "127.0.0.1", false},
        {"2001:db8::/127", "2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::/127", "2001:db8::2", false},
        {"::ffff:10.0.0.0/120", "10.0.0.0/24", "10.0.0.1", true},
    };
    for (const auto& [text, shownAs, peer, inside] : cases) {
        SCOPED_TRACE(std::string(text) + " " + peer);
        std::string why;
        const auto range = ParseAddressRange(text, &why);
        ASSERT_TRUE(range.has_value()) << why;
        EXPECT_EQ(RangeText(*range), shownAs);
        EXPECT_EQ(range->Contains(*ParseIpAddress(peer)), inside);
        // A list with a single range must agree with that range's own answer.
        EXPECT_EQ(IsAllowed({*range}, *ParseIpAddress(peer)), inside);
    }
    EXPECT_TRUE(IsAllowed({}, *ParseIpAddress("192.0.2.1"))) << "no list lets anyone in";
}

namespace {

// A connection accepted from the listener after a connect to address: the peer
// and the local end as the accept and the connected socket name them.
struct Accepted {
    bool connected = false;
    std::string peer;      // as the server names the client
    std::string peerText;  // PeerText of the client's socket
};
// Connects first and accepts afterwards on the same thread, relying on the listener's queue. Both
// sockets are closed before it returns, so only the names remain.
Accepted ConnectAndAccept(SOCKET listening, const std::string& address) {
    Accepted result;
    const SOCKET client = ConnectWithin(address, PortOf(listening), std::chrono::seconds(60));
    // Nothing is queued after a failed connect, so an accept here would block; the result goes
    // back with connected false and empty names.
    if (client == INVALID_SOCKET) return result;
    IpAddress peer;
    const SOCKET accepted = AcceptConnection(listening, &peer);
    result.connected = accepted != INVALID_SOCKET;
    result.peer = AddressText(peer);
    // Asked of the client's socket, so this names the server's address and port, the opposite end
    // from peer. It has to happen while the client is still open.
    result.peerText = PeerText(client);
    CloseSocket(accepted);
    CloseSocket(client);
    return result;
}

}  // namespace

// By default one IPv6 socket on :: takes both families; bound, a server answers on its own address only.
TEST(SocketLayer, AServerListensOnBothFamiliesOrOnTheAddressItIsBoundTo) {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 on loopback here";
    struct Case {
        const char* bind;  // "": every address
        const char* address;
        const char* peer;  // null: the connect is refused
    };
    const Case cases[] = {
        {"", "127.0.0.1", "127.0.0.1"},
        {"", "::1", "::1"},
        {"", "[::1]", "::1"},
        {"::1", "::1", "::1"},
        {"::1", "127.0.0.1", nullptr},
        {"127.0.0.1", "::1", nullptr},
        {"::", "127.0.0.1", "127.0.0.1"},
        // A name is tried at each of its addresses: one refused, the next taken.
        {"127.0.0.1", "localhost", "127.0.0.1"},
    };
    for (const auto& [bind, address, peer] : cases) {
        SCOPED_TRACE(std::string(bind) + " <- " + address);
        // An empty text means that no address is passed at all, which is a different call from
        // binding to :: although both must end up on the unspecified address.
        const SOCKET listening = OpenListeningSocket(0, *bind == '\0' ? std::nullopt : ParseIpAddress(bind));
        ASSERT_NE(listening, INVALID_SOCKET) << FailureReason();
        IpAddress local;
        uint16_t port = 0;
        ASSERT_TRUE(LocalAddressOf(listening, local, port));
        EXPECT_EQ(local.IsUnspecified(), *bind == '\0' || std::string(bind) == "::");
        const Accepted accepted = ConnectAndAccept(listening, address);
        EXPECT_EQ(accepted.connected, peer != nullptr) << FailureReason();
        if (peer != nullptr) {
            EXPECT_EQ(accepted.peer, peer);
            // The server is seen at the same loopback address the client comes from, in brackets
            // when it is IPv6.
            const std::string server = std::string(peer) == "::1" ? "[::1]" : "127.0.0.1";
            EXPECT_EQ(accepted.peerText, server + ":" + std::to_string(port));
        } else {
            // The reason must be a refusal, so a connect that failed in some other way, such as a
            // time-out, does not pass.
            EXPECT_NE(FailureReason().find(": Connection refused"), std::string::npos) << FailureReason();
        }
        CloseSocket(listening);
    }
}

// Where the system has no IPv6 at all (here its sockets refused by a filter),
// the server listens on 0.0.0.0 and a name's IPv4 address is still reached.
TEST(SocketLayer, WithoutIpv6TheServerListensOnIpv4Alone) {
    // A seccomp filter cannot be taken off again, so it is put on a child that ends with the test.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The filter reads 32-bit words while system call arguments are 64 bits wide, so the half
        // that holds the address family depends on the byte order.
        constexpr uint32_t kLowWord = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
        // The jump numbers count the instructions to skip. Any call but socket skips three and
        // lands on the final allow; a socket call of another family skips one and lands there too.
        // Only socket with AF_INET6 reaches the rule that returns EAFNOSUPPORT. Adding or removing
        // a rule means recounting these jumps.
        sock_filter rules[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + kLowWord),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
        // The first prctl lets a process without privileges install a filter, so it must come
        // before the second.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(77);
        // Tries the filter out before relying on it: if an IPv6 socket can still be made, the test
        // would prove nothing.
        if (::socket(AF_INET6, SOCK_STREAM, 0) >= 0) _exit(77);
        // Empties the reason first, so that whatever is found after listening was left there by
        // OpenListeningSocket.
        ClearFailureReason();
        const SOCKET listening = OpenListeningSocket(0);
        IpAddress local;
        uint16_t port = 0;
        if (listening == INVALID_SOCKET || !LocalAddressOf(listening, local, port)) _exit(1);
        // Listening on IPv4 alone is no failure, and leaves no reason behind.
        if (!local.IsV4() || !local.IsUnspecified() || !FailureReason().empty()) _exit(2);
        // If localhost also resolves to ::1, that attempt fails for want of a socket and the
        // connect must move on to the IPv4 address.
        for (const char* address : {"127.0.0.1", "localhost"}) {
            if (!ConnectAndAccept(listening, address).connected) _exit(3);
        }
        if (ConnectWithin("::1", port, std::chrono::seconds(60)) != INVALID_SOCKET) _exit(4);
        _exit(0);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw));
    if (WEXITSTATUS(raw) == 77) GTEST_SKIP() << "no seccomp filter can be set here";
    EXPECT_EQ(WEXITSTATUS(raw), 0)
        << "1: no listening socket, 2: not on 0.0.0.0 or a reason left, 3: IPv4 not served, "
           "4: ::1 reached";
}

// A name whose every address fails says why for each.
TEST(SocketLayer, AConnectThatFailsAtEveryAddressNamesEach) {
    const RefusingPort nobody;  // on 127.0.0.1; nothing on ::1 either at that port, most likely
    // Which addresses localhost has differs between systems, so the expected parts are built from
    // what the resolver gives here and not from a fixed list.
    const std::vector<IpAddress> addresses = ResolveAddresses("localhost");
    ASSERT_FALSE(addresses.empty()) << FailureReason();
    EXPECT_EQ(ConnectWithin("localhost", nobody.port, std::chrono::seconds(60)), INVALID_SOCKET);
    for (const IpAddress& address : addresses) {
        const std::string part = "connect " + EndpointText(address, nobody.port) + ": ";
        EXPECT_NE(FailureReason().find(part), std::string::npos) << FailureReason();
    }
    // The .invalid ending is reserved for names that do not exist, so this look-up is bound to
    // fail.
    EXPECT_EQ(ResolveAddresses("nohost.invalid"), std::vector<IpAddress>{});
    // rfind with position 0 finds the text at the very start or not at all, so this checks that
    // the reason begins with it.
    EXPECT_EQ(FailureReason().rfind("look up nohost.invalid: ", 0), 0u) << FailureReason();
}

namespace {

// In a child: a mount namespace of its own (a user namespace too when not
// root) whose /etc/hosts gives name both loopback addresses; false when none can be made.
bool HostsWithBothLoopbacks(const char* name) {
    // Read before unshare, because inside a new user namespace the ids are unmapped until the maps
    // below are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        // Creating a user namespace requires a process with a single thread, which a freshly
        // forked child is.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        const auto put = [](const char* path, const std::string& text) {
            std::ofstream out(path);
            out << text;
            // The text reaches the kernel when the stream is flushed, so a refused write shows
            // only after that.
            return static_cast<bool>(out.flush());
        };
        // The order matters: without privileges the kernel accepts a gid map only after setgroups
        // has been denied. A map line holds the inner id, the outer id and a length, so user 1000
        // writes "0 1000 1" and becomes root inside the namespace.
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Makes all mounts private first, so the bind over /etc/hosts does not spread to the namespace
    // the child came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string hosts =
        std::filesystem::temp_directory_path() / ("mendle_hosts_" + std::to_string(getpid()));
    // The stream is a temporary that closes at the end of this statement, so the file is
    // completely written before it is mounted.
    std::ofstream(hosts) << "::1 " << name << "\n127.0.0.1 " << name << "\n";
    const bool mounted = mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    std::filesystem::remove(hosts);  // the mount holds it
    return mounted;
}

}  // namespace

// A name with an address of each family is tried at each in turn: a server
// on either one is reached, and when none answers each address's failure is named.
TEST(SocketLayer, ANameIsTriedAtEachOfItsAddresses) {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 on loopback here";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char name[] = "both.mendle.test";
        if (!HostsWithBothLoopbacks(name)) _exit(77);
        std::vector<IpAddress> found = ResolveAddresses(name);
        // Sorted because the resolver may give the two addresses in either order; the expected
        // list follows the ordering of IpAddress, with ::1 first.
        std::sort(found.begin(), found.end());
        if (found != std::vector<IpAddress>{*ParseIpAddress("::1"), *ParseIpAddress("127.0.0.1")}) _exit(1);
        // The server stands on one address at a time, so whichever one the resolver lists first,
        // one of the two rounds has to get past a refused address.
        for (const char* bind : {"127.0.0.1", "::1"}) {
            const SOCKET listening = OpenListeningSocket(0, ParseIpAddress(bind));
            if (listening == INVALID_SOCKET) _exit(2);
            const Accepted accepted = ConnectAndAccept(listening, name);
            // A loopback client connects from the address it connects to, so the peer's address
            // tells which of the two was reached.
            if (!accepted.connected || accepted.peer != bind) _exit(3);
            CloseSocket(listening);
        }
        const RefusingPort nobody;
        if (ConnectWithin(name, nobody.port, std::chrono::seconds(60)) != INVALID_SOCKET) _exit(4);
        // Copied at once, so that both searches look at the reason left by this one connect. It
        // must hold a refusal for each address and not just the last one tried.
        const std::string reason = FailureReason();
        const std::string port = std::to_string(nobody.port);
        if (reason.find("connect [::1]:" + port + ": Connection refused") == std::string::npos ||
            reason.find("connect 127.0.0.1:" + port + ": Connection refused") == std::string::npos)
            _exit(5);
        _exit(0);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw));
    if (WEXITSTATUS(raw) == 77) GTEST_SKIP() << "no mount namespace for a hosts file of the test's own here";
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: not both addresses, 2: no listening socket, 3: one address not "
                                      "reached, 4: connected to nobody, 5: a failure not named";
}
