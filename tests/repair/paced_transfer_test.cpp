/*
 * Checks paced sending and receiving on their own, without the exchange around them. A payload
 * travels in pieces of 1024 bytes; each full piece is answered by a 3-byte ack, and a shorter rest
 * is not. Our side runs in a std::async task because it blocks waiting for the peer, while the
 * test thread plays that peer with raw socket calls. What the task fills in, such as ack texts or
 * received bytes, is read after get() on its future, which also orders the two threads.
 */
#include <gtest/gtest.h>

#include "paced_transfer.h"
#include "repair_test_support.h"

namespace {

// length is fullPieces * 1024 + rest, with rest below 1024: 1500 gives one piece and 476. Taken as
// lists of 4-byte entries, 1020, 1024 and 1028 bytes stand for 255, 256 and 257 blocks, around the
// point where the first ack appears.
struct PacingCase {
    size_t length;
    int fullPieces;
    size_t rest;
};

// Lengths of the checksum list and of blocks around the piece size.
const PacingCase kPacingCases[] = {
    {300, 0, 300}, {1024, 1, 0}, {1500, 1, 476}, {1020, 0, 1020}, {1028, 1, 4}, {16384, 16, 0}, {0, 0, 0},
};

// Sent over the same channel right after a transfer. An ack too many or a repeated rest would
// arrive before it, shift it and fail the comparison.
const Bytes kSentinel = {'E', 'N', 'D', '!'};

// Nothing more arrives for a while: the sender is waiting.
bool QuietFor(int fd, std::chrono::milliseconds wait) {
    // poll returns 0 only when the time runs out. A closed connection counts as readable, so it is
    // not quiet either.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) == 0;
}

}  // namespace

TEST(PacedTransfer, LockStepSenderWaitsForAnAckAfterEachFullPieceAndNotAfterTheRest) {
    for (const auto& [length, fullPieces, rest] : kPacingCases) {
        SCOPED_TRACE(length);
        AcceptedPair pair;
        ASSERT_NE(pair.ours, INVALID_SOCKET);
        const Bytes payload = RandomBytes(length, static_cast<uint32_t>(length) + 1);
        std::vector<std::string> ackTexts;
        // The future is declared after pair, so on an early return its destructor waits for the
        // task before the sockets are closed.
        auto sending = std::async(std::launch::async, [&] {
            Channel channel(pair.ours, WaitingAtMost(5s));
            const bool sent = PacedSend(channel, payload.data(), payload.size(), kLockStepWindow,
                                        [&](const std::string& text) { ackTexts.push_back(text); });
            return sent && channel.Send(kSentinel.data(), kSentinel.size());
        });

        Bytes received;
        for (int piece = 0; piece < fullPieces; ++piece) {
            const auto bytes = PeerReceive(pair.peer.fd, 1024);
            ASSERT_TRUE(bytes.has_value()) << "piece " << piece;
            received.insert(received.end(), bytes->begin(), bytes->end());
            EXPECT_TRUE(QuietFor(pair.peer.fd, 50ms)) << "sent on before the ack of piece " << piece;
            // The first ack is wrong: the sender reports it and goes on.
            ASSERT_TRUE(PeerSend(pair.peer.fd, Field(piece == 0 ? "NO" : "OK", 3)));
        }
        // The rest and the sentinel are read in one go. With a rest of 0, as for 1024 or 16384,
        // just the four sentinel bytes are left.
        const auto tail = PeerReceive(pair.peer.fd, rest + kSentinel.size());
        ASSERT_TRUE(tail.has_value());
        received.insert(received.end(), tail->begin(), tail->end() - 4);
        EXPECT_EQ(Bytes(tail->end() - 4, tail->end()), kSentinel) << "the rest is sent once, unanswered";
        EXPECT_TRUE(received == payload);
        EXPECT_TRUE(sending.get());

        // One text for each full piece: for 16384 that is NO and then fifteen OK, for 300 or an
        // empty payload none.
        std::vector<std::string> expectedAcks(static_cast<size_t>(fullPieces), "OK");
        if (fullPieces > 0) expectedAcks[0] = "NO";
        EXPECT_EQ(ackTexts, expectedAcks);
    }
}

TEST(PacedTransfer, LockStepReceiverAcksEachFullPieceAndNotTheRest) {
    for (const auto& [length, fullPieces, rest] : kPacingCases) {
        SCOPED_TRACE(length);
        AcceptedPair pair;
        ASSERT_NE(pair.ours, INVALID_SOCKET);
        const Bytes payload = RandomBytes(length, static_cast<uint32_t>(length) + 2);
        Bytes received(length, 0);
        auto receiving = std::async(std::launch::async, [&] {
            Channel channel(pair.ours, WaitingAtMost(5s));
            // With true the receiver sends each ack itself as the pieces come in; the window test
            // passes false because it queues them beforehand.
            const bool got = PacedReceive(channel, received.data(), received.size(), true);
            return got && channel.Send(kSentinel.data(), kSentinel.size());
        });

        for (int piece = 0; piece < fullPieces; ++piece) {
            ASSERT_TRUE(PeerSend(
                pair.peer.fd, Bytes(payload.begin() + piece * 1024, payload.begin() + (piece + 1) * 1024)));
            // The ack is awaited before the next piece goes out, so a missing one shows at its own
            // piece.
            EXPECT_EQ(PeerReceive(pair.peer.fd, 3), Field("OK", 3)) << "ack of piece " << piece;
        }
        // With a rest of 0 the vector is empty, and PeerSend returns true without sending.
        ASSERT_TRUE(PeerSend(pair.peer.fd, Bytes(payload.end() - static_cast<long>(rest), payload.end())));
        EXPECT_EQ(PeerReceive(pair.peer.fd, kSentinel.size()), kSentinel) << "no ack after the rest";
        EXPECT_TRUE(receiving.get());
        EXPECT_TRUE(received == payload);
    }
}

TEST(PacedTransfer, EitherSideFailsWhenThePeerClosesMidway) {
    const Bytes payload = RandomBytes(3000, 3);
    {
        AcceptedPair pair;
        auto sending = std::async(std::launch::async, [&] {
            Channel channel(pair.ours, WaitingAtMost(5s));
            return PacedSend(channel, payload.data(), payload.size(), kLockStepWindow,
                             [](const std::string&) {});
        });
        // 3000 bytes are two full pieces and a rest of 952, so the sender still has an ack to wait
        // for and data to send when the peer closes.
        ASSERT_TRUE(PeerReceive(pair.peer.fd, 1024).has_value());
        pair.peer.Close();  // no ack
        EXPECT_FALSE(sending.get());
    }
    {
        AcceptedPair pair;
        Bytes received(payload.size());
        auto receiving = std::async(std::launch::async, [&] {
            Channel channel(pair.ours, WaitingAtMost(5s));
            return PacedReceive(channel, received.data(), received.size(), true);
        });
        ASSERT_TRUE(PeerSend(pair.peer.fd, Bytes(payload.begin(), payload.begin() + 1024)));
        ASSERT_TRUE(PeerReceive(pair.peer.fd, 3).has_value());
        // These are 476 of the second piece's 1024 bytes: the receiver has to fail on a partial
        // piece rather than settle for the 1500 bytes it got.
        ASSERT_TRUE(PeerSend(pair.peer.fd, Bytes(payload.begin() + 1024, payload.begin() + 1500)));
        pair.peer.Close();  // inside the second piece
        EXPECT_FALSE(receiving.get());
    }
}

TEST(PacedTransfer, AWindowSendsAheadUpToItsBoundAndTheReceiverAcksAhead) {
    constexpr size_t kWindow = 4;
    // Ten full pieces and a rest: the sender has at most four out unanswered.
    const Bytes payload = RandomBytes(10 * 1024 + 100, 9);
    AcceptedPair pair;
    ASSERT_NE(pair.ours, INVALID_SOCKET);
    std::vector<std::string> ackTexts;
    auto sending = std::async(std::launch::async, [&] {
        Channel channel(pair.ours, WaitingAtMost(5s));
        return PacedSend(channel, payload.data(), payload.size(), kWindow,
                         [&](const std::string& text) { ackTexts.push_back(text); });
    });
    // The whole window, 4 * 1024 = 4096 bytes, must arrive before a single ack is sent.
    auto first = PeerReceive(pair.peer.fd, kWindow * 1024);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(QuietFor(pair.peer.fd, 100ms)) << "more than the window went out unanswered";
    // Acks for the whole payload at once: the rest follows in one go.
    for (int piece = 0; piece < 10; ++piece) ASSERT_TRUE(PeerSend(pair.peer.fd, Field("OK", 3)));
    // The 6244 bytes left are six full pieces and the rest of 100. Four of the ten acks answer
    // pieces already taken; the other six can reach the sender before the pieces they answer have
    // gone out.
    auto rest = PeerReceive(pair.peer.fd, payload.size() - kWindow * 1024);
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(Concat(*first, *rest) == payload);
    EXPECT_TRUE(sending.get());
    // Ten texts, not eleven: the rest gets no ack here either.
    EXPECT_EQ(ackTexts, std::vector<std::string>(10, "OK"));

    // A receiver that queued its acks sends them before any piece arrives.
    Bytes received(payload.size());
    auto receiving = std::async(std::launch::async, [&] {
        Channel channel(pair.ours, WaitingAtMost(5s));
        // The acks are worked out from the length alone, before any data has come, so PacedReceive
        // gets false and adds none of its own.
        QueueAcks(channel, received.size());
        return PacedReceive(channel, received.data(), received.size(), false);
    });
    Bytes tenAcks;
    for (int piece = 0; piece < 10; ++piece) tenAcks = Concat(tenAcks, Field("OK", 3));
    // The payload goes out only after these 30 bytes have arrived, so a receiver that held its
    // acks back until data came would fail here.
    EXPECT_EQ(PeerReceive(pair.peer.fd, tenAcks.size()), tenAcks);
    ASSERT_TRUE(PeerSend(pair.peer.fd, payload));
    EXPECT_TRUE(receiving.get());
    EXPECT_TRUE(received == payload);
}
