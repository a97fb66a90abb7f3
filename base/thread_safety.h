#pragma once
// Locking the compiler checks: clang's -Wthread-safety reads these marks (data
// GUARDED_BY a mutex, functions that REQUIRES it held, locks that ACQUIRE and
// RELEASE it); other compilers see nothing. libstdc++'s std::mutex carries no
// marks, so shared state is guarded by Mutex and taken with MutexLock.
// Below every layer: any folder may include it.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MENDLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MENDLE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MENDLE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MENDLE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MENDLE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MENDLE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MENDLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MENDLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MENDLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MENDLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MENDLE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MENDLE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MENDLE_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds a Mutex for its scope (and can let it go and take it again, as
// std::unique_lock can); Wait and WaitFor wait on a condition variable with it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { m_lock.unlock(); }
    void Lock() ACQUIRE() { m_lock.lock(); }

    // The waits hold the mutex again on return, as the analysis assumes; the
    // caller tests its condition in its own loop, under the lock.
    void Wait(std::condition_variable& condition) { condition.wait(m_lock); }
    template <class Duration>
    std::cv_status WaitFor(std::condition_variable& condition, const Duration& duration) {
        return condition.wait_for(m_lock, duration);
    }
    template <class TimePoint>
    std::cv_status WaitUntil(std::condition_variable& condition, const TimePoint& until) {
        return condition.wait_until(m_lock, until);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};
