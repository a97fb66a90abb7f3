// The two workers: each runs one session of the exchange and then its end on
// the form. Every form operation runs on the GUI thread as one unit; an end
// runs as a single unit so that no command can start between the enabling of
// the controls and the closing of the file.
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>
#include <functional>
#include <string>

#include "dialog_progress_bar.h"
#include "exchange_control.h"
#include "exchange_session.h"
#include "failure_reason.h"
#include "failure_report.h"
#include "file_texts.h"
#include "gui_bridge.h"
#include "message_box.h"
#include "mendle_dlg.h"
#include "app_globals.h"
#include "wire_messages.h"
#include "socket_layer.h"
#include "win_app.h"
#include "status_texts.h"

namespace {

// A number of the log: as LogNumber gives it, also beyond 32 bits (sizes of large files).
void LogWideNumber(int64_t value) {
    if (value >= INT32_MIN && value <= INT32_MAX) {
        ::LogNumber(static_cast<int32_t>(value));
    } else {
        ::LogText(std::to_string(value).c_str());
    }
}

// What the form shows while a session runs.
template <typename Base>
class FormUi : public Base {
public:
    explicit FormUi(CMendleDlg* dlg) : m_dlg(dlg), m_bar(dlg->m_progress) {}

    void SizesAgreed(int64_t blockCount) override {
        gui_bridge::Call([&] {
            g_blockBytes = BlockBytesOf(m_blockSizeKB);
            m_dlg->m_strSegments = FormatSegmentsText(blockCount);
            m_dlg->RefreshForm();
        });
    }
    void Activity(const std::string& text) override {
        gui_bridge::Call([&] {
            m_dlg->m_strActivity = text;
            m_dlg->RefreshForm();
        });
    }
    void LogText(const std::string& text) override { ::LogText(text.c_str()); }
    void LogNumber(int64_t value) override { LogWideNumber(value); }
    ProgressBar& Bar() override { return m_bar; }

    int32_t m_blockSizeKB = 0;

protected:
    CMendleDlg* m_dlg;
    DialogProgressBar m_bar;
};

class ServerFormUi final : public FormUi<ServerSessionUi> {
public:
    using FormUi::FormUi;
    void FileAnnounced(int64_t fileSize, int32_t blockSizeKB) override {
        m_blockSizeKB = blockSizeKB;
        gui_bridge::Call([&] {
            g_peerFileSize = fileSize;
            // A block size the form cannot hold is refused by the session; it is only logged.
            if (IsBlockSizeKB(blockSizeKB)) m_dlg->m_nBlockSizeKB = blockSizeKB;
            m_dlg->RefreshForm();
        });
        LogWideNumber(fileSize);
        ::LogNumber(blockSizeKB);
    }
};

using ClientFormUi = FormUi<SessionUi>;

void ReleaseSocket(int& socket) {
    if (socket != -1) {
        exchange_control::RemoveSocket(socket);
        CloseSocket(socket);
        socket = -1;
    }
}

// Runs an end on the GUI thread; when the window is gone the sockets and the
// file are still released.
void RunEnd(CMendleDlg* dlg, const std::function<void()>& formSteps) {
    const bool ran = gui_bridge::Call([&] {
        formSteps();
        dlg->ShowWorkEnded();
    });
    if (!ran) {
        ReleaseSocket(g_socket);
        ReleaseSocket(g_acceptedSocket);
        CloseSharedFile();
    }
}

void EnableModeAndFileCommands(CMendleDlg* dlg) {
    dlg->m_radioServer.EnableWindow(true);
    dlg->m_radioClient.EnableWindow(true);
    dlg->m_btnCheckStats.EnableWindow(true);
    dlg->m_btnCalcCrc.EnableWindow(true);
}

void EnableAfterServer(CMendleDlg* dlg) {
    dlg->m_btnStart.EnableWindow(true);
    EnableModeAndFileCommands(dlg);
}

void EnableAfterClient(CMendleDlg* dlg) {
    dlg->m_editBlockSize.EnableWindow(true);
    EnableAfterServer(dlg);
}

std::string Format(const char* format, const std::string& a, const std::string& b = {}) {
    char text[512] = {};
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
    return text;
}

std::string FormatNumbers(const char* format, long long a, long long b = 0) {
    char text[512] = {};
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Texts of the ends that the exchange's own stops do not cover.
struct ErrorText {
    const char* log;
    const char* status;
};

ErrorText ErrorTextOf(ExchangeEnd end) {
    switch (end) {
        case ExchangeEnd::BadBlockSize: return {kBadBlockSizeLog, kBadBlockSizeStatus};
        case ExchangeEnd::BadRequest: return {kBadRequestLog, kBadRequestStatus};
        case ExchangeEnd::ReadFailed: return {kReadFailedLog, kReadFailedStatus};
        case ExchangeEnd::WriteFailed: return {kWriteFailedLog, kWriteFailedStatus};
        case ExchangeEnd::BlockMismatch: return {kBlockMismatchLog, kBlockMismatchStatus};
        case ExchangeEnd::ListTooLong: return {kListTooLongLog, kListTooLongStatus};
        case ExchangeEnd::Stopped: return {kStoppedLog, kStoppedText};
        case ExchangeEnd::ConnectionLost:
        default: return {kConnectionLostLog, kConnectionLostStatus};
    }
}

void ErrorEnd(CMendleDlg* dlg, ExchangeEnd end, bool client,
              const std::string& detail = kConnectionsClosedText) {
    ErrorText text = ErrorTextOf(end);
    // Why it ended, in the system's words, where the window shows it (this
    // thread's reason; the log gets it too, below).
    const std::string reason = end == ExchangeEnd::Stopped ? std::string() : FailureReason();
    ::LogText(text.log);
    RunEnd(dlg, [&] {
        ReleaseSocket(g_socket);
        ReleaseSocket(g_acceptedSocket);
        CloseSharedFile();
        dlg->m_strConnStatus = text.status;
        dlg->m_strConnDetail = reason.empty() ? detail : reason;
        client ? EnableAfterClient(dlg) : EnableAfterServer(dlg);
        dlg->RefreshForm();
    });
    ShowFailureReason(*dlg);
}

// The file named in this worker's failure reasons, as the form holds it.
void NameFileInReasons(CMendleDlg* dlg) {
    ClearFailureReason();
    std::string name;
    gui_bridge::Call([&] { name = dlg->m_strFilePath; });
    SetFailureFileName(name);
}

// A version or size stop: its log line and box (the worker waits until the box
// is closed), then the status texts, the controls and the closing.
void StopEnd(CMendleDlg* dlg, bool version, const std::string& boxText, bool client) {
    ::LogText(version ? kVersionsDontMatchLog : kFileSizesDontMatchLog);
    MessageBox(boxText, version ? kVersionMismatchCaption : kFileSizeMismatchCaption, MB_OK);
    RunEnd(dlg, [&] {
        dlg->m_strConnStatus = client ? kNotConnectedText : kServerNotStartedText;
        dlg->m_strConnDetail = kBlankText;
        client ? EnableAfterClient(dlg) : EnableAfterServer(dlg);
        dlg->RefreshForm();
        ReleaseSocket(g_socket);
        ReleaseSocket(g_acceptedSocket);
        CloseSharedFile();
    });
}

// A line of the log about a peer, on the terminal too when there is no window.
void PeerNotice(const std::string& text) {
    ::LogText(text.c_str());
    if (g_settings.printPeers) {
        std::fprintf(stderr, "%s: %s\n", AfxGetAppName().c_str(), text.c_str());
        std::fflush(stderr);
    }
}

// The first connection from a peer the server lets in; every other is closed
// at once and logged, and the wait goes on. -1 when the accept fails.
int AcceptStrangersAway() {
    const std::vector<uint32_t>& allowed = g_settings.allowed;
    // Each refused peer is one round; a flood of them ends in the cancel or the bound.
    for (int round = 0; round < 1000000; ++round) {
        uint32_t peer = 0;
        const int accepted = AcceptConnection(g_socket, &peer);
        if (accepted == -1) return -1;
        if (allowed.empty() || std::find(allowed.begin(), allowed.end(), peer) != allowed.end()) {
            PeerNotice(kPeerLetInPrefix + AddressText(peer));
            return accepted;
        }
        CloseSocket(accepted);
        PeerNotice(kPeerRefusedPrefix + AddressText(peer));
    }
    return -1;
}

}  // namespace

namespace {
std::atomic<int64_t> g_connectBoundMs{10000};

// An exchange that ended short because the user stopped it says so.
ExchangeEnd UnlessStopped(ExchangeEnd end) {
    return end != ExchangeEnd::Completed && exchange_control::StopRequested() ? ExchangeEnd::Stopped : end;
}
}  // namespace

std::chrono::milliseconds ConnectBound() {
    return std::chrono::milliseconds{g_connectBoundMs.load()};
}

void SetConnectBound(std::chrono::milliseconds bound) {
    g_connectBoundMs.store(bound.count());
}

void ServerThreadProc(void* form) {
    CMendleDlg* dlg = form != nullptr ? static_cast<CMendleDlg*>(form) : GetMainDlg();
    NameFileInReasons(dlg);
    ExchangeEnd end = ExchangeEnd::ConnectionLost;
    int accepted = AcceptStrangersAway();
    if (accepted == -1) {
        end = UnlessStopped(end);
        ErrorEnd(dlg, end, false, end == ExchangeEnd::Stopped ? kBlankText : kConnectionsClosedText);
        exchange_control::WorkerEnded(end);
        return;
    }
    exchange_control::AddSocket(accepted);
    gui_bridge::Call([&] { g_acceptedSocket = accepted; });
    SetConnStatus(kClientHasConnectedText, kBlankText);

    ServerFormUi ui(dlg);
    ServerResult result = RunServerExchange(accepted, g_file, g_fileSize, ui, g_settings.lockStep);
    end = UnlessStopped(result.end);
    switch (end) {
        case ExchangeEnd::Completed:
            ::LogText(kDoneLog);
            RunEnd(dlg, [&] {
                dlg->m_btnStart.EnableWindow(true);
                ReleaseSocket(g_socket);
                ReleaseSocket(g_acceptedSocket);
                dlg->m_strConnStatus = kCompletedText;
                dlg->m_strConnDetail = kConnectionsClosedText;
                EnableModeAndFileCommands(dlg);
                CloseSharedFile();
                dlg->RefreshForm();
            });
            break;
        case ExchangeEnd::VersionStop:
            StopEnd(dlg, true,
                    Format(kServerVersionBoxFormat, result.peerVersion.substr(0, 8), g_versionText), false);
            break;
        case ExchangeEnd::SizeStop:
            StopEnd(dlg, false, FormatNumbers(kServerSizeBoxFormat, result.peerFileSize, g_fileSize), false);
            break;
        default: ErrorEnd(dlg, end, false); break;
    }
    exchange_control::WorkerEnded(end);
}

void ClientThreadProc(void* form) {
    CMendleDlg* dlg = form != nullptr ? static_cast<CMendleDlg*>(form) : GetMainDlg();
    NameFileInReasons(dlg);
    // The connect first, off the dialog's thread, within its bound; Stop ends it.
    std::string address;
    uint16_t port = 0;
    gui_bridge::Call([&] {
        address = dlg->m_strAddress;
        port = static_cast<uint16_t>(dlg->m_nPort);  // 1..10000 by now
    });
    const SOCKET connection = ConnectWithin(address, port, ConnectBound(), exchange_control::StopFlag());
    if (connection == -1) {
        const bool stopped = exchange_control::StopRequested();
        const std::string reason = FailureReason();
        RunEnd(dlg, [&] {
            dlg->UpdateData(true);
            dlg->m_strConnStatus = stopped ? kStoppedText : kCannotConnectText;
            dlg->m_strConnDetail = stopped ? kBlankText : reason;
            dlg->m_editBlockSize.EnableWindow(true);
            g_earlyListPass = {};  // stopped and joined before its file closes
            CloseSharedFile();
            dlg->UpdateData(false);
        });
        if (!stopped) ShowFailureReason(*dlg);
        exchange_control::WorkerEnded(stopped ? ExchangeEnd::Stopped : ExchangeEnd::ConnectionLost);
        return;
    }
    gui_bridge::Call([&] { g_socket = connection; });
    exchange_control::AddSocket(connection);
    // A stop that came just before the socket was registered ends it here.
    if (exchange_control::StopRequested()) ShutdownSocket(connection);
    gui_bridge::Call([&] {
        dlg->UpdateData(true);
        dlg->m_strConnStatus = kConnectedText;
        dlg->m_strConnDetail = kBlankText;
        dlg->UpdateData(false);
    });

    int32_t blockSizeKB = 0;
    EarlyListPass early;
    // Read once: the arrows stay usable during the exchange. The start command
    // fixed the block size when it began the list's pass.
    gui_bridge::Call([&] {
        early = std::move(g_earlyListPass);
        blockSizeKB = early.pass ? early.blockSizeKB : dlg->m_nBlockSizeKB;
    });
    ClientFormUi ui(dlg);
    ui.m_blockSizeKB = blockSizeKB;
    ClientResult result = RunClientExchange(connection, g_file, g_fileSize, blockSizeKB, ui,
                                            g_settings.lockStep, early.pass.get());
    // Stopped by the session at its end; joined before the file closes.
    early.pass.reset();
    ExchangeEnd end = UnlessStopped(result.end);
    if (result.written > 0) {
        // The checksum shown was of the file before the repair.
        gui_bridge::Call([&] {
            dlg->UpdateData(true);
            dlg->m_strCrc.clear();
            dlg->UpdateData(false);
        });
    }
    switch (end) {
        case ExchangeEnd::Completed:
            RunEnd(dlg, [&] {
                ReleaseSocket(g_socket);
                dlg->m_btnStart.EnableWindow(true);
                dlg->m_editBlockSize.EnableWindow(true);
                // The written blocks reach the file when it closes; a failure there is no success.
                if (!CloseSharedFile()) {
                    end = ExchangeEnd::WriteFailed;
                    SetFailureReasonFromErrno("close " + dlg->m_strFilePath, errno);
                }
                dlg->m_strConnStatus =
                    end == ExchangeEnd::Completed ? kCompletedText : ErrorTextOf(end).status;
                dlg->m_strConnDetail = kConnectionsClosedText;
                EnableModeAndFileCommands(dlg);
                dlg->RefreshForm();
                ShowFailureReason(*dlg);  // on this (GUI) thread, where the close failed
            });
            break;
        case ExchangeEnd::VersionStop: {
            std::string text = Format(kClientVersionBoxFormat, result.offeredVersion);
            // Only the large form can be the reason: a server that knows only 32-bit sizes.
            if (result.offeredVersion == g_largeVersionText) text += kLargeFormRefusedText;
            StopEnd(dlg, true, text, true);
            break;
        }
        case ExchangeEnd::SizeStop:
            StopEnd(dlg, false, FormatNumbers(kClientSizeBoxFormat, g_fileSize), true);
            break;
        case ExchangeEnd::ListTooLong:
            ErrorEnd(dlg, end, true,
                     result.smallestBlockSizeKB > 0
                         ? FormatNumbers(kSmallestBlockSizeFormat, result.smallestBlockSizeKB)
                         : kNoBlockSizeFitsText);
            break;
        default: ErrorEnd(dlg, end, true); break;
    }
    exchange_control::WorkerEnded(end);
}
