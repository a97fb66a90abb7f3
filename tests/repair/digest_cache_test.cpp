// The digest cache: a server of an unchanged good copy takes its list from
// the cache instead of reading the file; any change, or an entry that does
// not hold together, is read again.
#include "digest_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine.h"
#include "failure_reason.h"
#include "good_copy.h"
#include "publish.h"
#include "repair_test_support.h"
#include "wire_messages.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A list is saved only for a file that last changed before the clock's
// current tick: waits (a few ms, within 5 s) until the tick has passed.
void WaitPastChange(const fs::path& path) {
    // The ASSERTs here return from this helper alone: the test is marked failed, but its body runs
    // on.
    FileIdentity identity;
    ASSERT_TRUE(IdentityOf(path, identity));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (FileClockNs() <= identity.changedNs && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(FileClockNs(), identity.changedNs);
}

// The name comes from the file's present identity, so calls before and after a change give two
// different paths. Each caller must therefore choose the moment at which it asks.
std::string EntryOf(const fs::path& cache, const fs::path& file) {
    FileIdentity identity;
    EXPECT_TRUE(IdentityOf(file, identity));
    // A server keeps each block's strong hash beside its CRC-32.
    return (cache / DigestCache::EntryName(identity, 16, kDigestKindCrc32Sha256)).string();
}

// A scratch directory for one test or one case, removed with all it holds at the end of its scope.
// The process id and a counter keep the names apart between test processes and within one.
struct Folder {
    Folder() {
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("mendle_digest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        // One case leaves its cache folder read-only, and entries cannot be deleted from a folder
        // its owner may not write to. Where there is no cache folder the call fails, and the
        // error_code overload keeps that from throwing out of the destructor.
        fs::permissions(path / "cache", fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// The bytes this process has read so far, through any call.
int64_t BytesReadByProcess() {
    // The kernel's rchar counts what read calls return even when the page cache supplies it, so a
    // file written a moment ago still shows up when it is read.
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    for (int i = 0; i < 16 && io >> key >> value; ++i) {
        if (key == "rchar:") return value;
    }
    // The counter could not be read: callers assert a value of at least 0 before they measure with
    // it.
    return -1;
}

}  // namespace

// Three servers of one good copy in turn, each a new copy opened with the
// cache: the first reads the file and saves its list; what happens before
// the second decides whether it reads the file; a third finds what the
// second left.
TEST(DigestCache, AServerReadsTheGoodCopyOnlyWhenNoSoundEntryOfItsStateIsKept) {
    // The size makes 192 full blocks of 16 KB and a last one of 333 bytes, so the lists compared
    // below include a short block.
    const Bytes bytes = RandomBytes(3 * 1024 * 1024 + 333, 21);
    const std::vector<uint32_t> reference = ReferenceList(bytes, 16 * 1024);
    struct Case {
        const char* name;
        bool asRootSkip;  // root writes into a folder whatever its mode
        std::function<void(const fs::path& file, const fs::path& cache)> before;  // the first server
        std::function<void(const fs::path& file, const fs::path& cache)> between;
        int firstSaves;  // entries after the first server
        // 0 means that the list came from the cache, 1 that the file was read.
        int secondPasses;
        int thirdPasses;
    };
    const auto nothing = [](const fs::path&, const fs::path&) {};
    const Case cases[] = {
        {"unchanged", false, nothing, nothing, 1, 0, 0},
        {"touched", false, nothing,
         [](const fs::path& file, const fs::path&) {
             // The bytes stay the same and only the time moves: the cache goes by the file's
             // identity, so this alone must cost a new pass, and the entry it leaves serves the
             // third server.
             fs::last_write_time(file, fs::last_write_time(file) + 1s);
         },
         1, 1, 0},
        {"rewritten with the same size and time, a new inode", false, nothing,
         [&](const fs::path& file, const fs::path&) {
             // The time is taken before the rename replaces the file. Path, bytes, size and
             // modification time then all match the old file, which leaves the inode and the
             // change time to tell the two apart.
             const auto time = fs::last_write_time(file);
             const fs::path fresh = file.string() + ".new";
             Rewrite(fresh, bytes);
             fs::last_write_time(fresh, time);
             fs::rename(fresh, file);
         },
         1, 1, 0},
        {"an entry with a digest changed", false, nothing,
         [](const fs::path& file, const fs::path& cache) {
             // Opened for reading and writing so that one byte is replaced in place; out alone
             // would empty the file. The entry keeps its name and its length, so its contents have
             // to give the change away.
             std::fstream entry(EntryOf(cache, file), std::ios::in | std::ios::out | std::ios::binary);
             entry.seekp(100);
             entry.put('\x5A');
         },
         1, 1, 0},
        {"an entry cut short", false, nothing,
         [](const fs::path& file, const fs::path& cache) { fs::resize_file(EntryOf(cache, file), 200); }, 1,
         1, 0},
        {"the entry of the file before it was touched, under the new name", false, nothing,
         [](const fs::path& file, const fs::path& cache) {
             // The old path has to be taken before the touch, as EntryOf gives the new one
             // afterwards. The copy then has the right name but describes the earlier state: an
             // entry found by its name must still be checked against the file.
             const std::string before = EntryOf(cache, file);
             fs::last_write_time(file, fs::last_write_time(file) + 1s);
             WaitPastChange(file);
             fs::copy_file(before, EntryOf(cache, file));
         },
         1, 1, 0},
        {"a cache folder that cannot be made", false,
         [](const fs::path&, const fs::path& cache) {
             // A regular file stands where the folder should be, so no folder can be created
             // there. Nothing is ever saved, and the third server has to read the file just as the
             // second did.
             fs::remove_all(cache);
             Rewrite(cache, {1});
         },
         nothing, 0, 1, 1},
        {"a read-only cache folder", true,
         [](const fs::path&, const fs::path& cache) {
             // Read and execute remain, so the folder can still be listed and the count below
             // finds it empty; only the writing of an entry fails.
             fs::create_directories(cache);
             fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_exec);
         },
         nothing, 0, 1, 1},
    };
    for (const auto& [name, asRootSkip, before, between, firstSaves, secondPasses, thirdPasses] : cases) {
        SCOPED_TRACE(name);
        if (asRootSkip && ::geteuid() == 0) {
            std::printf("skipped \"%s\": root writes into a read-only folder\n", name);
            continue;
        }
        Folder folder;
        const fs::path file = folder.path / "good.img";
        const fs::path cacheFolder = folder.path / "cache";
        Rewrite(file, bytes);
        // Runs ahead of the wait and of the first server, so that a case can spoil the cache
        // folder before anything is saved in it.
        before(file, cacheFolder);
        WaitPastChange(file);
        const auto cache = std::make_shared<const DigestCache>(cacheFolder.string());
        // Opens a new GoodCopy at each call, so no list is carried over in memory and the cache
        // folder is the one link between the servers. A cache that cannot be used must still give
        // a correct list, at the price of a pass.
        const auto serve = [&](int passes) {
            std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.string(), 2, cache);
            ASSERT_NE(copy, nullptr);
            const GoodCopy::List list = copy->ListOf(16);
            ASSERT_NE(list, nullptr) << FailureReason();
            EXPECT_EQ(*list, reference);
            EXPECT_EQ(copy->PassesMade(), passes);
        };
        serve(1);
        // For a path that is not a folder this overload sets the error instead of throwing, and
        // the count stays 0, as the case of the folder that cannot be made expects.
        std::error_code noFolder;
        int entries = 0;
        for (auto it = fs::directory_iterator(cacheFolder, noFolder);
             !noFolder && it != fs::directory_iterator(); ++it)
            ++entries;
        EXPECT_EQ(entries, firstSaves);
        // The change may have moved the file's change time, so the wait is repeated: without it
        // the second server's list might not be saved, and the third would read the file again.
        between(file, cacheFolder);
        WaitPastChange(file);
        serve(secondPasses);
        serve(thirdPasses);
    }
}

TEST(DigestCache, KeepsAFewEntriesPerFileAndNoneOfItsEarlierStates) {
    Folder folder;
    const fs::path file = folder.path / "good.img";
    Rewrite(file, RandomBytes(200 * 1024, 22));
    // Used directly here, not through a server: the copies below are opened without a cache, so
    // the entries counted are those of the explicit Save calls.
    const DigestCache cache((folder.path / "cache").string());
    const auto entries = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(folder.path / "cache"))
            count += entry.is_regular_file();
        return count;
    };
    // Six block sizes of one unchanged file ask for six entries. The count after the loop can only
    // equal the limit while this list has at least that many sizes.
    for (const int32_t kb : {1, 2, 4, 8, 16, 32}) {
        WaitPastChange(file);
        std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.string(), 1, nullptr);
        ASSERT_NE(copy, nullptr);
        const GoodCopy::List list = copy->ListOf(kb);
        ASSERT_NE(list, nullptr);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::string reason;
        // The third argument is the moment at which the file was looked at. It must lie after the
        // last change, which the wait at the top of the loop has made sure of.
        EXPECT_TRUE(cache.Save(fd, copy->Identity(), FileClockNs(), kb, *list, reason)) << reason;
        ::close(fd);
    }
    EXPECT_EQ(entries(), kDigestEntriesPerFile);
    // A new state of the file: the entries of the old one are of no more use.
    fs::last_write_time(file, fs::last_write_time(file) + 1s);
    WaitPastChange(file);
    // Opened anew after the touch, since the identity to save under has to be that of the new
    // state.
    std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.string(), 1, nullptr);
    ASSERT_NE(copy, nullptr);
    const GoodCopy::List list = copy->ListOf(16);
    ASSERT_NE(list, nullptr);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string reason;
    EXPECT_TRUE(cache.Save(fd, copy->Identity(), FileClockNs(), 16, *list, reason)) << reason;
    // Looked at before it last changed: what was read may be older than its state.
    EXPECT_FALSE(cache.Save(fd, copy->Identity(), copy->Identity().changedNs, 16, *list, reason));
    ::close(fd);
    // The accepted Save has cleared out the entries of the earlier state, and the refused one has
    // added nothing.
    EXPECT_EQ(entries(), 1);
}

namespace {

// Hands the port the system picked from the server's thread, where the event arrives, to the
// test's thread.
class PortWatch final : public ExchangeObserver {
public:
    void OnEvent(const ExchangeEvent& event) override {
        if (event.kind != ExchangeEventKind::Listening) return;
        std::lock_guard lock(m_mutex);
        m_port = static_cast<uint16_t>(event.number);
        m_listening.notify_all();
    }
    uint16_t Port() {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping, so an event that came before this call is not
        // missed. If none comes within 30 s the result is 0.
        m_listening.wait_for(lock, 30s, [&] { return m_port != 0; });
        return m_port;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_listening;
    uint16_t m_port = 0;
};

// One one-shot server and one repair against it over loopback.
void ServeAndRepair(const std::string& good, const std::string& cacheFolder, const std::string& damaged) {
    ServerOptions serve;
    serve.path = good;
    serve.port = 0;
    serve.bindAddress = ParseIpAddress("127.0.0.1");
    serve.timeout = 30s;
    serve.threads = 2;
    serve.digestCacheFolder = cacheFolder;
    // The server's thread holds references to serve and watch. Both are declared ahead of the
    // future, whose destructor waits for the thread, so they outlive it on every way out.
    PortWatch watch;
    auto server = std::async(std::launch::async, [&] { return RunServer(serve, watch); });
    RepairOptions options;
    options.path = damaged;
    options.address = "127.0.0.1";
    // Blocks until the server listens, so the client cannot connect too early.
    options.port = watch.Port();
    options.timeout = 30s;
    options.threads = 2;
    RecordingUi client;
    const ExchangeResult repaired = RunRepair(options, client);
    const ExchangeResult served = server.get();
    EXPECT_EQ(repaired.end, ExchangeEnd::Completed) << repaired.reason;
    EXPECT_EQ(served.end, ExchangeEnd::Completed) << served.reason;
}

}  // namespace

TEST(DigestCache, AOneShotServerOfAnUnchangedFileRepairsFromItsKeptListWithoutReadingTheFile) {
    const Bytes good = RandomBytes(16 * 1024 * 1024 + 5, 23);
    Folder folder;
    const fs::path goodFile = folder.path / "good.img";
    const fs::path badFile = folder.path / "bad.img";
    const std::string cache = (folder.path / "cache").string();
    Rewrite(goodFile, good);
    Rewrite(badFile, good);
    WaitPastChange(goodFile);
    // Both files are equal here, so there is nothing to repair: this round is run for the entry it
    // leaves in the cache.
    ServeAndRepair(goodFile.string(), cache, badFile.string());

    Bytes bad = good;
    // XOR with a value other than zero always changes the byte. The last of the three lies in the
    // 5 bytes past the 16 MiB.
    for (const size_t at : {size_t{0}, size_t{5000000}, good.size() - 1}) bad[at] ^= 0x33;
    Rewrite(badFile, bad);
    // Client and server share this process, so the counter covers both. For 16777221 bytes the
    // bound below is 25165831: one pass stays under it, two passes make 33554442 and break it.
    const int64_t readBefore = BytesReadByProcess();
    ASSERT_GE(readBefore, 0);
    ServeAndRepair(goodFile.string(), cache, badFile.string());
    // The client's own pass reads its copy once; a server pass would read as much again.
    EXPECT_LT(BytesReadByProcess() - readBefore, static_cast<int64_t>(good.size()) * 3 / 2);
    // Read after the measurement, so that this check does not count towards it.
    std::ifstream in(badFile, std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == good);
}

namespace {

// The fleet's port, whether its early list was made, and how its exchanges ended.
class FleetWatch final : public FleetObserver {
public:
    void OnEvent(const ExchangeEvent& event) override {
        std::lock_guard lock(m_mutex);
        if (event.kind == ExchangeEventKind::Listening) m_port = static_cast<uint16_t>(event.number);
        if (event.kind == ExchangeEventKind::ListReady) m_listMade = true;
        // One condition serves three kinds of waiter, each with its own predicate, so all are
        // woken and those whose condition does not hold yet go back to sleep.
        m_changed.notify_all();
    }
    // Every exchange gets the same plain observer; this test needs only how each one ended.
    ExchangeObserver& ExchangeBegan(uint64_t, const std::string&) override { return m_exchange; }
    void ExchangeEnded(uint64_t, const ExchangeResult& result) override {
        std::lock_guard lock(m_mutex);
        ends.push_back(result.end);
        m_changed.notify_all();
    }
    uint16_t Port() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 30s, [&] { return m_port != 0; });
        return m_port;
    }
    // False when no list was made within 30 s.
    bool ListMade() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_listMade; });
    }
    // The client's end comes before the server's: a stop between the two would end its exchange.
    bool Ended(size_t exchanges) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return ends.size() >= exchanges; });
    }
    std::vector<ExchangeEnd> ends;  // read once the fleet returned

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    ExchangeObserver m_exchange;
    uint16_t m_port = 0;
    bool m_listMade = false;
};

}  // namespace

TEST(DigestCache, ASecondFleetOfAnUnchangedFileMakesNoPass) {
    const Bytes good = RandomBytes(4 * 1024 * 1024 + 9, 24);
    Folder folder;
    const fs::path goodFile = folder.path / "good.img";
    const fs::path clientFile = folder.path / "client.img";
    Rewrite(goodFile, good);
    Rewrite(clientFile, good);
    WaitPastChange(goodFile);
    // Runs one fleet from start to stop and returns the passes it made. The cache folder is the
    // same at each call, so a later run can use what an earlier one kept.
    const auto run = [&](bool withClient) {
        StopSignal stop;
        FleetOptions options;
        options.path = goodFile.string();
        options.port = 0;
        options.bindAddress = ParseIpAddress("127.0.0.1");
        options.threads = 2;
        options.stop = &stop;
        options.digestCacheFolder = (folder.path / "cache").string();
        std::atomic<int> passes{0};
        // Called for a pass over the good copy, so the number of calls is the number of passes.
        options.passGate = [&](GoodCopy&, int32_t) { ++passes; };
        FleetWatch watch;
        auto fleet = std::async(std::launch::async, [&] { return RunFleet(options, watch); });
        const uint16_t port = watch.Port();
        // EXPECT and not ASSERT: this lambda returns a value, and ASSERT's bare return would not
        // compile in it.
        EXPECT_NE(port, 0);
        if (withClient) {
            RepairOptions repair;
            repair.path = clientFile.string();
            repair.address = "127.0.0.1";
            repair.port = port;
            repair.timeout = 30s;
            repair.threads = 2;
            ExchangeObserver quiet;
            const ExchangeResult repaired = RunRepair(repair, quiet);
            EXPECT_EQ(repaired.end, ExchangeEnd::Completed) << repaired.reason;
            EXPECT_TRUE(watch.Ended(1));
        } else {
            // With no client, the early list is the only reason for a pass; a stop before it is
            // made could leave the second run nothing to find.
            EXPECT_TRUE(watch.ListMade());
        }
        stop.Request();
        // Waits for the fleet to return, after which its ends and the pass count can be read
        // without a race.
        fleet.get();
        if (withClient) {
            EXPECT_EQ(watch.ends, std::vector<ExchangeEnd>{ExchangeEnd::Completed});
        }
        return passes.load();
    };
    // The order matters: the first run fills the cache, and the second then serves a client from
    // it.
    EXPECT_EQ(run(false), 1);
    EXPECT_EQ(run(true), 0);
}

TEST(DigestCache, DropsTheOldestWrittenEntriesPastItsCap) {
    Folder folder;
    const fs::path cacheFolder = folder.path / "cache";
    constexpr int kFiles = 5;
    // The list has one value more than the file has blocks: 72 + 101 * 4 + 4 = 480 bytes, so the
    // cap below is 1440, room for exactly three entries.
    constexpr int64_t kEntryBytes = 72 + (100 + 1) * 4 + 4;  // 100 KiB at 1 KB blocks
    const DigestCache cache(cacheFolder.string(), 3 * kEntryBytes);
    std::vector<FileIdentity> identities;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = folder.path / ("good" + std::to_string(i));
        Rewrite(file, RandomBytes(100 * 1024, static_cast<uint32_t>(30 + i)));
        WaitPastChange(file);
        std::shared_ptr<GoodCopy> copy = GoodCopy::Open(file.string(), 1, nullptr);
        ASSERT_NE(copy, nullptr);
        const GoodCopy::List list = copy->ListOf(1);
        ASSERT_NE(list, nullptr);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::string reason;
        EXPECT_TRUE(cache.Save(fd, copy->Identity(), FileClockNs(), 1, *list, reason)) << reason;
        ::close(fd);
        // The cap is worked out from this size. If the entry layout changes, this fails here
        // instead of the last loop failing for a reason hard to see.
        ASSERT_EQ(fs::file_size(cacheFolder / DigestCache::EntryName(copy->Identity(), 1)),
                  static_cast<uintmax_t>(kEntryBytes));
        // The next entry is written in a later tick, so that the order of writing is the order of times.
        WaitPastChange(cacheFolder / DigestCache::EntryName(copy->Identity(), 1));
        identities.push_back(copy->Identity());
    }
    for (int i = 0; i < kFiles; ++i) {
        std::vector<uint32_t> crcs;
        // Of the five entries, 0 and 1 must be gone and 2, 3 and 4 must load.
        EXPECT_EQ(cache.Load(identities[static_cast<size_t>(i)], 1, crcs), i >= kFiles - 3) << i;
    }
}

// A published copy: the publish's pass is kept for the servers that follow, so
// the first of them reads no more of the good copy than a later one would.
TEST(DigestCache, AServerOfAJustPublishedFileTakesThePublishsListWithoutReadingTheFile) {
    // One size ends in a 5-byte block, the other exactly on a block boundary (1024 blocks of 16
    // KB), so the publish's list is tried with and without a short last block.
    for (const size_t size : {size_t{16 * 1024 * 1024 + 5}, size_t{16 * 1024 * 1024}}) {
        const Bytes good = RandomBytes(size, 29);
        Folder folder;
        const fs::path goodFile = folder.path / "good.img";
        const fs::path badFile = folder.path / "bad.img";
        const std::string cache = (folder.path / "cache").string();
        Rewrite(goodFile, good);
        Bytes bad = good;
        for (const size_t at : {size_t{0}, size_t{5000000}, good.size() - 1}) bad[at] ^= 0x33;
        // No server has run in this new folder yet, so any list the one below finds was left by
        // the publish.
        Rewrite(badFile, bad);
        WaitPastChange(goodFile);
        PublishOptions publish;
        publish.path = goodFile.string();
        publish.output = (folder.path / "good.img.mendle").string();
        publish.digestCacheFolder = cache;
        ExchangeObserver quiet;
        const PublishResult published = RunPublish(publish, quiet);
        ASSERT_EQ(published.end, ExchangeEnd::Completed) << published.reason;
        EXPECT_TRUE(published.digestKept) << size;

        // Taken after the publish, whose own pass must not count. What remains is the client's
        // pass over its copy, which fits under one and a half times the size, while a server's
        // pass on top would not.
        const int64_t readBefore = BytesReadByProcess();
        ASSERT_GE(readBefore, 0);
        ServeAndRepair(goodFile.string(), cache, badFile.string());
        EXPECT_LT(BytesReadByProcess() - readBefore, static_cast<int64_t>(good.size()) * 3 / 2) << size;
        std::ifstream in(badFile, std::ios::binary);
        EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == good) << size;
    }
}
