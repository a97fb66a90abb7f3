/*
 * Runs the error-inserting tool on real files and compares its printed text and the resulting
 * bytes with an independent model. ModelDamage and the tool get the same seed, size and count, so
 * both must make their random draws in the same order to agree. The offset formula is also checked
 * alone against fixed numbers, since a small rounding difference there moves the damaged byte.
 */
#include "damage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dialogue.h"
#include "temp_files.h"

namespace {

TEST(ErrorOffset, UsesSinglePrecisionFactorInDoubleProducts) {
    // With a double 0.001 the first three would be 2145336163, 1073741823 and 28.
    struct Case {
        uint32_t fraction;
        uint32_t size;
        uint32_t offset;
    };
    // In the first row 999 times 0.001f is about 0.99900004745, and that times 2147483647 is about
    // 2145336265.25, cut down to 2145336265.
    const Case cases[] = {
        {999, 2147483647, 2145336265},
        {500, 2147483647, 1073741874},
        {290, 100, 29},
        {1, 2147483647, 2147483},
        {0, 2147483647, 0},
        {123, 1000000, 123000},
        {999, 1, 0},
        {999, 1000, 999},
    };
    for (const auto& [fraction, size, offset] : cases)
        EXPECT_EQ(ErrorOffset(fraction, size), offset) << fraction << " thousandths of " << size;
}

// The damage written out again from its description, sharing no code with the
// tool: the generator, r draws of the fraction (starting at 0), base, offset,
// position, and a new value drawn until it differs from the old byte.
struct Model {
    std::string text;  // the per-error lines
    std::vector<std::pair<uint32_t, uint8_t>> writes;
};

// byteAt returns a reference into the caller's storage, so each error sees the bytes left by
// earlier ones and the caller ends up with the damaged content. size must not be zero, since it is
// used as a divisor.
Model ModelDamage(uint32_t seed, uint32_t size, int count, const std::function<uint8_t&(uint32_t)>& byteAt) {
    uint32_t state = seed;
    const auto next = [&state] {
        state = state * 214013u + 2531011u;
        return (state >> 16) & 0x7FFFu;
    };
    Model model;
    // Kept across errors: when r is 0 the previous fraction is used again. With seed 1 and size
    // 41, r is 41 % 41 = 0, so the offset is 0, the position is 18467 % 41 = 17 and the value is
    // 6334 % 256 = 190.
    uint32_t fraction = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t r = next() % size;
        // Only the last draw sets the fraction, but the others must still be made to keep the
        // generator in step.
        for (uint32_t k = 0; k < r; ++k) fraction = next() % 1000;
        const uint32_t base = next();
        const double product = (static_cast<double>(fraction) * static_cast<double>(0.001f)) * size;
        const auto offset = static_cast<uint32_t>(static_cast<int64_t>(product) & 0xFFFFFFFF);
        // For the sizes used here offset is below 2^31 and base is at most 32767, so the sum
        // cannot wrap in 32 bits.
        const uint32_t position = (offset + base) % size;
        uint32_t value = next() % 256;
        while (value == byteAt(position)) value = next() % 256;
        byteAt(position) = static_cast<uint8_t>(value);
        model.writes.emplace_back(position, static_cast<uint8_t>(value));
        if (i > 0) model.text += "\n";
        model.text += "epos " + std::to_string(position) + "\nError will be at " + std::to_string(position) +
                      ", integer value " + std::to_string(value);
    }
    return model;
}

struct RunResult {
    int status;
    std::string output;
};

RunResult RunOn(const std::string& path, int32_t count, uint32_t seed) {
    std::istringstream in(path + "\n");
    std::ostringstream out;
    const int status = RunErrInsert(count, in, out, [seed] { return seed; });
    return {status, out.str()};
}

TEST(InsertErrors, MatchesModelAndRepeats) {
    struct Case {
        const char* what;
        uint32_t seed;
        uint32_t size;
        int count;
    };
    const Case cases[] = {
        {"first error draws no fraction, so its start value shows", 1, 41, 1},
        {"two bytes, positions collide", 3, 2, 6},
        {"small file, many errors", 7, 7, 40},
        {"fraction carried between errors", 12345, 1000, 25},
        {"thousands of fraction draws per error", 20240601, 100000, 12},
        {"offset far beyond base", 0xCAFEBABEu, 3000000, 8},
    };
    for (const auto& [what, seed, size, count] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        const std::vector<uint8_t> original = Pattern(size);
        std::vector<uint8_t> expected = original;
        const Model model =
            ModelDamage(seed, size, count, [&expected](uint32_t p) -> uint8_t& { return expected[p]; });
        const std::string expectedText =
            "\nEnter file name: " + model.text + "\nInserted " + std::to_string(count) + " errors\n";

        // The file is written afresh for each run, so both start from the same bytes and must end
        // alike.
        for (int run = 0; run < 2; ++run) {
            const std::string path = dir.Write("target.bin", original);
            const RunResult result = RunOn(path, count, seed);
            EXPECT_EQ(result.status, 0) << "run " << run;
            EXPECT_EQ(result.output, expectedText) << "run " << run;
            EXPECT_EQ(ReadBytes(path), expected) << "run " << run;
        }
    }
}

TEST(InsertErrors, LargestAcceptedSize) {
    // A sparse file of 2^31 - 1 bytes: offsets near the top of the 32-bit range.
    TempDir dir;
    const std::string path = (dir.Path() / "sparse.bin").string();
    constexpr uint32_t kSize = 2147483647;
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    close(fd);

    std::map<uint32_t, uint8_t> bytes;  // absent entries read as the sparse zeros
    const Model model = ModelDamage(99, kSize, 4, [&bytes](uint32_t p) -> uint8_t& { return bytes[p]; });
    const RunResult result = RunOn(path, 4, 99);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "\nEnter file name: " + model.text + "\nInserted 4 errors\n");

    const int readFd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(readFd, 0);
    // The model's lookups create an entry for each position it touches, so these are the bytes to
    // check without reading the whole 2 GiB.
    for (const auto& [position, value] : bytes) {
        uint8_t actual = 0;
        ASSERT_EQ(pread(readFd, &actual, 1, static_cast<off_t>(position)), 1);
        EXPECT_EQ(actual, value) << "at " << position;
    }
    // Damage is done in place and must not change the length.
    EXPECT_EQ(lseek(readFd, 0, SEEK_END), static_cast<off_t>(kSize));
    close(readFd);
}

}  // namespace
