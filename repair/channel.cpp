#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <string>

#include "failure_reason.h"

#include "pacing_limits.h"

void Channel::Queue(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    m_out.insert(m_out.end(), bytes, bytes + length);
}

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
        const size_t fromBuffer = std::min(Buffered(), length - done);
        if (fromBuffer > 0) std::memcpy(bytes + done, m_in.data() + m_inHead, fromBuffer);
        m_inHead += fromBuffer;
        done += fromBuffer;
        if (m_inHead == m_inTail) m_inHead = m_inTail = 0;
        if (done == length) {
            // Whatever is queued leaves now as far as the socket takes it, even
            // when the peer sent ahead and no wait is needed.
            bool moved = false;
            return TryWrite(moved);
        }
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
    for (;;) {
        bool moved = false;
        if (!TryWrite(moved)) return false;
        if (readable && !TryRead(into, want, took, moved)) return false;
        if (moved) return true;
        short events = 0;
        if (Pending() > 0) events |= POLLOUT;
        if (!m_peerClosed && (want > 0 || Buffered() < kIncomingLimit)) events |= POLLIN;
        if (events == 0) {
            if (want > 0) SetFailureReason(m_peer + ": the connection was closed");
            return want == 0;
        }
        pollfd entry{m_socket, events, 0};
        const auto wait = std::min<int64_t>((PeerTimeout() + m_extraPatience).count(), INT32_MAX);
        const int ready = poll(&entry, 1, static_cast<int>(wait));
        if (ready == 0) {  // the peer neither took nor gave anything
            SetFailureReason(m_peer + ": no answer within " + std::to_string(wait / 1000) + " s");
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            SetFailureReasonFromErrno("poll " + m_peer, errno);
            return false;
        }
        readable = want > 0 || (ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
    }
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
        SetFailureReasonFromErrno("send to " + m_peer, errno);
        return false;
    }
    if (sent == 0) return true;
    moved = true;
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
        if (Buffered() >= kIncomingLimit) return true;
        if (m_in.size() - m_inTail < kReadChunk) {
            // Room at the end: the unread bytes move to the front, and the buffer grows if that is not
            // enough.
            if (m_inHead > 0) {
                std::memmove(m_in.data(), m_in.data() + m_inHead, Buffered());
                m_inTail -= m_inHead;
                m_inHead = 0;
            }
            if (m_in.size() - m_inTail < kReadChunk)
                m_in.resize(std::min(kIncomingLimit, m_inTail + kReadChunk));
        }
        room = std::min(m_in.size() - m_inTail, kIncomingLimit - Buffered());
        if (room == 0) return true;
        target = m_in.data() + m_inTail;
    }
    const ssize_t got = recv(m_socket, target, room, MSG_DONTWAIT);
    if (got > 0) {
        moved = true;
        if (direct) {
            took += static_cast<size_t>(got);
        } else {
            m_inTail += static_cast<size_t>(got);
        }
        return true;
    }
    if (got == 0) {
        m_peerClosed = true;
        if (want > 0) SetFailureReason(m_peer + ": the connection was closed");
        return want == 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    SetFailureReasonFromErrno("receive from " + m_peer, errno);
    return false;
}
