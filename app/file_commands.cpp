// "Check Stats" and "Calc CRC-32": a local file's size, block count and
// whole-file checksum. Check Stats runs on the dialog's thread; the checksum
// pass runs on a worker so that the window answers and Stop can end it.
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "desktop_notification.h"
#include "engine.h"
#include "failure_report.h"
#include "file_texts.h"
#include "gui_bridge.h"
#include "mendle_dlg.h"
#include "app_globals.h"
#include "exchange_control.h"
#include "resource_ids.h"
#include "status_texts.h"
#include "work_notice.h"

void CMendleDlg::ForgetFileFigures() {
    m_strFileSize.clear();
    m_strSegments = kZeroSegmentsText;
    m_strCrc.clear();
}

void CMendleDlg::ShowCannotOpen() {
    m_strFileStatus = kCannotOpenFileText;
    ForgetFileFigures();
    // Why, under the status, in the system's words ("big.iso: No such file or directory").
    m_strFileSize = NotedFailureReason();
}

void CMendleDlg::OnFilePathEdit() {
    // Running work keeps the figures of the file it works on.
    if (exchange_control::Running()) return;
    ForgetFileFigures();
    // Nor does the open result name a file the edit no longer holds.
    m_strFileStatus = kNoFileOpenText;
    // Only the four lines: a push would also write back fields the user is typing.
    SetDlgItemText(IDC_FILE_STATUS, m_strFileStatus);
    SetDlgItemText(IDC_FILE_SIZE, m_strFileSize);
    SetDlgItemText(IDC_SEGMENTS, m_strSegments);
    SetDlgItemText(IDC_CRC, m_strCrc);
}

namespace {

// The segments line of a file of size bytes at the form's block size.
std::string SegmentsOfFile(int64_t size, int32_t blockSizeKB) {
    const int32_t blockBytes = BlockBytesOf(blockSizeKB);
    // The block size field holds 0 or less.
    if (blockBytes <= 0) return kNoSegmentsText;
    return FormatSegmentsText(size / blockBytes + 1);
}

}  // namespace

FileCommandResult CMendleDlg::OnCheckStats() {
    gui_bridge::AssertGuiThread();
    ForgetFailureReason();
    UpdateData(true);
    m_strSummary.clear();  // of an exchange, not of what this command shows
    FileCommandResult result = FileCommandResult::CannotOpen;
    if (m_strFilePath.empty()) {
        m_strFileStatus = kPleaseEnterFilenameText;
        result = FileCommandResult::NoFileName;
    } else {
        m_btnStart.EnableWindow(false);
        m_btnCalcCrc.EnableWindow(false);
        UpdateData(false);
        const OpenedFile opened = OpenFileToRead(m_strFilePath);
        g_file = opened.file;
        if (g_file == nullptr) {
            NoteFailureReason(opened.reason);
            ShowCannotOpen();
        } else {
            result = FileCommandResult::Done;
            m_strFileStatus = kFilePrefix + m_strFilePath + kOpenedSucessfullySuffix;
            g_fileSize = opened.size;
            m_strSegments = SegmentsOfFile(g_fileSize, m_nBlockSizeKB);
            m_strFileSize = FormatFileSizeText(g_fileSize);
            UpdateData(false);
        }
    }
    m_btnCalcCrc.EnableWindow(true);
    m_btnStart.EnableWindow(true);
    UpdateData(false);
    CloseSharedFile();
    // A refused Check Stats is told as a failure; its figures are there to be read.
    if (result != FileCommandResult::Done) {
        m_editFilePath.SetFocus();  // the name to mend
        NotifyAlert(IDC_FILE_STATUS);
    }
    if (result == FileCommandResult::CannotOpen) ShowFailureReason(*this);
    return result;
}

namespace {

// The name the running pass was started for (GUI thread).
std::string g_crcPathAtStart;

// The whole-file pass of "Calc CRC-32", off the dialog's thread; Stop ends it
// at its next read. Its end runs on the GUI thread as one unit.
void CrcThreadProc(void* form) {
    CMendleDlg* dlg = static_cast<CMendleDlg*>(form);
    ForgetFailureReason();
    const auto began = std::chrono::steady_clock::now();
    const RangeCrcResult pass =
        dlg->CrcOfRangeWithProgress(g_file, 0, g_fileSize, exchange_control::StopFlag());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const uint32_t crc = pass.crc;
    // A pass that could not run (no thread, no memory) says why once it has ended.
    const bool failed = pass.failed;
    if (failed) NoteFailureReason(pass.failure);
    const bool stopped = !failed && exchange_control::StopRequested();
    const bool ran = gui_bridge::Call([&] {
        dlg->UpdateData(true);
        if (failed) {
            dlg->m_strCrc.clear();
            dlg->m_strActivity = kCrcFailedText;
            dlg->m_lastFileCommand = FileCommandResult::Failed;
        } else if (stopped) {
            dlg->m_strCrc.clear();
            dlg->m_strActivity = kCrcStoppedText;
            // A bar part way along would read as a pass part done.
            dlg->m_progress.SetPos(0);
            dlg->m_lastFileCommand = FileCommandResult::Stopped;
        } else if (dlg->m_strFilePath != g_crcPathAtStart) {
            dlg->ForgetFileFigures();  // the name was changed while the pass ran
            dlg->m_lastFileCommand = FileCommandResult::Done;
        } else {
            dlg->m_strCrc = FormatCrcText(crc);
            dlg->m_lastFileCommand = FileCommandResult::Done;
        }
        dlg->UpdateData(false);
        // The checksum when there is one, else what became of the pass.
        dlg->ShowWorkEnded(dlg->m_strCrc.empty() ? IDC_ACTIVITY : IDC_CRC);
        CloseSharedFile();
        // A long pass that ended behind other windows is told to the desktop.
        if (!stopped && WorthANotice(seconds, IsActiveWindow(*dlg))) {
            const WorkNotice notice =
                CrcNotice(g_crcPathAtStart, failed ? kCrcFailedText : kCrcLabel + FormatCrcText(crc));
            ShowDesktopNotification(notice.title, notice.body);
        }
    });
    if (!ran) CloseSharedFile();
    if (failed) ShowFailureReason(*dlg);
    exchange_control::WorkerEnded(failed    ? ExchangeEnd::NoResources
                                  : stopped ? ExchangeEnd::Stopped
                                            : ExchangeEnd::Completed);
}

}  // namespace

FileCommandResult CMendleDlg::OnCalcCrc() {
    gui_bridge::AssertGuiThread();
    ForgetFailureReason();
    UpdateData(true);
    m_strSummary.clear();  // the bar above it is the pass's now
    m_progress.SetRange(0, 100);
    m_progress.SetStep(1);
    m_btnCalcCrc.EnableWindow(false);
    m_btnStart.EnableWindow(false);
    m_btnCheckStats.EnableWindow(false);
    UpdateData(false);
    const OpenedFile opened = OpenFileToRead(m_strFilePath);
    g_file = opened.file;
    if (g_file == nullptr) {
        NoteFailureReason(opened.reason);
        ShowCannotOpen();
        UpdateData(false);
        m_btnCalcCrc.EnableWindow(true);
        m_btnStart.EnableWindow(true);
        m_btnCheckStats.EnableWindow(true);
        CloseSharedFile();
        ShowFailureReason(*this);
        m_editFilePath.SetFocus();  // the name to mend; the greyed button gave the focus away
        NotifyAlert(IDC_FILE_STATUS);
        return FileCommandResult::CannotOpen;
    }
    m_strFileStatus = kFilePrefix + m_strFilePath + kOpenedSucessfullySuffix;
    g_fileSize = opened.size;
    m_strFileSize = FormatFileSizeText(g_fileSize);
    // The size never stands beside the opening "0" segments: its block count with it.
    m_strSegments = SegmentsOfFile(g_fileSize, m_nBlockSizeKB);
    m_strCrc.clear();  // no checksum shows until this pass has one
    UpdateData(false);
    // The pass owns the file until its end closes it; the start button stops it.
    g_crcPathAtStart = m_strFilePath;
    ShowWorkRunning();
    if (!exchange_control::StartWorker(CrcThreadProc, this, -1)) {
        ShowWorkEnded(IDC_ACTIVITY);
        CloseSharedFile();
        return FileCommandResult::Stopped;
    }
    return FileCommandResult::Running;
}
