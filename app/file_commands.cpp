// "Check Stats" and "Calc CRC-32": a local file's size, block count and
// whole-file checksum, on the dialog's thread.
#include <cstring>

#include "failure_reason.h"
#include "failure_report.h"
#include "file_texts.h"
#include "gui_bridge.h"
#include "mendle_dlg.h"
#include "app_globals.h"
#include "exchange_control.h"
#include "resource_ids.h"
#include "status_texts.h"

void CMendleDlg::ForgetFileFigures() {
    m_strFileSize.clear();
    m_strSegments = kZeroSegmentsText;
    m_strCrc.clear();
}

void CMendleDlg::OnFilePathEdit() {
    // Running work keeps the figures of the file it works on.
    if (exchange_control::Running()) return;
    ForgetFileFigures();
    // Only the three lines: a push would also write back fields the user is typing.
    SetDlgItemText(IDC_FILE_SIZE, m_strFileSize);
    SetDlgItemText(IDC_SEGMENTS, m_strSegments);
    SetDlgItemText(IDC_CRC, m_strCrc);
}

FileCommandResult CMendleDlg::OnCheckStats() {
    gui_bridge::AssertGuiThread();
    ClearFailureReason();
    UpdateData(true);
    FileCommandResult result = FileCommandResult::CannotOpen;
    if (m_strFilePath.empty()) {
        m_strFileStatus = kPleaseEnterFilenameText;
        result = FileCommandResult::NoFileName;
    } else {
        m_btnStart.EnableWindow(false);
        m_btnCalcCrc.EnableWindow(false);
        UpdateData(false);
        g_file = nullptr;
        g_file = OpenRegularFile(m_strFilePath, "rb");
        if (g_file == nullptr) {
            m_strFileStatus = kCannotOpenFileText;
            ForgetFileFigures();
        } else if (auto size = MeasureFile(g_file); !size) {
            m_strFileStatus = kCannotOpenFileText;  // no size to be had (not seekable)
            ForgetFileFigures();
        } else {
            result = FileCommandResult::Done;
            m_strFileStatus = kFilePrefix + m_strFilePath + kOpenedSucessfullySuffix;
            g_fileSize = *size;
            g_blockBytes = BlockBytesOf(m_nBlockSizeKB);
            if (g_blockBytes > 0) {
                const int64_t blocks = g_fileSize / g_blockBytes + 1;
                m_strSegments = FormatSegmentsText(blocks);
            } else {
                // The block size field holds 0 or less.
                m_strSegments = kNoSegmentsText;
            }
            m_strFileSize = FormatFileSizeText(g_fileSize);
            UpdateData(false);
        }
    }
    m_btnCalcCrc.EnableWindow(true);
    m_btnStart.EnableWindow(true);
    UpdateData(false);
    CloseSharedFile();
    if (result == FileCommandResult::CannotOpen) ShowFailureReason(*this);
    return result;
}

FileCommandResult CMendleDlg::OnCalcCrc() {
    gui_bridge::AssertGuiThread();
    ClearFailureReason();
    UpdateData(true);
    FileCommandResult result = FileCommandResult::CannotOpen;
    m_progress.SetRange(0, 100);
    m_progress.SetStep(1);
    m_btnCalcCrc.EnableWindow(false);
    m_btnStart.EnableWindow(false);
    m_btnCheckStats.EnableWindow(false);
    UpdateData(false);
    g_file = nullptr;
    g_file = OpenRegularFile(m_strFilePath, "rb");
    if (g_file == nullptr) {
        m_strFileStatus = kCannotOpenFileText;
        ForgetFileFigures();
        UpdateData(false);
    } else if (auto size = MeasureFile(g_file); !size) {
        m_strFileStatus = kCannotOpenFileText;
        ForgetFileFigures();
        UpdateData(false);
    } else {
        result = FileCommandResult::Done;
        m_strFileStatus = kFilePrefix + m_strFilePath + kOpenedSucessfullySuffix;
        g_fileSize = *size;
        g_blockBytes = BlockBytesOf(m_nBlockSizeKB);
        m_strFileSize = FormatFileSizeText(g_fileSize);
        UpdateData(false);
        m_strCrc = FormatCrcText(CrcOfRangeWithProgress(g_file, 0, g_fileSize));
    }
    UpdateData(false);
    m_btnCalcCrc.EnableWindow(true);
    m_btnStart.EnableWindow(true);
    m_btnCheckStats.EnableWindow(true);
    CloseSharedFile();
    if (result == FileCommandResult::CannotOpen) ShowFailureReason(*this);
    return result;
}
