#include "mendle_dlg.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <type_traits>

#include "app_globals.h"
#include "engine.h"
#include "dialog_progress_bar.h"
#include "dialog_templates.h"
#include "exchange_control.h"
#include "file_target.h"
#include "form_texts.h"
#include "message_box.h"
#include "gui_bridge.h"
#include "mendle_icon.h"
#include "progress_meter.h"
#include "range_crc.h"
#include "resource_ids.h"
#include "status_labels.h"
#include "status_texts.h"
#include "terminal_texts.h"
#include "thread_safety.h"
#include "win_app.h"
#include "work_notice.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the form shows a pass's new figures at most.
constexpr std::chrono::milliseconds kShowInterval{33};

// A range that was not read to its end says so in the log (GUI thread).
void LogNotAtRightPosition(CMendleDlg& dlg) {
    // The scratch buffer is shared and has no lock; keeping to the GUI thread stops two uses from
    // overlapping.
    gui_bridge::AssertGuiThread();
    std::memset(dlg.m_szScratch, 0, sizeof dlg.m_szScratch);
    std::snprintf(dlg.m_szScratch, sizeof dlg.m_szScratch, "%s", kNotAtRightPositionLog);
    dlg.AddLogLine(dlg.m_szScratch);
}

// What the form shows of a whole-file pass. The pass's thread only stores its
// bytes and queues a show, at most about 30 times a second; the meter steps
// the bar on the GUI thread, every step a tick per byte would make.
class WholeFileShow final : public std::enable_shared_from_this<WholeFileShow> {
public:
    WholeFileShow(CMendleDlg& dlg, std::function<void(int64_t)> gate)
        : m_dlg(dlg),
          m_gate(std::move(gate)),
          m_bar(dlg.m_progress),
          m_meter(m_bar),
          m_ticks(m_meter),
          m_gateMeter(m_noBar),
          m_gateTicks(m_gateMeter) {}

    // --- the pass's thread ---
    void Begin(int64_t length) {
        m_gateTicks.Begin(length);
        gui_bridge::Post([self = shared_from_this(), length] {
            self->m_ticks.Begin(length);
            self->m_dlg.m_strActivity = kCalculatingWholeFileText;
            self->m_dlg.RefreshForm();
        });
    }
    void Progress(int64_t done) {
        if (!m_gate) {
            Report(done, false);
            return;
        }
        // Held at each count where the meter ticks, once the form has been sent it.
        m_gateTicks.TickTo(done, [&](int64_t count) {
            Report(count, true);
            m_gate(count);
        });
    }
    // The last figures, then the activity back to idle; a range that was not
    // read to its end says so in the log.
    void End(bool notAtRightPosition) {
        Report(Latest(), true);
        gui_bridge::Post([self = shared_from_this(), notAtRightPosition] {
            if (notAtRightPosition) LogNotAtRightPosition(self->m_dlg);
            self->m_dlg.m_strActivity = kIdleText;
            self->m_dlg.RefreshForm();
        });
    }

private:
    int64_t Latest() {
        const MutexLock lock(m_mutex);
        return m_latest;
    }
    void Report(int64_t done, bool now) {
        bool post = false;
        {
            const MutexLock lock(m_mutex);
            m_latest = done;
            const Clock::time_point at = Clock::now();
            if (!m_posted && (now || at - m_lastPost >= kShowInterval)) {
                post = m_posted = true;
                m_lastPost = at;
            }
        }
        if (post) gui_bridge::Post([self = shared_from_this()] { self->ShowLatest(); });
    }

    // --- the GUI thread ---
    void ShowLatest() {
        int64_t done = 0;
        {
            const MutexLock lock(m_mutex);
            done = m_latest;
            m_posted = false;
        }
        m_ticks.TickTo(done);
    }

    CMendleDlg& m_dlg;
    const std::function<void(int64_t)> m_gate;  // tests; called on the pass's thread
    // The form's bar and its meter (GUI thread).
    DialogProgressBar m_bar;
    ProgressMeter m_meter;
    RangeTicks m_ticks;
    // Where the meter ticks, for the gate (the pass's thread).
    NoBar m_noBar;
    ProgressMeter m_gateMeter;
    RangeTicks m_gateTicks;

    Mutex m_mutex;
    int64_t m_latest GUARDED_BY(m_mutex) = 0;
    bool m_posted GUARDED_BY(m_mutex) = false;  // a show is queued
    Clock::time_point m_lastPost GUARDED_BY(m_mutex){};
};

}  // namespace

void RegisterMendleResources() {
    // The static's initializer runs on the first call only, and C++ makes concurrent first callers
    // wait until it is done.
    static const bool registered = [] {
        RegisterStringResource(IDS_ABOUTBOX, "&About mendle...");
        RegisterIconResource(IDR_MAINFRAME, {kMendleIcon32, kMendleIcon16});
        // Boxes carry the window's name as their title.
        SetAppTitle(kWindowTitle);
        return true;
    }();
    (void)registered;
}

CMendleDlg::CMendleDlg()
    : CDialog(MainDialogTemplate()),
      m_szScratch{},
      m_strFileStatus(kNoFileOpenText),
      m_strAddress(kDefaultAddress),
      m_strConnStatus(kSelectModeText),
      m_nPort(5198),
      m_nBlockSizeKB(kDefaultBlockSizeKB),
      m_strSegments(kZeroSegmentsText),
      m_strActivity(kIdleText) {
    RegisterMendleResources();
    m_hIcon = LoadIconResource(IDR_MAINFRAME);
    // The setup's edits, the status lines and the bar widen with the window;
    // the block size, the port and the buttons keep to its right edge.
    SetStretchColumn(150);
    // At most twice the template's width: maximized, the form stands in the
    // middle of the screen with its buttons beside its lines.
    SetStretchLimit(284);
}

// One table serves both directions: UpdateData(true) runs it to read the controls into the fields,
// UpdateData(false) to write the fields out. A field missing here would neither be shown nor be
// read back.
void CMendleDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_CHECK_STATS, m_btnCheckStats);
    DDX_Control(pDX, IDC_CLIENT, m_radioClient);
    DDX_Control(pDX, IDC_SERVER, m_radioServer);
    DDX_Control(pDX, IDC_BLOCK_SIZE, m_editBlockSize);
    DDX_Control(pDX, IDC_BLOCK_SPIN, m_spinBlockSize);
    DDX_Control(pDX, IDC_ADDRESS, m_editAddress);
    DDX_Control(pDX, IDC_FILE_PATH, m_editFilePath);
    DDX_Control(pDX, IDC_PORT, m_editPort);
    DDX_Control(pDX, IDC_START, m_btnStart);
    DDX_Control(pDX, IDC_LOG, m_listLog);
    DDX_Control(pDX, IDC_PROGRESS, m_progress);
    DDX_Control(pDX, IDC_CALC_CRC, m_btnCalcCrc);
    DDX_Control(pDX, IDC_CHOOSE_FILE, m_btnChooseFile);
    DDX_Text(pDX, IDC_FILE_STATUS, m_strFileStatus);
    DDX_Text(pDX, IDC_FILE_PATH, m_strFilePath);
    DDX_Text(pDX, IDC_FILE_SIZE, m_strFileSize);
    DDX_Text(pDX, IDC_CRC, m_strCrc);
    DDX_Text(pDX, IDC_ADDRESS, m_strAddress);
    DDX_Text(pDX, IDC_CONN_STATUS, m_strConnStatus);
    DDX_Text(pDX, IDC_CONN_DETAIL, m_strConnDetail);
    DDX_Text(pDX, IDC_PORT, m_nPort, kPortPrompt);
    DDX_Text(pDX, IDC_BLOCK_SIZE, m_nBlockSizeKB, kBlockSizePrompt);
    // The range check stands directly behind the exchange of the same edit, because in MFC a
    // failed check sends the focus back to the control exchanged last.
    DDV_MinMaxInt(pDX, m_nBlockSizeKB, kMinBlockSizeKB, kMaxBlockSizeKB, kBlockSizePrompt);
    DDX_Text(pDX, IDC_SEGMENTS, m_strSegments);
    DDX_Text(pDX, IDC_ACTIVITY, m_strActivity);
    DDX_Text(pDX, IDC_SUMMARY, m_strSummary);
}

bool CMendleDlg::OnInitDialog() {
    gui_bridge::AssertGuiThread();
    CDialog::OnInitDialog();

    CMenu* systemMenu = GetSystemMenu(false);
    if (systemMenu != nullptr) {
        std::string aboutMenu = LoadStringResource(IDS_ABOUTBOX);
        if (!aboutMenu.empty()) {
            systemMenu->AppendMenu(MF_SEPARATOR);
            systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, aboutMenu);
        }
    }

    m_hIcon = LoadIconResource(IDR_MAINFRAME);
    SetIcon(m_hIcon, false);

    // Where the last run's window stood, as large as it was.
    SetWindowPlacement(m_placement);

    // The empty edit says what it wants; what is typed is the whole name.
    m_editFilePath.SetCueBanner(kFilePathHint);

    m_spinBlockSize.SetRange(kMinBlockSizeKB, kMaxBlockSizeKB);
    // The arrows stand where the edit does, so that Down lowers it.
    m_spinBlockSize.SetPos(m_nBlockSizeKB);

    // A screen reader reaches each status line with the heading it stands under.
    for (int id : {IDC_CONN_STATUS, IDC_CONN_DETAIL, IDC_FILE_STATUS, IDC_FILE_SIZE, IDC_SEGMENTS,
                   IDC_ACTIVITY, IDC_CRC}) {
        SetLabelledBy(id, StatusLabelOf(id));
    }
    SetLabelledBy(IDC_CRC, kCrcLabelText);
    SetLabelledBy(IDC_SUMMARY, StatusLabelOf(IDC_ACTIVITY));

    // Each control says what it does; the start button as its caption changes.
    const std::pair<int, const char*> tips[] = {
        {IDOK, kQuitTip},
        {IDC_CHECK_STATS, kCheckStatsTip},
        {IDC_CALC_CRC, kCalcCrcTip},
        {IDC_CHOOSE_FILE, kChooseFileTip},
        {IDC_FILE_PATH, kFilePathTip},
        {IDC_ADDRESS, kAddressTip},
        {IDC_PORT, kPortTip},
        {IDC_BLOCK_SIZE, kBlockSizeTip},
        {IDC_BLOCK_SPIN, kBlockSpinTip},
        {IDC_SERVER, kServerTip},
        {IDC_CLIENT, kClientTip},
    };
    for (const auto& [id, tip] : tips) SetDlgItemToolTip(id, tip);
    SetStartCaption(kNoModeCaption);
    AddCommandKeys(kQuitKeys, IDOK);

    // A file dropped on the window or picked in the chooser lands in the file edit.
    AcceptFilesInto(*this, IDC_FILE_PATH, IDC_CHOOSE_FILE);

    // The last run's mode, chosen as a click would choose it, with the focus on it.
    if (m_nStartMode == 1) ClickDlgItem(IDC_SERVER);
    if (m_nStartMode == 0) ClickDlgItem(IDC_CLIENT);
    if (m_nStartMode == 0 || m_nStartMode == 1) {
        (m_nStartMode == 1 ? m_radioServer : m_radioClient).SetFocus();
        return false;
    }
    return true;
}

// --- Remembered between runs -----------------------------------------------

void CMendleDlg::ApplySettings(const WindowSettings& settings) {
    m_nStartMode = settings.mode;
    m_strFilePath = settings.filePath;
    m_strAddress = settings.address;
    m_nPort = settings.port;
    m_nBlockSizeKB = settings.blockSizeKB;
    m_placement = settings.placement;
}

WindowSettings CMendleDlg::SettingsToRemember() const {
    WindowSettings settings;
    settings.mode = g_mode;
    settings.filePath = m_strFilePath;
    settings.address = m_strAddress;
    // A value the form refused is not started with next time either.
    if (m_nPort >= 1 && m_nPort <= 10000) settings.port = m_nPort;
    if (IsBlockSizeKB(m_nBlockSizeKB)) settings.blockSizeKB = m_nBlockSizeKB;
    settings.placement = m_placement;
    return settings;
}

void CMendleDlg::TakeTypedSetup() {
    gui_bridge::AssertGuiThread();
    if (!IsOpen()) return;
    m_placement = GetWindowPlacement();
    m_strFilePath = GetDlgItemText(IDC_FILE_PATH);
    m_strAddress = GetDlgItemText(IDC_ADDRESS);
    const auto number = [&](int id, int lowest, int highest, auto& field) {
        const std::string text = GetDlgItemText(id);
        int value = 0;
        const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!text.empty() && error == std::errc() && at == text.data() + text.size() && value >= lowest &&
            value <= highest)
            field = static_cast<std::remove_reference_t<decltype(field)>>(value);
    };
    number(IDC_PORT, 1, 10000, m_nPort);
    number(IDC_BLOCK_SIZE, kMinBlockSizeKB, kMaxBlockSizeKB, m_nBlockSizeKB);
}

bool CMendleDlg::OnCommand(int id, int code) {
    gui_bridge::AssertGuiThread();
    if (code == BN_CLICKED) {
        switch (id) {
            // A click has no caller to hand a result to, so it is kept in a member;
            // AgreeToStopAndQuit reads this one to word its question.
            case IDC_CHECK_STATS: m_lastFileCommand = OnCheckStats(); return true;
            case IDC_CALC_CRC: m_lastFileCommand = OnCalcCrc(); return true;
            case IDC_SERVER: OnServerMode(); return true;
            case IDC_CLIENT: OnClientMode(); return true;
            case IDC_START: m_lastStart = OnStart(); return true;
            default: break;
        }
    }
    if (code == EN_UPDATE && id == IDC_BLOCK_SIZE) {
        OnBlockSizeEdit();
        return true;
    }
    if (code == EN_UPDATE && id == IDC_FILE_PATH) {
        OnFilePathEdit();
        return true;
    }
    return CDialog::OnCommand(id, code);
}

// The handler's answer travels back through result: for UDN_DELTAPOS a nonzero value keeps the
// arrows from moving their position themselves.
bool CMendleDlg::OnNotify(int id, NMUPDOWN* notify, long* result) {
    if (id == IDC_BLOCK_SPIN && notify->code == UDN_DELTAPOS) {
        *result = OnBlockSizeSpin(notify);
        return true;
    }
    return CDialog::OnNotify(id, notify, result);
}

// --- Checksum engine ------------------------------------------------------

RangeCrcResult CMendleDlg::CrcOfRangeWithProgress(FILE* file, int64_t start, int64_t end,
                                                  const std::atomic<bool>* stop) {
    auto show = std::make_shared<WholeFileShow>(*this, m_crcTickGate);
    show->Begin(end - start);
    const RangeCrcResult result = CrcOfFileRange(
        fileno(file), start, end, [&](int64_t done) { show->Progress(done); }, stop);
    // A stop is no short file, nor a pass that could not run.
    show->End(!result.atEnd && !result.failed && (stop == nullptr || !stop->load()));
    return result;
}

// --- Log and status -------------------------------------------------------

void CMendleDlg::AddLogLine(const char* text) {
    // Never a pull: what the user is typing is not the log's to check.
    gui_bridge::Call([&] {
        m_strLogLine = text;
        m_listLog.AddString(m_strLogLine);
    });
}

// Writes every exchanged field over what its control shows, so text typed since the last pull is
// replaced by the older field value.
void CMendleDlg::RefreshForm() {
    UpdateData(false);
}

CMendleDlg* GetMainDlg() {
    return &g_mainDlg;
}

void RefreshForm() {
    g_mainDlg.RefreshForm();
}

void LogText(const char* text) {
    g_mainDlg.AddLogLine(text);
}

void LogNumber(int32_t value) {
    // to_chars writes no terminator; the zeroed buffer, whose last byte is held back, supplies it.
    // The longest value, -2147483648, needs 11 characters.
    char number[30] = {};
    std::to_chars(number, number + sizeof number - 1, value);
    LogText(number);
}

void SetConnStatus(const char* status, const char* detail) {
    gui_bridge::Call([&] {
        // The pull keeps what the user has typed from being overwritten by the push. It must come
        // before the assignments, because it reads the two connection lines back as well and would
        // undo them.
        g_mainDlg.UpdateData(true);
        g_mainDlg.m_strConnStatus = status;
        g_mainDlg.m_strConnDetail = detail;
        g_mainDlg.UpdateData(false);
    });
}

// --- Work running and ended -----------------------------------------------

const char* CMendleDlg::ModeIdleText() const {
    // g_mode is 1 for the server and 0 for the client; any other value counts as no mode chosen.
    return g_mode == 1 ? kServerNotStartedText : g_mode == 0 ? kNotConnectedText : kSelectModeText;
}

// Builds the title from its end to its start: the mode's title, then the file name before it, then
// the percent before both. File and percent appear only while work is shown, and -1 leaves the
// percent out.
void CMendleDlg::ShowTitle() {
    gui_bridge::AssertGuiThread();
    std::string title = g_mode == 1 ? kServerWindowTitle : g_mode == 0 ? kClientWindowTitle : kWindowTitle;
    if (m_showingWork && !m_strFilePath.empty()) {
        title = BaseNameOf(m_strFilePath) + kTitleSeparator + title;
        if (m_titlePercent >= 0) title = std::to_string(m_titlePercent) + " %" + kTitleSeparator + title;
    }
    SetWindowText(title);
}

void CMendleDlg::OnProgressMoved(int id, int lower, int upper, int pos) {
    if (id != IDC_PROGRESS || !m_showingWork) return;
    // With a range of 0 to 200 and a position of 50 this gives 25. A bar still at its lower end,
    // or one with an empty range, gives -1, which also avoids dividing by zero.
    const int percent = upper > lower && pos > lower ? (pos - lower) * 100 / (upper - lower) : -1;
    // The bar can move many times within one percent; the title is rewritten only when the whole
    // number changes.
    if (percent == m_titlePercent) return;
    m_titlePercent = percent;
    ShowTitle();
}

void CMendleDlg::ShowWorkRunning() {
    gui_bridge::AssertGuiThread();
    // Stop takes the focus before the rest goes grey, so that no key pressed
    // next lands on Quit.
    SetStartCaption(kStopCaption);
    m_btnStart.EnableWindow(true);
    m_btnStart.SetFocus();
    // The work took what it needs when it started: whatever is typed now would
    // be thrown away, and the file commands and the mode would start other work.
    for (CWnd* control : std::initializer_list<CWnd*>{
             &m_radioServer, &m_radioClient, &m_editFilePath, &m_btnChooseFile, &m_editBlockSize,
             &m_spinBlockSize, &m_editAddress, &m_editPort, &m_btnCheckStats, &m_btnCalcCrc}) {
        control->EnableWindow(false);
    }
    m_showingWork = true;
    m_titlePercent = -1;
    ShowTitle();
}

void CMendleDlg::ShowWorkEnded(int outcomeLine) {
    gui_bridge::AssertGuiThread();
    for (CWnd* control :
         std::initializer_list<CWnd*>{&m_radioServer, &m_radioClient, &m_editFilePath, &m_btnChooseFile,
                                      &m_editPort, &m_btnCheckStats, &m_btnCalcCrc}) {
        control->EnableWindow(true);
    }
    // A server takes its block size from the client and listens on every address.
    const bool server = g_mode == 1;
    m_editAddress.EnableWindow(!server);
    m_editBlockSize.EnableWindow(!server);
    m_spinBlockSize.EnableWindow(!server);
    SetStartCaption(g_mode == 1 ? kStartServerCaption : g_mode == 0 ? kConnectCaption : kNoModeCaption);
    m_btnStart.EnableWindow(true);
    FocusNextAction();
    m_showingWork = false;
    m_titlePercent = -1;
    ShowTitle();
    // A screen reader hears how it ended without looking for the line.
    NotifyAlert(outcomeLine);
}

void CMendleDlg::SetStartCaption(const char* caption) {
    gui_bridge::AssertGuiThread();
    m_btnStart.SetWindowText(caption);
    const std::string_view shown = caption;
    SetDlgItemToolTip(IDC_START, shown == kStopCaption          ? kStopTip
                                 : shown == kStartServerCaption ? kStartServerTip
                                 : shown == kConnectCaption     ? kConnectTip
                                                                : kNoModeTip);
}

void CMendleDlg::FocusNextAction() {
    gui_bridge::AssertGuiThread();
    // Return next does what the focused control says: start again, or take
    // the mended value.
    CWnd* mend = m_fieldToMend;
    m_fieldToMend = nullptr;
    if (mend != nullptr && mend->IsWindowEnabled()) {
        mend->SetFocus();
    } else if (m_btnStart.IsWindowEnabled()) {
        m_btnStart.SetFocus();
    } else {
        SetFocus();
    }
}

// --- Keys -------------------------------------------------------------------

void CMendleDlg::OnEscapeKey() {
    // A main window: Esc neither quits nor stops; Quit, the close box and Stop do.
}

// F1 takes the same path as the About item of the system menu.
void CMendleDlg::OnHelpKey() {
    OnSysCommand(IDM_ABOUTBOX, 0);
}

// --- Quitting while work runs ---------------------------------------------

bool CMendleDlg::AgreeToStopAndQuit() {
    // A second request to close while the question stands counts as a no; the answer to the first
    // one decides.
    if (m_askingToQuit) return false;
    m_askingToQuit = true;
    const bool calculating = m_lastFileCommand == FileCommandResult::Running;
    // A running file command is looked at before the mode, so a calculation gets its own wording
    // even in server mode.
    const char* question = calculating   ? kQuitWhileCalculatingText
                           : g_mode == 1 ? kQuitWhileServingText
                                         : kQuitWhileRunningText;
    const char* keep = calculating   ? kKeepCalculatingVerb
                       : g_mode == 1 ? kKeepServingVerb
                                     : kKeepRepairingVerb;
    // Work that ends while the question stands takes the question with it.
    const int answer = AskBox(question, kStopAndQuitVerb, keep, [] { return exchange_control::Running(); });
    m_askingToQuit = false;
    // Any answer but a clear yes keeps the window open and cancels nothing.
    if (answer != IDYES) return false;
    // The worker ends on its own: a client keeps only the whole blocks it verified.
    exchange_control::Cancel();
    return true;
}

void CMendleDlg::OnOK() {
    if (exchange_control::Running()) {
        if (!AgreeToStopAndQuit()) return;
        TakeTypedSetup();
        // Ends the dialog directly: in MFC, CDialog::OnOK first pulls the form, and a refused
        // value would keep the window open after its work had been cancelled.
        EndDialog(IDOK);
        return;
    }
    TakeTypedSetup();
    CDialog::OnOK();
}

void CMendleDlg::OnCancel() {
    if (exchange_control::Running() && !AgreeToStopAndQuit()) return;
    // The edits have to be read while the window still exists; SettingsToRemember later sees only
    // the fields.
    TakeTypedSetup();
    CDialog::OnCancel();
}

// --- The transfer line's figures ------------------------------------------

std::string FormatAmount(int64_t bytes) {
    // The terminal's units: what the window and mendle-cli say of one exchange reads alike.
    return BytesText(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)));
}

std::string FormatDuration(double seconds) {
    // Rounding to whole seconds comes before the unit is chosen, so 59.5 becomes 60 and reads "1
    // min 00 s", not "60 s". Zero and negative spans give 0.
    const long long whole = seconds <= 0 ? 0 : static_cast<long long>(seconds + 0.5);
    char text[32] = {};
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%lld s", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
    } else {
        // From an hour on the seconds are dropped: 7620 gives 2 hours, and 127 minutes modulo 60
        // leaves "07 min".
        std::snprintf(text, sizeof text, "%lld h %02lld min", whole / 3600, whole / 60 % 60);
    }
    return text;
}

std::string FormatSeconds(double seconds) {
    // From 59.95 on, one decimal would round to "60.0 s"; FormatDuration turns the same value into
    // "1 min 00 s".
    if (seconds >= 59.95) return FormatDuration(seconds);
    char text[32] = {};
    std::snprintf(text, sizeof text, "%.1f s", seconds <= 0 ? 0.0 : seconds);
    return text;
}

std::string FormatSummaryLine(const ExchangeSummary& s) {
    char text[200] = {};
    std::snprintf(text, sizeof text, s.client ? kRepairedSummaryFormat : kSentSummaryFormat,
                  CountText(s.blocksMoved).c_str(), CountText(s.blockCount).c_str(),
                  FormatAmount(s.bytesMoved).c_str(), FormatAmount(s.fileSize).c_str(),
                  FormatSeconds(s.seconds).c_str());
    return text;
}

std::string FormatKeptLine(const KeptBlocks& kept) {
    const char* format = kept.client ? (kept.stopped ? kStoppedRepairKeptFormat : kEndedRepairKeptFormat)
                                     : (kept.stopped ? kStoppedServeKeptFormat : kEndedServeKeptFormat);
    char text[200] = {};
    std::snprintf(text, sizeof text, format, CountText(kept.blocksDone).c_str(),
                  CountText(kept.blocksTotal).c_str());
    return text;
}

int TransferPercent(const TransferFigures& f) {
    const bool bytesKnown = f.bytesTotal > 0;
    const int64_t done = bytesKnown ? f.bytesDone : f.blocksDone;
    const int64_t total = bytesKnown ? f.bytesTotal : f.blocksTotal;
    if (total <= 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(done, 0, total) * 100 / total);
}

std::string FormatTransferLine(const TransferFigures& f) {
    char text[160] = {};
    std::snprintf(text, sizeof text, kTransferredFormat, static_cast<int32_t>(f.blocksDone),
                  static_cast<int32_t>(f.blocksTotal));
    std::string line = text;
    const int percent = TransferPercent(f);
    // Before a byte has come, the count alone.
    if (percent < 0 || (f.bytesTotal <= 0 && f.bytesDone <= 0)) return line;
    std::snprintf(text, sizeof text, kTransferPercentFormat, percent);
    return line + text;
}

std::string FormatTransferFigures(const TransferFigures& f) {
    const bool bytesKnown = f.bytesTotal > 0;
    if (!bytesKnown && f.bytesDone <= 0) return {};
    // Without the bytes' total (a server learns the blocks as they are asked
    // for), the bytes sent so far.
    std::string line =
        bytesKnown ? FormatText(kTransferBytesFormat, FormatAmount(f.bytesDone), FormatAmount(f.bytesTotal))
                   : FormatText(kTransferSentFormat, FormatAmount(f.bytesDone));
    if (f.seconds < 1.0 || f.bytesDone <= 0) return line;
    const double rate = static_cast<double>(f.bytesDone) / f.seconds;
    line += FormatText(kTransferRateFormat, FormatAmount(static_cast<int64_t>(rate)));
    double left = -1;
    if (bytesKnown && f.bytesDone < f.bytesTotal) {
        left = static_cast<double>(f.bytesTotal - f.bytesDone) / rate;
    } else if (!bytesKnown && f.blocksDone > 0 && f.blocksDone < f.blocksTotal) {
        left =
            static_cast<double>(f.blocksTotal - f.blocksDone) * f.seconds / static_cast<double>(f.blocksDone);
    }
    if (left >= 0) line += FormatText(kTransferLeftFormat, FormatDuration(left));
    return line;
}
