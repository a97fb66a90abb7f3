// The mode radios and the start command, on the dialog's thread.
#include <cstring>

#include "exchange_control.h"
#include "file_texts.h"
#include "mendle_dlg.h"
#include "repair_globals.h"
#include "socket_layer.h"
#include "thread.h"
#include "workers.h"

void CMendleDlg::OnServerMode() {
    UpdateData(true);
    g_mode = 1;
    m_btnStart.SetWindowText("Start Server");
    m_editAddress.EnableWindow(false);
    m_editBlockSize.EnableWindow(false);
    m_strConnStatus = "Server Not Started. Click \"Start Server\"";
    m_strConnDetail = " ";
    UpdateData(false);
}

void CMendleDlg::OnClientMode() {
    UpdateData(true);
    g_mode = 0;
    m_btnStart.SetWindowText("Connect");
    m_editAddress.EnableWindow(true);
    m_editBlockSize.EnableWindow(true);
    m_strConnStatus = "Not Connected. Enter an Address to a Server";
    m_strConnDetail = " ";
    UpdateData(false);
}

namespace {

// Opens and measures the file for the mode; false (with the file status set
// and no file held) when it cannot be used.
bool OpenForExchange(CMendleDlg& dlg, const char* mode) {
    g_file = nullptr;
    g_file = OpenRegularFile(dlg.m_strFilePath, mode);
    if (g_file == nullptr) {
        dlg.m_strFileStatus = "Cannot Open File";
        return false;
    }
    dlg.m_strFileStatus = "File " + dlg.m_strFilePath + " opened.";
    dlg.UpdateData(false);
    auto size = MeasureFile(g_file);
    if (!size) {
        CloseSharedFile();
        dlg.m_strFileStatus = "Cannot Open File";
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
    exchange_control::WorkerStarting();
    exchange_control::AddSocket(g_socket);
    if (BeginThread(proc, nullptr) != 0) {
        exchange_control::WorkerEnded(ExchangeEnd::ConnectionLost);
        return false;
    }
    return true;
}

}  // namespace

void CMendleDlg::OnStart() {
    UpdateData(true);
    if (g_mode == -1) {
        m_strConnStatus = "ERROR: Select Server of Client";
        m_strConnDetail = " ";
        UpdateData(false);
        return;
    }
    if (g_mode == 0 && (m_strAddress.empty() || m_strAddress == "Enter Address/IP to Host")) {
        m_strConnStatus = "Not Connected. No Address Entered";
        m_strConnDetail = " ";
        UpdateData(false);
        return;
    }
    if (m_nPort < 1 || m_nPort > 10000) {
        m_strConnStatus = "Cannot Connect. Port is out of Range.";
        m_strConnDetail = "Port must be in the range 1-10000";
        m_nPort = 5198;
        UpdateData(false);
        return;
    }
    uint16_t versionInUse = 0;
    if (!SocketStartup(0x0002, versionInUse) || versionInUse != 0x0002) {
        m_strConnDetail = "ERROR: WinSock Could Not Start";
        m_btnStart.EnableWindow(false);
        UpdateData(false);
        return;
    }
    std::memset(m_szScratch, 0, sizeof m_szScratch);
    std::snprintf(m_szScratch, sizeof m_szScratch, "%d", m_nPort);
    m_strLogLine = m_szScratch;

    if (g_mode == 0) {
        // The block size travels as it stands; the form's range is the protocol's.
        if (m_nBlockSizeKB < 1 || m_nBlockSizeKB > 1024) {
            m_strConnStatus = "Cannot Connect. Block size must be 1 to 1024 KB";
            m_strConnDetail = " ";
            UpdateData(false);
            return;
        }
        m_editBlockSize.EnableWindow(false);
        UpdateData(false);
        if (m_strFilePath.empty()) {
            m_strConnStatus = "Cannot Connect. Please Enter a Filename";
            m_strConnDetail = " ";
            UpdateData(false);
            return;
        }
        if (!OpenForExchange(*this, "rb+")) {
            UpdateData(false);
            return;
        }
        m_btnStart.EnableWindow(false);
        m_radioServer.EnableWindow(false);
        m_radioClient.EnableWindow(false);
        m_btnCheckStats.EnableWindow(false);
        m_btnCalcCrc.EnableWindow(false);
        m_strConnStatus = "Attempting to Connect to \"" + m_strAddress + "\"...";
        m_strConnDetail = "on port " + m_strLogLine;
        UpdateData(false);
        g_socket = ConnectToServer(m_strAddress, m_nPort);
        if (g_socket != -1) {
            m_strConnStatus = "Connected.";
            m_strConnDetail = " ";
            UpdateData(false);
        }
        if (g_socket == -1 || !StartWorker(ClientThreadProc)) {
            if (g_socket != -1) {
                CloseSocket(g_socket);
                g_socket = -1;
            }
            m_strConnStatus = "Cannot Connect. Invalid Socket...";
            m_strConnDetail = " ";
            m_btnStart.EnableWindow(true);
            m_editBlockSize.EnableWindow(true);
            m_radioServer.EnableWindow(true);
            m_radioClient.EnableWindow(true);
            m_btnCheckStats.EnableWindow(true);
            m_btnCalcCrc.EnableWindow(true);
            CloseSharedFile();
            UpdateData(false);
        }
        return;
    }

    if (m_strFilePath.empty()) {
        m_strConnStatus = "Cannot Start. Please Enter a Filename";
        m_strConnDetail = " ";
        UpdateData(false);
        return;
    }
    if (!OpenForExchange(*this, "rb")) {
        UpdateData(false);
        return;
    }
    g_socket = OpenListeningSocket(m_nPort, g_settings.bindAddress);
    if (g_socket == -1) {
        m_strConnStatus = "Cannot Start Server. Invalid Socket...";
        m_strConnDetail = " ";
        m_btnCalcCrc.EnableWindow(true);
        CloseSharedFile();
        UpdateData(false);
        return;
    }
    m_strConnStatus = "Server Started. Waiting for a connection.";
    m_strConnDetail = " ";
    m_radioServer.EnableWindow(false);
    m_radioClient.EnableWindow(false);
    m_btnStart.EnableWindow(false);
    m_btnCheckStats.EnableWindow(false);
    m_btnCalcCrc.EnableWindow(false);
    UpdateData(false);
    if (!StartWorker(ServerThreadProc)) {
        CloseSocket(g_socket);
        g_socket = -1;
        CloseSharedFile();
        m_strConnStatus = "Cannot Start Server. Invalid Socket...";
        m_radioServer.EnableWindow(true);
        m_radioClient.EnableWindow(true);
        m_btnStart.EnableWindow(true);
        m_btnCheckStats.EnableWindow(true);
        m_btnCalcCrc.EnableWindow(true);
        UpdateData(false);
    }
}
