// The mode radios and the start command, on the dialog's thread.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "block_size.h"
#include "exchange_control.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "failure_report.h"
#include "file_texts.h"
#include "gui_bridge.h"
#include "mendle_dlg.h"
#include "app_globals.h"
#include "socket_layer.h"
#include "status_texts.h"
#include "workers.h"

void CMendleDlg::OnServerMode() {
    gui_bridge::AssertGuiThread();
    UpdateData(true);
    g_mode = 1;
    m_btnStart.SetWindowText(kStartServerCaption);
    m_editAddress.EnableWindow(false);
    m_editBlockSize.EnableWindow(false);
    m_strConnStatus = kServerNotStartedText;
    m_strConnDetail = kBlankText;
    UpdateData(false);
}

void CMendleDlg::OnClientMode() {
    gui_bridge::AssertGuiThread();
    UpdateData(true);
    g_mode = 0;
    m_btnStart.SetWindowText(kConnectCaption);
    m_editAddress.EnableWindow(true);
    m_editBlockSize.EnableWindow(true);
    m_strConnStatus = kNotConnectedText;
    m_strConnDetail = kBlankText;
    UpdateData(false);
}

namespace {

// Opens and measures the file for the mode; false (with the file status set
// and no file held) when it cannot be used.
bool OpenForExchange(CMendleDlg& dlg, const char* mode) {
    g_file = nullptr;
    g_file = OpenRegularFile(dlg.m_strFilePath, mode);
    if (g_file == nullptr) {
        dlg.ShowCannotOpen();
        return false;
    }
    dlg.m_strFileStatus = kFilePrefix + dlg.m_strFilePath + kOpenedSuffix;
    dlg.UpdateData(false);
    auto size = MeasureFile(g_file);
    if (!size) {
        CloseSharedFile();
        dlg.ShowCannotOpen();
        return false;
    }
    std::rewind(g_file);
    g_fileSize = *size;
    dlg.m_strFileSize = FormatFileSizeText(g_fileSize);
    dlg.UpdateData(false);
    return true;
}

// Starts the worker for the form; false when no thread could be started.
bool StartWorker(void (*proc)(void*), CMendleDlg& dlg) {
    return exchange_control::StartWorker(proc, &dlg, g_socket);
}

// The tests both modes share; a result when one fails (its texts pushed).
std::optional<StartResult> RefusedStart(CMendleDlg& dlg) {
    if (g_mode == -1) {
        dlg.m_strConnStatus = kNoModeText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::NoMode;
    }
    if (g_mode == 0 && (dlg.m_strAddress.empty() || dlg.m_strAddress == kAddressHint)) {
        dlg.m_strConnStatus = kNoAddressText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::NoAddress;
    }
    if (dlg.m_nPort < 1 || dlg.m_nPort > 10000) {
        dlg.m_strConnStatus = kPortOutOfRangeText;
        dlg.m_strConnDetail = kPortRangeDetailText;
        dlg.m_nPort = 5198;
        dlg.UpdateData(false);
        return StartResult::PortOutOfRange;
    }
    uint16_t versionInUse = 0;
    if (!SocketStartup(0x0002, versionInUse) || versionInUse != 0x0002) {
        dlg.m_strConnDetail = kNoSocketsText;
        dlg.m_btnStart.EnableWindow(false);
        dlg.UpdateData(false);
        return StartResult::NoSockets;
    }
    return std::nullopt;
}

// The client's file is opened here; the connect, which can take long, is the
// worker's first step, so that the window answers meanwhile.
StartResult StartClient(CMendleDlg& dlg) {
    // The block size travels as it stands; the form's range is the protocol's.
    if (!IsBlockSizeKB(dlg.m_nBlockSizeKB)) {
        dlg.m_strConnStatus = kClientBadBlockSizeText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::BadBlockSize;
    }
    dlg.m_editBlockSize.EnableWindow(false);
    dlg.UpdateData(false);
    if (dlg.m_strFilePath.empty()) {
        dlg.m_strConnStatus = kClientNoFileNameText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::NoFileName;
    }
    if (!OpenForExchange(dlg, "rb+")) {
        dlg.UpdateData(false);
        ShowFailureReason(dlg);
        return StartResult::CannotOpen;
    }
    // Refused here rather than after connecting: the server could do nothing about it.
    if (!ListFits(g_fileSize, dlg.m_nBlockSizeKB)) {
        const int32_t smallest = SmallestFittingBlockSizeKB(g_fileSize);
        dlg.AddLogLine(kListTooLongLog);
        std::memset(dlg.m_szScratch, 0, sizeof dlg.m_szScratch);
        std::snprintf(dlg.m_szScratch, sizeof dlg.m_szScratch, kSmallestBlockSizeFormat,
                      static_cast<long long>(smallest));
        dlg.m_strConnStatus = kListTooLongStatus;
        dlg.m_strConnDetail = smallest > 0 ? dlg.m_szScratch : kNoBlockSizeFitsText;
        dlg.m_editBlockSize.EnableWindow(true);
        CloseSharedFile();
        dlg.UpdateData(false);
        return StartResult::ListTooLong;
    }
    dlg.ShowWorkRunning();
    dlg.m_strConnStatus = kAttemptingPrefix + dlg.m_strAddress + kAttemptingSuffix;
    dlg.m_strConnDetail = kOnPortPrefix + dlg.m_strLogLine;
    dlg.UpdateData(false);
    // The own list needs only the file and the block size: it is read beside the connect.
    g_earlyListPass = {dlg.m_nBlockSizeKB,
                       StartChecksumPass(g_file, LayoutOf(g_fileSize, dlg.m_nBlockSizeKB))};
    g_socket = -1;
    if (StartWorker(ClientThreadProc, dlg)) return StartResult::Started;
    dlg.m_strConnStatus = kCannotConnectText;
    dlg.m_strConnDetail = kNoThreadText;
    dlg.m_editBlockSize.EnableWindow(true);
    dlg.ShowWorkEnded();
    g_earlyListPass = {};  // stopped and joined before its file closes
    CloseSharedFile();
    dlg.UpdateData(false);
    return StartResult::NoConnection;
}

std::string ListeningText(SOCKET listening) {
    uint32_t address = 0;
    uint16_t port = 0;
    if (!LocalAddressOf(listening, address, port)) return kBlankText;
    char text[96] = {};
    if (address == 0) {
        std::snprintf(text, sizeof text, kListeningEverywhereFormat, static_cast<unsigned>(port));
    } else {
        std::snprintf(text, sizeof text, kListeningOnFormat, AddressText(address).c_str(),
                      static_cast<unsigned>(port));
    }
    return text;
}

StartResult StartServer(CMendleDlg& dlg) {
    if (dlg.m_strFilePath.empty()) {
        dlg.m_strConnStatus = kServerNoFileNameText;
        dlg.m_strConnDetail = kBlankText;
        dlg.UpdateData(false);
        return StartResult::NoFileName;
    }
    if (!OpenForExchange(dlg, "rb")) {
        dlg.UpdateData(false);
        ShowFailureReason(dlg);
        return StartResult::CannotOpen;
    }
    g_socket =
        OpenListeningSocket(static_cast<uint16_t>(dlg.m_nPort), g_settings.bindAddress);  // 1..10000 by now
    const int error = errno;
    if (g_socket == -1) {
        if (FailureReason().empty()) SetFailureReasonFromErrno(kListenPrefix + dlg.m_strLogLine, error);
        dlg.m_strConnStatus = kCannotStartServerText;
        dlg.m_strConnDetail = FailureReason();
        dlg.m_btnCalcCrc.EnableWindow(true);
        CloseSharedFile();
        dlg.UpdateData(false);
        ShowFailureReason(dlg);
        return StartResult::NoListeningSocket;
    }
    dlg.m_strConnStatus = kServerStartedText;
    dlg.m_strConnDetail = ListeningText(g_socket);
    dlg.ShowWorkRunning();
    dlg.UpdateData(false);
    if (StartWorker(ServerThreadProc, dlg)) return StartResult::Started;
    CloseSocket(g_socket);
    g_socket = -1;
    CloseSharedFile();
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
        m_btnStart.EnableWindow(false);
        return StartResult::Stopping;
    }
    ClearFailureReason();
    // A value the form cannot hold is refused here, with the user's text left
    // in its edit to be mended.
    if (!UpdateData(true)) return StartResult::RefusedValue;
    if (auto refused = RefusedStart(*this)) return *refused;
    std::memset(m_szScratch, 0, sizeof m_szScratch);
    std::snprintf(m_szScratch, sizeof m_szScratch, "%d", m_nPort);
    m_strLogLine = m_szScratch;
    return g_mode == 0 ? StartClient(*this) : StartServer(*this);
}

void CMendleDlg::ShowWorkRunning() {
    m_radioServer.EnableWindow(false);
    m_radioClient.EnableWindow(false);
    m_btnCheckStats.EnableWindow(false);
    m_btnCalcCrc.EnableWindow(false);
    m_btnStart.SetWindowText(kStopCaption);
    m_btnStart.EnableWindow(true);
}

void CMendleDlg::ShowWorkEnded() {
    m_radioServer.EnableWindow(true);
    m_radioClient.EnableWindow(true);
    m_btnCheckStats.EnableWindow(true);
    m_btnCalcCrc.EnableWindow(true);
    m_btnStart.SetWindowText(g_mode == 1   ? kStartServerCaption
                             : g_mode == 0 ? kConnectCaption
                                           : kNoModeCaption);
    m_btnStart.EnableWindow(true);
}
