#pragma once
// A connected socket as two byte streams that move at once. What a side
// queues goes out while it waits to receive, and what arrives while it sends
// is kept for its later receives, so the two sides never block each other in
// a send. A session still reads as its sequence of messages; sending ahead is
// only a matter of queueing earlier. The bytes in each direction are exactly
// those queued and sent, in that order. Sends never raise SIGPIPE, and a peer
// that neither takes nor gives anything for PeerTimeout() is given up on.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "socket_layer.h"

class Channel {
public:
    // The peer's address is taken now: once the peer has gone it cannot be had.
    explicit Channel(SOCKET socket) : m_socket(socket), m_peer(PeerText(socket)) {}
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
    // Bytes that arrived and were not received yet.
    size_t Buffered() const { return m_inTail - m_inHead; }
    // Takes in what has arrived, without waiting; false when the connection failed.
    bool Gather();
    // The peer's end of the connection was seen (what came before it may still be buffered).
    bool PeerClosed() const { return m_peerClosed; }

    // Silence allowed beyond the peer time-out, while the peer is known to be
    // busy (its checksum pass over a large file); zero gives the time-out alone.
    void SetExtraPatience(std::chrono::milliseconds extra) { m_extraPatience = extra; }

private:
    // One round: writes and reads what the socket takes and gives, waiting for
    // it when neither moves. into/want: a receive that may take bytes directly.
    bool Step(uint8_t* into, size_t want, size_t& took);
    size_t Pending() const { return m_out.size() - m_outHead + (m_externalLength - m_externalDone); }
    bool TryWrite(bool& moved);
    bool TryRead(uint8_t* into, size_t want, size_t& took, bool& moved);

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
    bool m_peerClosed = false;
    uint64_t m_bytesSent = 0;
    std::chrono::milliseconds m_extraPatience{0};
};
