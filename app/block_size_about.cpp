// The block size edit paired with its arrows, the About box and the system
// menu, on the dialog's thread.
#include <algorithm>
#include <charconv>
#include <string>

#include "about_dlg.h"
#include "engine.h"
#include "dialog_templates.h"
#include "gui_bridge.h"
#include "mendle_dlg.h"
#include "resource_ids.h"

CAboutDlg::CAboutDlg() : CDialog(AboutDialogTemplate()), m_strVersion(g_versionText) {}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_VERSION, m_strVersion);
}

long CMendleDlg::OnBlockSizeSpin(NMUPDOWN* notify) {
    gui_bridge::AssertGuiThread();
    // The edit takes the position the step leads to, so that Up raises it and
    // Down lowers it; the arrows and the edit always show the same size.
    int lower = 0;
    int upper = 0;
    m_spinBlockSize.GetRange(lower, upper);
    m_nBlockSizeKB =
        std::clamp(notify->iPos + notify->iDelta, std::min(lower, upper), std::max(lower, upper));
    // Only the edit is written: a pull would judge the other fields on each step.
    m_steppingBlockSize = true;
    m_editBlockSize.SetWindowText(std::to_string(m_nBlockSizeKB));
    m_steppingBlockSize = false;
    return 0;
}

void CMendleDlg::OnBlockSizeEdit() {
    gui_bridge::AssertGuiThread();
    if (m_steppingBlockSize) return;
    // No pull and no push while the user types: the range is checked at Start,
    // and the text stays as typed. A whole number moves the arrows with it.
    const std::string text = m_editBlockSize.GetWindowText();
    int32_t typed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), typed);
    if (error != std::errc() || end != text.data() + text.size()) return;
    m_nBlockSizeKB = typed;
    // The position is 16 bits; the control moves a value outside its range to the nearer end.
    m_spinBlockSize.SetPos(std::clamp(m_nBlockSizeKB, kMinBlockSizeKB, kMaxBlockSizeKB));
}

void CMendleDlg::OnSysCommand(unsigned id, long lParam) {
    gui_bridge::AssertGuiThread();
    if ((id & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
    } else {
        DefaultSysCommand(id, lParam);
    }
}

// The window manager draws the minimised window here, so there is nothing of
// our own to paint.
void CMendleDlg::OnPaint() {}
