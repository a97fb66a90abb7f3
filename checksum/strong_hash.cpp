#include "strong_hash.h"

// The low-level calls keep their state in the hasher: the EVP calls allocate
// a context of the provider's at every digest, once per block.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <new>
#include <string>

static_assert(sizeof(SHA256_CTX) <= sizeof(StrongHasher::State));
static_assert(alignof(SHA256_CTX) <= alignof(StrongHasher::State));

namespace {

SHA256_CTX* Context(StrongHasher::State& state) {
    return std::launder(reinterpret_cast<SHA256_CTX*>(state.bytes));
}

}  // namespace

void StrongHasher::Begin() {
    SHA256_Init(new (m_state.bytes) SHA256_CTX);
}

void StrongHasher::Update(const uint8_t* data, size_t length) {
    if (length > 0) SHA256_Update(Context(m_state), data, length);
}

void StrongHasher::Finish(StrongHash& hash) {
    SHA256_Final(hash.data(), Context(m_state));
}

StrongHash StrongHashOf(const uint8_t* data, size_t length) {
    StrongHasher hasher;
    StrongHash hash{};
    hasher.Begin();
    hasher.Update(data, length);
    hasher.Finish(hash);
    return hash;
}

StrongHash CopyRoot(std::span<const StrongHash> blockHashes) {
    // The hashes lie packed in order (std::array adds no padding), so they are hashed as they lie.
    static_assert(sizeof(StrongHash) == 32);
    return StrongHashOf(reinterpret_cast<const uint8_t*>(blockHashes.data()), blockHashes.size_bytes());
}

std::string HexOf(const Sha256& sha) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : sha) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}
