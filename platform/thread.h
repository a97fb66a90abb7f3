#pragma once
// A worker thread owned by whoever starts it: never detached while its owner
// lives. Stop asks the body to end (through the request given at start) and
// joins it within a bound; a body that has not ended by then is reported on
// standard error with the worker's name, not forgotten.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class WorkerThread {
public:
    explicit WorkerThread(std::string name);
    // Stops the worker (within kDefaultBound) if it still runs.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    static constexpr std::chrono::milliseconds kDefaultBound{10000};

    // Runs body on a thread of its own; requestStop (any thread) should make
    // it return soon. False, with nothing started, when a body still runs or
    // no thread can be had. A thread whose body has returned is joined first.
    bool Start(std::function<void()> body, std::function<void()> requestStop = {});
    // From Start until the body has returned.
    bool Running() const;
    // Waits at most bound for the body to return, then joins the thread;
    // true when no body runs any more.
    bool Join(std::chrono::milliseconds bound);
    // Asks the body to end, then Join(bound). A body still running at the
    // bound is reported; false then.
    bool Stop(std::chrono::milliseconds bound = kDefaultBound);

private:
    struct State;
    std::string m_name;
    std::shared_ptr<State> m_state;
    std::function<void()> m_requestStop;
    std::thread m_thread;
};
