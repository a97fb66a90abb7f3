// "Check Stats" and "Calc CRC-32": a local file's size, block count and
// whole-file checksum, on the dialog's thread.
#include <cstring>

#include "file_texts.h"
#include "mendle_dlg.h"
#include "repair_globals.h"

namespace {
// Shown as the block count when the block size field holds 0 or less.
constexpr char kNoSegmentsText[] = "Block size must be 1 to 1024 KB";
}  // namespace

void CMendleDlg::OnCheckStats() {
    UpdateData(true);
    if (m_strFilePath.empty()) {
        m_strFileStatus = "Please Enter a Filename";
    } else {
        m_btnStart.EnableWindow(false);
        m_btnCalcCrc.EnableWindow(false);
        UpdateData(false);
        g_file = nullptr;
        g_file = OpenRegularFile(m_strFilePath, "rb");
        if (g_file == nullptr) {
            m_strFileStatus = "Cannot Open File";
        } else if (auto size = MeasureFile(g_file); !size) {
            m_strFileStatus = "Cannot Open File";  // no size to be had (not seekable)
        } else {
            m_strFileStatus = "File " + m_strFilePath + " opened Sucessfully";
            g_fileSize = *size;
            g_blockBytes = BlockBytesOf(m_nBlockSizeKB);
            if (g_blockBytes > 0) {
                const int64_t blocks = g_fileSize / g_blockBytes + 1;
                m_strSegments = FormatSegmentsText(blocks);
            } else {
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
}

void CMendleDlg::OnCalcCrc() {
    UpdateData(true);
    m_progress.SetRange(0, 100);
    m_progress.SetStep(1);
    m_btnCalcCrc.EnableWindow(false);
    m_btnStart.EnableWindow(false);
    m_btnCheckStats.EnableWindow(false);
    UpdateData(false);
    g_file = nullptr;
    g_file = OpenRegularFile(m_strFilePath, "rb");
    if (g_file == nullptr) {
        m_strFileStatus = "Cannot Open File";
        UpdateData(false);
    } else if (auto size = MeasureFile(g_file); !size) {
        m_strFileStatus = "Cannot Open File";
        UpdateData(false);
    } else {
        m_strFileStatus = "File " + m_strFilePath + " opened Sucessfully";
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
}
