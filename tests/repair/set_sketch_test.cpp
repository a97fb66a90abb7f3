/*
 * Builds a stream of coded symbols from one set of 64-bit items, feeds it to a decoder that holds
 * another set, and checks that the decoder names the items each side has alone. Blocks and Damaged
 * make the two sides, and Reconcile carries symbols from encoder to decoder until decoding
 * succeeds or a limit stops it. An encoder remembers its place in the stream, so its pieces have
 * to be added in the order they are drawn. The later tests pin what both ends must agree on:
 * symbols that do not depend on item order, their byte layout, and fixed check and position
 * values.
 */
#include "set_sketch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

// A copy's items: each block's index with a hash prefix drawn from seed.
std::vector<uint64_t> Blocks(uint32_t count, uint64_t seed) {
    // The generator is seeded here on each call, so the same count and seed give the same items
    // again and a failing test can be repeated exactly.
    std::mt19937_64 random(seed);
    std::vector<uint64_t> items;
    for (uint32_t index = 0; index < count; ++index) {
        // The index fills the upper 32 bits of the item and the prefix the lower 32, so items stay
        // distinct even when two random prefixes happen to be equal.
        items.push_back(SketchItemOf(index, static_cast<uint32_t>(random())));
    }
    return items;
}

// The same copy with the given blocks damaged (their hash prefixes changed).
std::vector<uint64_t> Damaged(std::vector<uint64_t> items, const std::set<uint32_t>& blocks) {
    // The mask touches the low 32 bits alone, so a damaged item keeps its block index, and as the
    // mask is not zero the item is sure to change. Each damaged block therefore gives two
    // differing items, the good one and ours. Block numbers must be below items.size().
    for (uint32_t block : blocks) items[block] ^= 0x5a5a5a5aULL;
    return items;
}

// Picks distinct block numbers below count. The set drops repeated draws, so the loop runs on
// until enough different ones are in; capping the goal at count keeps it from running forever when
// more blocks are asked for than exist.
std::set<uint32_t> Scattered(uint32_t count, uint32_t blocks, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::set<uint32_t> chosen;
    while (chosen.size() < std::min(count, blocks)) chosen.insert(static_cast<uint32_t>(random() % count));
    return chosen;
}

// What one run of Reconcile ended with. The items are held in sets so that a comparison does not
// depend on the order in which the decoder found them.
struct Outcome {
    bool decoded = false;
    uint64_t symbols = 0;
    std::set<uint64_t> theirsOnly, oursOnly;
};

// Reads the good side's stream in prefixes of `step` symbols until it decodes or passes `most`.
Outcome Reconcile(const std::vector<uint64_t>& good, const std::vector<uint64_t>& ours, uint64_t step,
                  uint64_t most) {
    // The limit is tested before a piece is taken, so the final count can pass it: with a step of
    // 16 and a limit of 72, the last piece takes the count from 64 to 80.
    SketchEncoder encoder(good);
    SketchDecoder decoder(ours);
    while (!decoder.Decoded() && decoder.SymbolCount() < most) decoder.Add(encoder.Next(step));
    Outcome outcome{decoder.Decoded(), decoder.SymbolCount(), {}, {}};
    outcome.theirsOnly.insert(decoder.TheirsOnly().begin(), decoder.TheirsOnly().end());
    outcome.oursOnly.insert(decoder.OursOnly().begin(), decoder.OursOnly().end());
    return outcome;
}

std::set<uint64_t> ItemsOf(const std::vector<uint64_t>& items, const std::set<uint32_t>& blocks) {
    std::set<uint64_t> chosen;
    // Given the good list this yields the undamaged items, given ours the damaged ones, because
    // both lists keep a block at the same position.
    for (uint32_t block : blocks) chosen.insert(items[block]);
    return chosen;
}

TEST(SetSketch, FindsExactlyTheBlocksThatDiffer) {
    struct Case {
        const char* name;
        uint32_t blocks;
        std::set<uint32_t> damaged;
    };
    const Case cases[] = {
        {"identical", 65536, {}},
        {"one block", 65536, {40000}},
        {"the first and the last", 4096, {0, 4095}},
        {"66 scattered of 65,536", 65536, Scattered(65536, 66, 7)},
        {"a run of 64", 65536,
         [] {
             std::set<uint32_t> run;
             for (uint32_t block = 1000; block < 1064; ++block) run.insert(block);
             return run;
         }()},
        {"every block", 512, Scattered(512, 512, 1)},
        {"one block of one", 1, {0}},
    };
    for (const auto& [name, blocks, damaged] : cases) {
        const std::vector<uint64_t> good = Blocks(blocks, 42);
        const std::vector<uint64_t> ours = Damaged(good, damaged);
        // The budget is 8 symbols per damaged block, or 4 per differing item, plus 64 so that
        // small cases have room. For 66 damaged blocks that is 592 symbols for 132 differing
        // items.
        const Outcome outcome = Reconcile(good, ours, 16, 8 * damaged.size() + 64);
        ASSERT_TRUE(outcome.decoded) << name << " after " << outcome.symbols << " symbols";
        EXPECT_EQ(outcome.theirsOnly, ItemsOf(good, damaged)) << name;
        EXPECT_EQ(outcome.oursOnly, ItemsOf(ours, damaged)) << name;
        if (damaged.empty()) {
            // This also shows that a decoder does not count as decoded before it has seen a
            // symbol, or the loop would have ended at 0.
            EXPECT_EQ(outcome.symbols, 16u) << name << ": the first prefix confirms it";
        }
    }
}

TEST(SetSketch, SetsOfDifferentSizesAndEmptySets) {
    const std::vector<uint64_t> some = Blocks(300, 3);
    const std::vector<uint64_t> none;
    // The first 250 of the same 300 items, so exactly 50 are missing from this side and none
    // differ otherwise.
    const std::vector<uint64_t> fewer(some.begin(), some.begin() + 250);
    struct Case {
        const char* name;
        // The cases refer to the vectors above without copying them, so those must outlive the
        // table.
        const std::vector<uint64_t>& good;
        const std::vector<uint64_t>& ours;
        size_t theirsOnly, oursOnly;
    };
    const Case cases[] = {
        {"both empty", none, none, 0, 0},
        {"ours empty", some, none, 300, 0},
        {"theirs empty", none, some, 0, 300},
        {"ours shorter", some, fewer, 50, 0},
    };
    for (const auto& [name, good, ours, theirsOnly, oursOnly] : cases) {
        const Outcome outcome = Reconcile(good, ours, 8, 4000);
        ASSERT_TRUE(outcome.decoded) << name;
        EXPECT_EQ(outcome.theirsOnly.size(), theirsOnly) << name;
        EXPECT_EQ(outcome.oursOnly.size(), oursOnly) << name;
    }
}

// The prefix a difference needs: about 1.35 to 1.72 symbols per differing item
// on average (two items per damaged block). Seeded, so the figure is fixed.
TEST(SetSketch, APrefixOfAboutOneAndAHalfSymbolsPerDifferenceDecodes) {
    for (const uint32_t damagedBlocks : {10u, 50u, 200u}) {
        uint64_t symbols = 0;
        constexpr uint64_t kTrials = 12;
        for (uint64_t trial = 0; trial < kTrials; ++trial) {
            const std::vector<uint64_t> good = Blocks(5000, 100 + trial);
            const auto damaged = Scattered(5000, damagedBlocks, 200 + trial);
            // Taking one symbol at a time makes the count the exact length of the shortest prefix
            // that decodes. The limit of 20 per block is ten per differing item, far above the
            // figure expected.
            const Outcome outcome = Reconcile(good, Damaged(good, damaged), 1, 20 * damagedBlocks);
            ASSERT_TRUE(outcome.decoded) << damagedBlocks << " blocks, trial " << trial;
            symbols += outcome.symbols;
        }
        // For 10 damaged blocks the divisor is 12 * 2 * 10 = 240 differing items, so the bounds
        // below let the twelve trials use between 312 and 432 symbols in total.
        const double perDifference =
            static_cast<double>(symbols) / (static_cast<double>(kTrials) * 2.0 * damagedBlocks);
        EXPECT_GT(perDifference, 1.3) << damagedBlocks << " damaged blocks";
        EXPECT_LT(perDifference, 1.8) << damagedBlocks << " damaged blocks";
    }
}

TEST(SetSketch, APrefixTooShortIsNotTakenForAnAnswer) {
    const std::vector<uint64_t> good = Blocks(65536, 9);
    const std::vector<uint64_t> ours = Damaged(good, Scattered(65536, 100, 11));
    SketchDecoder decoder(ours);
    decoder.Add(EncodeSketch(good, 0, 50));
    EXPECT_FALSE(decoder.Decoded()) << "200 differing items cannot be told in 50 symbols";
    // Taking the prefix in pieces is the same as taking it whole.
    SketchDecoder whole(ours);
    whole.Add(EncodeSketch(good, 0, 400));
    // The last argument is the end of the range and not a length: this adds symbols 50 to 399,
    // which follow directly on the 50 already taken and make up the same 400 that the other
    // decoder got in one go.
    decoder.Add(EncodeSketch(good, 50, 400));
    EXPECT_EQ(decoder.Decoded(), whole.Decoded());
    EXPECT_EQ(std::set<uint64_t>(decoder.TheirsOnly().begin(), decoder.TheirsOnly().end()),
              std::set<uint64_t>(whole.TheirsOnly().begin(), whole.TheirsOnly().end()));
}

TEST(SetSketch, SymbolsOfNoSetYieldNothing) {
    const std::vector<uint64_t> ours = Blocks(1000, 13);
    std::mt19937_64 random(17);
    std::vector<CodedSymbol> noise(2000);
    for (CodedSymbol& symbol : noise) {
        // The count comes out as -1, 0 or 1. The remainder is made signed before 1 is taken away,
        // since 0 - 1 in unsigned arithmetic would wrap to a huge number.
        symbol = {random(), random(), static_cast<int64_t>(random() % 3) - 1};
    }
    SketchDecoder decoder(ours);
    decoder.Add(noise);
    EXPECT_FALSE(decoder.Decoded());
    EXPECT_TRUE(decoder.TheirsOnly().empty());
}

TEST(SetSketch, StreamsFollowFromTheSetAlone) {
    std::vector<uint64_t> items = Blocks(1000, 5);
    const auto forward = EncodeSketch(items, 0, 64);
    std::reverse(items.begin(), items.end());
    EXPECT_EQ(EncodeSketch(items, 0, 64), forward) << "the order of the items does not matter";
    const auto tail = EncodeSketch(items, 40, 64);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), forward.begin() + 40))
        << "a later piece is the same piece";
    EXPECT_EQ(forward[0].count, 1000) << "every item is in the first symbol";
    SketchEncoder encoder(items);
    std::vector<CodedSymbol> pieces = encoder.Next(10);
    // The second call goes on where the first stopped: 10 and 54 symbols together are the 64 of
    // forward.
    for (const CodedSymbol& symbol : encoder.Next(54)) pieces.push_back(symbol);
    EXPECT_EQ(pieces, forward) << "the encoder's pieces are the stream";
}

}  // namespace

// What travels: the symbol's bytes, and a stream read from them decodes alike
// though only the low 32 bits of each check came across.
TEST(SetSketch, TheWireFormOfASymbolAndDecodingFromIt) {
    uint8_t bytes[kSymbolWireBytes];
    // The sum takes eight bytes, lowest first, then come four bytes of the check and four of the
    // count. Of the check 0xfffffffe11223344 only 11223344 is written, and the count 62 appears as
    // 0x3e.
    PutSymbol({0x0102030405060708ULL, 0xfffffffe11223344ULL, 62}, bytes);
    const uint8_t expected[kSymbolWireBytes] = {8,    7,    6,    5,    4,    3, 2, 1,
                                                0x44, 0x33, 0x22, 0x11, 0x3e, 0, 0, 0};
    EXPECT_TRUE(std::equal(bytes, bytes + kSymbolWireBytes, expected));
    // A negative count has to survive its four bytes: read back without its sign, -1 would become
    // 4294967295.
    PutSymbol({0, 0, -1}, bytes);
    EXPECT_EQ(GetSymbol(bytes), (CodedSymbol{0, 0, -1}));

    for (const size_t damagedBlocks : {size_t{0}, size_t{66}}) {
        const std::vector<uint64_t> good = Blocks(65536, 5);
        const auto damaged = Scattered(65536, static_cast<uint32_t>(damagedBlocks), 6);
        const std::vector<uint64_t> ours = Damaged(good, damaged);
        SketchDecoder decoder(ours);
        SketchEncoder encoder(good);
        while (!decoder.Decoded() && decoder.SymbolCount() < 2000) {
            std::vector<CodedSymbol> received;
            for (const CodedSymbol& symbol : encoder.Next(60)) {
                // Each symbol goes through the byte buffer and back before the decoder sees it, so
                // the decoder works with shortened checks as a receiving peer would.
                PutSymbol(symbol, bytes);
                received.push_back(GetSymbol(bytes));
            }
            decoder.Add(received);
        }
        ASSERT_TRUE(decoder.Decoded()) << damagedBlocks;
        EXPECT_EQ(std::set<uint64_t>(decoder.TheirsOnly().begin(), decoder.TheirsOnly().end()),
                  ItemsOf(good, damaged));
        EXPECT_EQ(std::set<uint64_t>(decoder.OursOnly().begin(), decoder.OursOnly().end()),
                  ItemsOf(ours, damaged));
    }
}

// The stream is a contract with other peers: an item, its check and its first
// positions are fixed.
TEST(SetSketch, AnItemItsCheckAndItsPositionsAreFixed) {
    StrongHash hash{};
    // The item for index 3 takes the first four hash bytes in order, 12 34 56 78, below the index.
    // The fifth byte, 0x9a, is set to show that it has no part in the item.
    hash[0] = 0x12, hash[1] = 0x34, hash[2] = 0x56, hash[3] = 0x78, hash[4] = 0x9a;
    const std::vector<StrongHash> hashes{StrongHash{}, StrongHash{}, StrongHash{}, hash};
    const std::vector<uint64_t> items = SketchItemsOf(hashes);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3], 0x0000000312345678ULL);
    EXPECT_EQ(items[0], 0u);
    EXPECT_EQ(SketchCheck(items[3]), 0x980d8e26b57235faULL);
    std::vector<uint64_t> positions;
    // The index is read before the mapping moves on, so position 0 is included; that is why the
    // first symbol of a stream counts every item.
    for (SketchMapping mapping(items[3]); positions.size() < 8; mapping.Next())
        positions.push_back(mapping.Index());
    EXPECT_EQ(positions, (std::vector<uint64_t>{0, 1, 9, 21, 33, 39, 81, 93}));
}
