// Control members over the terminal's plain controls; every operation runs on
// the main thread through the bridge, as in the window.
#include "wnd.h"

#include <algorithm>

#include "gui_bridge.h"
#include "widgets.h"

void CWnd::Attach(QWidget* widget, int id) {
    gui_bridge::AssertGuiThread();
    m_hWnd = widget;
    m_nID = id;
}

void CWnd::Detach() {
    gui_bridge::AssertGuiThread();
    // From here on every operation on the control does nothing, and the getters return their
    // defaults.
    m_hWnd = nullptr;
}

namespace {
// The control is read inside the call, on the main thread, where Detach writes it.
template <typename Fn>
void With(QWidget* const& control, Fn fn) {
    // The handle comes by reference, so a Detach that runs before a queued call is seen by it.
    // Call waits for the function to finish, which lets the lambdas write to their callers'
    // locals. When the bridge refuses the call, nothing runs and those locals keep their initial
    // values.
    gui_bridge::Call([&] {
        if (control != nullptr) fn(*control);
    });
}
template <typename Fn>
void WithKind(QWidget* const& control, ControlKind kind, Fn fn) {
    // A control of another kind is treated like a missing one, so kind-specific fields are never
    // read from the wrong control.
    With(control, [&](QWidget& c) {
        if (c.Kind() == kind) fn(c);
    });
}
}  // namespace

void CWnd::EnableWindow(bool enable) {
    With(m_hWnd, [&](QWidget& c) { c.m_enabled = enable; });
}

bool CWnd::IsWindowEnabled() const {
    // The answer for a detached control or a refused call.
    bool enabled = false;
    With(m_hWnd, [&](QWidget& c) { enabled = c.m_enabled; });
    return enabled;
}

void CWnd::SetWindowText(const std::string& text) {
    // For an edit, the dialog's change handler has already run on the main thread when this
    // returns, provided the text differed.
    With(m_hWnd, [&](QWidget& c) { c.SetText(text); });
}

std::string CWnd::GetWindowText() const {
    std::string text;
    With(m_hWnd, [&](QWidget& c) { text = c.Text(); });
    return text;
}

void CWnd::SetFocus() {}  // a terminal has no focus to move

int CButton::GetCheck() const {
    int check = 0;
    // A control that is not a button reads as unchecked, whatever its flag holds.
    With(m_hWnd, [&](QWidget& c) { check = c.IsButton() && c.m_checked ? 1 : 0; });
    return check;
}

int CListBox::AddString(const std::string& text) {
    // Stays -1 when there is no list box to add to; a real index starts at 0. Later insertions can
    // shift an entry, so the index holds only until the next one.
    int index = -1;
    WithKind(m_hWnd, ControlKind::ListBox, [&](QWidget& c) { index = c.AddSorted(text); });
    return index;
}

int CListBox::GetCount() const {
    int count = 0;
    WithKind(m_hWnd, ControlKind::ListBox, [&](QWidget& c) { count = static_cast<int>(c.m_entries.size()); });
    return count;
}

std::string CListBox::GetText(int index) const {
    std::string text;
    WithKind(m_hWnd, ControlKind::ListBox, [&](QWidget& c) {
        // The bounds are checked on the main thread, together with the read, so the list cannot
        // change in between. An index outside it gives an empty text.
        if (index >= 0 && index < static_cast<int>(c.m_entries.size()))
            text = c.m_entries[static_cast<size_t>(index)];
    });
    return text;
}

void CProgressCtrl::SetRange(int lower, int upper) {
    WithKind(m_hWnd, ControlKind::ProgressBar, [&](QWidget& c) { c.SetBarRange(lower, upper); });
}

int CProgressCtrl::SetStep(int step) {
    int old = 0;
    WithKind(m_hWnd, ControlKind::ProgressBar, [&](QWidget& c) {
        // The step is stored as given, without the 16-bit cut of the range, and the progress
        // observer is not told, since the bar has not moved.
        old = c.m_step;
        c.m_step = step;
    });
    return old;
}

int CProgressCtrl::SetPos(int pos) {
    int old = 0;
    WithKind(m_hWnd, ControlKind::ProgressBar, [&](QWidget& c) { old = c.SetBarPos(pos); });
    return old;
}

int CProgressCtrl::StepIt() {
    int old = 0;
    // Returns the position before the step; GetPos gives the one after it.
    WithKind(m_hWnd, ControlKind::ProgressBar, [&](QWidget& c) { old = c.StepBar(); });
    return old;
}

int CProgressCtrl::GetPos() const {
    int pos = 0;
    WithKind(m_hWnd, ControlKind::ProgressBar, [&](QWidget& c) { pos = c.m_pos; });
    return pos;
}

void CSpinButtonCtrl::SetRange(int lower, int upper) {
    WithKind(m_hWnd, ControlKind::UpDown, [&](QWidget& c) { c.SetSpinRange(lower, upper); });
}

void CSpinButtonCtrl::GetRange(int& lower, int& upper) const {
    // Both are set first, so the caller gets 0 and 0 when no up-down is attached.
    lower = upper = 0;
    WithKind(m_hWnd, ControlKind::UpDown, [&](QWidget& c) {
        // These are the bounds after the signed 16-bit cut: SetRange(0, 40000) reads back as 0 and
        // -25536.
        lower = c.m_lower;
        upper = c.m_upper;
    });
}

int CSpinButtonCtrl::SetPos(int pos) {
    int old = 0;
    WithKind(m_hWnd, ControlKind::UpDown, [&](QWidget& c) { old = c.SetSpinPos(pos); });
    return old;
}

// The position sits in the low 16 bits and bit 16 is set whenever an up-down answered: 5 gives
// 0x10005, -1 gives 0x1FFFF. A plain 0 therefore means no control, not position 0. Callers must
// cut the low word out and sign-extend it to get a negative position back.
uint32_t CSpinButtonCtrl::GetPos() const {
    uint32_t result = 0;
    WithKind(m_hWnd, ControlKind::UpDown,
             [&](QWidget& c) { result = (static_cast<uint32_t>(c.m_pos) & 0xFFFFu) | 0x10000u; });
    return result;
}
