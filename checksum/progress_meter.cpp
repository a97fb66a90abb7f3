#include "progress_meter.h"

namespace {
// From this count on the bar's own scale would not fit its 16-bit bounds.
constexpr int32_t kLargeCount = 65000;
constexpr int32_t kSteps = 50;
}  // namespace

void ProgressMeter::Begin(int32_t count, int32_t top) {
    if (count >= kLargeCount) {
        m_bar.SetRange(0, kSteps);
        m_bar.SetStep(1);
        m_nInterval = count / kSteps;
        m_nTop = kSteps;
    } else if (count >= kSteps) {
        m_bar.SetRange(0, top);
        m_bar.SetStep(top / kSteps);
        m_nInterval = count / kSteps;
        m_nTop = top;
    } else {
        m_bar.SetRange(0, top);
        m_bar.SetStep(1);
        m_nInterval = 1;
        m_nTop = top;
    }
    m_bar.SetPos(0);
    m_nLastPos = -1;
    m_bStepping = true;
}

bool ProgressMeter::Tick(int32_t n) {
    if (!m_bStepping || n % m_nInterval != 0) return false;
    m_bar.StepIt();
    const int p = m_bar.GetPos();
    if (p < m_nLastPos) {
        // The step ran past the upper bound and the bar started over: pin it full.
        m_bar.SetPos(m_nTop);
        m_bStepping = false;
    }
    m_nLastPos = p;
    return true;
}
