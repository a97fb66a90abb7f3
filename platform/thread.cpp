/*
 * Runs one body at a time on an owned thread and waits for its end within a bound. A flag in the
 * shared State goes up before the thread exists and down once the body returns; the waits go by
 * it, so the thread is joined only when that cannot block for long. The thread handle itself has
 * no lock: Start, Join and Stop must not overlap.
 */
#include "thread.h"

#include <condition_variable>
#include <cstdio>
#include <system_error>

#include "thread_safety.h"

// Shared with the thread, so that a body abandoned at the owner's end never
// touches freed memory.
struct WorkerThread::State {
    Mutex mutex;
    std::condition_variable ended;
    bool running GUARDED_BY(mutex) = false;
};

WorkerThread::WorkerThread(std::string name) : m_name(std::move(name)), m_state(std::make_shared<State>()) {}

WorkerThread::~WorkerThread() {
    if (!m_thread.joinable()) return;
    if (!Stop()) {
        // Reported by Stop; joining would hang the program's end.
        m_thread.detach();
    }
}

bool WorkerThread::Start(std::function<void()> body, std::function<void()> requestStop) {
    if (Running()) return false;
    if (m_thread.joinable()) m_thread.join();  // its body has returned
    {
        const MutexLock lock(m_state->mutex);
        // Set before the thread exists: a quick body could otherwise clear the flag first and
        // leave it up for good.
        m_state->running = true;
    }
    m_requestStop = std::move(requestStop);
    try {
        m_thread = std::thread([state = m_state, body = std::move(body)] {
            // An exception leaving body would terminate the program.
            body();
            const MutexLock lock(state->mutex);
            state->running = false;
            state->ended.notify_all();
        });
    } catch (const std::system_error&) {
        const MutexLock lock(m_state->mutex);
        m_state->running = false;
        return false;
    }
    return true;
}

bool WorkerThread::Running() const {
    const MutexLock lock(m_state->mutex);
    return m_state->running;
}

bool WorkerThread::Join(std::chrono::milliseconds bound) {
    {
        MutexLock lock(m_state->mutex);
        // A fixed deadline, so early wakeups do not lengthen the wait.
        const auto until = std::chrono::steady_clock::now() + bound;
        while (m_state->running) {
            if (lock.WaitUntil(m_state->ended, until) == std::cv_status::timeout && m_state->running)
                return false;
        }
    }
    if (m_thread.joinable()) m_thread.join();
    return true;
}

bool WorkerThread::Stop(std::chrono::milliseconds bound) {
    // Called with the mutex free; the body may return just before, so the request must tolerate
    // that.
    if (Running() && m_requestStop) m_requestStop();
    if (Join(bound)) return true;
    std::fprintf(stderr, "mendle: the %s worker did not end within %lld ms\n", m_name.c_str(),
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    return false;
}
