#pragma once
// A connected socket as two byte streams that move at once. What a side
// queues goes out while it waits to receive, and what arrives while it sends
// is kept for its later receives, so the two sides never block each other in
// a send. A session still reads as its sequence of messages; sending ahead is
// only a matter of queueing earlier. The bytes in each direction are exactly
// those queued and sent, in that order. Sends never raise SIGPIPE, and a peer
// that neither takes nor gives anything for the wait limit (its limits say
// how long) is given up on. A server for anonymous peers also sets bounds
// that a trickle cannot stretch: a deadline (the handshake) and a floor of
// bytes per second over each window of its waits.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pacing_limits.h"
#include "socket_layer.h"

// What a side allows its peer; the defaults are the patience of a peer we trust.
struct ChannelLimits {
    std::chrono::milliseconds wait = kDefaultPeerTimeout;  // each wait for a silent peer
    int64_t floorBytesPerSecond = 0;                       // 0: no floor
    std::chrono::milliseconds floorWindow{60000};
    // The handshake's end, in all, until the session lifts it (ClearDeadline).
    std::optional<std::chrono::steady_clock::time_point> handshakeDeadline;
    // What may wait unread (the buffer never grows past it); beyond it the
    // peer's bytes wait in the socket until the side reads on.
    size_t incomingLimit = kIncomingLimit;
};

// The limits of a peer we trust, waited for at most wait each time.
inline ChannelLimits WaitingAtMost(std::chrono::milliseconds wait) {
    ChannelLimits limits;
    limits.wait = wait;
    return limits;
}

class Channel {
public:
    using Clock = std::chrono::steady_clock;

    // The peer's address is taken now: once the peer has gone it cannot be had.
    explicit Channel(SOCKET socket, const ChannelLimits& limits = {});
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Copies the bytes behind what is queued; nothing is sent yet.
    void Queue(const void* data, size_t length);
    template <size_t N>
    void Queue(const std::array<uint8_t, N>& message) {
        Queue(message.data(), N);
    }

    // Sends what is queued, then data (sent from where it lies, not copied),
    // reading what arrives meanwhile. False when the connection failed or the
    // peer took nothing for longer than the peer time-out.
    bool Send(const void* data, size_t length);
    template <size_t N>
    bool Send(const std::array<uint8_t, N>& message) {
        return Send(message.data(), N);
    }
    bool Flush() { return Send(nullptr, 0); }

    // Exactly length bytes, sending what is queued meanwhile (without waiting
    // when they are here already). False when the connection closed or failed
    // first, or the peer stayed silent too long. What is still queued when a
    // side ends must go with Flush: a receive never waits for it.
    bool Receive(void* data, size_t length);

    // Bytes written to the socket so far.
    uint64_t BytesSent() const { return m_bytesSent; }
    // Bytes read from the socket so far.
    uint64_t BytesReceived() const { return m_bytesReceived; }
    // Bytes that arrived and were not received yet.
    size_t Buffered() const { return m_inTail - m_inHead; }
    // Takes in what has arrived, without waiting; false when the connection failed.
    bool Gather();
    // The peer's end of the connection was seen (what came before it may still be buffered).
    bool PeerClosed() const { return m_peerClosed; }

    // Silence allowed beyond the wait limit, while the peer is known to be
    // busy (its checksum pass over a large file); zero gives the limit alone.
    // The patience runs from now, in all: what trickles in meanwhile does not
    // lengthen it, and the floor is not counted while it lasts. why names
    // what the peer is busy with, for the reason when it runs out.
    void SetExtraPatience(std::chrono::milliseconds extra, std::string why = "its checksum pass");

    void SetLimits(const ChannelLimits& limits);
    // Every wait ends by at (what names the bound in the reason: "the
    // handshake"), however the peer trickles; ClearDeadline lifts it.
    void SetDeadline(Clock::time_point at, std::string what);
    void ClearDeadline() { m_deadline.reset(); }
    // Called about once a second while a wait has moved no byte either way for
    // a second or more, with how long it has been (what the side shows of a
    // wait or a stall).
    void SetQuietWatch(std::function<void(std::chrono::milliseconds quiet)> watch) {
        m_quietWatch = std::move(watch);
    }
    // The peer as the reasons name it, "10.0.0.7:5198".
    const std::string& Peer() const { return m_peer; }
    // The size of one read into the buffer now: it grows while reads fill it.
    size_t ReadChunk() const { return m_readChunk; }
    size_t BufferBytes() const { return m_in.capacity(); }

private:
    // How long the next poll may wait; false with the reason when a bound has passed.
    bool WaitAllowed(Clock::time_point quietSince, int& waitMs);
    std::chrono::milliseconds WaitLimit() const;
    // One round: writes and reads what the socket takes and gives, waiting for
    // it when neither moves. into/want: a receive that may take bytes directly.
    bool Step(uint8_t* into, size_t want, size_t& took);
    size_t Pending() const { return m_out.size() - m_outHead + (m_externalLength - m_externalDone); }
    bool TryWrite(bool& moved);
    bool TryRead(uint8_t* into, size_t want, size_t& took, bool& moved);
    // Tells the watch of a quiet connection when it is due; shortens waitMs to the next time.
    void WatchQuiet(int& waitMs);

    SOCKET m_socket;
    std::string m_peer;  // named in failure reasons
    std::vector<uint8_t> m_out;
    size_t m_outHead = 0;
    const uint8_t* m_external = nullptr;
    size_t m_externalLength = 0;
    size_t m_externalDone = 0;
    // Unread bytes are m_in[m_inHead, m_inTail); the vector only grows (to the limit).
    std::vector<uint8_t> m_in;
    size_t m_inHead = 0;
    size_t m_inTail = 0;
    size_t m_readChunk;
    bool m_peerClosed = false;
    uint64_t m_bytesSent = 0;
    uint64_t m_bytesReceived = 0;
    ChannelLimits m_limits;
    std::optional<Clock::time_point> m_patienceUntil;
    std::string m_patienceFor;
    std::optional<Clock::time_point> m_deadline;
    std::string m_deadlineWhat;
    std::chrono::milliseconds m_deadlineSpan{0};  // from when it was set to the deadline
    Clock::time_point m_floorSince;
    uint64_t m_floorMovedBefore = 0;
    std::function<void(std::chrono::milliseconds)> m_quietWatch;
    Clock::time_point m_lastMoved = Clock::now();
    Clock::time_point m_quietTold{};
};

// A span as the reasons give it: "10 s", or "1.5 s" when it is not whole.
std::string SecondsText(std::chrono::milliseconds span);

// The failure of peer, which closed the connection while a message was awaited.
void SetPeerClosedFailure(const std::string& peer);
// A send or receive of peer's ("send to ", "receive from ") that failed: a
// reset, or another failure of the connection.
void SetConnectionFailure(const std::string& peer, const char* verb, int error);
