#include "lcg.h"

#include <gtest/gtest.h>

#include <array>

TEST(Lcg, SequencesFromKnownSeeds) {
    // Seed 1 is the generator's published sequence; the others check the whole
    // 32-bit seed is taken as the state.
    struct Case {
        uint32_t seed;
        std::array<uint32_t, 5> values;
    };
    const Case cases[] = {
        {1, {41, 18467, 6334, 26500, 19169}},
        {0, {38, 7719, 21238, 2437, 8855}},
        {0xFFFFFFFFu, {35, 29739, 3374, 11141, 31308}},
    };
    for (const auto& [seed, values] : cases) {
        Lcg generator(seed);
        for (const uint32_t expected : values) EXPECT_EQ(generator.Next(), expected) << "seed " << seed;
    }
}
