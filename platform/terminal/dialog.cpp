// Dialogs in the terminal: the template's controls as plain state, the same
// data exchange and handlers as the window's, and a modal loop that drains
// the main loop until the dialog ends.
#include "dialog.h"
#include "dialog_common.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "dialog_window.h"
#include "gui_bridge.h"
#include "main_loop.h"
#include "message_box.h"
#include "widgets.h"

// --- CDialog --------------------------------------------------------------

CDialog::CDialog(const DialogTemplate& dialogTemplate, CWnd* parent)
    : m_template(dialogTemplate), m_pParent(parent) {
    m_nID = dialogTemplate.id;
}

CDialog::~CDialog() {
    // DoModal leaves m_window null when it returns, so after a finished run this deletes nothing.
    delete m_window;
}

void CDialog::CreateControls() {
    for (const DialogControlTemplate& c : m_template.controls) {
        auto control = std::make_unique<QWidget>(this, c.id, c.kind, c.text != nullptr ? c.text : "");
        control->m_visible = (c.style & WS_HIDDEN) == 0;
        // Static labels share the id -1 and so cannot be looked up; the window still owns them. If
        // two controls share another id, the later one is found.
        if (c.id != IDC_STATIC) m_controls[c.id] = control.get();
        m_window->m_controls.push_back(std::move(control));
    }
}

void CDialog::PairLabelsAndArrows() {}

intptr_t CDialog::DoModal() {
    gui_bridge::AssertGuiThread();
    m_window = new DialogWindow(this);
    m_hWnd = m_window;
    // Cleared before OnInitDialog: if that handler already calls EndDialog, the flag survives and
    // RunUntil returns without running a task.
    m_ending = false;
    m_result = 0;
    CreateControls();
    {
        // The dialog may have been opened from inside a call carried over from another thread. The
        // scope marks the handler as own code, so InForeignCall is false during it, and ends
        // before the loop starts.
        gui_bridge::OwnCodeScope own;
        OnInitDialog();
    }
    main_loop::RunUntil([this] { return m_ending; });
    // Members let go first, then the id map, then the window that owns the controls; in another
    // order they would hold pointers to deleted widgets.
    DetachMembers();
    m_controls.clear();
    delete m_window;
    m_window = nullptr;
    m_hWnd = nullptr;
    return m_result;
}

void CDialog::EndDialog(int result) {
    // Only sets the flag, so a handler may go on using its controls after this; DoModal tears them
    // down once the loop regains control. With a nested dialog open, the outer one returns only
    // after the inner one has.
    gui_bridge::Call([&] {
        m_result = result;
        m_ending = true;
    });
}

void CDialog::SetIcon(HICON icon, bool big) {
    gui_bridge::Call([&] { (big ? m_bigIcon : m_smallIcon) = icon; });
}

// --- Data exchange --------------------------------------------------------

void CDataExchange::Fail(const std::string& message) {
    // Each exchange function returns at once when this is set, so one pass shows one message and
    // later values stay untouched.
    m_bFailed = true;
    AfxMessageBox(message, MB_OK | MB_ICONWARNING);
}

namespace {
QWidget* PrepareControl(CDataExchange* pDX, int id) {
    pDX->m_idLastControl = id;
    return pDX->m_pDlgWnd->ControlWidget(id);
}

void PushText(QWidget* widget, const std::string& text) {
    if (widget != nullptr) widget->SetText(text);
}

std::string TextOf(const QWidget* widget) {
    return widget != nullptr ? widget->Text() : std::string();
}

template <typename Int>
void ExchangeInteger(CDataExchange* pDX, int id, Int& value, long minValue, long maxValue) {
    if (pDX->m_bFailed) return;
    QWidget* widget = PrepareControl(pDX, id);
    if (!pDX->m_bSaveAndValidate) {
        PushText(widget, std::to_string(value));
        return;
    }
    long parsed = 0;
    // The range is checked on the long, before the narrowing cast: for an int16_t, 40000 parses
    // but exceeds 32767, so the exchange fails and value keeps its old number.
    if (!ParseDialogInteger(TextOf(widget), parsed) || parsed < minValue || parsed > maxValue) {
        pDX->Fail(IntegerPrompt());
        return;
    }
    value = static_cast<Int>(parsed);
}
}  // namespace

void DDX_Text(CDataExchange* pDX, int id, std::string& value) {
    if (pDX->m_bFailed) return;
    QWidget* widget = PrepareControl(pDX, id);
    if (pDX->m_bSaveAndValidate) {
        // A missing control reads as empty text, which then replaces the value.
        value = TextOf(widget);
    } else {
        PushText(widget, value);
    }
}

void DDX_Text(CDataExchange* pDX, int id, int16_t& value) {
    ExchangeInteger(pDX, id, value, INT16_MIN, INT16_MAX);
}

void DDX_Text(CDataExchange* pDX, int id, int32_t& value) {
    ExchangeInteger(pDX, id, value, INT32_MIN, INT32_MAX);
}

// --- Working the dialog without a screen -----------------------------------

void CDialog::SetDlgItemText(int id, const std::string& text) {
    gui_bridge::AssertGuiThread();
    if (QWidget* widget = ControlWidget(id)) widget->SetText(text);
}

void CDialog::ClickDlgItem(int id) {
    gui_bridge::AssertGuiThread();
    QWidget* button = ControlWidget(id);
    if (button == nullptr || !button->IsButton() || !button->m_enabled) return;
    // A radio is checked and its group's others cleared, as a click on it would.
    if (button->Kind() == ControlKind::RadioButton) {
        // All radio buttons of the dialog count as one group here. The marks are set before the
        // command is dispatched, so the handler sees the new choice.
        for (const auto& control : m_window->m_controls) {
            if (control->Kind() == ControlKind::RadioButton) control->m_checked = control.get() == button;
        }
    }
    DispatchCommand(id, BN_CLICKED);
}

std::string CDialog::GetDlgItemText(int id) const {
    gui_bridge::AssertGuiThread();
    return TextOf(ControlWidget(id));
}

bool CDialog::IsDlgItemEnabled(int id) const {
    gui_bridge::AssertGuiThread();
    QWidget* widget = ControlWidget(id);
    return widget != nullptr && widget->m_enabled;
}

void CDialog::NotifyTextChanged(QWidget* widget, const std::string& text) {
    gui_bridge::AssertGuiThread();
    // The window itself has id 0, so a change of its caption is not reported. SetText calls this
    // before storing the text: during the observer the widget still returns the old one.
    if (m_textObserver && widget != nullptr && widget->Id() != 0) m_textObserver(widget->Id(), text);
}

void CDialog::NotifyProgress(QWidget* widget, int lower, int upper, int pos) {
    gui_bridge::AssertGuiThread();
    if (m_progressObserver && widget != nullptr) m_progressObserver(widget->Id(), lower, upper, pos);
}
