#pragma once
// How far each side may run ahead of the other and how long it waits: the
// bounds of the channel, of the paced payloads and of the client's requests,
// in one place with the relations between them checked.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "block_size.h"
#include "wire_messages.h"

// --- Channel ---
// What may wait unread. What a peer of ours sends ahead without being asked
// for it (acks and requests) stays far below this, so reading never stops for
// it; asked-for bytes beyond it wait in the socket until the side reads them.
inline constexpr size_t kIncomingLimit = size_t{8} << 20;
// One read into the buffer: the first, and the most it grows to while reads fill it.
inline constexpr size_t kFirstReadChunk = size_t{1} << 10;
inline constexpr size_t kReadChunk = size_t{256} << 10;
// Receives this large go straight to their place; smaller ones (messages,
// acks) read a chunk, so that what follows them comes in with the same call.
inline constexpr size_t kDirectReceive = size_t{64} << 10;

// --- Paced payloads: full pieces a sender may have out unanswered ---
inline constexpr size_t kLockStepWindow = 1;
// 4 MiB to start: a 20 ms round trip at 200 MB/s even with a receiver that
// acks each piece as it comes, while the pieces sit in the caller's buffer (no
// copy). It doubles after each round trip it spent full, up to 64 MiB.
inline constexpr size_t kStreamingWindow = 4096;
inline constexpr size_t kMostStreamingWindow = 65536;

// --- The client's requests: requested block data not yet arrived ---
// Starts at 8 MiB (a 20 ms path at 400 MB/s) and grows with the measured path.
inline constexpr int64_t kInitialRequestWindowBytes = int64_t{8} << 20;
inline constexpr int64_t kMostRequestWindowBytes = int64_t{64} << 20;

// --- Patience beyond the peer time-out while the peer runs its checksum pass ---
// A disk reading 10 MB/s: one millisecond per this many bytes of the file.
inline constexpr int64_t kChecksumPassBytesPerMs = 10000;

// --- A client's patience with a server that answered its handshake ---
// A server of many clients answers the verdicts at once and keeps a client
// whose exchange finds every slot busy waiting before the list, so the wait
// for the list allows this much beyond the peer time-out and the pass's
// allowance. A server that never answered gets the time-out alone.
inline constexpr std::chrono::minutes kQueuedClientPatience{60};

static_assert(kFirstReadChunk <= kDirectReceive && kDirectReceive <= kReadChunk &&
              kReadChunk <= kIncomingLimit);
static_assert((kReadChunk & (kReadChunk - 1)) == 0 && kReadChunk % kFirstReadChunk == 0);
static_assert(kLockStepWindow == 1 && kLockStepWindow < kStreamingWindow &&
              kStreamingWindow <= kMostStreamingWindow);
static_assert(kInitialRequestWindowBytes <= kMostRequestWindowBytes);
// A full request window of the smallest blocks, sent ahead as requests with
// their acks, fits the server's incoming limit.
static_assert(kMostRequestWindowBytes / BlockBytesOf(kMinBlockSizeKB) *
                  static_cast<int64_t>(kNumberFieldBytes +
                                       kAckBytes * (BlockBytesOf(kMinBlockSizeKB) / kPieceBytes)) <=
              static_cast<int64_t>(kIncomingLimit));
// The acks of the longest list fit it too.
static_assert(kMaxListEntries * 4 / static_cast<int64_t>(kPieceBytes) * static_cast<int64_t>(kAckBytes) <=
              static_cast<int64_t>(kIncomingLimit));
// The largest block is requested alone even in the first window.
static_assert(BlockBytesOf(kMaxBlockSizeKB) <= kInitialRequestWindowBytes);
