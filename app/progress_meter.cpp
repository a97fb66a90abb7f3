#include "progress_meter.h"

namespace {
// From this count on the bar's own scale would not fit its 16-bit bounds.
constexpr int64_t kLargeCount = 65000;
constexpr int32_t kSteps = 50;
}  // namespace

void ProgressMeter::Begin(int64_t count, int64_t top) {
    if (count >= kLargeCount) {
        m_bar.SetRange(0, kSteps);
        m_bar.SetStep(1);
        m_nInterval = count / kSteps;
        m_nTop = kSteps;
    } else {
        // Below the large count every site's top is within the bar's 16-bit bounds.
        m_nTop = static_cast<int32_t>(top);
        m_bar.SetRange(0, m_nTop);
        m_bar.SetStep(count >= kSteps ? m_nTop / kSteps : 1);
        m_nInterval = count >= kSteps ? count / kSteps : 1;
    }
    m_bar.SetPos(0);
    m_nLastPos = -1;
    m_bStepping = true;
}

bool ProgressMeter::Tick(int64_t n) {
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
