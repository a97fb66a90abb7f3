#pragma once
// Carries calls from any thread onto the GUI thread and waits until they have
// finished. A call made on the GUI thread runs inline. After Shutdown() every
// waiter is woken and later calls are refused, so a thread still running when
// the window closes never touches a destroyed form.

#include <functional>
#include <source_location>

namespace gui_bridge {

// Binds the bridge to the calling thread, which must run the Qt event loop.
void Attach();
bool OnGuiThread();

// Ends the program with a message naming function when called on another
// thread than the attached GUI thread (nothing is attached: nothing to check).
void CheckGuiThread(const char* function);

// The first line of every "GUI thread only" function: checked in debug and
// test builds, nothing in release builds.
#if defined(__cpp_lib_source_location)
inline void AssertGuiThread(const std::source_location& where = std::source_location::current()) {
#if MENDLE_CHECK_AFFINITY
    CheckGuiThread(where.function_name());
#else
    (void)where;
#endif
}
#else
// Clang 14 over libstdc++ has no std::source_location: the function's bare name.
inline void AssertGuiThread(const char* function = __builtin_FUNCTION()) {
#if MENDLE_CHECK_AFFINITY
    CheckGuiThread(function);
#else
    (void)function;
#endif
}
#endif

// Runs fn on the GUI thread and returns after it has run; false if the bridge
// was shut down before fn could run.
bool Call(const std::function<void()>& fn);

// Queues fn for the GUI thread and returns at once; calls run in the order
// they were queued, Call's among them. False if the bridge was shut down (fn
// then never runs). On the GUI thread itself fn is queued too.
bool Post(std::function<void()> fn);

// True while the GUI thread runs a call on behalf of another thread. Handlers
// dispatched from inside such a call see false.
bool InForeignCall();

// Marks the GUI thread's own code for the lifetime of the object (handlers
// dispatched during a foreign call).
class OwnCodeScope {
public:
    OwnCodeScope();
    ~OwnCodeScope();
    OwnCodeScope(const OwnCodeScope&) = delete;
    OwnCodeScope& operator=(const OwnCodeScope&) = delete;

private:
    bool m_saved;
};

// Wakes every waiter and refuses later calls.
void Shutdown();

// Registers a hook run (on the GUI thread) at shutdown, e.g. to close open boxes.
void OnShutdown(const std::function<void()>& hook);

}  // namespace gui_bridge
