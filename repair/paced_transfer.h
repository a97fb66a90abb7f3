#pragma once
// A payload whose length both sides know, in 1024-byte pieces: the receiver
// answers each full piece with a PieceAck, and a last short piece goes
// unanswered. In lock-step the sender waits for each ack before it sends on;
// otherwise it keeps a window of pieces out and takes the acks as they come,
// and the receiver may send its acks ahead: the bytes are the same.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "channel.h"
#include "pacing_limits.h"

// onAck gets the text of every PieceAck received (normally "OK"), in order;
// all of them are in before it returns. False when the connection failed.
bool PacedSend(Channel& channel, const uint8_t* data, size_t length, size_t window,
               const std::function<void(const std::string& ackText)>& onAck);

// The acks a receiver owes for a payload of length bytes, queued at once.
void QueueAcks(Channel& channel, size_t length);

// Collects the payload into data. In lock-step each full piece's ack is sent
// as soon as the piece is in; otherwise the caller queued the acks already
// (QueueAcks). False when the connection failed (data then holds a partial
// payload that must not be used).
bool PacedReceive(Channel& channel, uint8_t* data, size_t length, bool lockStep);
