// The parts of a dialog that need no widget of their own: the default
// handlers, data exchange and dispatching notifications.
#include <limits>
#include <memory>
#include <utility>

#include "dialog.h"
#include "dialog_integer.h"
#include "gui_bridge.h"

// Appends at the end, so items keep the order of the calls.
void CMenu::AppendMenu(unsigned flags, unsigned id, const std::string& text) {
    m_items.push_back(Item{flags, id, text});
}

QWidget* CDialog::ControlWidget(int id) const {
    gui_bridge::AssertGuiThread();
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// Undoes the attachments DDX_Control recorded. Clearing the list afterwards makes a second call do
// nothing.
void CDialog::DetachMembers() {
    for (CWnd* control : m_attached) control->Detach();
    m_attached.clear();
}

// Builds the menu on first use and keeps it, so items a caller appends stay until revert asks for
// a fresh one. The dialog owns the menu; a revert destroys the old one and leaves earlier returned
// pointers dangling.
CMenu* CDialog::GetSystemMenu(bool revert) {
    if (!m_systemMenu || revert) {
        m_systemMenu = std::make_unique<CMenu>();
        m_systemMenu->AppendMenu(MF_STRING, SC_CLOSE, "&Close");
    }
    return m_systemMenu.get();
}

bool CDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnOK() {
    // A refused field keeps the dialog open; so does an UpdateData that finds no window.
    if (!UpdateData(true)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

// True means the command was handled. Other codes, such as the EN_UPDATE sent for edits, come back
// false.
bool CDialog::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return false;
    if (id == IDOK) {
        OnOK();
        return true;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return true;
    }
    return false;
}

// Leaving the result at zero is what DispatchDeltaPos reads as consent to the step.
bool CDialog::OnNotify(int, NMUPDOWN*, long* result) {
    *result = 0;
    return false;
}

void CDialog::OnSysCommand(unsigned id, long lParam) {
    DefaultSysCommand(id, lParam);
}

void CDialog::DefaultSysCommand(unsigned id, long) {
    // The low four bits of the id are ignored. Closing is sent on as a click on IDCANCEL, so an
    // OnCommand override sees it like the button itself.
    if ((id & 0xFFF0u) == SC_CLOSE) {
        DispatchCommand(IDCANCEL, BN_CLICKED);
    }
}

std::string IntegerPrompt() {
    return "Please enter an integer.";
}

std::string IntegerRangePrompt(int32_t minValue, int32_t maxValue) {
    return "Please enter an integer between " + std::to_string(minValue) + " and " +
           std::to_string(maxValue) + ".";
}

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    // Exchanges run repeatedly, but a member is bound only once. One whose widget is not found
    // stays unbound, and a later exchange tries again.
    if (control.IsAttached()) return;
    QWidget* widget = pDX->m_pDlgWnd->ControlWidget(id);
    if (widget == nullptr) return;
    control.Attach(widget, id);
    pDX->m_pDlgWnd->m_attached.push_back(&control);
}

void DDV_MinMaxInt(CDataExchange* pDX, int32_t value, int32_t minValue, int32_t maxValue) {
    // After one failure the remaining checks are skipped, so the user hears of the first bad field
    // only.
    if (pDX->m_bFailed || !pDX->m_bSaveAndValidate) return;
    if (value < minValue || value > maxValue) {
        pDX->Fail(IntegerRangePrompt(minValue, maxValue));
    }
}

namespace {
// Loading goes to the DDX_Text overload without a prompt. Saving parses into a long first and then
// checks the range of Int: for int16_t, "40000" passes the 32-bit parser but exceeds 32767, so the
// prompt is reported and value keeps its old number.
template <typename Int>
void ExchangeIntegerWithPrompt(CDataExchange* pDX, int id, Int& value, const std::string& prompt) {
    if (pDX->m_bFailed) return;
    if (!pDX->m_bSaveAndValidate) {
        DDX_Text(pDX, id, value);
        return;
    }
    // Noted before parsing, so that UpdateData can name this control if the parse, or a range
    // check that follows it, fails.
    pDX->m_idLastControl = id;
    long parsed = 0;
    if (!ParseDialogInteger(pDX->m_pDlgWnd->GetDlgItemText(id), parsed) ||
        parsed < std::numeric_limits<Int>::min() || parsed > std::numeric_limits<Int>::max()) {
        pDX->Fail(prompt);
        return;
    }
    value = static_cast<Int>(parsed);
}
}  // namespace

void DDX_Text(CDataExchange* pDX, int id, int16_t& value, const std::string& prompt) {
    ExchangeIntegerWithPrompt(pDX, id, value, prompt);
}

void DDX_Text(CDataExchange* pDX, int id, int32_t& value, const std::string& prompt) {
    ExchangeIntegerWithPrompt(pDX, id, value, prompt);
}

void DDV_MinMaxInt(CDataExchange* pDX, int32_t value, int32_t minValue, int32_t maxValue,
                   const std::string& prompt) {
    if (pDX->m_bFailed || !pDX->m_bSaveAndValidate) return;
    if (value < minValue || value > maxValue) pDX->Fail(prompt);
}

// Runs the exchange on the GUI thread while the caller waits. The answer stays false when there is
// no window or the bridge refuses the call.
bool CDialog::UpdateData(bool saveAndValidate) {
    bool ok = false;
    gui_bridge::Call([&] {
        if (!m_window) return;
        CDataExchange dx(this, saveAndValidate);
        // While this is above zero, DispatchEditChanged stores changes instead of handling them. A
        // count rather than a flag lets pushes nest: only the outermost one, returning to zero,
        // delivers what was stored.
        if (!saveAndValidate) ++m_exchangeDepth;
        DoDataExchange(&dx);
        if (!saveAndValidate && --m_exchangeDepth == 0) {
            // A push made for another thread lets the edits report their change
            // once the whole form is written; the dialog's own pushes do not.
            auto deferred = std::move(m_deferred);
            // The handlers below work from the local list, so a push they start collects into an
            // empty one.
            m_deferred.clear();
            for (auto [id, foreign] : deferred) {
                // The window is tested on each round because a handler may have closed the dialog.
                if (foreign && m_window) {
                    gui_bridge::OwnCodeScope own;
                    OnCommand(id, EN_UPDATE);
                }
            }
        }
        ok = !dx.m_bFailed;
        // Only a save touches this; a push leaves the last refused control as it was.
        if (saveAndValidate) m_refusedControl = ok ? 0 : dx.m_idLastControl;
    });
    return ok;
}

void CDialog::DispatchCommand(int id, int code) {
    gui_bridge::AssertGuiThread();
    gui_bridge::OwnCodeScope own;
    OnCommand(id, code);
}

void CDialog::DispatchEditChanged(int id) {
    gui_bridge::AssertGuiThread();
    if (m_exchangeDepth > 0) {
        // Whether another thread caused the edit is recorded now, as the answer can differ by the
        // time the change is delivered.
        m_deferred.emplace_back(id, gui_bridge::InForeignCall());
        return;
    }
    gui_bridge::OwnCodeScope own;
    OnCommand(id, EN_UPDATE);
}

// Returns true when the step may go ahead. The handler vetoes it by setting a nonzero result; its
// return value is not consulted.
bool CDialog::DispatchDeltaPos(int id, int pos, int delta) {
    gui_bridge::AssertGuiThread();
    gui_bridge::OwnCodeScope own;
    NMUPDOWN notify{id, UDN_DELTAPOS, pos, delta};
    long result = 0;
    OnNotify(id, &notify, &result);
    return result == 0;
}
