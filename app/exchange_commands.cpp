// The mode radios and the start command, on the dialog's thread.
#include <cstring>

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
        dlg.m_strFileStatus = kCannotOpenFileText;
        dlg.ForgetFileFigures();
        return false;
    }
    dlg.m_strFileStatus = kFilePrefix + dlg.m_strFilePath + kOpenedSuffix;
    dlg.UpdateData(false);
    auto size = MeasureFile(g_file);
    if (!size) {
        CloseSharedFile();
        dlg.m_strFileStatus = kCannotOpenFileText;
        dlg.ForgetFileFigures();
        return false;
    }
    std::rewind(g_file);
    g_fileSize = *size;
    dlg.m_strFileSize = FormatFileSizeText(g_fileSize);
    dlg.UpdateData(false);
    return true;
}

// Starts the worker; false when no thread could be started.
bool StartWorker(void (*proc)(void*)) {
    return exchange_control::StartWorker(proc, g_socket);
}

}  // namespace

StartResult CMendleDlg::OnStart() {
    gui_bridge::AssertGuiThread();
    ClearFailureReason();
    // A value the form cannot hold is refused here, with the user's text left
    // in its edit to be mended.
    if (!UpdateData(true)) return StartResult::RefusedValue;
    if (g_mode == -1) {
        m_strConnStatus = kNoModeText;
        m_strConnDetail = kBlankText;
        UpdateData(false);
        return StartResult::NoMode;
    }
    if (g_mode == 0 && (m_strAddress.empty() || m_strAddress == kAddressHint)) {
        m_strConnStatus = kNoAddressText;
        m_strConnDetail = kBlankText;
        UpdateData(false);
        return StartResult::NoAddress;
    }
    if (m_nPort < 1 || m_nPort > 10000) {
        m_strConnStatus = kPortOutOfRangeText;
        m_strConnDetail = kPortRangeDetailText;
        m_nPort = 5198;
        UpdateData(false);
        return StartResult::PortOutOfRange;
    }
    uint16_t versionInUse = 0;
    if (!SocketStartup(0x0002, versionInUse) || versionInUse != 0x0002) {
        m_strConnDetail = kNoSocketsText;
        m_btnStart.EnableWindow(false);
        UpdateData(false);
        return StartResult::NoSockets;
    }
    std::memset(m_szScratch, 0, sizeof m_szScratch);
    std::snprintf(m_szScratch, sizeof m_szScratch, "%d", m_nPort);
    m_strLogLine = m_szScratch;

    if (g_mode == 0) {
        // The block size travels as it stands; the form's range is the protocol's.
        if (!IsBlockSizeKB(m_nBlockSizeKB)) {
            m_strConnStatus = kClientBadBlockSizeText;
            m_strConnDetail = kBlankText;
            UpdateData(false);
            return StartResult::BadBlockSize;
        }
        m_editBlockSize.EnableWindow(false);
        UpdateData(false);
        if (m_strFilePath.empty()) {
            m_strConnStatus = kClientNoFileNameText;
            m_strConnDetail = kBlankText;
            UpdateData(false);
            return StartResult::NoFileName;
        }
        if (!OpenForExchange(*this, "rb+")) {
            UpdateData(false);
            ShowFailureReason(*this);
            return StartResult::CannotOpen;
        }
        // Refused here rather than after connecting: the server could do nothing about it.
        if (!ListFits(g_fileSize, m_nBlockSizeKB)) {
            const int32_t smallest = SmallestFittingBlockSizeKB(g_fileSize);
            AddLogLine(kListTooLongLog);
            std::memset(m_szScratch, 0, sizeof m_szScratch);
            std::snprintf(m_szScratch, sizeof m_szScratch, kSmallestBlockSizeFormat,
                          static_cast<long long>(smallest));
            m_strConnStatus = kListTooLongStatus;
            m_strConnDetail = smallest > 0 ? m_szScratch : kNoBlockSizeFitsText;
            m_editBlockSize.EnableWindow(true);
            CloseSharedFile();
            UpdateData(false);
            return StartResult::ListTooLong;
        }
        m_btnStart.EnableWindow(false);
        m_radioServer.EnableWindow(false);
        m_radioClient.EnableWindow(false);
        m_btnCheckStats.EnableWindow(false);
        m_btnCalcCrc.EnableWindow(false);
        m_strConnStatus = kAttemptingPrefix + m_strAddress + kAttemptingSuffix;
        m_strConnDetail = kOnPortPrefix + m_strLogLine;
        UpdateData(false);
        // The own list needs only the file and the block size: it is read beside the connect.
        if (ListFits(g_fileSize, m_nBlockSizeKB)) {
            g_earlyListPass = {m_nBlockSizeKB,
                               StartChecksumPass(g_file, LayoutOf(g_fileSize, m_nBlockSizeKB))};
        }
        g_socket = ConnectToServer(m_strAddress, static_cast<uint16_t>(m_nPort));  // 1..10000 by now
        if (g_socket != -1) {
            m_strConnStatus = kConnectedText;
            m_strConnDetail = kBlankText;
            UpdateData(false);
        }
        if (g_socket != -1 && StartWorker(ClientThreadProc)) return StartResult::Started;
        if (g_socket != -1) {
            CloseSocket(g_socket);
            g_socket = -1;
        }
        m_strConnStatus = kCannotConnectText;
        m_strConnDetail = kBlankText;
        m_btnStart.EnableWindow(true);
        m_editBlockSize.EnableWindow(true);
        m_radioServer.EnableWindow(true);
        m_radioClient.EnableWindow(true);
        m_btnCheckStats.EnableWindow(true);
        m_btnCalcCrc.EnableWindow(true);
        g_earlyListPass = {};  // stopped and joined before its file closes
        CloseSharedFile();
        UpdateData(false);
        ShowFailureReason(*this);
        return StartResult::NoConnection;
    }

    if (m_strFilePath.empty()) {
        m_strConnStatus = kServerNoFileNameText;
        m_strConnDetail = kBlankText;
        UpdateData(false);
        return StartResult::NoFileName;
    }
    if (!OpenForExchange(*this, "rb")) {
        UpdateData(false);
        ShowFailureReason(*this);
        return StartResult::CannotOpen;
    }
    g_socket = OpenListeningSocket(static_cast<uint16_t>(m_nPort), g_settings.bindAddress);
    if (g_socket == -1) {
        m_strConnStatus = kCannotStartServerText;
        m_strConnDetail = kBlankText;
        m_btnCalcCrc.EnableWindow(true);
        CloseSharedFile();
        UpdateData(false);
        ShowFailureReason(*this);
        return StartResult::NoListeningSocket;
    }
    m_strConnStatus = kServerStartedText;
    m_strConnDetail = kBlankText;
    m_radioServer.EnableWindow(false);
    m_radioClient.EnableWindow(false);
    m_btnStart.EnableWindow(false);
    m_btnCheckStats.EnableWindow(false);
    m_btnCalcCrc.EnableWindow(false);
    UpdateData(false);
    if (StartWorker(ServerThreadProc)) return StartResult::Started;
    CloseSocket(g_socket);
    g_socket = -1;
    CloseSharedFile();
    m_strConnStatus = kCannotStartServerText;
    m_radioServer.EnableWindow(true);
    m_radioClient.EnableWindow(true);
    m_btnStart.EnableWindow(true);
    m_btnCheckStats.EnableWindow(true);
    m_btnCalcCrc.EnableWindow(true);
    UpdateData(false);
    return StartResult::NoListeningSocket;
}
