/*
 * Follows a repair's requests out and its answers back, without a network. Block numbers are
 * merged into runs, runs become the text of a Range value, and runs are grouped into requests
 * under two limits. On the way back, Content-Range and boundary headers are read, and a multipart
 * body is fed to a parser that hands each piece of data to a sink with its offset in the file.
 */
#include "range_plan.h"

#include <gtest/gtest.h>

#include <map>

#include "range_body.h"

namespace {

TEST(RangePlan, NeighboursMergeIntoRuns) {
    struct Case {
        std::vector<int64_t> blocks;
        std::vector<std::pair<int64_t, int64_t>> runs;
    } cases[] = {
        {{}, {}},
        {{7}, {{7, 7}}},
        {{0, 1, 2}, {{0, 2}}},
        {{0, 2, 3, 9, 10, 11, 20}, {{0, 0}, {2, 3}, {9, 11}, {20, 20}}},
    };
    for (const auto& [blocks, expected] : cases) {
        const std::vector<BlockRun> runs = MergeRuns(blocks);
        // The sizes are asserted because the loop indexes expected by the position in runs.
        ASSERT_EQ(runs.size(), expected.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, expected[i].first);
            EXPECT_EQ(runs[i].last, expected[i].second);
        }
    }
}

// Both ends are inclusive, and the last block is clipped to the file: blocks 3 and 4 at 1024 would
// end at 5119, but a file of 5000 bytes ends at 4999. Block 2097152 starts exactly at 2^31, past
// signed 32-bit numbers.
TEST(RangePlan, RangesEndAtTheFileAndIncludeTheirLastByte) {
    EXPECT_EQ(RangeText({0, 0}, 1024, 5000), "0-1023");
    EXPECT_EQ(RangeText({3, 4}, 1024, 5000), "3072-4999");
    EXPECT_EQ(RangeText({2097152, 2097152}, 1024, int64_t{3} << 30), "2147483648-2147484671");
    EXPECT_EQ(RangeValue({{0, 0}, {2, 2}}, 16384, 100000), "0-16383,32768-49151");
}

// Every request's Range value within the limit and the count, every run in
// exactly one request, in order.
TEST(RangePlan, RequestsStayWithinTheHeaderLimit) {
    std::vector<int64_t> blocks;
    // Steps of 3 leave no neighbours, so each block is a run of its own. Starting at block 2^20
    // puts the offsets past 16 GiB, where each range takes 23 characters.
    for (int64_t b = 0; b < 20000; b += 3) blocks.push_back(b + (int64_t{1} << 20));
    const std::vector<BlockRun> runs = MergeRuns(blocks);
    const int64_t size = int64_t{64} << 30;
    // Both limits get their turn: with commas, 4000 characters hold 166 such ranges, so the header
    // binds before the count of 200, whereas 50 ranges stay far below 100000 characters.
    struct Case {
        size_t maxRanges;
        size_t maxHeader;
    } cases[] = {{200, 4000}, {1, 4000}, {1000, 8000}, {50, 100000}};
    for (const auto& [maxRanges, maxHeader] : cases) {
        const auto requests = GroupRequests(runs, 16384, size, maxRanges, maxHeader);
        size_t next = 0;
        for (const auto& request : requests) {
            ASSERT_FALSE(request.empty());
            EXPECT_LE(request.size(), maxRanges);
            EXPECT_LE(RangeValue(request, 16384, size).size(), maxHeader);
            for (const BlockRun& run : request) EXPECT_EQ(run.first, runs[next++].first);
        }
        // Together with the comparison in order above, this shows that no run was dropped at the
        // end.
        EXPECT_EQ(next, runs.size());
        // Full requests: none could have taken the next one's first run.
        for (size_t r = 0; r + 1 < requests.size(); ++r) {
            std::vector<BlockRun> grown = requests[r];
            grown.push_back(requests[r + 1].front());
            EXPECT_TRUE(grown.size() > maxRanges || RangeValue(grown, 16384, size).size() > maxHeader);
        }
    }
}

// A total of "*" reads as -1. Refused are a range that runs backwards, a last byte equal to the
// total (the highest valid one is total - 1), another unit, a missing first byte and a missing
// total.
TEST(RangeBody, ContentRangeAndBoundaryRead) {
    const auto range = ParseContentRange(" bytes 100-199/5000");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, 100);
    EXPECT_EQ(range->last, 199);
    EXPECT_EQ(range->total, 5000);
    EXPECT_EQ(ParseContentRange("bytes 0-9/*")->total, -1);
    for (const char* bad :
         {"bytes 10-9/100", "bytes 0-100/100", "items 0-1/2", "bytes -5/100", "bytes 1-2"}) {
        EXPECT_FALSE(ParseContentRange(bad)) << bad;
    }
    EXPECT_EQ(ByterangesBoundary("multipart/byteranges; boundary=00000000000000000002"),
              "00000000000000000002");
    EXPECT_EQ(ByterangesBoundary("Multipart/Byteranges; boundary=\"a b\"; x=1"), "a b");
    EXPECT_FALSE(ByterangesBoundary("application/octet-stream"));
    EXPECT_FALSE(ByterangesBoundary("multipart/byteranges"));
}

// A multipart body as nginx writes it, fed whole and in every split into
// two pieces: the same bytes at the same offsets.
TEST(RangeBody, MultipartPartsLandAtTheirOffsetsHoweverTheBodyIsCut) {
    // The second part's data is itself "--XYZ", so the parser has to take a part's length from its
    // Content-Range (50-54 is 5 bytes) and not search the data for the boundary.
    const std::string body =
        "\r\n--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-3/100\r\n\r\nabcd"
        "\r\n--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 50-54/100\r\n\r\n--XYZ"
        "\r\n--XYZ--\r\n";
    // The first and last cuts make one of the two pieces empty, so feeding zero bytes has to
    // succeed as well.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        RangeBody parser;
        parser.StartMultipart("XYZ", 100);
        std::map<int64_t, char> got;
        auto sink = [&](int64_t offset, const uint8_t* data, size_t size) {
            for (size_t i = 0; i < size; ++i)
                got[offset + static_cast<int64_t>(i)] = static_cast<char>(data[i]);
        };
        const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
        ASSERT_TRUE(parser.Feed(bytes, cut, sink)) << cut << ": " << parser.Error();
        ASSERT_TRUE(parser.Feed(bytes + cut, body.size() - cut, sink)) << cut << ": " << parser.Error();
        EXPECT_TRUE(parser.Ended()) << cut;
        EXPECT_EQ(parser.Parts(), 2);
        const std::map<int64_t, char> expected = {{0, 'a'},  {1, 'b'},  {2, 'c'},  {3, 'd'}, {50, '-'},
                                                  {51, '-'}, {52, 'X'}, {53, 'Y'}, {54, 'Z'}};
        EXPECT_EQ(got, expected) << cut;
    }
}

TEST(RangeBody, MalformedMultipartIsRefused) {
    struct Case {
        const char* name;
        std::string body;
        const char* reason;
    } cases[] = {
        {"no boundary", "garbage\r\n", "where its boundary belongs"},
        {"no Content-Range", "--XYZ\r\nContent-Type: x\r\n\r\nabc", "without its Content-Range"},
        {"another object's size", "--XYZ\r\nContent-Range: bytes 0-1/99\r\n\r\nab", "object of 99 bytes"},
        {"unreadable range", "--XYZ\r\nContent-Range: bytes 5-1/100\r\n\r\n", "does not read"},
        {"endless line", "--XYZ\r\n" + std::string(9000, 'h'), "over 8 KB"},
    };
    for (const auto& [name, body, reason] : cases) {
        RangeBody parser;
        parser.StartMultipart("XYZ", 100);
        const bool fed = parser.Feed(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                     [](int64_t, const uint8_t*, size_t) {});
        EXPECT_FALSE(fed) << name;
        EXPECT_NE(parser.Error().find(reason), std::string::npos) << name << ": " << parser.Error();
    }
    // A body that stops early, here after 3 of 10 bytes, is no error to Feed, since more could
    // still come. Only Ended tells it from a complete one, so a caller has to ask once the
    // transfer is over.
    RangeBody cut;
    cut.StartMultipart("XYZ", 100);
    const std::string half = "--XYZ\r\nContent-Range: bytes 0-9/100\r\n\r\nabc";
    EXPECT_TRUE(cut.Feed(reinterpret_cast<const uint8_t*>(half.data()), half.size(),
                         [](int64_t, const uint8_t*, size_t) {}));
    EXPECT_FALSE(cut.Ended());
}

}  // namespace
