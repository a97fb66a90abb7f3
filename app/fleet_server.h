#pragma once
// The headless server with --repeat: one good copy, many damaged machines,
// served by the engine's RunFleet. Its log is one stream of lines, each a
// time, the client (or "-") and a named event:
//   2026-12-25T15:04:05.123Z 127.0.0.1:40312 announce size=67108864 block=16KB
// With -v it shows instead what the window's server shows (FleetFormLog).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine.h"
#include "thread_safety.h"

// text with every control byte (C0, DEL and C1) and every byte that is not
// part of valid UTF-8 written as \xNN, so that nothing a peer sent reaches a
// terminal that shows the log as anything but text.
std::string EscapedLogText(std::string_view text);

// Whole lines from many threads, written by a thread of their own so that
// no exchange ever waits on the output: each line is queued (a bounded
// queue) and the writer takes them in order, so lines of different exchanges
// interleave but never mix. While the output is blocked and the queue full,
// lines are dropped and counted, and the count is written once the queue has
// drained. At the end what is queued gets a short while to leave, no more.
class FleetLines {
public:
    FleetLines(FILE* out, FILE* err);
    ~FleetLines();
    FleetLines(const FleetLines&) = delete;
    FleetLines& operator=(const FleetLines&) = delete;

    // Each line of text (a box holds several) begins with prefix. Any thread.
    void Out(const std::string& prefix, const std::string& text) { Queue(m_out, prefix, text); }
    void Err(const std::string& prefix, const std::string& text) { Queue(m_err, prefix, text); }

    // The line that tells how many lines were dropped, on out; and work the
    // writer does about once a second (held-back summaries). Set both before
    // the first line; each runs on the writer's thread.
    void SetDroppedLine(std::function<std::string(uint64_t dropped)> line);
    void SetTick(std::function<void()> tick);
    // Writes what is queued (within the bound) and ends the writer; its
    // owner calls it before what the tick uses goes away. Idempotent.
    void Finish();

    // Lines and bytes the queue holds at most.
    static constexpr size_t kQueuedLines = 4096;
    static constexpr size_t kQueuedBytes = size_t{1} << 20;
    // How long the lines queued at the end may take to leave.
    static constexpr std::chrono::milliseconds kFinishBound{500};

private:
    struct Line {
        FILE* stream;
        std::string text;  // with its newline
    };
    void Queue(FILE* stream, const std::string& prefix, const std::string& text);
    void Writer();
    // False once the output failed or the end's bound passed.
    bool WriteAll(FILE* stream, const std::string& text);

    FILE* const m_out;
    FILE* const m_err;
    int m_wake[2] = {-1, -1};  // readable once Finish began
    Mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Line> m_queue GUARDED_BY(m_mutex);
    size_t m_queuedBytes GUARDED_BY(m_mutex) = 0;
    uint64_t m_dropped GUARDED_BY(m_mutex) = 0;
    bool m_finishing GUARDED_BY(m_mutex) = false;
    std::chrono::steady_clock::time_point m_finishBy GUARDED_BY(m_mutex);  // once finishing
    std::function<std::string(uint64_t)> m_droppedLine GUARDED_BY(m_mutex);
    std::function<void()> m_tick GUARDED_BY(m_mutex);
    std::thread m_writer;
};

// The fleet's log: a line for each event of the fleet and of each exchange,
// nothing per block; quiet prints none. Times are UTC to the millisecond.
class FleetLog final : public FleetObserver {
public:
    FleetLog(FILE* out, const FleetOptions& options, bool quiet = false,
             std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now);
    ~FleetLog() override;

    void OnEvent(const ExchangeEvent& event) override;
    ExchangeObserver& ExchangeBegan(uint64_t id, const std::string& peer) override;
    void ExchangeEnded(uint64_t id, const ExchangeResult& result) override;
    // The last line of a fleet that was stopped.
    void Stopped(const FleetResult& result);

    class ExchangeLog;
    // "TIME CLIENT TEXT" as one line; what a peer sent in it is escaped.
    void Write(const std::string& client, const std::string& text);

    // Refusals and early closes from one address: the first few of each
    // interval are logged one by one, the rest counted and told in one line
    // when the interval is over.
    static constexpr std::chrono::seconds kBurstInterval{10};
    static constexpr int kBurstLinesFreely = 20;
    static constexpr size_t kBurstAddresses = 4096;  // addresses tracked; others share one count

private:
    struct Burst {
        std::chrono::system_clock::time_point since;
        int logged = 0;
        int64_t held = 0;
    };
    // Whether a refusal or early close from address is logged one by one.
    bool Admitted(const std::string& address);
    // "N more refused or closed early in S" for address, when burst held any.
    void TellBurst(const std::string& address, const Burst& burst, std::chrono::system_clock::time_point now);
    // The counts of intervals that are over (all of them when final).
    void TellBursts(bool final);

    FleetLines m_lines;
    const bool m_quiet;
    const std::chrono::milliseconds m_handshakeTimeout;
    const int m_maxPerAddress;
    const std::function<std::chrono::system_clock::time_point()> m_clock;
    Mutex m_mutex;
    std::map<uint64_t, std::unique_ptr<ExchangeLog>> m_exchanges GUARDED_BY(m_mutex);
    Mutex m_burstMutex;
    std::map<std::string, Burst> m_bursts GUARDED_BY(m_burstMutex);  // by address
};

// The fleet's events as the window's server shows them (-v): status lines on
// out, log lines and boxes on err, each line of an exchange beginning with
// its client, "[10.0.0.7:51234] ". programName leads the fleet's own failure
// lines ("mendle-cli: bind 0.0.0.0:5198: Address already in use").
class FleetFormLog final : public FleetObserver {
public:
    FleetFormLog(FILE* out, FILE* err, std::string programName, int maxPerAddress = kDefaultMaxPerAddress);
    ~FleetFormLog() override;

    void OnEvent(const ExchangeEvent& event) override;
    ExchangeObserver& ExchangeBegan(uint64_t id, const std::string& peer) override;
    void ExchangeEnded(uint64_t id, const ExchangeResult& result) override;

    // The lines of a fleet that could not start, and the summary of one that stopped.
    void StartFailed(const FleetResult& result);
    void Stopped(const FleetResult& result);

    class ExchangeLog;

private:
    FleetLines m_lines;
    const std::string m_programName;
    const int m_maxPerAddress;
    Mutex m_mutex;
    std::map<uint64_t, std::unique_ptr<ExchangeLog>> m_exchanges GUARDED_BY(m_mutex);
};

// Serves until SIGINT or SIGTERM (taken on a thread of its own), then ends
// every running exchange, logs the fleet's figures and gives
// kExitInterrupted; a start that fails gives its reason on err and its exit
// status at once. The log goes to out (formLines: the window's lines on out
// and err; quiet: none). Its own stop signal replaces settings.stop.
int RunFleetServer(const FleetOptions& settings, bool formLines = false, bool quiet = false,
                   FILE* out = stdout, FILE* err = stderr);
