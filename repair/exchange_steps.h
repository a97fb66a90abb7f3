#pragma once
// Steps both sessions take alike: the block layout once the sizes agreed, the
// checksum pass over one's own copy, sending a whole message, and the
// transfer status text.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exchange_session.h"
#include "socket_layer.h"

inline constexpr char kCalculatingText[] = "Calculating CRC-32's";
inline constexpr char kIdleText[] = "Idle";

// The block sizes a FileAnnounce may carry, in KB.
inline constexpr int32_t kMaxBlockSizeKB = 1024;

template <size_t N>
bool Send(SOCKET connection, const std::array<uint8_t, N>& message) {
    return SendAll(connection, message.data(), message.size());
}

// B, J and K of a file of fileSize bytes cut into blocks of blockSizeKB (1..1024).
struct BlockLayout {
    int32_t fileSize = 0;
    int32_t blockBytes = 0;  // B
    int32_t lastIndex = 0;   // J: the full blocks; the last block holds the rest
    int32_t blockCount = 0;  // K = J + 1

    int32_t StartOf(int32_t index) const { return index * blockBytes; }
    int32_t LengthOf(int32_t index) const {
        return index == lastIndex ? fileSize - lastIndex * blockBytes : blockBytes;
    }
};

BlockLayout LayoutOf(int32_t fileSize, int32_t blockSizeKB);

// Fills crcs (K entries) with the checksum of each block of file in ascending
// order, driving meter from block 0 to J and the activity line around it.
void RunChecksumPass(SessionUi& ui, FILE* file, const BlockLayout& layout, ProgressMeter& meter,
                     std::vector<uint32_t>& crcs);

// "Transferred done of total".
std::string TransferredText(int32_t done, int32_t total);
