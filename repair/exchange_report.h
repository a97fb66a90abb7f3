#pragma once
// The engine's side of what an exchange reports (exchange_events.h): what
// the sessions and the engine's calls tell their observer through.

#include <chrono>
#include <cstdint>
#include <string>

#include "exchange_events.h"

// The session's side of an observer: events pass straight on; progress is
// stored on every block and handed on at most every kProgressInterval, and
// the last figures of a phase always before the next event.
class ExchangeReport {
public:
    explicit ExchangeReport(ExchangeObserver& observer, ExchangePhase phase = ExchangePhase::Handshake)
        : m_observer(observer) {
        m_figures.phase = phase;
    }
    // The last figures go out whatever way the session ends.
    ~ExchangeReport() { Flush(); }
    ExchangeReport(const ExchangeReport&) = delete;
    ExchangeReport& operator=(const ExchangeReport&) = delete;

    void Event(ExchangeEventKind kind, int64_t number = 0, std::string text = {}, int32_t blockSizeKB = 0);
    // Ends the phase before (its last figures), then tells the new one, with figures at zero of totals.
    void Phase(ExchangePhase phase, int64_t blocksTotal = 0, int64_t bytesTotal = 0);
    void Progress(int64_t blocksDone, int64_t bytesDone);
    // The phase's totals, grown as the peer tells more (a summary server
    // learns which blocks are asked for one request at a time).
    void Totals(int64_t blocksTotal, int64_t bytesTotal);
    // The connection has moved nothing for quiet: the figures go on at once, with it.
    void Quiet(std::chrono::milliseconds quiet);
    // The figures not yet handed on, if any.
    void Flush();

    const ExchangeProgress& Figures() const { return m_figures; }
    // For a session that reports on its own, once what is held here went out.
    ExchangeObserver& Observer() {
        Flush();
        return m_observer;
    }

private:
    ExchangeObserver& m_observer;
    ExchangeProgress m_figures;
    bool m_unsent = false;
    std::chrono::steady_clock::time_point m_lastSent{};
};
