#include "strong_hash.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "address_space.h"
#include "checksum_fakes.h"
#include "crc_forge.h"
#include "crc_pass.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// SHA-256 by libcrypto's one-shot call, apart from the kernel's EVP path.
StrongHash Sha256Of(const uint8_t* data, size_t length) {
    StrongHash hash{};
    SHA256(data, length, hash.data());
    return hash;
}

std::string Hex(const StrongHash& hash) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : hash) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

}  // namespace

TEST(StrongHash, IsSha256) {
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    StrongHasher hasher;
    for (const auto& [text, hex] : cases) {
        const auto* data = reinterpret_cast<const uint8_t*>(text);
        const size_t length = std::char_traits<char>::length(text);
        EXPECT_EQ(Hex(StrongHashOf(data, length)), hex) << text;
        // The reused state, in two updates, gives the same.
        StrongHash hash{};
        hasher.Begin();
        hasher.Update(data, length / 2);
        hasher.Update(data + length / 2, length - length / 2);
        hasher.Finish(hash);
        EXPECT_EQ(Hex(hash), hex) << text;
    }
}

TEST(StrongHash, ThePassGivesEachBlocksSha256BesideItsChecksum) {
    const struct {
        const char* name;
        size_t size;
        size_t blockBytes;
    } cases[] = {
        {"empty", 0, 16384},
        {"one byte", 1, 1024},
        {"1 KiB blocks, the last short", 37 * 1024 + 5, 1024},
        {"16 KiB blocks, the size a multiple", 8 * 16384, 16384},
        {"16 KiB blocks, more than a read per range", 5 * 1048576 + 4097, 16384},
        {"1 MiB blocks, the last short", 3 * 1048576 + 7, 1048576},
        {"blocks longer than one read", 5 * 1048576 + 11, 1572865},
    };
    for (const auto& [name, size, blockBytes] : cases) {
        SCOPED_TRACE(name);
        const Bytes data = RandomBytes(size, static_cast<uint32_t>(size) + 7);
        TempFile file(std::to_string(size));
        const int fd = file.Write(data);
        ASSERT_GE(fd, 0);
        std::vector<StrongHash> hashes;
        std::vector<uint32_t> crcs;
        for (size_t at = 0; at <= size; at += blockBytes) {
            const size_t length = std::min(blockBytes, size - at);
            hashes.push_back(Sha256Of(data.data() + at, length));
            crcs.push_back(static_cast<uint32_t>(crc32(0L, data.data() + at, static_cast<uInt>(length))));
        }
        for (int threads : {1, 7, 16}) {
            for (int64_t minRange : {int64_t{1}, kPassMinRangeBytes}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, ranges from " + std::to_string(minRange));
                PassOptions options{threads, nullptr, minRange};
                options.strongHashes = true;
                CrcPass pass(fd, 0, static_cast<int64_t>(size), static_cast<int64_t>(blockBytes), options);
                const PassResult result = pass.Wait();
                EXPECT_TRUE(result.complete);
                EXPECT_EQ(result.bytesRead, static_cast<int64_t>(size));
                EXPECT_EQ(pass.StrongHashes(), hashes);
                EXPECT_EQ(pass.Crcs(), crcs);
            }
        }
    }
}

TEST(StrongHash, TheRootIsTheSha256OfTheBlockHashesInOrder) {
    const Bytes data = RandomBytes(10 * 16384 + 99, 21);
    TempFile file("root");
    const int fd = file.Write(data);
    ASSERT_GE(fd, 0);
    PassOptions options{4, nullptr, 1};
    options.strongHashes = true;
    CrcPass pass(fd, 0, static_cast<int64_t>(data.size()), 16384, options);
    ASSERT_TRUE(pass.Wait().complete);
    ASSERT_EQ(pass.StrongHashes().size(), 11u);

    // Built from the bytes alone: each block's SHA-256, 32 bytes each, joined, hashed.
    Bytes joined;
    for (size_t at = 0; at < data.size(); at += 16384) {
        const StrongHash block = Sha256Of(data.data() + at, std::min<size_t>(16384, data.size() - at));
        joined.insert(joined.end(), block.begin(), block.end());
    }
    EXPECT_EQ(CopyRoot(pass.StrongHashes()), Sha256Of(joined.data(), joined.size()));
    // Order counts; an empty copy's root is the hash of no bytes.
    std::vector<StrongHash> swapped = pass.StrongHashes();
    std::swap(swapped[0], swapped[1]);
    EXPECT_NE(CopyRoot(swapped), CopyRoot(pass.StrongHashes()));
    EXPECT_EQ(Hex(CopyRoot({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers reserve far more address space than any limit leaves, so
// this runs only in plain builds.
TEST(StrongHash, APassWhoseHashesCannotBeHadFailsWithItsReasonAndNoList) {
    TempFile file("nomemory");
    ASSERT_GE(file.Write({}), 0);
    constexpr int64_t kSize = int64_t{8} << 30;  // sparse: 8 Mi blocks of 1 KiB
    fs::resize_file(file.Path(), kSize);
    const int fd = open(file.Path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the 32 MiB of checksums, not for the 256 MiB of strong hashes.
        if (!CapAddressSpaceAtNowPlus(size_t{200} << 20)) _exit(3);
        PassOptions options{1};
        {
            CrcPass crcsOnly(fd, 0, kSize, 1024, options);
            crcsOnly.Stop();
            if (crcsOnly.Wait().failed) _exit(4);
        }
        options.strongHashes = true;
        CrcPass pass(fd, 0, kSize, 1024, options);
        const PassResult result = pass.Wait();
        const bool named = result.failure.rfind("allocate the checksum pass: ", 0) == 0;
        const bool noList = pass.Crcs().empty() && pass.StrongHashes().empty() && result.bytesRead == 0;
        _exit(result.failed && !result.complete && named && noList ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no failure with its reason, or a list; 3: no limit set; "
                                         "4: the checksums alone did not fit";
}
#endif

// The damage the strong hash is there for: the CRC-32 holds, the hash does not.
TEST(StrongHash, SeesDamageThatKeepsTheCrc) {
    for (const size_t length : {size_t{12}, size_t{16384}, size_t{1000}}) {
        std::vector<uint8_t> block(length);
        for (size_t i = 0; i < length; ++i) block[i] = static_cast<uint8_t>(i * 31 + 7);
        const std::vector<uint8_t> good = block;
        ForgeKeepingCrc(block.data(), length, length - 12);
        EXPECT_NE(block, good) << length;
        EXPECT_EQ(CrcOf(block.data(), length), CrcOf(good.data(), length)) << length;
        EXPECT_NE(StrongHashOf(block.data(), length), StrongHashOf(good.data(), length)) << length;
    }
}
