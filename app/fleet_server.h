#pragma once
// The headless server with --repeat: one good copy, many damaged machines,
// served by the engine's RunFleet. Its log is one stream of lines, each a
// time, the client (or "-") and a named event:
//   2026-12-25T15:04:05.123Z 127.0.0.1:40312 announce size=67108864 block=16KB
// With -v it shows instead what the window's server shows (FleetFormLog).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"

// Whole lines from many threads; each line leaves in one write, so lines of
// different exchanges interleave but never mix.
class FleetLines {
public:
    FleetLines(FILE* out, FILE* err) : m_out(out), m_err(err) {}
    // Each line of text (a box holds several) begins with prefix.
    void Out(const std::string& prefix, const std::string& text) { Write(m_out, prefix, text); }
    void Err(const std::string& prefix, const std::string& text) { Write(m_err, prefix, text); }

private:
    void Write(FILE* stream, const std::string& prefix, const std::string& text);

    std::mutex m_mutex;
    FILE* m_out;
    FILE* m_err;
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
    // "TIME CLIENT TEXT" in one write.
    void Write(const std::string& client, const std::string& text);

private:
    FleetLines m_lines;
    const bool m_quiet;
    const std::chrono::milliseconds m_handshakeTimeout;
    const int m_maxPerAddress;
    const std::function<std::chrono::system_clock::time_point()> m_clock;
    std::mutex m_mutex;
    std::map<uint64_t, std::unique_ptr<ExchangeLog>> m_exchanges;  // under m_mutex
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
    std::mutex m_mutex;
    std::map<uint64_t, std::unique_ptr<ExchangeLog>> m_exchanges;  // under m_mutex
};

// Serves until SIGINT or SIGTERM (taken on a thread of its own), then ends
// every running exchange, logs the fleet's figures and gives
// kExitInterrupted; a start that fails gives its reason on err and its exit
// status at once. The log goes to out (formLines: the window's lines on out
// and err; quiet: none). Its own stop signal replaces settings.stop.
int RunFleetServer(const FleetOptions& settings, bool formLines = false, bool quiet = false,
                   FILE* out = stdout, FILE* err = stderr);
