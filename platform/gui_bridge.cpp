/*
 * Moves work from any thread to the GUI thread through a locked queue and a pipe that a Qt socket
 * notifier watches. Call and Post queue a function and write one byte; the event loop then enters
 * RunQueuedCalls, which runs the queue in order and signals the condition variable Call waits on.
 * Attach must come first, because calls are refused until the notifier exists. After Shutdown they
 * are refused again until another Attach.
 */
#include "gui_bridge.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "thread_safety.h"

namespace gui_bridge {
namespace {

Mutex g_mutex;
std::condition_variable g_cv;

// Shared by the queue and the waiting caller, so it lives until both have let go. The two flags
// tell the waiter whether it may still give up after shutdown.
struct PendingCall {
    std::function<void()> fn;
    bool started GUARDED_BY(g_mutex) = false;
    bool done GUARDED_BY(g_mutex) = false;
};

bool g_shutDown GUARDED_BY(g_mutex) = false;
std::thread::id g_guiThread GUARDED_BY(g_mutex);
std::vector<std::function<void()>> g_shutdownHooks GUARDED_BY(g_mutex);
// Calls waiting for the GUI thread. Other threads only queue a call and write
// a byte to the wake pipe: they never call into Qt.
std::deque<std::shared_ptr<PendingCall>> g_queue GUARDED_BY(g_mutex);
// Set once by Attach, before the notifier that callers find under g_mutex.
int g_wakeRead = -1;
int g_wakeWrite = -1;
QSocketNotifier* g_notifier GUARDED_BY(g_mutex) = nullptr;

// Touched on the GUI thread only.
int g_foreignDepth = 0;
bool g_ownCode = false;

void RunQueuedCalls() {
    char drain[64];
    // The pipe is emptied before the queue is read. A call queued later writes a new byte and
    // wakes the loop again; the other order could swallow that wake-up.
    while (read(g_wakeRead, drain, sizeof drain) > 0) {
    }
    for (;;) {
        std::shared_ptr<PendingCall> call;
        {
            const MutexLock lock(g_mutex);
            if (g_shutDown || g_queue.empty()) return;
            call = g_queue.front();
            g_queue.pop_front();
            call->started = true;
        }
        // The function runs without g_mutex held, since it may use Call or Post, which lock it.
        ++g_foreignDepth;
        bool savedOwn = g_ownCode;
        // Work for another thread can arrive in an event loop nested inside a handler. Clearing
        // the mark makes it count as foreign, and the handler's own state returns afterwards.
        g_ownCode = false;
        call->fn();
        g_ownCode = savedOwn;
        --g_foreignDepth;
        {
            const MutexLock lock(g_mutex);
            call->done = true;
        }
        g_cv.notify_all();
    }
}

}  // namespace

void Attach() {
    const MutexLock lock(g_mutex);
    g_guiThread = std::this_thread::get_id();
    g_shutDown = false;
    // The pipe and notifier are made once and survive Shutdown, so attaching again only resets the
    // thread and the flag.
    if (g_notifier == nullptr) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
        g_wakeRead = fds[0];
        g_wakeWrite = fds[1];
        g_notifier = new QSocketNotifier(g_wakeRead, QSocketNotifier::Read);
        QObject::connect(g_notifier, &QSocketNotifier::activated, [] { RunQueuedCalls(); });
    }
}

bool OnGuiThread() {
    const MutexLock lock(g_mutex);
    return std::this_thread::get_id() == g_guiThread;
}

void CheckGuiThread(const char* function) {
    bool wrongThread = false;
    {
        const MutexLock lock(g_mutex);
        wrongThread = g_guiThread != std::thread::id() && std::this_thread::get_id() != g_guiThread;
    }
    if (!wrongThread) return;
    std::fprintf(stderr, "mendle: %s is for the GUI thread only and was called on another thread\n",
                 function);
    std::fflush(stderr);
    std::abort();
}

bool Call(const std::function<void()>& fn) {
    auto call = std::make_shared<PendingCall>();
    {
        const MutexLock lock(g_mutex);
        if (g_shutDown || g_notifier == nullptr) {
            return false;
        }
        if (std::this_thread::get_id() == g_guiThread) {
            // An empty pointer marks the inline case, which runs below once the lock is released.
            // Queuing here would make the GUI thread wait for itself.
            call.reset();
        } else {
            call->fn = fn;
            g_queue.push_back(call);
        }
    }
    if (!call) {
        fn();
        return true;
    }
    const char wake = 1;
    // A full pipe already holds a wake-up.
    while (write(g_wakeWrite, &wake, 1) < 0 && errno == EINTR) {
    }
    MutexLock lock(g_mutex);
    // A call that has started is waited for even after shutdown: it may still
    // use what the caller passed by reference.
    while (!call->done && !(g_shutDown && !call->started)) lock.Wait(g_cv);
    // False here means shutdown dropped the call before it started.
    return call->done;
}

bool Post(std::function<void()> fn) {
    auto call = std::make_shared<PendingCall>();
    call->fn = std::move(fn);
    {
        const MutexLock lock(g_mutex);
        if (g_shutDown || g_notifier == nullptr) return false;
        g_queue.push_back(std::move(call));
    }
    const char wake = 1;
    while (write(g_wakeWrite, &wake, 1) < 0 && errno == EINTR) {
    }
    return true;
}

bool InForeignCall() {
    gui_bridge::AssertGuiThread();
    return g_foreignDepth > 0 && !g_ownCode;
}

// Saving the previous mark lets scopes nest.
OwnCodeScope::OwnCodeScope() : m_saved(g_ownCode) {
    AssertGuiThread();
    g_ownCode = true;
}

OwnCodeScope::~OwnCodeScope() {
    g_ownCode = m_saved;
}

void Shutdown() {
    std::vector<std::function<void()>> hooks;
    {
        const MutexLock lock(g_mutex);
        if (g_shutDown) {
            return;
        }
        g_shutDown = true;
        // Each hook is taken out and run once, without the lock, so it may use bridge functions
        // that take it.
        hooks.swap(g_shutdownHooks);
        // Callers hold their own reference to a dropped call, so they can still read its flags
        // when woken.
        g_queue.clear();
    }
    g_cv.notify_all();
    for (auto& hook : hooks) {
        hook();
    }
}

void OnShutdown(const std::function<void()>& hook) {
    const MutexLock lock(g_mutex);
    g_shutdownHooks.push_back(hook);
}

}  // namespace gui_bridge
