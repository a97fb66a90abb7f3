#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>

#include "failure_reason.h"

#include "pacing_limits.h"

// The socket must be connected already and stays the caller's to close: nothing in this class
// closes it.
Channel::Channel(SOCKET socket, const ChannelLimits& limits)
    : m_socket(socket), m_peer(PeerText(socket)), m_readChunk(kFirstReadChunk) {
    SetLimits(limits);
    // The deadline is armed only here. A later SetLimits stores the field but leaves the deadline
    // in force as it is.
    if (limits.handshakeDeadline) SetDeadline(*limits.handshakeDeadline, "the handshake");
}

// Starts a new floor window, so that bytes moved under the former limits do not count towards the
// new floor.
void Channel::SetLimits(const ChannelLimits& limits) {
    m_limits = limits;
    m_floorSince = Clock::now();
    m_floorMovedBefore = m_bytesSent + m_bytesReceived;
}

void Channel::SetDeadline(Clock::time_point at, std::string what) {
    m_deadline = at;
    m_deadlineSpan = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
    m_deadlineWhat = std::move(what);
}

void Channel::SetExtraPatience(std::chrono::milliseconds extra, std::string why) {
    const Clock::time_point now = Clock::now();
    if (extra.count() > 0) {
        // A fixed end, not a longer limit for each wait: with a limit of 10 s and an extra of 30
        // s, silence is given up on 40 s from now. Later calls of SetLimits do not move it.
        m_patienceUntil = now + WaitLimit() + extra;
        m_patienceFor = std::move(why);
        return;
    }
    m_patienceUntil.reset();
    // The floor counts again from here: the peer was busy until now.
    m_floorSince = now;
    m_floorMovedBefore = m_bytesSent + m_bytesReceived;
}

std::chrono::milliseconds Channel::WaitLimit() const {
    return m_limits.wait.count() > 0 ? m_limits.wait : kDefaultPeerTimeout;
}

// Spans that are not whole seconds are rounded to a tenth: 1234 ms gives "1.2 s", and 40 ms gives
// "0.0 s".
std::string SecondsText(std::chrono::milliseconds span) {
    const int64_t ms = span.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char text[32] = {};
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

namespace {

// Cuts off fractions of a millisecond, so a bound still ahead can give 0; WaitAllowed raises that
// to 1.
int64_t MsUntil(Channel::Clock::time_point at, Channel::Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
}

}  // namespace

bool Channel::WaitAllowed(Clock::time_point quietSince, int& waitMs) {
    const Clock::time_point now = Clock::now();
    // The peer's silence: the wait limit from the start of this wait, or the patience in all.
    const Clock::time_point quietEnd = m_patienceUntil ? *m_patienceUntil : quietSince + WaitLimit();
    if (now >= quietEnd) {
        if (m_patienceUntil) {
            SetFailure(FailureCause::ChecksumPassWait, {0, m_peer, WaitLimit(), 0, 0},
                       m_peer + ": no answer within the time allowed for " + m_patienceFor);
        } else {
            SetFailure(FailureCause::Silent, {0, m_peer, WaitLimit(), 0, 0},
                       m_peer + ": no answer within " + SecondsText(WaitLimit()));
        }
        return false;
    }
    int64_t wait = MsUntil(quietEnd, now);
    if (m_deadline) {
        if (now >= *m_deadline) {
            SetFailure(FailureCause::HandshakeDeadline, {0, m_peer, m_deadlineSpan, 0, 0},
                       m_peer + ": " + m_deadlineWhat + " was not over within its deadline");
            return false;
        }
        wait = std::min(wait, MsUntil(*m_deadline, now));
    }
    if (m_limits.floorBytesPerSecond > 0 && !m_patienceUntil) {
        const auto window = m_limits.floorWindow;
        if (now - m_floorSince >= window) {
            const uint64_t moved = m_bytesSent + m_bytesReceived - m_floorMovedBefore;
            const auto floorBytes = static_cast<uint64_t>(m_limits.floorBytesPerSecond) *
                                    static_cast<uint64_t>(std::max<int64_t>(1, window.count())) / 1000;
            if (moved < floorBytes) {
                SetFailure(FailureCause::BelowFloor,
                           {0, m_peer, window, static_cast<int64_t>(moved), m_limits.floorBytesPerSecond},
                           m_peer + ": " + std::to_string(moved) + " bytes moved in " + SecondsText(window) +
                               ", below the floor of " + std::to_string(m_limits.floorBytesPerSecond) +
                               " bytes a second");
                return false;
            }
            m_floorSince = now;
            m_floorMovedBefore += moved;
        }
        // Woken when the window ends, so that a silent peer meets the floor too.
        wait = std::min(wait, MsUntil(m_floorSince + window, now));
    }
    waitMs = static_cast<int>(std::clamp<int64_t>(wait, 1, INT32_MAX));
    return true;
}

void Channel::Queue(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_out.insert(m_out.end(), bytes, bytes + length);
}

// The data must stay valid until this returns; the pointer is dropped at the end so that no later
// write reaches into the caller's memory. Step also returns when only a read moved, hence the loop
// on Pending.
bool Channel::Send(const void* data, size_t length) {
    m_external = static_cast<const uint8_t*>(data);
    m_externalLength = length;
    m_externalDone = 0;
    bool ok = true;
    while (ok && Pending() > 0) {
        size_t took = 0;
        ok = Step(nullptr, 0, took);
    }
    m_external = nullptr;
    m_externalLength = m_externalDone = 0;
    return ok;
}

bool Channel::Receive(void* data, size_t length) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        // Buffered bytes came earlier in the stream, so they are handed over before anything new
        // is read.
        const size_t fromBuffer = std::min(Buffered(), length - done);
        if (fromBuffer > 0) std::memcpy(bytes + done, m_in.data() + m_inHead, fromBuffer);
        m_inHead += fromBuffer;
        done += fromBuffer;
        // An empty buffer starts again at the front, which spares TryRead a move of unread bytes.
        if (m_inHead == m_inTail) m_inHead = m_inTail = 0;
        if (done == length) {
            // Whatever is queued leaves now as far as the socket takes it, even
            // when the peer sent ahead and no wait is needed.
            bool moved = false;
            return TryWrite(moved);
        }
        // Stays 0 when the bytes went into the buffer; the next round copies them from there.
        size_t took = 0;
        if (!Step(bytes + done, length - done, took)) return false;
        done += took;
    }
    return true;
}

bool Channel::Gather() {
    size_t took = 0;
    bool moved = false;
    return TryRead(nullptr, 0, took, moved);
}

bool Channel::Step(uint8_t* into, size_t want, size_t& took) {
    took = 0;
    // A receive tries to read at once; a send reads only what the socket says has come.
    bool readable = want > 0;
    const Clock::time_point quietSince = Clock::now();
    for (;;) {
        bool moved = false;
        if (!TryWrite(moved)) return false;
        if (readable && !TryRead(into, want, took, moved)) return false;
        if (moved) return true;
        short events = 0;
        if (Pending() > 0) events |= POLLOUT;
        if (!m_peerClosed && (want > 0 || Buffered() < m_limits.incomingLimit)) events |= POLLIN;
        if (events == 0) {
            if (want > 0) SetPeerClosedFailure(m_peer);
            return want == 0;
        }
        int wait = 0;
        if (!WaitAllowed(quietSince, wait)) return false;
        WatchQuiet(wait);
        pollfd entry{m_socket, events, 0};
        const int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno != EINTR) {
            SetFailureFromErrno(FailureCause::ConnectionFailed, {0, m_peer, {}, 0, 0}, "poll " + m_peer,
                                errno);
            return false;
        }
        readable = want > 0 || (ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
    }
}

void Channel::WatchQuiet(int& waitMs) {
    if (!m_quietWatch) return;
    constexpr std::chrono::seconds kEvery{1};
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = std::max(m_lastMoved, m_quietTold) + kEvery;
    if (now >= due) {
        m_quietTold = now;
        m_quietWatch(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastMoved));
        waitMs = std::min<int>(waitMs, static_cast<int>(std::chrono::milliseconds(kEvery).count()));
        return;
    }
    waitMs = std::min<int>(waitMs, static_cast<int>(MsUntil(due, now)) + 1);
}

bool Channel::TryWrite(bool& moved) {
    if (Pending() == 0) return true;
    iovec parts[2];
    int count = 0;
    if (m_outHead < m_out.size()) parts[count++] = {m_out.data() + m_outHead, m_out.size() - m_outHead};
    if (m_externalDone < m_externalLength) {
        parts[count++] = {const_cast<uint8_t*>(m_external + m_externalDone),
                          m_externalLength - m_externalDone};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = sendmsg(m_socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        SetConnectionFailure(m_peer, "send to ", errno);
        return false;
    }
    if (sent == 0) return true;
    moved = true;
    m_lastMoved = Clock::now();
    m_bytesSent += static_cast<uint64_t>(sent);
    auto left = static_cast<size_t>(sent);
    const size_t fromQueue = std::min(left, m_out.size() - m_outHead);
    m_outHead += fromQueue;
    left -= fromQueue;
    if (m_outHead == m_out.size()) {
        m_out.clear();
        m_outHead = 0;
    }
    m_externalDone += left;
    return true;
}

bool Channel::TryRead(uint8_t* into, size_t want, size_t& took, bool& moved) {
    if (m_peerClosed) return want == 0;
    uint8_t* target = nullptr;
    size_t room = 0;
    const bool direct = want >= kDirectReceive && Buffered() == 0;
    if (direct) {
        target = into + took;
        room = want - took;
        if (room == 0) return true;
    } else {
        const size_t limit = m_limits.incomingLimit;
        if (Buffered() >= limit) return true;
        // The chunk grows with what is asked and with reads that fill it, so
        // that an exchange of messages keeps a few KB and a stream of blocks
        // reads in large pieces.
        while (m_readChunk < kReadChunk && m_readChunk < want) m_readChunk *= 2;
        if (m_in.size() - m_inTail < m_readChunk) {
            // Room at the end: the unread bytes move to the front, and the buffer grows if that is not
            // enough.
            if (m_inHead > 0) {
                std::memmove(m_in.data(), m_in.data() + m_inHead, Buffered());
                m_inTail -= m_inHead;
                m_inHead = 0;
            }
            if (m_in.size() - m_inTail < m_readChunk) {
                // Grown in steps, but never past the limit: the capacity is the memory it holds.
                const size_t size = std::min(limit, m_inTail + m_readChunk);
                if (size > m_in.capacity())
                    m_in.reserve(std::min(limit, std::max(size, 2 * m_in.capacity())));
                m_in.resize(size);
            }
        }
        room = std::min({m_in.size() - m_inTail, limit - Buffered(), m_readChunk});
        if (room == 0) return true;
        target = m_in.data() + m_inTail;
    }
    const ssize_t got = recv(m_socket, target, room, MSG_DONTWAIT);
    if (got > 0) {
        moved = true;
        m_lastMoved = Clock::now();
        m_bytesReceived += static_cast<uint64_t>(got);
        if (direct) {
            took += static_cast<size_t>(got);
        } else {
            m_inTail += static_cast<size_t>(got);
            if (static_cast<size_t>(got) == room && room == m_readChunk && m_readChunk < kReadChunk)
                m_readChunk *= 2;
        }
        return true;
    }
    if (got == 0) {
        m_peerClosed = true;
        if (want > 0) SetPeerClosedFailure(m_peer);
        return want == 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    SetConnectionFailure(m_peer, "receive from ", errno);
    return false;
}

void SetPeerClosedFailure(const std::string& peer) {
    SetFailure(FailureCause::PeerClosed, {0, peer, {}, 0, 0}, peer + ": the connection was closed");
}

void SetConnectionFailure(const std::string& peer, const char* verb, int error) {
    const bool reset = error == ECONNRESET;
    SetFailureFromErrno(reset ? FailureCause::PeerReset : FailureCause::ConnectionFailed, {0, peer, {}, 0, 0},
                        verb + peer, error);
}
