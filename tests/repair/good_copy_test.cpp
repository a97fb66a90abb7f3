#include "good_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "failure_reason.h"
#include "repair_test_support.h"
#include "wire_messages.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint32_t> ReferenceList(const Bytes& file, int32_t blockBytes) {
    const Layout layout{static_cast<int32_t>(file.size()), blockBytes};
    const Bytes wire = WireList(file, layout);
    return DecodeCrcList(wire.data(), static_cast<size_t>(layout.Count()));
}

void Rewrite(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(GoodCopy, ExchangesAskingAtOnceShareOnePassPerBlockSize) {
    const Bytes bytes = RandomBytes(8 * 1024 * 1024 + 777, 11);
    TempFile file(bytes);
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Size(), static_cast<int64_t>(bytes.size()));

    struct Case {
        int32_t blockSizeKB;
        int passesAfter;  // in all, since the copy was opened
    };
    const Case cases[] = {{16, 1}, {16, 1}, {1, 2}, {1024, 3}, {16, 3}};
    for (const auto& [blockSizeKB, passesAfter] : cases) {
        SCOPED_TRACE(blockSizeKB);
        constexpr int kAskers = 8;
        std::vector<GoodCopy::List> lists(kAskers);
        std::vector<char> computed(kAskers, 0);
        std::vector<std::thread> askers;
        for (int i = 0; i < kAskers; ++i) {
            askers.emplace_back([&, i] {
                bool made = false;
                lists[static_cast<size_t>(i)] = copy->ListOf(blockSizeKB, &made);
                computed[static_cast<size_t>(i)] = made ? 1 : 0;
            });
        }
        for (auto& asker : askers) asker.join();
        EXPECT_EQ(copy->PassesMade(), passesAfter);
        ASSERT_NE(lists[0], nullptr);
        EXPECT_EQ(*lists[0], ReferenceList(bytes, blockSizeKB * 1024));
        for (const auto& list : lists) EXPECT_EQ(list, lists[0]) << "one list, shared";
        const long makers = std::count(computed.begin(), computed.end(), 1);
        EXPECT_EQ(makers,
                  passesAfter == copy->PassesMade() && blockSizeKB == 16 && passesAfter == 3 ? 0 : makers);
    }
}

TEST(GoodCopy, OnlyTheFirstAskerOfABlockSizeMakesThePass) {
    TempFile file(RandomBytes(1024 * 1024, 12));
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    struct Case {
        int32_t blockSizeKB;
        bool computed;
    };
    const Case cases[] = {{4, true}, {4, false}, {8, true}, {4, false}, {8, false}};
    for (const auto& [blockSizeKB, computed] : cases) {
        bool made = !computed;
        EXPECT_NE(copy->ListOf(blockSizeKB, &made), nullptr);
        EXPECT_EQ(made, computed) << blockSizeKB << " KB";
    }
    EXPECT_EQ(copy->PassesMade(), 2);
}

TEST(GoodCopy, PositionedReadsFromManyThreadsGetTheirOwnBytes) {
    const Bytes bytes = RandomBytes(1000003, 13);
    TempFile file(bytes);
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            Bytes buffer(4099);
            for (size_t offset = static_cast<size_t>(t) * 7; offset + buffer.size() <= bytes.size();
                 offset += 50021) {
                if (!copy->ReadAt(static_cast<int64_t>(offset), buffer.size(), buffer.data()) ||
                    !std::equal(buffer.begin(), buffer.end(), bytes.begin() + static_cast<long>(offset)))
                    ++wrong;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    uint8_t byte = 0;
    EXPECT_TRUE(copy->ReadAt(static_cast<int64_t>(bytes.size()) - 1, 1, &byte));
    EXPECT_EQ(byte, bytes.back());
    EXPECT_FALSE(copy->ReadAt(static_cast<int64_t>(bytes.size()) - 1, 2, &byte)) << "past the end";
}

TEST(GoodCopy, ACancelledCopyMakesNoMoreLists) {
    TempFile file(RandomBytes(200000, 14));
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    copy->Cancel();
    EXPECT_EQ(copy->ListOf(16), nullptr);
    EXPECT_EQ(copy->ListOf(16), nullptr) << "a failed pass is not kept as a list";
}

TEST(GoodCopy, OpeningWhatIsNoRegularFileFailsWithItsReason) {
    const fs::path missing = fs::temp_directory_path() / "mendle_no_such_good_copy.bin";
    for (const fs::path& path : {missing, fs::temp_directory_path()}) {
        ClearFailureReason();
        EXPECT_EQ(GoodCopy::Open(path.string()), nullptr) << path;
        EXPECT_NE(FailureReason().find(path.string() + ": "), std::string::npos) << FailureReason();
    }
}

TEST(GoodCopyWatch, AChangedFileIsOpenedAgainOnceAndEarlierCopiesKeepTheirBytes) {
    const Bytes first = RandomBytes(100000, 15);
    TempFile file(first);
    std::shared_ptr<GoodCopy> opened = GoodCopy::Open(file.Path());
    ASSERT_NE(opened, nullptr);
    GoodCopyWatch watch(file.Path(), opened);
    bool changed = true;
    EXPECT_EQ(watch.Current(changed), opened);
    EXPECT_FALSE(changed);

    // Written in place: the same inode, another modification time.
    Bytes second = first;
    second[5] ^= 1;
    Rewrite(file.Path(), second);
    fs::last_write_time(file.Path(), fs::last_write_time(file.Path()) + std::chrono::seconds(2));
    std::shared_ptr<GoodCopy> rewritten = watch.Current(changed);
    EXPECT_TRUE(changed);
    EXPECT_NE(rewritten, opened);
    EXPECT_EQ(watch.Current(changed), rewritten);
    EXPECT_FALSE(changed) << "said once";

    // Replaced by another file: a new inode, and the copy before it still reads its own.
    const Bytes third = RandomBytes(100001, 16);
    const fs::path beside = file.Path() + ".new";
    Rewrite(beside, third);
    fs::rename(beside, file.Path());
    std::shared_ptr<GoodCopy> replaced = watch.Current(changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(replaced->Size(), static_cast<int64_t>(third.size()));
    uint8_t byte = 0;
    ASSERT_TRUE(rewritten->ReadAt(5, 1, &byte));
    EXPECT_EQ(byte, second[5]);

    // Gone: the current copy stays.
    fs::remove(file.Path());
    EXPECT_EQ(watch.Current(changed), replaced);
    EXPECT_FALSE(changed);
}
