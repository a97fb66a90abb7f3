#include "paced_transfer.h"

#include "wire_messages.h"

bool PacedSend(SOCKET socket, const uint8_t* data, size_t length,
               const std::function<void(const std::string& ackText)>& onAck) {
    const size_t pieces = length / kPieceBytes;
    for (size_t piece = 0; piece < pieces; ++piece) {
        if (!SendAll(socket, data + piece * kPieceBytes, kPieceBytes)) return false;
        Ack ack{};
        if (!ReceiveExact(socket, ack.data(), ack.size())) return false;
        onAck(TextOf(ack.data(), ack.size()));
    }
    const size_t rest = length % kPieceBytes;
    return rest == 0 || SendAll(socket, data + pieces * kPieceBytes, rest);
}

bool PacedReceive(SOCKET socket, uint8_t* data, size_t length) {
    const size_t pieces = length / kPieceBytes;
    const Ack ack = EncodeAck();
    for (size_t piece = 0; piece < pieces; ++piece) {
        if (!ReceiveExact(socket, data + piece * kPieceBytes, kPieceBytes)) return false;
        if (!SendAll(socket, ack.data(), ack.size())) return false;
    }
    const size_t rest = length % kPieceBytes;
    return rest == 0 || ReceiveExact(socket, data + pieces * kPieceBytes, rest);
}
