// The engine's calls end to end over loopback: a server call on a thread of
// the test, the client call here, each with an observer that keeps what it heard.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "repair_test_support.h"

namespace {

using namespace std::chrono_literals;

// The port a server call listens on, once it does.
class ListeningWatch final : public ExchangeObserver {
public:
    void OnEvent(const ExchangeEvent& event) override {
        if (event.kind != ExchangeEventKind::Listening) return;
        std::lock_guard lock(m_mutex);
        m_port = static_cast<uint16_t>(event.number);
        m_listening.notify_all();
    }
    uint16_t Port() {
        std::unique_lock lock(m_mutex);
        m_listening.wait_for(lock, 30s, [&] { return m_port != 0; });
        return m_port;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_listening;
    uint16_t m_port = 0;
};

// A server call on port 0 (the system picks) and the port it took.
struct ServerCall {
    explicit ServerCall(const std::string& path, StopSignal* stop = nullptr) {
        ServerOptions options;
        options.path = path;
        options.port = 0;
        options.bindAddress = ResolveAddress("127.0.0.1");
        options.stop = stop;
        result = std::async(std::launch::async, [this, options] { return RunServer(options, watch); });
        port = watch.Port();
    }
    ListeningWatch watch;
    std::future<ExchangeResult> result;
    uint16_t port = 0;
};

}  // namespace

TEST(Engine, RepairsAtTheServersEarlyBlockSizeAndAtOthers) {
    PeerTimeoutScope scope(30s);
    // 16 KB is the list the server begins before any client comes; the others make their own.
    for (const int32_t kb : {16, 4, 1024}) {
        SCOPED_TRACE(kb);
        const Bytes good = RandomBytes(3 * 1024 * 1024 + 77, static_cast<uint32_t>(kb));
        Bytes bad = good;
        const std::vector<size_t> damaged = {0, 1500000, good.size() - 1};
        for (const size_t at : damaged) bad[at] ^= 0x5A;
        TempFile goodFile(good);
        TempFile badFile(bad);
        ServerCall server(goodFile.Path());
        ASSERT_NE(server.port, 0);

        RepairOptions options;
        options.path = badFile.Path();
        options.address = "127.0.0.1";
        options.port = server.port;
        options.blockSizeKB = kb;
        RecordingUi client;
        const ExchangeResult repaired = RunRepair(options, client);
        const ExchangeResult served = server.result.get();

        EXPECT_EQ(repaired.end, ExchangeEnd::Completed) << repaired.reason;
        EXPECT_EQ(served.end, ExchangeEnd::Completed) << served.reason;
        EXPECT_TRUE(badFile.Contents() == good);
        const int32_t blocks = 3;  // each damaged byte in a block of its own, at every size
        EXPECT_EQ(repaired.differing, blocks);
        EXPECT_EQ(repaired.blocksMoved, blocks);
        EXPECT_EQ(served.blocksMoved, blocks);
        EXPECT_EQ(served.blockSizeKB, kb);
        EXPECT_EQ(repaired.fileSize, static_cast<int64_t>(good.size()));
        EXPECT_EQ(client.m_lastProgress.phase, ExchangePhase::Transfer);
        EXPECT_EQ(client.m_lastProgress.blocksDone, blocks);
        EXPECT_EQ(client.m_lastProgress.bytesDone, static_cast<int64_t>(repaired.bytesMoved));
    }
}

TEST(Engine, AStopEndsAWaitingServerAndNoReasonIsGiven) {
    const Bytes good = RandomBytes(64 * 1024, 3);
    TempFile goodFile(good);
    StopSignal stop;
    ServerCall server(goodFile.Path(), &stop);
    ASSERT_NE(server.port, 0);
    stop.Request();
    ASSERT_EQ(server.result.wait_for(30s), std::future_status::ready);
    const ExchangeResult result = server.result.get();
    EXPECT_EQ(result.end, ExchangeEnd::Stopped);
    EXPECT_EQ(result.endedIn, ExchangePhase::Listening);
    EXPECT_EQ(result.reason, "");
}

TEST(Engine, AFileThatCannotBeUsedEndsTheCallBeforeAnyConnectWithItsReason) {
    const auto dir = std::filesystem::temp_directory_path() / ("mendle_engine_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {(dir / "missing").string(), ": No such file or directory"},
        {dir.string(), ": Is a directory"},
        {(dir / "fifo").string(), ": not a regular file"},
    };
    for (const auto& [path, why] : cases) {
        SCOPED_TRACE(path);
        RepairOptions repair;
        repair.path = path;
        repair.address = "127.0.0.1";
        repair.port = 1;  // never reached
        RecordingUi client;
        const ExchangeResult repaired = RunRepair(repair, client);
        EXPECT_EQ(repaired.end, ExchangeEnd::CannotOpen);
        EXPECT_EQ(repaired.reason, path + why);
        EXPECT_EQ(repaired.endedIn, ExchangePhase::Opening);

        ServerOptions serve;
        serve.path = path;
        serve.port = 0;
        RecordingUi server;
        const ExchangeResult served = RunServer(serve, server);
        EXPECT_EQ(served.end, ExchangeEnd::CannotOpen);
        EXPECT_EQ(served.reason, path + why);
    }
    std::filesystem::remove_all(dir);
}
