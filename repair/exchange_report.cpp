/*
 * Keeps one set of figures and hands it to the observer within the caller's own call, thinning
 * progress by time: m_unsent marks figures the observer has not seen, and events, phases and quiet
 * notices flush those first.
 */
#include "exchange_report.h"

void ExchangeReport::Event(ExchangeEventKind kind, int64_t number, std::string text, int32_t blockSizeKB) {
    Flush();
    ExchangeEvent event;
    event.kind = kind;
    event.phase = m_figures.phase;
    event.number = number;
    event.blockSizeKB = blockSizeKB;
    event.text = std::move(text);
    m_observer.OnEvent(event);
}

void ExchangeReport::Phase(ExchangePhase phase, int64_t blocksTotal, int64_t bytesTotal) {
    Flush();
    m_figures = ExchangeProgress{phase, 0, blocksTotal, 0, bytesTotal};
    ExchangeEvent event;
    event.kind = ExchangeEventKind::PhaseBegan;
    event.phase = phase;
    event.number = blocksTotal;
    m_observer.OnEvent(event);
}

void ExchangeReport::Totals(int64_t blocksTotal, int64_t bytesTotal) {
    m_figures.blocksTotal = blocksTotal;
    m_figures.bytesTotal = bytesTotal;
    m_unsent = true;
}

void ExchangeReport::Progress(int64_t blocksDone, int64_t bytesDone) {
    // Unchanged figures still pass while something is unsent, so a repeated call can deliver new
    // totals or a step the interval held back.
    if (blocksDone == m_figures.blocksDone && bytesDone == m_figures.bytesDone && !m_unsent) return;
    m_figures.blocksDone = blocksDone;
    m_figures.bytesDone = bytesDone;
    m_figures.quietMs = 0;
    m_unsent = true;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastSent < kProgressInterval) return;
    m_lastSent = now;
    m_unsent = false;
    m_observer.OnProgress(m_figures);
}

void ExchangeReport::Flush() {
    if (!m_unsent) return;
    m_unsent = false;
    // Restarts the interval, so a Progress that follows at once is held.
    m_lastSent = std::chrono::steady_clock::now();
    m_observer.OnProgress(m_figures);
}

void ExchangeReport::Quiet(std::chrono::milliseconds quiet) {
    Flush();
    m_figures.quietMs = quiet.count();
    m_observer.OnProgress(m_figures);
    // Cleared so that a Flush after a later Totals does not report the silence again.
    m_figures.quietMs = 0;
}
