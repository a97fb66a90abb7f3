#pragma once
// What both of the client's exchanges do alike once they know which blocks
// differ: a window of requested block data that follows the path, and
// positioned, checked writes into the damaged copy.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pacing_limits.h"

// Requests go out ahead of the blocks they ask for, each with its acks, while
// no more than the window of requested block data is still to come. It costs
// the client nothing but socket buffers, since every block is read into one
// buffer as it arrives. It starts at 8 MiB (a 20 ms path at 400 MB/s) and grows
// to twice what the path carries in a round trip, as measured: the round trip
// of the handshake, the rate at which the blocks arrive.
class RequestWindow {
public:
    using Clock = std::chrono::steady_clock;
    explicit RequestWindow(Clock::duration roundTrip) : m_roundTrip(roundTrip) {}
    int64_t Bytes() const { return m_bytes; }
    // The first requests left.
    void Started() { m_since = Clock::now(); }
    // A block of length bytes arrived: once a round trip (at least 1 ms) has
    // passed, the window follows what came meanwhile. It never shrinks.
    void Arrived(int64_t length) {
        m_arrived += length;
        const Clock::time_point now = Clock::now();
        const Clock::duration elapsed = now - m_since;
        if (elapsed < std::max<Clock::duration>(m_roundTrip, std::chrono::milliseconds(1))) return;
        const double rate = static_cast<double>(m_arrived) / std::chrono::duration<double>(elapsed).count();
        const double need = 2 * rate * std::chrono::duration<double>(m_roundTrip).count();
        m_bytes = std::clamp(static_cast<int64_t>(need), m_bytes, kMostRequestWindowBytes);
        m_since = now;
        m_arrived = 0;
    }

private:
    Clock::duration m_roundTrip;
    int64_t m_bytes = kInitialRequestWindowBytes;
    Clock::time_point m_since{};
    int64_t m_arrived = 0;
};

// The whole of count bytes at offset, written in place; false (with the reason) when a write fails.
bool WriteAt(int fd, const uint8_t* data, size_t count, int64_t offset);
// The repaired blocks on the disk itself, not only in the system's cache; false with the reason.
bool SyncToDisk(FILE* file);
