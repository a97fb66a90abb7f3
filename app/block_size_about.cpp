// The block size edit paired with its arrows, the About box and the system
// menu, on the dialog's thread.
#include <charconv>
#include <string>

#include "about_dlg.h"
#include "dialog_templates.h"
#include "gui_bridge.h"
#include "mendle_dlg.h"
#include "wire_messages.h"
#include "resource_ids.h"

CAboutDlg::CAboutDlg() : CDialog(AboutDialogTemplate()), m_strVersion(g_versionText) {}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_VERSION, m_strVersion);
}

long CMendleDlg::OnBlockSizeSpin(NMUPDOWN*) {
    gui_bridge::AssertGuiThread();
    UpdateData(true);
    // Without a buddy window the reply carries an error flag in its high word.
    m_nBlockSizeKB = static_cast<int32_t>(m_spinBlockSize.GetPos()) - 0x10000;
    UpdateData(false);
    return 0;
}

void CMendleDlg::OnBlockSizeEdit() {
    gui_bridge::AssertGuiThread();
    // No pull and no push while the user types: the range is checked at Start,
    // and the text stays as typed. A whole number moves the arrows with it.
    const std::string text = m_editBlockSize.GetWindowText();
    int32_t typed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), typed);
    if (error != std::errc() || end != text.data() + text.size()) return;
    m_nBlockSizeKB = typed;
    // The position is 16 bits; the control moves a value outside its range to the nearer end.
    m_spinBlockSize.SetPos(
        static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(m_nBlockSizeKB) + 1u)));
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
