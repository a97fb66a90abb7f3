// The channel's bounds on a peer that trickles or stays silent, and its
// receive buffer, over a socketpair whose other end the test plays.
#include "channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "failure_reason.h"
#include "pacing_limits.h"

using namespace std::chrono_literals;

namespace {

// Owns both ends: the channel under test gets fds[0], the test plays the peer on fds[1]. An end
// still at -1 is not closed.
struct Pair {
    int fds[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Pair() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
};

// Sends one byte every interval from the test's end until stopped (at most a minute's worth).
class Trickle {
public:
    // The thread captures this, so the object must stay where it was built.
    Trickle(int fd, std::chrono::milliseconds interval)
        : m_thread([this, fd, interval] {
              for (int i = 0; i < 600 && !m_stop.load(); ++i) {
                  const char byte = 'x';
                  // MSG_NOSIGNAL turns a send to a closed end into an error that ends the loop,
                  // where SIGPIPE would kill the test program.
                  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
                  // Sleeping in 10 ms slices, 20 of them for a 200 ms interval, lets the
                  // destructor's join return soon after m_stop is set.
                  for (auto slept = 0ms; slept < interval && !m_stop.load(); slept += 10ms)
                      std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~Trickle() {
        m_stop = true;
        m_thread.join();
    }

private:
    // Declared before m_thread because members are initialised in this order and the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

TEST(Channel, APeerThatTricklesOrFallsSilentMeetsEachBoundWithItsReason) {
    struct Row {
        const char* name;
        ChannelLimits limits;
        std::optional<std::chrono::milliseconds> deadlineIn;
        std::chrono::milliseconds extraPatience;
        std::optional<std::chrono::milliseconds> trickle;  // none: silent
        const char* reason;                                // in the failure reason
        FailureCause cause;
        std::chrono::milliseconds notBefore;
    };
    // The limits begin with the longest silence, the floor in bytes a second and the window it is
    // measured over. One byte every 200 ms makes about 5 bytes in a 1 s window against a floor of
    // 100, while the gaps stay far below the 5 s wait, so the floor ends that row. In the last row
    // 1000 ms of wait and 1000 ms of extra patience add up to 2000 ms.
    const Row rows[] = {
        {"silent past the wait limit",
         {1000ms, 0, 60000ms, {}},
         {},
         0ms,
         {},
         "no answer within 1 s",
         FailureCause::Silent,
         1000ms},
        {"a trickle past the handshake deadline",
         {},
         1500ms,
         0ms,
         200ms,
         "the handshake was not over within its deadline",
         FailureCause::HandshakeDeadline,
         1500ms},
        {"a trickle below the floor",
         {5000ms, 100, 1000ms, {}},
         {},
         0ms,
         200ms,
         "below the floor of 100 bytes a second",
         FailureCause::BelowFloor,
         1000ms},
        {"silent below the floor before the wait limit",
         {5000ms, 100, 1000ms, {}},
         {},
         0ms,
         {},
         "0 bytes moved in 1 s",
         FailureCause::BelowFloor,
         1000ms},
        // While the peer is in its pass the floor is not counted, but the patience ends in all.
        {"a trickle through the patience",
         {1000ms, 100, 1000ms, {}},
         {},
         1000ms,
         200ms,
         "no answer within the time allowed for its checksum pass",
         FailureCause::ChecksumPassWait,
         2000ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        Channel channel(pair.fds[0], row.limits);
        if (row.deadlineIn) channel.SetDeadline(Channel::Clock::now() + *row.deadlineIn, "the handshake");
        if (row.extraPatience.count() > 0) channel.SetExtraPatience(row.extraPatience);
        // Declared after pair, so it is destroyed first: its thread has been joined before the
        // descriptor it sends on is closed.
        std::optional<Trickle> trickle;
        if (row.trickle) trickle.emplace(pair.fds[1], *row.trickle);
        // A reason left by an earlier row must not satisfy this row's checks.
        ClearFailureReason();
        const auto began = Channel::Clock::now();
        // At one byte every 200 ms, 1000 bytes would take 200 s, so a bound has to end the receive
        // first.
        std::vector<uint8_t> message(1000);
        EXPECT_FALSE(channel.Receive(message.data(), message.size()));
        const auto took = Channel::Clock::now() - began;
        EXPECT_NE(FailureReason().find(row.reason), std::string::npos) << FailureReason();
        EXPECT_EQ(LastFailureCause(), row.cause) << FailureReason();
        // The deadline was set shortly before the clock was read, so the measured time may fall
        // slightly short of it; 50 ms allows for that.
        EXPECT_GE(took, row.notBefore - 50ms);
        EXPECT_LT(took, 30s);
    }
}

TEST(Channel, APeerAboveTheFloorAndWithinTheDeadlineIsServed) {
    Pair pair;
    // 10 bytes every 100 ms is about twice the floor of 50, and the 300 bytes take about 3 s, well
    // inside the 60 s deadline.
    Channel channel(pair.fds[0], {2000ms, 50, 1000ms, {}});
    channel.SetDeadline(Channel::Clock::now() + 60s, "the handshake");
    // 100 bytes a second for three windows.
    std::thread peer([fd = pair.fds[1]] {
        const std::vector<char> ten(10, 'y');
        for (int i = 0; i < 30; ++i) {
            if (::send(fd, ten.data(), ten.size(), MSG_NOSIGNAL) != 10) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<uint8_t> message(300);
    // EXPECT, not ASSERT: returning here would destroy a joinable thread, which terminates the
    // program.
    EXPECT_TRUE(channel.Receive(message.data(), message.size())) << FailureReason();
    peer.join();
}

TEST(Channel, TheReceiveBufferGrowsOnlyWithWhatIsAskedAndWhatArrives) {
    Pair pair;
    Channel channel(pair.fds[0]);
    // Messages alone: a few KB.
    for (int i = 0; i < 100; ++i) {
        const char text[30] = "12345";
        ASSERT_EQ(::send(pair.fds[1], text, sizeof text, 0), static_cast<ssize_t>(sizeof text));
        char got[30] = {};
        ASSERT_TRUE(channel.Receive(got, sizeof got));
    }
    // Reads of 30 bytes do not fill the first chunk, so its size has not moved.
    EXPECT_EQ(channel.ReadChunk(), kFirstReadChunk);
    EXPECT_LE(channel.BufferBytes(), kFirstReadChunk);

    // A stream in small receives: the reads that fill the chunk make it grow to the most.
    constexpr size_t kStream = size_t{4} << 20;
    // A thread of its own, because 4 MiB is more than a socket buffer normally holds and a
    // blocking send would wait for a reader.
    std::thread sender([fd = pair.fds[1]] {
        const std::vector<char> bytes(kStream, 'z');
        size_t done = 0;
        while (done < kStream) {
            // A send may take part of the bytes, so the next one continues from done.
            const ssize_t sent = ::send(fd, bytes.data() + done, kStream - done, MSG_NOSIGNAL);
            if (sent <= 0) return;
            done += static_cast<size_t>(sent);
        }
    });
    std::vector<uint8_t> piece(1024);
    // Carries a failure out of the loop so that the sender is joined before the result is checked.
    bool all = true;
    for (size_t done = 0; done < kStream && all; done += piece.size())
        all = channel.Receive(piece.data(), piece.size());
    sender.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(channel.ReadChunk(), kReadChunk);
}
