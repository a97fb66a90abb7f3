// The worker thread its owner joins: every way a body can end, and one that
// does not end in time, which is reported and still joined once it does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread.h"

using namespace std::chrono_literals;

namespace {

// A body that runs until released (by its stop request or by the test).
class Gate {
public:
    void Wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, 20s, [this] { return m_open; });
    }
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

}  // namespace

TEST(WorkerThread, JoinsABodyThatReturnsAndStartsAgain) {
    WorkerThread worker("test");
    std::atomic<int> runs = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(worker.Start([&] { ++runs; }));
        EXPECT_TRUE(worker.Join(5s));
        EXPECT_FALSE(worker.Running());
    }
    EXPECT_EQ(runs.load(), 3);
}

TEST(WorkerThread, StopAsksTheBodyToEndAndJoinsIt) {
    WorkerThread worker("test");
    Gate gate;
    std::atomic<bool> asked = false;
    ASSERT_TRUE(worker.Start([&] { gate.Wait(); },
                             [&] {
                                 asked = true;
                                 gate.Open();
                             }));
    EXPECT_TRUE(worker.Running());
    EXPECT_FALSE(worker.Start([] {})) << "one body at a time";
    EXPECT_TRUE(worker.Stop(5s));
    EXPECT_TRUE(asked.load());
    EXPECT_FALSE(worker.Running());
}

TEST(WorkerThread, ABodyThatDoesNotEndByTheBoundIsReported) {
    WorkerThread worker("stubborn");
    Gate gate;
    ASSERT_TRUE(worker.Start([&] { gate.Wait(); }, [] {}));  // the request is ignored
    testing::internal::CaptureStderr();
    EXPECT_FALSE(worker.Stop(50ms));
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("the stubborn worker did not end within 50 ms"), std::string::npos) << reported;
    EXPECT_TRUE(worker.Running());
    gate.Open();
    EXPECT_TRUE(worker.Join(5s)) << "not forgotten: joined once it ends";
}

TEST(WorkerThread, TheOwnersEndStopsAndJoins) {
    Gate gate;
    std::atomic<bool> ended = false;
    {
        WorkerThread worker("test");
        ASSERT_TRUE(worker.Start(
            [&] {
                gate.Wait();
                ended = true;
            },
            [&] { gate.Open(); }));
    }
    EXPECT_TRUE(ended.load()) << "the body had returned before the owner went";
}
