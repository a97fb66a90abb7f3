// The bridge over the terminal's main loop: a call from another thread is
// queued on the loop and its caller waits until the main thread has run it.
#include "gui_bridge.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "main_loop.h"

namespace gui_bridge {
namespace {

struct PendingCall {
    std::function<void()> fn;
    bool started = false;
    bool done = false;
    bool abandoned = false;  // its caller was refused: it never runs
};

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_attached = false;
bool g_shutDown = false;
std::thread::id g_guiThread;
std::vector<std::function<void()>> g_shutdownHooks;

// Touched on the GUI thread only.
int g_foreignDepth = 0;
bool g_ownCode = false;

void RunCall(const std::shared_ptr<PendingCall>& call) {
    {
        std::lock_guard lock(g_mutex);
        if (g_shutDown || call->abandoned) return;  // its caller has been woken and refused
        call->started = true;
    }
    ++g_foreignDepth;
    const bool savedOwn = g_ownCode;
    g_ownCode = false;
    call->fn();
    g_ownCode = savedOwn;
    --g_foreignDepth;
    {
        std::lock_guard lock(g_mutex);
        call->done = true;
    }
    g_cv.notify_all();
}

}  // namespace

void Attach() {
    std::lock_guard lock(g_mutex);
    g_guiThread = std::this_thread::get_id();
    g_attached = true;
    g_shutDown = false;
}

bool OnGuiThread() {
    std::lock_guard lock(g_mutex);
    return std::this_thread::get_id() == g_guiThread;
}

void CheckGuiThread(const char* function) {
    bool wrongThread = false;
    {
        std::lock_guard lock(g_mutex);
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
        std::lock_guard lock(g_mutex);
        if (g_shutDown || !g_attached) return false;
        if (std::this_thread::get_id() == g_guiThread) call.reset();
    }
    if (!call) {
        fn();
        return true;
    }
    call->fn = fn;
    main_loop::Queue([call] { RunCall(call); });
    std::unique_lock lock(g_mutex);
    // A call that has started is waited for even after shutdown: it may still
    // use what the caller passed by reference.
    g_cv.wait(lock, [&] { return call->done || (g_shutDown && !call->started); });
    if (!call->done) call->abandoned = true;
    return call->done;
}

bool Post(std::function<void()> fn) {
    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard lock(g_mutex);
        if (g_shutDown || !g_attached) return false;
    }
    call->fn = std::move(fn);
    main_loop::Queue([call] { RunCall(call); });
    return true;
}

bool InForeignCall() {
    AssertGuiThread();
    return g_foreignDepth > 0 && !g_ownCode;
}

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
        std::lock_guard lock(g_mutex);
        if (g_shutDown) return;
        g_shutDown = true;
        hooks.swap(g_shutdownHooks);
    }
    g_cv.notify_all();
    for (auto& hook : hooks) hook();
}

void OnShutdown(const std::function<void()>& hook) {
    std::lock_guard lock(g_mutex);
    g_shutdownHooks.push_back(hook);
}

}  // namespace gui_bridge
