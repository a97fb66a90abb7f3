#include "strong_hash.h"

#include <openssl/evp.h>

namespace {

// Fetched once: an implicit fetch per block would cost a lookup each time.
const EVP_MD* Sha256Method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

}  // namespace

StrongHasher::StrongHasher() {
    if (Sha256Method() == nullptr) return;
    m_context = EVP_MD_CTX_new();
}

StrongHasher::~StrongHasher() {
    EVP_MD_CTX_free(m_context);
}

void StrongHasher::Begin() {
    EVP_DigestInit_ex2(m_context, Sha256Method(), nullptr);
}

void StrongHasher::Update(const uint8_t* data, size_t length) {
    if (length > 0) EVP_DigestUpdate(m_context, data, length);
}

void StrongHasher::Finish(StrongHash& hash) {
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context, hash.data(), &length);
}

StrongHash StrongHashOf(const uint8_t* data, size_t length) {
    StrongHash hash{};
    unsigned int written = 0;
    EVP_Digest(data, length, hash.data(), &written, Sha256Method(), nullptr);
    return hash;
}

StrongHash CopyRoot(std::span<const StrongHash> blockHashes) {
    // The hashes lie packed in order (std::array adds no padding), so they are hashed as they lie.
    static_assert(sizeof(StrongHash) == 32);
    return StrongHashOf(reinterpret_cast<const uint8_t*>(blockHashes.data()), blockHashes.size_bytes());
}
