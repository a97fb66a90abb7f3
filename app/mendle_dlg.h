#pragma once
// The main dialog: the form state, the control members and the log and
// status operations that the handlers and the workers use.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "command_results.h"
#include "dialog.h"
#include "range_crc.h"
#include "resource_ids.h"
#include "resources.h"
#include "window_settings.h"

class CMendleDlg : public CDialog {
public:
    CMendleDlg();

    // --- Members, in the form's declaration order ---
    std::string m_strLogLine;  // last line added to the log; also the port's text at start
    char m_szScratch[200];     // shared formatting buffer, zero-filled before each use

    CButton m_btnCheckStats;
    CButton m_radioClient;
    CButton m_radioServer;
    CEdit m_editBlockSize;
    CSpinButtonCtrl m_spinBlockSize;
    CEdit m_editAddress;
    // Disabled while work runs, with the other edits it read when it began.
    CEdit m_editFilePath;
    CEdit m_editPort;
    CButton m_btnStart;
    CListBox m_listLog;
    CProgressCtrl m_progress;
    CButton m_btnCalcCrc;
    CButton m_btnChooseFile;  // "..." beside the file edit

    // FormState, in exchange order.
    std::string m_strFileStatus;
    std::string m_strFilePath;
    std::string m_strFileSize;
    std::string m_strCrc;
    std::string m_strAddress;
    std::string m_strConnStatus;
    std::string m_strConnDetail;
    int16_t m_nPort;
    int32_t m_nBlockSizeKB;
    std::string m_strSegments;
    std::string m_strActivity;
    // Under the bar: what the last completed exchange moved; empty otherwise.
    std::string m_strSummary;

    HICON m_hIcon;
    // The mode chosen as the window opens, as the last run left it; -1 for none.
    int m_nStartMode = -1;
    // Where the window opens, as the last run left it, and where it stood as it ended.
    WindowPlacement m_placement;
    bool m_askingToQuit = false;
    // While work runs, as ShowWorkRunning and ShowWorkEnded left it (GUI thread).
    bool m_showingWork = false;
    // The bar's percent in the title while work runs; -1 before the bar moves.
    int m_titlePercent = -1;
    // An arrow's step writing the edit: the edit's handler leaves the arrows alone.
    bool m_steppingBlockSize = false;
    // The edit (or radio) whose value ended the work, for the focus at its end (GUI thread).
    CWnd* m_fieldToMend = nullptr;

    // How the last start command and the last file command ended, as the
    // button's handler gave it (GUI thread).
    StartResult m_lastStart = StartResult::Started;
    FileCommandResult m_lastFileCommand = FileCommandResult::Done;

    // --- Checksum engine ---
    // A worker's thread, never the GUI thread: the bar's steps and the activity
    // line are queued for the form, which the pass never waits on. A set stop
    // ends the pass early (its checksum is then of no use).
    RangeCrcResult CrcOfRangeWithProgress(FILE* file, int64_t start, int64_t end,
                                          const std::atomic<bool>* stop = nullptr);
    // Tests: called on the pass's thread at each byte count where the bar's
    // meter ticks, once that count is queued for the form; the pass's thread
    // goes on when it returns. Set before the pass starts.
    std::function<void(int64_t count)> m_crcTickGate;

    // --- Remembered between runs ---
    // Before DoModal: the form opens with these, in their mode.
    void ApplySettings(const WindowSettings& settings);
    // What the next run opens with: the mode, the setup and the window's place
    // as the form last held them.
    WindowSettings SettingsToRemember() const;
    // As the window ends: the setup as typed, where the form could start with it,
    // without a box for what it could not, and where the window stands (GUI thread).
    void TakeTypedSetup();

    // --- Log and status ---
    void AddLogLine(const char* text);
    void RefreshForm();

    // --- Handlers ---
    void DoDataExchange(CDataExchange* pDX) override;
    bool OnInitDialog() override;
    bool OnCommand(int id, int code) override;
    bool OnNotify(int id, NMUPDOWN* notify, long* result) override;
    void OnSysCommand(unsigned id, long lParam) override;
    void OnPaint() override;

    FileCommandResult OnCheckStats();
    FileCommandResult OnCalcCrc();
    void OnServerMode();
    void OnClientMode();
    StartResult OnStart();
    long OnBlockSizeSpin(NMUPDOWN* notify);
    void OnBlockSizeEdit();
    void OnFilePathEdit();
    void OnOK() override;
    void OnCancel() override;
    // Esc ends nothing in the main window; F1 opens the About box.
    void OnEscapeKey() override;
    void OnHelpKey() override;
    // The bar's percent goes into the title while work runs.
    void OnProgressMoved(int id, int lower, int upper, int pos) override;
    // Whether the user agrees to stop running work and quit (asks once at a time).
    bool AgreeToStopAndQuit();

    // While work runs: everything it does not read and every command that
    // would start other work disabled, the start button reading "Stop" and
    // enabled, the title naming the file. When it ends, or a start is refused:
    // the form enabled as the mode has it, the mode's caption and title back
    // (GUI thread). The end reads outcomeLine out to a screen reader, as an
    // alert, once the form shows how the work ended.
    // The focus goes with each change: to Stop while work runs, and at the end
    // to m_fieldToMend when a field must be mended first, else to the start
    // button; never to Quit.
    void ShowWorkRunning();
    void ShowWorkEnded(int outcomeLine = IDC_CONN_STATUS);
    // The start button's caption, and the tooltip that says what it does then (GUI thread).
    void SetStartCaption(const char* caption);
    // The focus on m_fieldToMend (then forgotten) when it can take it, else on
    // the start button, else on the window itself (GUI thread).
    void FocusNextAction();
    // The title names the mode, and while work runs the file (GUI thread).
    void ShowTitle();
    // The connection line of the mode when nothing has been tried yet.
    const char* ModeIdleText() const;

    // The size, segments and checksum lines back to their opening texts: they
    // described a file that the form no longer names (GUI thread; the fields
    // only, the next push shows them).
    void ForgetFileFigures();
    // "Cannot Open File", the figures forgotten, and the reason on the size line (GUI thread).
    void ShowCannotOpen();
};

extern CMendleDlg g_mainDlg;

// What the transfer line says of a transfer under way, "Transferred 1197 of
// 2926 – 40 %", and the line under the bar its bytes, rate and time left,
// "18.7 MiB of 45.7 MiB, 3.1 MiB/s, 9 s left", or where the bytes' total is
// unknown (a server's) "15.5 MiB sent, 3.1 MiB/s, 9 s left". The percent is of
// the bytes (of the blocks when their total is unknown); the rate and the time
// left come once a second has passed with bytes done.
struct TransferFigures {
    int64_t blocksDone = 0;
    int64_t blocksTotal = 0;
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
    double seconds = 0;  // since the transfer began
};
std::string FormatTransferLine(const TransferFigures& figures);
std::string FormatTransferFigures(const TransferFigures& figures);
// The percent that line gives (of the bytes, else of the blocks); -1 without a total.
int TransferPercent(const TransferFigures& figures);
// The line under the bar after a completed exchange: "Repaired 12 of 2,926
// blocks (192.0 KiB of 45.7 MiB) in 0.8 s" for a client, "Sent ..." for a server.
struct ExchangeSummary {
    bool client = true;
    int64_t blocksMoved = 0;
    int64_t blockCount = 0;
    int64_t bytesMoved = 0;
    int64_t fileSize = 0;
    double seconds = 0;
};
std::string FormatSummaryLine(const ExchangeSummary& summary);
// The line under the bar after a transfer that did not complete: "Stopped:
// 1,204 of 2,739 blocks repaired, run again for the rest" (a client keeps the
// whole blocks it wrote), "Stopped: 1,204 of 2,739 blocks sent" (a server).
struct KeptBlocks {
    bool client = true;
    bool stopped = true;  // by the user; else a failure ended it
    int64_t blocksDone = 0;
    int64_t blocksTotal = 0;
};
std::string FormatKeptLine(const KeptBlocks& kept);
// A size as people read it, in binary units: "812 bytes", "18.7 KiB", "45.7 MiB", "4.2 GiB".
std::string FormatAmount(int64_t bytes);
// A span of time: "8 s", "3 min 05 s", "2 h 07 min".
std::string FormatDuration(double seconds);
// A span that may be short: "0.8 s", "59.4 s", then as FormatDuration.
std::string FormatSeconds(double seconds);

// Free operations on g_mainDlg, for the workers; each runs on the GUI thread as one unit.
CMendleDlg* GetMainDlg();
void RefreshForm();
void LogText(const char* text);
void LogNumber(int32_t value);
void SetConnStatus(const char* status, const char* detail);

// Registers the program's strings and icon (idempotent).
void RegisterMendleResources();
