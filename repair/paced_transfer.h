#pragma once
// A payload whose length both sides know, sent in 1024-byte pieces; the
// receiver answers each full piece with a PieceAck before the sender goes on,
// and a last short piece goes unanswered.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "socket_layer.h"

// onAck gets the text of every PieceAck received (normally "OK"). False when
// the connection failed.
bool PacedSend(SOCKET socket, const uint8_t* data, size_t length,
               const std::function<void(const std::string& ackText)>& onAck);

// Collects the payload into data; false when the connection failed (data then
// holds a partial payload that must not be used).
bool PacedReceive(SOCKET socket, uint8_t* data, size_t length);
