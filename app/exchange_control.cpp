#include "exchange_control.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "gui_bridge.h"
#include "message_box.h"
#include "engine.h"
#include "thread.h"
#include "thread_safety.h"

namespace exchange_control {
namespace {
Mutex g_mutex;
std::condition_variable g_cv;
bool g_running GUARDED_BY(g_mutex) = false;
bool g_haveEnd GUARDED_BY(g_mutex) = false;
ExchangeEnd g_lastEnd GUARDED_BY(g_mutex) = ExchangeEnd::Completed;
// Its flag is the stop flag; it shuts the engine's sockets down at a request.
StopSignal g_signal;
// Declared last: destroyed first, while what its stop request uses still exists.
WorkerThread g_worker("exchange");
}  // namespace

bool StartWorker(void (*proc)(void*), void* arg, int socket) {
    {
        const MutexLock lock(g_mutex);
        if (g_running) return false;
    }
    // The last worker has told its end; all it has left is to return.
    if (!g_worker.Join(std::chrono::seconds(1))) return false;
    {
        const MutexLock lock(g_mutex);
        g_running = true;
    }
    g_signal.Reset();
    if (socket >= 0) g_signal.Watch(socket);
    if (g_worker.Start([proc, arg] { proc(arg); }, [] { Cancel(); })) return true;
    WorkerEnded(ExchangeEnd::ConnectionLost);
    return false;
}

void WorkerEnded(ExchangeEnd end) {
    const MutexLock lock(g_mutex);
    g_running = false;
    g_haveEnd = true;
    g_lastEnd = end;
    g_cv.notify_all();
}

void AddSocket(int socket) {
    if (socket >= 0) g_signal.Watch(socket);
}

void RemoveSocket(int socket) {
    g_signal.Unwatch(socket);
}

bool Running() {
    const MutexLock lock(g_mutex);
    return g_running;
}

void Cancel() {
    if (Running()) g_signal.Request();
}

bool StopRequested() {
    return g_signal.Requested();
}

const std::atomic<bool>* StopFlag() {
    return g_signal.Flag();
}

StopSignal& Signal() {
    return g_signal;
}

bool EndRunningExchange(std::chrono::milliseconds bound) {
    CloseAllMessageBoxes();
    gui_bridge::Shutdown();
    return g_worker.Stop(bound);
}

bool LastEnd(ExchangeEnd& end) {
    const MutexLock lock(g_mutex);
    end = g_lastEnd;
    return g_haveEnd;
}

}  // namespace exchange_control
