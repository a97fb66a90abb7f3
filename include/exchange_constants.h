#pragma once
// Figures the engine and its front ends share: the protocol's version texts,
// where the large form begins, and the patience with a silent peer.

#include <chrono>
#include <cstdint>

// Offered by the client, compared by the server, shown in the About box
// (seven characters, the last a blank).
inline constexpr char g_versionText[] = "1.0006 ";
// Offered instead by a client whose file is 2^31 bytes or more (same width).
inline constexpr char g_largeVersionText[] = "2.0000 ";
// Files from this size on travel in the large form.
inline constexpr int64_t kLargeFileBytes = int64_t{1} << 31;

// The first symbols a summary client asks for: the usual damage of up to
// about 65 blocks decodes from them in the one round trip.
inline constexpr uint32_t kFirstSummarySymbols = 240;

// How long a receive waits for a silent peer before giving up, unless a call
// says otherwise: a client's checksum pass over a large file on a slow disk
// keeps the server waiting for the ready signal; five minutes leaves room for that.
inline constexpr std::chrono::milliseconds kDefaultPeerTimeout{300000};
