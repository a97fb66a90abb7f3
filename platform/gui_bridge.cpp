#include "gui_bridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gui_bridge {
namespace {

struct PendingCall {
    std::function<void()> fn;
    bool started = false;
    bool done = false;
};

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_shutDown = false;
std::thread::id g_guiThread;
QObject* g_receiver = nullptr;
std::vector<std::function<void()>> g_shutdownHooks;

// Touched on the GUI thread only.
int g_foreignDepth = 0;
bool g_ownCode = false;

const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class CallEvent : public QEvent {
public:
    explicit CallEvent(std::shared_ptr<PendingCall> call) : QEvent(kCallEvent), m_call(std::move(call)) {}
    std::shared_ptr<PendingCall> m_call;
};

class Receiver : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != kCallEvent) {
            return QObject::event(e);
        }
        auto call = static_cast<CallEvent*>(e)->m_call;
        {
            std::lock_guard lock(g_mutex);
            if (g_shutDown) {
                return true;
            }
            call->started = true;
        }
        ++g_foreignDepth;
        bool savedOwn = g_ownCode;
        g_ownCode = false;
        call->fn();
        g_ownCode = savedOwn;
        --g_foreignDepth;
        {
            std::lock_guard lock(g_mutex);
            call->done = true;
        }
        g_cv.notify_all();
        return true;
    }
};

}  // namespace

void Attach() {
    std::lock_guard lock(g_mutex);
    g_guiThread = std::this_thread::get_id();
    g_shutDown = false;
    if (g_receiver == nullptr) {
        g_receiver = new Receiver;
    }
}

bool OnGuiThread() {
    std::lock_guard lock(g_mutex);
    return std::this_thread::get_id() == g_guiThread;
}

bool Call(const std::function<void()>& fn) {
    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard lock(g_mutex);
        if (g_shutDown || g_receiver == nullptr) {
            return false;
        }
        if (std::this_thread::get_id() == g_guiThread) {
            call.reset();
        }
    }
    if (!call) {
        fn();
        return true;
    }
    call->fn = fn;
    QCoreApplication::postEvent(g_receiver, new CallEvent(call));
    std::unique_lock lock(g_mutex);
    // A call that has started is waited for even after shutdown: it may still
    // use what the caller passed by reference.
    g_cv.wait(lock, [&] { return call->done || (g_shutDown && !call->started); });
    return call->done;
}

bool InForeignCall() {
    return g_foreignDepth > 0 && !g_ownCode;
}

OwnCodeScope::OwnCodeScope() : m_saved(g_ownCode) {
    g_ownCode = true;
}

OwnCodeScope::~OwnCodeScope() {
    g_ownCode = m_saved;
}

void Shutdown() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(g_mutex);
        if (g_shutDown) {
            return;
        }
        g_shutDown = true;
        hooks.swap(g_shutdownHooks);
    }
    g_cv.notify_all();
    for (auto& hook : hooks) {
        hook();
    }
}

bool IsShutDown() {
    std::lock_guard lock(g_mutex);
    return g_shutDown;
}

void OnShutdown(const std::function<void()>& hook) {
    std::lock_guard lock(g_mutex);
    g_shutdownHooks.push_back(hook);
}

}  // namespace gui_bridge
