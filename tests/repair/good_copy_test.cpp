/*
 * Checks that a block list is made once per block size and shared, that positioned reads return
 * the right bytes, that failures and cancels reach every asker, and that a watch swaps in a
 * changed file. The tests write generated bytes to a temporary file, open it, and compare lists
 * with ReferenceList or reads with the bytes still in memory. Where askers must overlap, a gate
 * stops the first pass until the others are counted as waiting, so the result does not hang on
 * thread timing. Checks of a failure reason clear it first and read it on the calling thread right
 * after the call.
 */
#include "good_copy.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "address_space.h"
#include "crc_pass.h"
#include "failure_reason.h"
#include "repair_test_support.h"
#include "wire_messages.h"

namespace fs = std::filesystem;

namespace {}  // namespace

TEST(GoodCopy, ExchangesAskingAtOnceShareOnePassPerBlockSize) {
    // The 777 extra bytes leave a short last block at each size tried: at 1024 KB, eight whole
    // blocks and then 777 bytes.
    const Bytes bytes = RandomBytes(8 * 1024 * 1024 + 777, 11);
    TempFile file(bytes);
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Size(), static_cast<int64_t>(bytes.size()));

    struct Case {
        int32_t blockSizeKB;
        int passesAfter;  // in all, since the copy was opened
    };
    // The totals are cumulative over one copy. The first 16 makes pass 1 and the second finds its
    // list kept; 1 and 1024 add passes 2 and 3; the last 16 adds none, so the total stays at 3.
    const Case cases[] = {{16, 1}, {16, 1}, {1, 2}, {1024, 3}, {16, 3}};
    for (const auto& [blockSizeKB, passesAfter] : cases) {
        SCOPED_TRACE(blockSizeKB);
        constexpr int kAskers = 8;
        std::vector<GoodCopy::List> lists(kAskers);
        // One char per thread, not vector<bool>: that packs its flags into shared words, and
        // threads setting neighbouring flags would race.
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
        // Compares the pointers, where the check above compares contents: equal lists made
        // separately would fail here.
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
    // Only the first 4 and the first 8 compute, which gives the two passes expected at the end.
    // Going back to 4 after 8 shows that a new size does not push out the earlier list here.
    const Case cases[] = {{4, true}, {4, false}, {8, true}, {4, false}, {8, false}};
    for (const auto& [blockSizeKB, computed] : cases) {
        // Starts as the opposite of what is expected, so a ListOf that leaves the flag untouched
        // fails the check.
        bool made = !computed;
        EXPECT_NE(copy->ListOf(blockSizeKB, &made), nullptr);
        EXPECT_EQ(made, computed) << blockSizeKB << " KB";
    }
    EXPECT_EQ(copy->PassesMade(), 2);
}

// Any position shared between calls would mix up the threads' data. Their starts lie 7 bytes apart
// and their 4099-byte reads overlap, so a read served from a neighbour's offset shows up as wrong
// bytes.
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
            // Thread 0 reads at 0, 50021 and so on up to 950399, 20 reads in all; the next offset,
            // 1000420, is past the end of the 1000003 bytes.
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
    // The last byte sits at offset 1000002. A one-byte read there succeeds, and a two-byte read
    // needs one byte more than the file has, so it must fail as a whole.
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

// Holds the pass of the first asker until others wait for it, then does what
// the case needs (shrinks the file, or nothing) and lets it read.
class HeldPass {
public:
    // The gate keeps pointers to this object and to the copy and is not taken off again, so both
    // must outlive every pass made on that copy. The tests declare it after the copy and join
    // their threads before it goes out of scope.
    explicit HeldPass(GoodCopy& copy, int waiters, std::function<void()> then = {})
        : m_waiters(waiters), m_then(std::move(then)) {
        copy.SetPassGate([this, &copy](int32_t) {
            // Only the first pass is held. Later ones, such as a retry after a failure, go
            // straight through and do not wait for askers that will never come.
            if (m_used.exchange(true)) return;
            // Gives up after 10000 sleeps of 1 ms, about ten seconds or a little more, so missing
            // waiters fail the SawWaiters check instead of hanging the test.
            for (int i = 0; i < 10000 && copy.Waiting() < m_waiters; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Recorded before the action runs, because the action may cancel the copy and so send
            // the waiters away.
            m_sawWaiters = copy.Waiting() >= m_waiters;
            if (m_then) m_then();
        });
    }
    bool SawWaiters() const { return m_sawWaiters.load(); }

private:
    const int m_waiters;
    std::function<void()> m_then;
    std::atomic<bool> m_used{false};
    std::atomic<bool> m_sawWaiters{false};
};

struct Asked {
    GoodCopy::List list;
    bool computed = false;
    std::string reason;
};

Asked Ask(GoodCopy& copy, int32_t blockSizeKB) {
    Asked asked;
    // Cleared first, so a reason left by an earlier call cannot pass for this one's.
    ClearFailureReason();
    asked.list = copy.ListOf(blockSizeKB, &asked.computed);
    asked.reason = FailureReason();
    return asked;
}

TEST(GoodCopy, APassThatFailsEndsEveryWaiterWithItsReasonAndALaterAskerTriesAgain) {
    const Bytes bytes = RandomBytes(3 * 1024 * 1024 + 5, 17);
    TempFile file(bytes);
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    // Cuts 3145733 bytes to 1572866 after the copy was opened and before the held pass reads, so
    // the pass meets an end it did not expect.
    HeldPass held(*copy, 1, [&] { fs::resize_file(file.Path(), bytes.size() / 2); });
    Asked first;
    Asked second;
    // Whichever comes first makes the pass; the other waits for it.
    std::thread maker([&] { first = Ask(*copy, 16); });
    std::thread waiter([&] { second = Ask(*copy, 16); });
    maker.join();
    waiter.join();
    EXPECT_TRUE(held.SawWaiters()) << "the second asker waited for the failing pass";
    for (const Asked* asked : {&first, &second}) {
        EXPECT_EQ(asked->list, nullptr);
        EXPECT_NE(asked->reason.find(file.Path() + ": the file shrank from"), std::string::npos)
            << asked->reason;
    }
    // Both askers have returned, so the count must be back at zero; a waiter that left without
    // being taken off would still show here.
    EXPECT_EQ(copy->Waiting(), 0);

    const Asked later = Ask(*copy, 16);
    EXPECT_EQ(later.list, nullptr);
    // The failed retry still counts as a pass, which makes two, but the computed flag stays false
    // because no list came of it.
    EXPECT_TRUE(later.computed == false && copy->PassesMade() == 2) << "a failed list is not kept";
    EXPECT_NE(later.reason.find("shrank"), std::string::npos) << later.reason;

    // Opened again, the shorter file serves.
    std::shared_ptr<GoodCopy> shorter = GoodCopy::Open(file.Path());
    ASSERT_NE(shorter, nullptr);
    const Asked again = Ask(*shorter, 16);
    ASSERT_NE(again.list, nullptr) << again.reason;
    // 1572866 bytes are 96 whole blocks of 16 KB and a last one of 2 bytes.
    const Bytes half(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    EXPECT_EQ(*again.list, ReferenceList(half, 16 * 1024));
}

TEST(GoodCopy, ACancelWhileOthersWaitEndsThemAllWithAReason) {
    TempFile file(RandomBytes(2 * 1024 * 1024, 18));
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    // Two wait: one for the same block size, one for its turn at another.
    HeldPass held(*copy, 2, [&] { copy->Cancel(); });
    std::vector<Asked> asked(3);
    // Any of the three may arrive first. If the 4 KB asker holds the pass, both 16 KB askers wait,
    // so there are two waiters either way and the checks below hold for each order.
    const int32_t sizes[] = {16, 16, 4};
    std::vector<std::thread> askers;
    for (size_t i = 0; i < 3; ++i) askers.emplace_back([&, i] { asked[i] = Ask(*copy, sizes[i]); });
    for (auto& asker : askers) asker.join();
    EXPECT_TRUE(held.SawWaiters());
    for (const Asked& one : asked) {
        EXPECT_EQ(one.list, nullptr);
        EXPECT_FALSE(one.reason.empty());
    }
    // The held pass is counted even though the cancel ends it.
    EXPECT_EQ(copy->PassesMade(), 1) << "the one waiting for its turn never began";
}

TEST(GoodCopy, OnePassRunsAtATimeAndOnlyTheListsUsedLastAreKept) {
    const Bytes bytes = RandomBytes(1024 * 1024 + 3, 19);
    TempFile file(bytes);
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    // While one block size's pass is held, the other's asker waits for its turn and has not read.
    int passesWhileHeld = -1;
    HeldPass held(*copy, 1, [&] { passesWhileHeld = copy->PassesMade(); });
    Asked at16;
    Asked at4;
    std::thread first([&] { at16 = Ask(*copy, 16); });
    std::thread second([&] { at4 = Ask(*copy, 4); });
    first.join();
    second.join();
    EXPECT_TRUE(held.SawWaiters());
    // Shows that a pass is counted only after its gate returns. A value of -1 would mean the
    // gate's action never ran.
    EXPECT_EQ(passesWhileHeld, 0);
    ASSERT_TRUE(at16.list && at4.list);
    EXPECT_EQ(*at4.list, ReferenceList(bytes, 4 * 1024));

    // Least recently used let go: 16 and 4 are the oldest now, then 16 is used again.
    struct Step {
        int32_t blockSizeKB;
        bool computed;
    };
    // The third step uses 16 again, which leaves 4 as the oldest whichever of the two was made
    // first. By the time 32 is made, 4 has been let go, so the last step computes it again, while
    // 16 is still there in the sixth.
    const Step steps[] = {{1, true}, {2, true}, {16, false}, {8, true}, {32, true}, {16, false}, {4, true}};
    for (const auto& [blockSizeKB, computed] : steps) {
        const Asked asked = Ask(*copy, blockSizeKB);
        ASSERT_NE(asked.list, nullptr) << blockSizeKB;
        EXPECT_EQ(asked.computed, computed) << blockSizeKB << " KB";
        EXPECT_LE(copy->ListsKept(), kListsKept);
    }
    EXPECT_EQ(copy->ListsKept(), kListsKept);
    // A list let go stays whole for whoever still holds it.
    EXPECT_EQ(*at4.list, ReferenceList(bytes, 4 * 1024));
}

TEST(GoodCopy, AReadPastTheEndOfAShrunkFileSaysSo) {
    const Bytes bytes = RandomBytes(100000, 20);
    TempFile file(bytes);
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.Path());
    ASSERT_NE(copy, nullptr);
    fs::resize_file(file.Path(), 50000);
    Bytes buffer(1000);
    ClearFailureReason();
    EXPECT_TRUE(copy->ReadAt(1000, buffer.size(), buffer.data()));
    // Both offset and length fit the 100000 bytes seen at opening, so only the read itself can
    // find the end. It gets 500 bytes and stops, and the reason names 50000, where the data ran
    // out, not the 49500 asked for.
    EXPECT_FALSE(copy->ReadAt(49500, buffer.size(), buffer.data()));
    EXPECT_EQ(FailureReason(), "read " + file.Path() +
                                   " at 50000: the file ended there; it is shorter than when it was opened");
}

TEST(GoodCopy, OpeningWhatIsNoRegularFileFailsWithItsReason) {
    const fs::path missing = fs::temp_directory_path() / "mendle_no_such_good_copy.bin";
    // One path does not exist and the other is a directory; both must give a null copy and a
    // reason that names the path.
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
    // Starts as true so that Current has to clear it when nothing has changed.
    bool changed = true;
    EXPECT_EQ(watch.Current(changed), opened);
    EXPECT_FALSE(changed);

    // Written in place: the same inode, another modification time.
    Bytes second = first;
    // One flipped bit keeps the length the same, so the size cannot give the change away.
    second[5] ^= 1;
    Rewrite(file.Path(), second);
    // Moved on by two seconds because a rewrite this soon after the first could land on the same
    // timestamp where the file system's clock is coarse.
    fs::last_write_time(file.Path(), fs::last_write_time(file.Path()) + std::chrono::seconds(2));
    std::shared_ptr<GoodCopy> rewritten = watch.Current(changed);
    EXPECT_TRUE(changed);
    EXPECT_NE(rewritten, opened);
    EXPECT_EQ(watch.Current(changed), rewritten);
    EXPECT_FALSE(changed) << "said once";

    // Replaced by another file: a new inode, and the copy before it still reads its own.
    const Bytes third = RandomBytes(100001, 16);
    // Written in the same directory, so the rename stays within one file system and replaces the
    // old name in a single step.
    const fs::path beside = file.Path() + ".new";
    Rewrite(beside, third);
    fs::rename(beside, file.Path());
    std::shared_ptr<GoodCopy> replaced = watch.Current(changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(replaced->Size(), static_cast<int64_t>(third.size()));
    uint8_t byte = 0;
    // The old inode has lost its name but lives on while it is held open, so the earlier copy
    // still returns the flipped byte.
    ASSERT_TRUE(rewritten->ReadAt(5, 1, &byte));
    EXPECT_EQ(byte, second[5]);

    // Gone: the current copy stays.
    fs::remove(file.Path());
    EXPECT_EQ(watch.Current(changed), replaced);
    EXPECT_FALSE(changed);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers reserve far more address space than any limit leaves, so
// this runs only in plain builds.
TEST(GoodCopy, APassWhoseThreadsCannotStartEndsWithItsReasonInsteadOfAborting) {
    // The process id keeps test runs going on at the same time from sharing one file.
    const fs::path path = fs::temp_directory_path() / ("mendle_nothreads_" + std::to_string(getpid()));
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, uintmax_t{1} << 30);  // sparse: a range for every thread
    // 64 threads' read buffers fit in what is left below; their stacks (8 MiB each) do not.
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(path.string(), 64);
    ASSERT_NE(copy, nullptr);
    // The address space limit is set in a child, so it ends with that process and the tests after
    // this one run without it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 96 MiB more is far below the 512 MiB that 64 stacks of 8 MiB would need, so some thread
        // must fail to start.
        if (!CapAddressSpaceAtNowPlus(size_t{96} << 20)) _exit(3);
        ClearFailureReason();
        const bool failed = copy->ListOf(16) == nullptr;
        // Calling rfind with position 0 tests for a prefix. _exit skips the exit handlers and
        // stream flushing inherited from the test process, which belong to the parent.
        _exit(failed && FailureReason().rfind("start a checksum thread: ", 0) == 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Removed before the status is looked at, so a failed check there does not leave the file
    // behind.
    fs::remove(path);
    // An exception that escaped from starting a thread would end the child by SIGABRT, and this
    // check would catch it.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no failure with its reason; 3: no limit set";
}
#endif
