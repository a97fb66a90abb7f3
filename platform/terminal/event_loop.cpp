#include "event_loop.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "gui_bridge.h"
#include "main_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    std::function<void()> fn;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::deque<std::function<void()>> g_tasks;  // any thread adds, the loop takes
std::map<int, Timer> g_timers;              // GUI thread only
int g_nextTimer = 1;

// The first timer due by now, if any; its next turn is set.
std::function<void()> TakeDueTimer(Clock::time_point now) {
    for (auto& [id, timer] : g_timers) {
        if (timer.due <= now) {
            timer.due = now + timer.interval;
            return timer.fn;  // a copy: the timer may be stopped while it runs
        }
    }
    return {};
}

Clock::time_point NextDue(Clock::time_point now) {
    // Woken at least this often, so that done() is looked at again.
    Clock::time_point next = now + std::chrono::milliseconds(100);
    for (const auto& [id, timer] : g_timers) next = std::min(next, timer.due);
    return next;
}

}  // namespace

namespace main_loop {

void Queue(std::function<void()> fn) {
    {
        std::lock_guard lock(g_mutex);
        g_tasks.push_back(std::move(fn));
    }
    g_cv.notify_all();
}

void RunUntil(const std::function<bool()>& done) {
    while (!done()) {
        std::function<void()> task;
        {
            std::unique_lock lock(g_mutex);
            if (g_tasks.empty()) {
                task = TakeDueTimer(Clock::now());
                if (!task) g_cv.wait_until(lock, NextDue(Clock::now()), [] { return !g_tasks.empty(); });
            }
            if (!task && !g_tasks.empty()) {
                task = std::move(g_tasks.front());
                g_tasks.pop_front();
            }
        }
        if (task) task();
    }
}

}  // namespace main_loop

void PostTask(std::function<void()> fn) {
    main_loop::Queue(std::move(fn));
}

int StartTimer(int intervalMs, std::function<void()> fn) {
    gui_bridge::AssertGuiThread();
    std::lock_guard lock(g_mutex);
    const auto interval = std::chrono::milliseconds(intervalMs);
    const int id = g_nextTimer++;
    g_timers[id] = Timer{interval, Clock::now() + interval, std::move(fn)};
    return id;
}

void StopTimer(int id) {
    gui_bridge::AssertGuiThread();
    std::lock_guard lock(g_mutex);
    g_timers.erase(id);
}
