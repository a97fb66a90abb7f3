/*
 * Puts control objects in front of Qt widgets, so that callers need not deal with Qt's types or
 * its thread. Attach and Detach must run on the GUI thread; the other methods hand a lambda to
 * gui_bridge::Call, which looks at m_hWnd only there. The lambdas write to the caller's locals by
 * reference, so the results depend on Call finishing them before it returns. Without a widget of
 * the fitting kind a setter does nothing and a getter returns its initial value.
 */
#include "wnd.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QString>

#include <algorithm>

#include "gui_bridge.h"
#include "widgets.h"

void CWnd::Attach(QWidget* widget, int id) {
    gui_bridge::AssertGuiThread();
    m_hWnd = widget;
    m_nID = id;
}

// Only the link is cut: the widget is not deleted and m_nID keeps its value.
void CWnd::Detach() {
    gui_bridge::AssertGuiThread();
    m_hWnd = nullptr;
}

void CWnd::EnableWindow(bool enable) {
    gui_bridge::Call([&] {
        if (m_hWnd) m_hWnd->setEnabled(enable);
    });
}

bool CWnd::IsWindowEnabled() const {
    bool enabled = false;
    // Qt counts a widget as disabled while its parent is, so this can be false even after
    // EnableWindow(true).
    gui_bridge::Call([&] { enabled = m_hWnd && m_hWnd->isEnabled(); });
    return enabled;
}

void CWnd::SetWindowText(const std::string& text) {
    gui_bridge::Call([&] {
        // Going through SetWidgetText, not the widget's own setter, lets the text hook hear of the
        // change.
        if (m_hWnd) SetWidgetText(m_hWnd, ToQt(text));
    });
}

std::string CWnd::GetWindowText() const {
    std::string text;
    gui_bridge::Call([&] {
        if (m_hWnd) text = FromQt(WidgetText(m_hWnd));
    });
    return text;
}

void CWnd::SetFocus() {
    gui_bridge::Call([&] {
        if (m_hWnd) m_hWnd->setFocus(Qt::OtherFocusReason);
    });
}

void CEdit::SetCueBanner(const std::string& hint) {
    gui_bridge::Call([&] {
        if (auto* edit = qobject_cast<QLineEdit*>(m_hWnd)) edit->setPlaceholderText(ToQt(hint));
    });
}

std::string CEdit::GetCueBanner() const {
    std::string hint;
    gui_bridge::Call([&] {
        if (auto* edit = qobject_cast<QLineEdit*>(m_hWnd)) hint = FromQt(edit->placeholderText());
    });
    return hint;
}

int CButton::GetCheck() const {
    int check = 0;
    gui_bridge::Call([&] {
        auto* button = qobject_cast<QAbstractButton*>(m_hWnd);
        check = button && button->isChecked() ? 1 : 0;
    });
    return check;
}

// Returns the row the text was sorted into, or -1 without a list. Rows from there on move down by
// one, so an index kept from an earlier call may then name another entry.
int CListBox::AddString(const std::string& text) {
    int index = -1;
    gui_bridge::Call([&] {
        // SortedListWidget declares no Q_OBJECT, so qobject_cast could not tell it from a plain
        // QListWidget.
        if (auto* list = dynamic_cast<SortedListWidget*>(m_hWnd)) {
            index = list->AddSorted(ToQt(text));
        }
    });
    return index;
}

int CListBox::GetCount() const {
    int count = 0;
    gui_bridge::Call([&] {
        if (auto* list = dynamic_cast<SortedListWidget*>(m_hWnd)) count = list->count();
    });
    return count;
}

// An index out of range gives an empty string, just as an empty entry does.
std::string CListBox::GetText(int index) const {
    std::string text;
    gui_bridge::Call([&] {
        auto* list = dynamic_cast<SortedListWidget*>(m_hWnd);
        if (list && index >= 0 && index < list->count()) text = FromQt(list->item(index)->text());
    });
    return text;
}

namespace {
// The widget is read inside the call, on the GUI thread, where Detach writes it.
template <typename Fn>
void WithBar(QWidget* const& widget, Fn fn) {
    gui_bridge::Call([&] {
        if (auto* bar = dynamic_cast<ProgressBarWidget*>(widget)) fn(*bar);
    });
}
template <typename Fn>
void WithUpDown(QWidget* const& widget, Fn fn) {
    gui_bridge::Call([&] {
        if (auto* spin = dynamic_cast<UpDownWidget*>(widget)) fn(*spin);
    });
}
}  // namespace

void CProgressCtrl::SetRange(int lower, int upper) {
    // The bar keeps the low 16 bits of each bound, unsigned: 70000 becomes 4464. The position is
    // then clamped into the new range.
    WithBar(m_hWnd, [&](ProgressBarWidget& bar) { bar.SetRange16(lower, upper); });
}

int CProgressCtrl::SetStep(int step) {
    int old = 0;
    WithBar(m_hWnd, [&](ProgressBarWidget& bar) { old = bar.SetStep(step); });
    return old;
}

int CProgressCtrl::SetPos(int pos) {
    int old = 0;
    WithBar(m_hWnd, [&](ProgressBarWidget& bar) { old = bar.SetPos(pos); });
    return old;
}

// Returns the position before the step. Past the upper bound the bar wraps: in 0 to 100 with a
// step of 10, 95 goes to 5 and 95 is returned.
int CProgressCtrl::StepIt() {
    int old = 0;
    WithBar(m_hWnd, [&](ProgressBarWidget& bar) { old = bar.StepIt(); });
    return old;
}

int CProgressCtrl::GetPos() const {
    int pos = 0;
    WithBar(m_hWnd, [&](ProgressBarWidget& bar) { pos = bar.Pos(); });
    return pos;
}

void CSpinButtonCtrl::SetRange(int lower, int upper) {
    // Bounds are cut to signed 16 bits, so 40000 becomes -25536. A lower bound above the upper one
    // is kept as a reversed range, and the position stays as it is until the next move.
    WithUpDown(m_hWnd, [&](UpDownWidget& spin) { spin.SetRange16(lower, upper); });
}

void CSpinButtonCtrl::GetRange(int& lower, int& upper) const {
    lower = upper = 0;
    WithUpDown(m_hWnd, [&](UpDownWidget& spin) {
        lower = spin.Lower();
        upper = spin.Upper();
    });
}

int CSpinButtonCtrl::SetPos(int pos) {
    int old = 0;
    // The position is clamped to the range; the delta handler is not asked, as it is for an arrow
    // step.
    WithUpDown(m_hWnd, [&](UpDownWidget& spin) { old = spin.SetPos(pos); });
    return old;
}

uint32_t CSpinButtonCtrl::GetPos() const {
    uint32_t result = 0;
    WithUpDown(m_hWnd, [&](UpDownWidget& spin) {
        // The low word holds the position and bit 16 marks that a widget answered: position 0
        // gives 0x10000, -1 gives 0x1FFFF, and no widget gives 0. A caller has to read the low
        // word as signed to get a negative position back.
        result = (static_cast<uint32_t>(spin.Pos()) & 0xFFFFu) | 0x10000u;
    });
    return result;
}
