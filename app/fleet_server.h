#pragma once
// The headless server with --repeat: one good copy, many damaged machines,
// served by the engine's RunFleet. This is the fleet's log: status lines on
// out and log lines and boxes on err, as the window's server shows them, each
// line of an exchange beginning with its client, "[10.0.0.7:51234] ".

#include <chrono>
#include <cstdint>
#include <cstdio>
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

// The fleet's events as lines. programName leads the fleet's own failure
// lines ("mendle-cli: bind [::]:5198: Address already in use").
class FleetLog final : public FleetObserver {
public:
    FleetLog(FILE* out, FILE* err, std::string programName, int maxPerAddress = kDefaultMaxPerAddress);
    ~FleetLog() override;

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
// every running exchange, prints the summary and gives kExitInterrupted; a
// start that fails gives its exit status at once. Status lines go to out, log
// lines and boxes to err.
// Its own stop signal replaces settings.stop.
int RunFleetServer(const FleetOptions& settings, FILE* out = stdout, FILE* err = stderr);
