#pragma once
// The strong hash of a block: SHA-256 (FIPS 180-4) by libcrypto, which picks
// the CPU's SHA extensions at run time. A CRC-32 finds damage; this one also
// holds against a block changed so that its CRC-32 stays the same.
//
// The root of a copy is the SHA-256 of its blocks' strong hashes, 32 bytes
// each, concatenated in block order with nothing between or around them:
//   root = SHA-256(H(block 0) || H(block 1) || ... || H(block n-1))
// where the blocks are the copy cut at the block size from offset 0, the last
// one holding the rest, n = ceil(size / block size) (a copy whose size is a
// multiple of the block size has no empty block at its end, and an empty copy
// has n = 0: its root is SHA-256 of no bytes, e3b0c442...b855). It needs only
// the block hashes, so it costs one short hash after a parallel pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

using StrongHash = std::array<uint8_t, 32>;
// The same 32 bytes where a list file carries them.
using Sha256 = StrongHash;

// One thread's hashing state, reused for block after block; it allocates
// nothing. Not for sharing between threads.
class StrongHasher {
public:
    void Begin();
    void Update(const uint8_t* data, size_t length);
    void Finish(StrongHash& hash);

    // Room for libcrypto's state, which its header alone describes.
    struct State {
        alignas(8) unsigned char bytes[128];
    };

private:
    State m_state;
};

// The strong hash of length bytes (a whole block at once).
StrongHash StrongHashOf(const uint8_t* data, size_t length);

// The root of a copy from its n block hashes, as described above.
StrongHash CopyRoot(std::span<const StrongHash> blockHashes);

// Lowercase hexadecimal, as lists and logs show a hash.
std::string HexOf(const Sha256& sha);
