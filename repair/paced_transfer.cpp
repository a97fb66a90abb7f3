#include "paced_transfer.h"

#include <algorithm>

#include "wire_messages.h"

namespace {

bool TakeAck(Channel& channel, const std::function<void(const std::string&)>& onAck) {
    Ack ack{};
    if (!channel.Receive(ack.data(), ack.size())) return false;
    onAck(TextOf(ack.data(), ack.size()));
    return true;
}

}  // namespace

bool PacedSend(Channel& channel, const uint8_t* data, size_t length, size_t window,
               const std::function<void(const std::string& ackText)>& onAck) {
    window = std::max<size_t>(window, 1);
    const size_t pieces = length / kPieceBytes;
    const size_t rest = length % kPieceBytes;
    size_t sent = 0;
    size_t acked = 0;
    // In lock-step the rest waits for the last full piece's ack; a window sends it along.
    const bool restAlong = window > 1;
    bool restSent = rest == 0;
    while (sent < pieces) {
        const size_t out = sent - acked;
        if (out >= window) {
            bool waited = false;  // for acks not here yet
            if (window > kLockStepWindow) {
                if (!channel.Gather()) return false;
                waited = channel.Buffered() < kAckBytes;
            }
            // Wait until half the window is free, so the next send is a large one.
            while (sent - acked > window / 2) {
                if (!TakeAck(channel, onAck)) return false;
                ++acked;
            }
            // The whole window was out for a round trip and its acks came: the
            // path holds more, and the window doubles for the rest of the payload.
            if (waited) window = std::min(window * 2, kMostStreamingWindow);
            continue;
        }
        // Acks already here free their pieces too: a lock-step sender would
        // read each at once, so the pieces they allow may leave in one send.
        // This payload's acks come first in what is buffered; anything after them is not one.
        if (!channel.Gather()) return false;
        const size_t here = std::min(channel.Buffered() / kAckBytes, pieces - acked);
        const size_t count = std::min(pieces - sent, window - out + here);
        size_t bytes = count * kPieceBytes;
        const bool allAcked = acked + here >= sent + count;
        if (sent + count == pieces && (restAlong || allAcked) && !restSent) {
            bytes += rest;
            restSent = true;
        }
        if (!channel.Send(data + sent * kPieceBytes, bytes)) return false;
        sent += count;
        // The acks that came meanwhile, without waiting for more.
        while (acked < sent && channel.Buffered() >= kAckBytes) {
            if (!TakeAck(channel, onAck)) return false;
            ++acked;
        }
    }
    for (; acked < pieces; ++acked) {
        if (!TakeAck(channel, onAck)) return false;
    }
    return restSent || channel.Send(data + pieces * kPieceBytes, rest);
}

void QueueAcks(Channel& channel, size_t length) {
    const Ack ack = EncodeAck();
    for (size_t piece = 0; piece < length / kPieceBytes; ++piece) channel.Queue(ack);
}

bool PacedReceive(Channel& channel, uint8_t* data, size_t length, bool lockStep) {
    if (!lockStep) return channel.Receive(data, length);
    const size_t pieces = length / kPieceBytes;
    const Ack ack = EncodeAck();
    // Each ack is queued once its piece is in; it leaves as soon as the next
    // piece is waited for, together with the acks of pieces that were here already.
    for (size_t piece = 0; piece < pieces; ++piece) {
        if (!channel.Receive(data + piece * kPieceBytes, kPieceBytes)) return false;
        channel.Queue(ack);
    }
    const size_t rest = length % kPieceBytes;
    if (rest == 0) return channel.Flush();
    return channel.Receive(data + pieces * kPieceBytes, rest);
}
