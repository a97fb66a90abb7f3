/*
 * Holds the behaviour of the terminal's controls: each change is brought into range or order,
 * stored, and, for texts and progress bars, reported to the owning dialog. Up-down and list box
 * changes are stored without a report.
 */
#include "widgets.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "dialog.h"
#include "gui_bridge.h"

namespace {
// Keeps the low 16 bits, unsigned: 70000 becomes 4464 and -1 becomes 65535.
int Word(int value) {
    return value & 0xFFFF;
}
// Keeps the low 16 bits, signed: 40000 becomes -25536.
int Short(int value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
}
// Windows sorts list boxes without regard to case.
int CompareNoCase(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
}  // namespace

void QWidget::SetText(const std::string& text) {
    gui_bridge::AssertGuiThread();
    // An unchanged text ends here, so an edit's handler that sets the same text again does not
    // call itself without end.
    if (text == m_text) return;
    if (m_owner != nullptr) m_owner->NotifyTextChanged(this, text);
    m_text = text;
    if (IsEdit() && m_owner != nullptr) m_owner->DispatchEditChanged(m_id);
}

// Equal entries go after those already there: "b" added to "A", "B" gets index 2.
int QWidget::AddSorted(const std::string& text) {
    gui_bridge::AssertGuiThread();
    size_t index = 0;
    while (index < m_entries.size() && CompareNoCase(m_entries[index], text) <= 0) ++index;
    m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(index), text);
    return static_cast<int>(index);
}

void QWidget::SetBarRange(int lower, int upper) {
    m_lower = Word(lower);
    m_upper = Word(upper);
    // clamp needs its bounds in order, and a range may be given upside down, hence min and max.
    m_pos = std::clamp(m_pos, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
    BarMoved();
}

int QWidget::SetBarPos(int pos) {
    const int old = m_pos;
    m_pos = std::clamp(pos, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
    BarMoved();
    return old;
}

int QWidget::StepBar() {
    const int old = m_pos;
    int next = m_pos + m_step;
    if (next > m_upper || next < m_lower) {
        const int span = m_upper - m_lower;
        // With 0 to 100 and step 10, 95 goes to 105 and wraps to 5, while 90 stops at 100. A step
        // of -10 from 5 gives -5, which the next line lifts to 95. An empty or reversed range
        // restarts at the lower bound.
        next = span > 0 ? m_lower + (next - m_lower) % span : m_lower;
        if (next < m_lower) next += span;
    }
    m_pos = next;
    BarMoved();
    return old;
}

void QWidget::BarMoved() {
    if (m_owner != nullptr) m_owner->NotifyProgress(this, m_lower, m_upper, m_pos);
}

void QWidget::SetSpinRange(int lower, int upper) {
    // The position is left as it is, even outside the new range, until the next SetSpinPos.
    m_lower = Short(lower);
    m_upper = Short(upper);
}

int QWidget::SetSpinPos(int pos) {
    const int old = m_pos;
    // Wrapped first, then clamped: 40000 in a range of 0 to 100 becomes -25536 and ends at 0.
    m_pos = std::clamp(Short(pos), std::min(m_lower, m_upper), std::max(m_lower, m_upper));
    return old;
}
