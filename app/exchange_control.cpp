#include "exchange_control.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "gui_bridge.h"
#include "message_box.h"
#include "socket_layer.h"
#include "thread.h"

namespace exchange_control {
namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_running = false;
bool g_haveEnd = false;
ExchangeEnd g_lastEnd = ExchangeEnd::Completed;
std::vector<int> g_sockets;
std::atomic<bool> g_stop{false};
// Declared last: destroyed first, while what its stop request uses still exists.
WorkerThread g_worker("exchange");
}  // namespace

bool StartWorker(void (*proc)(void*), void* arg, int socket) {
    {
        std::lock_guard lock(g_mutex);
        if (g_running) return false;
    }
    // The last worker has told its end; all it has left is to return.
    if (!g_worker.Join(std::chrono::seconds(1))) return false;
    {
        std::lock_guard lock(g_mutex);
        g_running = true;
        g_stop = false;
        if (socket >= 0) g_sockets.push_back(socket);
    }
    if (g_worker.Start([proc, arg] { proc(arg); }, [] { Cancel(); })) return true;
    WorkerEnded(ExchangeEnd::ConnectionLost);
    return false;
}

void WorkerEnded(ExchangeEnd end) {
    std::lock_guard lock(g_mutex);
    g_running = false;
    g_haveEnd = true;
    g_lastEnd = end;
    g_sockets.clear();
    g_cv.notify_all();
}

void AddSocket(int socket) {
    if (socket < 0) return;
    std::lock_guard lock(g_mutex);
    g_sockets.push_back(socket);
}

void RemoveSocket(int socket) {
    std::lock_guard lock(g_mutex);
    g_sockets.erase(std::remove(g_sockets.begin(), g_sockets.end(), socket), g_sockets.end());
}

bool Running() {
    std::lock_guard lock(g_mutex);
    return g_running;
}

void Cancel() {
    std::lock_guard lock(g_mutex);
    if (g_running) g_stop = true;
    for (int socket : g_sockets) ShutdownSocket(socket);
}

bool StopRequested() {
    return g_stop.load();
}

const std::atomic<bool>* StopFlag() {
    return &g_stop;
}

bool WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_mutex);
    return g_cv.wait_for(lock, timeout, [] { return !g_running; });
}

bool EndRunningExchange(std::chrono::milliseconds bound) {
    CloseAllMessageBoxes();
    gui_bridge::Shutdown();
    return g_worker.Stop(bound);
}

bool LastEnd(ExchangeEnd& end) {
    std::lock_guard lock(g_mutex);
    end = g_lastEnd;
    return g_haveEnd;
}

}  // namespace exchange_control
