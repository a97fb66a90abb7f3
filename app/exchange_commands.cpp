// The mode radios and the start command, on the dialog's thread.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "engine.h"
#include "exchange_control.h"
#include "web_client.h"
#include "failure_report.h"
#include "gui_bridge.h"
#include "message_box.h"
#include "resource_ids.h"
#include "mendle_dlg.h"
#include "app_globals.h"
#include "status_texts.h"
#include "workers.h"

void CMendleDlg::OnServerMode() {
    gui_bridge::AssertGuiThread();
    UpdateData(true);
    g_mode = 1;
    SetStartCaption(kStartServerCaption);
    m_editAddress.EnableWindow(false);
    m_editBlockSize.EnableWindow(false);
    m_spinBlockSize.EnableWindow(false);
    m_strConnStatus = kServerNotStartedText;
    m_strConnDetail = kBlankText;
    UpdateData(false);
    ShowTitle();
}

void CMendleDlg::OnClientMode() {
    gui_bridge::AssertGuiThread();
    UpdateData(true);
    g_mode = 0;
    SetStartCaption(kConnectCaption);
    m_editAddress.EnableWindow(true);
    m_editBlockSize.EnableWindow(true);
    m_spinBlockSize.EnableWindow(true);
    m_strConnStatus = kNotConnectedText;
    m_strConnDetail = kBlankText;
    UpdateData(false);
    ShowTitle();
}

namespace {

// A port as the Port edit takes it: a whole number from 1 to 10000.
bool IsFormPort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int port = std::stoi(text);
    return port >= 1 && port <= 10000;
}

// The connection line of a start whose pull refused a value: the field to
// mend, in the mode's words (the port, else the block size).
const char* RefusedValueText(const CMendleDlg& dlg) {
    const bool portRefused = dlg.RefusedControl() == IDC_PORT;
    if (g_mode == 1) return portRefused ? kServerMendPortText : kServerMendBlockSizeText;
    if (g_mode == 0) return portRefused ? kClientMendPortText : kClientMendBlockSizeText;
    return dlg.ModeIdleText();
}

// Starts the worker for the form; false when no thread could be started.
bool StartWorker(void (*proc)(void*), CMendleDlg& dlg) {
    return exchange_control::StartWorker(proc, &dlg, -1);
}

// The tests both modes share; a result when one fails (its texts pushed).
std::optional<StartResult> RefusedStart(CMendleDlg& dlg) {
    if (g_mode == -1) {
        dlg.m_fieldToMend = &dlg.m_radioServer;
        dlg.m_strConnStatus = kNoModeText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::NoMode;
    }
    if (g_mode == 0 && (dlg.m_strAddress.empty() || dlg.m_strAddress == kAddressHint)) {
        dlg.m_fieldToMend = &dlg.m_editAddress;
        dlg.m_strConnStatus = kNoAddressText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::NoAddress;
    }
    // A client's URL names its own port, and so may its address (host:port,
    // [v6]:port): the Port edit is then not used, and the port named is held to its range.
    const bool webSource = g_mode == 0 && IsWebSourceUrl(dlg.m_strAddress);
    AddressForm form;
    std::string why;
    const bool namedPort =
        g_mode == 0 && !webSource && SplitAddressForm(dlg.m_strAddress, form, why) && form.port.has_value();
    const bool portInRange =
        namedPort ? IsFormPort(*form.port) : webSource || (dlg.m_nPort >= 1 && dlg.m_nPort <= 10000);
    if (!portInRange) {
        // Said as a value the form refuses is, and left as typed to be mended.
        dlg.m_strConnStatus = kPortOutOfRangeText;
        dlg.m_strConnDetail = kPortRangeDetailText;
        dlg.UpdateData(false);
        AfxMessageBox(kPortPrompt, MB_OK | MB_ICONWARNING);
        dlg.m_fieldToMend = namedPort ? &dlg.m_editAddress : &dlg.m_editPort;
        return StartResult::PortOutOfRange;
    }
    uint16_t versionInUse = 0;
    if (!SocketStartup(0x0002, versionInUse) || versionInUse != 0x0002) {
        dlg.m_strConnDetail = kNoSocketsText;
        dlg.SetFocus();  // not handed on to Quit by the greyed button
        dlg.m_btnStart.EnableWindow(false);
        dlg.UpdateData(false);
        return StartResult::NoSockets;
    }
    return std::nullopt;
}

// The file is opened, checked and measured by the worker's engine call, and
// the connect or the listening made there, so that the window answers meanwhile.
StartResult StartClient(CMendleDlg& dlg) {
    // The block size travels as it stands; the form's range is the protocol's.
    if (!IsBlockSizeKB(dlg.m_nBlockSizeKB)) {
        dlg.m_fieldToMend = &dlg.m_editBlockSize;
        dlg.m_strConnStatus = kClientBadBlockSizeText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::BadBlockSize;
    }
    if (dlg.m_strFilePath.empty()) {
        dlg.m_fieldToMend = &dlg.m_editFilePath;
        dlg.m_strConnStatus = kClientNoFileNameText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::NoFileName;
    }
    dlg.ShowWorkRunning();
    dlg.UpdateData(false);
    if (StartWorker(ClientThreadProc, dlg)) return StartResult::Started;
    dlg.m_strConnStatus = kCannotConnectText;
    dlg.m_strConnDetail = kNoThreadText;
    dlg.ShowWorkEnded();
    dlg.UpdateData(false);
    return StartResult::NoConnection;
}

StartResult StartServer(CMendleDlg& dlg) {
    if (dlg.m_strFilePath.empty()) {
        dlg.m_fieldToMend = &dlg.m_editFilePath;
        dlg.m_strConnStatus = kServerNoFileNameText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::NoFileName;
    }
    dlg.ShowWorkRunning();
    dlg.UpdateData(false);
    if (StartWorker(ServerThreadProc, dlg)) return StartResult::Started;
    dlg.m_strConnStatus = kCannotStartServerText;
    dlg.m_strConnDetail = kNoThreadText;
    dlg.ShowWorkEnded();
    dlg.UpdateData(false);
    return StartResult::NoListeningSocket;
}

}  // namespace

StartResult CMendleDlg::OnStart() {
    gui_bridge::AssertGuiThread();
    // While work runs the button reads "Stop": it ends the work, whose own end
    // enables the form again.
    if (exchange_control::Running()) {
        exchange_control::Cancel();
        // The focus waits on the window itself until the end gives it back to
        // the start button: a greyed button would hand it on to Quit.
        SetFocus();
        m_btnStart.EnableWindow(false);
        return StartResult::Stopping;
    }
    ForgetFailureReason();
    // A value the form cannot hold is refused here, with the user's text left
    // in its edit to be mended; the lines of an earlier attempt go, and only
    // they are written (a push would put the refused field's old value back).
    if (!UpdateData(true)) {
        m_strConnStatus = RefusedValueText(*this);
        m_strConnDetail = kBlankText;
        SetDlgItemText(IDC_CONN_STATUS, m_strConnStatus);
        SetDlgItemText(IDC_CONN_DETAIL, m_strConnDetail);
        return StartResult::RefusedValue;
    }
    // Every start begins clean: no line or bar of the last attempt stays beside this one.
    m_strConnStatus = ModeIdleText();
    m_strConnDetail = kBlankText;
    m_strActivity = kIdleText;
    m_strSummary.clear();
    m_progress.SetPos(0);  // every range the bar is given starts at 0
    if (auto refused = RefusedStart(*this)) {
        FocusNextAction();
        return *refused;
    }
    std::memset(m_szScratch, 0, sizeof m_szScratch);
    std::snprintf(m_szScratch, sizeof m_szScratch, "%d", m_nPort);
    m_strLogLine = m_szScratch;
    const StartResult result = g_mode == 0 ? StartClient(*this) : StartServer(*this);
    // A refused start leaves the form as it found it, every edit usable again.
    if (result != StartResult::Started) ShowWorkEnded();
    return result;
}
