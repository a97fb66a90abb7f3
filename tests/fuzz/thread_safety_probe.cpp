// Compiled twice when the clang preset is configured: with the lock taken it
// must compile, without it the thread-safety analysis must refuse it, or the
// marks in base/thread_safety.h check nothing.

#include "thread_safety.h"

class Counter {
public:
    void Add() {
#ifdef MENDLE_PROBE_LOCKED
        const MutexLock lock(m_mutex);
#endif
        ++m_count;
    }

private:
    Mutex m_mutex;
    int m_count GUARDED_BY(m_mutex) = 0;
};

int main() {
    Counter counter;
    counter.Add();
    return 0;
}
