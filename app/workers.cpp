// The two workers: each runs one call of the engine and then its end on the
// form. The engine's events reach the form through the GUI thread's queue,
// without waiting; progress at most about 30 times a second, its last
// figures always before the next event. An end runs as a single unit so that
// no command can start between the enabling of the controls and the end.
#include "workers.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "app_globals.h"
#include "desktop_notification.h"
#include "dialog_progress_bar.h"
#include "engine.h"
#include "exchange_control.h"
#include "failure_report.h"
#include "file_texts.h"
#include "form_texts.h"
#include "gui_bridge.h"
#include "mendle_dlg.h"
#include "message_box.h"
#include "status_texts.h"
#include "terminal_texts.h"
#include "thread_safety.h"
#include "win_app.h"
#include "web_client.h"
#include "work_notice.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the form shows new figures at most.
constexpr std::chrono::milliseconds kShowInterval{33};

// The bar's range while an exchange runs: ten-thousandths of what the phase
// counts, the transfer line's own measure, so that the bar, the title and the
// line read one percent (a 16-bit range, as the bar takes it).
constexpr int kBarScale = 10000;

// What the form shows of one exchange. The engine's thread only queues; all
// the rest runs on the GUI thread.
class FormShow final : public ExchangeObserver, public std::enable_shared_from_this<FormShow> {
public:
    FormShow(CMendleDlg* dlg, bool client) : m_dlg(dlg), m_client(client), m_bar(dlg->m_progress) {}

    // --- the engine's thread ---
    // Each event carries the figures reported before it, so that a phase's last
    // figures always show before whatever follows them.
    void OnEvent(const ExchangeEvent& event) override {
        const ExchangeProgress before = Latest();
        gui_bridge::Post([self = shared_from_this(), event, before] {
            self->ShowFigures(before);
            self->Apply(event);
        });
    }
    void OnProgress(const ExchangeProgress& progress) override {
        bool post = false;
        {
            const MutexLock lock(m_mutex);
            m_latest = progress;
            const Clock::time_point now = Clock::now();
            if (!m_posted && now - m_lastPost >= kShowInterval) {
                post = m_posted = true;
                m_lastPost = now;
            }
        }
        if (post) gui_bridge::Post([self = shared_from_this()] { self->ShowLatest(); });
    }
    // After the call: the last figures, before the end is shown.
    void ShowLast() {
        const ExchangeProgress last = Latest();
        gui_bridge::Post([self = shared_from_this(), last] { self->ShowFigures(last); });
    }

    // A completed exchange leaves the bar full, wherever the meter's last step left it.
    void ShowCompleted() {
        gui_bridge::Post([self = shared_from_this()] { self->m_bar.SetPos(kBarScale); });
    }

    // A transfer that did not complete: its count without a rate or a time
    // left, and under the bar the blocks it kept; before the transfer, no
    // pass is under way any more (GUI thread, once every event has been shown).
    void ShowNotCompleted(const ExchangeResult& result) {
        gui_bridge::AssertGuiThread();
        if (m_phase != ExchangePhase::Transfer) {
            m_dlg->m_strActivity = kIdleText;
            return;
        }
        const int64_t kept = std::clamp<int64_t>(result.blocksMoved, 0, m_transferTotal);
        m_dlg->m_strActivity = TransferredText(kept, m_transferTotal);
        m_dlg->m_strSummary =
            FormatKeptLine({m_client, result.end == ExchangeEnd::Stopped, kept, m_transferTotal});
    }

    // How long the work ran that the user waited for: a client's whole call, a
    // server's exchange from its client's arrival (none before it came).
    double WorkSeconds(const ExchangeResult& result) const {
        gui_bridge::AssertGuiThread();
        if (m_client) return result.seconds;
        return m_peerCame == Clock::time_point{}
                   ? 0.0
                   : std::chrono::duration<double>(Clock::now() - m_peerCame).count();
    }

    // What a completed exchange moved, from its result and what its events
    // told (GUI thread, once every event has been shown).
    ExchangeSummary SummaryOf(const ExchangeResult& result) const {
        gui_bridge::AssertGuiThread();
        ExchangeSummary summary;
        summary.client = m_client;
        summary.blocksMoved = result.blocksMoved;
        summary.fileSize = result.fileSize >= 0 ? result.fileSize : m_fileSize;
        summary.blockCount = m_agreedBlocks;
        if (summary.blockCount <= 0 && result.blockSizeKB > 0 && summary.fileSize >= 0)
            summary.blockCount = summary.fileSize / (int64_t{result.blockSizeKB} * 1024) + 1;
        // A server's bytes sent include its list; its time, the wait for the client.
        summary.bytesMoved = m_client ? static_cast<int64_t>(result.bytesMoved) : m_transferBytes;
        summary.seconds =
            m_client || m_peerCame == Clock::time_point{} ? result.seconds : WorkSeconds(result);
        return summary;
    }

private:
    ExchangeProgress Latest() {
        const MutexLock lock(m_mutex);
        return m_latest;
    }

    // --- the GUI thread ---
    void ShowLatest() {
        ExchangeProgress progress;
        {
            const MutexLock lock(m_mutex);
            progress = m_latest;
            m_posted = false;
        }
        ShowFigures(progress);
    }

    // Figures of another phase than the form's are stale or early: the
    // events carry them again in their turn. Showing the same figures twice
    // changes nothing.
    void ShowFigures(const ExchangeProgress& progress) {
        if (progress.phase != m_phase) return;
        if (m_phase == ExchangePhase::Checksums) {
            ShowBar(progress.blocksDone, m_blockCount);
        } else if (m_phase == ExchangePhase::Transfer) {
            m_transferBytes = std::max(m_transferBytes, progress.bytesDone);
            if (progress.blocksDone == m_shownBlocks && progress.bytesDone == m_shownBytes) return;
            m_shownBlocks = progress.blocksDone;
            m_shownBytes = progress.bytesDone;
            // While blocks still come, the count is followed by its percent; the
            // finished count stands alone. The bar
            // first, from the same figures, so that it and the title read the line's percent.
            const double seconds = std::chrono::duration<double>(Clock::now() - m_transferBegan).count();
            const TransferFigures figures{progress.blocksDone, progress.blocksTotal, progress.bytesDone,
                                          progress.bytesTotal, seconds};
            const bool bytesKnown = figures.bytesTotal > 0;
            ShowBar(bytesKnown ? figures.bytesDone : figures.blocksDone,
                    bytesKnown ? figures.bytesTotal : figures.blocksTotal);
            m_dlg->m_strActivity = progress.blocksDone < progress.blocksTotal
                                       ? FormatTransferLine(figures)
                                       : TransferredText(progress.blocksDone, progress.blocksTotal);
            // Under the bar, whole at any width the window takes: the bytes, the rate and the time left.
            m_dlg->m_strSummary = FormatTransferFigures(figures);
            m_dlg->RefreshForm();
        }
    }

    void ShowBar(int64_t done, int64_t total) {
        if (total <= 0) return;
        m_bar.SetPos(static_cast<int>(std::clamp<int64_t>(done, 0, total) * kBarScale / total));
    }

    void Log(const std::string& text) { m_dlg->AddLogLine(text.c_str()); }
    // Who was let in or refused: without a window to read the log, also on standard error.
    void PeerNotice(const std::string& text) {
        Log(text);
        if (g_settings.printPeers) {
            std::fprintf(stderr, "%s: %s\n", AfxGetAppName().c_str(), text.c_str());
            std::fflush(stderr);
        }
    }

    void Apply(const ExchangeEvent& event) {
        CMendleDlg& dlg = *m_dlg;
        switch (event.kind) {
            case ExchangeEventKind::FileOpened:
                m_fileSize = event.number;
                dlg.m_strFileStatus = kFilePrefix + dlg.m_strFilePath + kOpenedSuffix;
                dlg.m_strFileSize = FormatFileSizeText(event.number);
                break;
            case ExchangeEventKind::Connecting:
                dlg.m_strConnStatus = kAttemptingPrefix + event.text + kAttemptingSuffix;
                dlg.m_strConnDetail = kOnPortPrefix + std::to_string(event.number);
                break;
            case ExchangeEventKind::Connected:
                dlg.m_strConnStatus = kConnectedText;
                dlg.m_strConnDetail = kBlankText;
                break;
            case ExchangeEventKind::Listening:
                dlg.m_strConnStatus = kServerStartedText;
                dlg.m_strConnDetail = ListeningText(event.text, event.number);
                break;
            case ExchangeEventKind::PeerLetIn:
                m_peerCame = Clock::now();
                PeerNotice(kPeerLetInPrefix + event.text);
                dlg.m_strConnStatus = kClientHasConnectedText;
                // Who it is, under the line that says one came.
                dlg.m_strConnDetail = kClientFromPrefix + ClientText(event.text);
                break;
            case ExchangeEventKind::PeerRefused: PeerNotice(kPeerRefusedPrefix + event.text); return;
            case ExchangeEventKind::FileAnnounced:
                // A block size the form cannot hold is refused by the session; it is only logged.
                if (IsBlockSizeKB(event.blockSizeKB)) dlg.m_nBlockSizeKB = event.blockSizeKB;
                dlg.RefreshForm();
                Log(std::to_string(event.number));
                Log(std::to_string(event.blockSizeKB));
                return;
            case ExchangeEventKind::SizesAgreed:
                m_agreedBlocks = event.number;
                dlg.m_strSegments = FormatSegmentsText(event.number);
                break;
            case ExchangeEventKind::PhaseBegan: BeginPhase(event); break;
            case ExchangeEventKind::ShortFile: Log(kNotAtRightPositionLog); return;
            case ExchangeEventKind::ChecksumsDone:
                ShowBar(m_blockCount, m_blockCount);
                dlg.m_strActivity = kIdleText;
                break;
            case ExchangeEventKind::OddReady: Log(event.text); return;
            case ExchangeEventKind::OddAck: Log(kAckNotReceivedLog); return;
            case ExchangeEventKind::Counted:
                if (m_client) Log(std::to_string(event.number));
                return;
            case ExchangeEventKind::ListReady: return;
            // The fleet's own; the window serves one exchange.
            case ExchangeEventKind::GoodCopyChanged:
            case ExchangeEventKind::PeerOverLimit:
            case ExchangeEventKind::ClientWaiting: return;
        }
        dlg.RefreshForm();
    }

    void BeginPhase(const ExchangeEvent& event) {
        m_phase = event.phase;
        if (event.phase == ExchangePhase::Checksums) {
            m_blockCount = event.number;
            BeginBar();
            m_dlg->m_strActivity = kCalculatingText;
        } else if (event.phase == ExchangePhase::Transfer) {
            m_transferBegan = Clock::now();
            m_transferTotal = event.number;
            m_shownBlocks = m_shownBytes = -1;
            BeginBar();
            if (m_client) {
                // The log's top and interval, as the meter would step a bar for this
                // count (the form's bar is driven by the figures).
                NoBar bar;
                ProgressMeter meter(bar);
                meter.Begin(event.number, event.number);
                Log(std::to_string(meter.m_nTop));
                Log(std::to_string(meter.m_nInterval));
            }
            m_dlg->m_strActivity = TransferredText(0, event.number);
        }
    }

    void BeginBar() {
        m_bar.SetRange(0, kBarScale);
        m_bar.SetStep(1);
        m_bar.SetPos(0);
    }

    CMendleDlg* m_dlg;
    const bool m_client;
    DialogProgressBar m_bar;
    ExchangePhase m_phase = ExchangePhase::Opening;
    int64_t m_blockCount = 0;
    int64_t m_transferTotal = 0;
    // The transfer's figures the line shows (GUI thread).
    int64_t m_shownBlocks = -1;
    int64_t m_shownBytes = -1;
    Clock::time_point m_transferBegan{};  // GUI thread
    // For the summary (GUI thread).
    int64_t m_fileSize = 0;
    int64_t m_agreedBlocks = 0;
    int64_t m_transferBytes = 0;
    Clock::time_point m_peerCame{};

    Mutex m_mutex;
    ExchangeProgress m_latest GUARDED_BY(m_mutex);
    bool m_posted GUARDED_BY(m_mutex) = false;  // a show is queued
    Clock::time_point m_lastPost GUARDED_BY(m_mutex){};
};

// Runs an end on the GUI thread (after every event queued before it).
void RunEnd(CMendleDlg* dlg, const std::function<void()>& formSteps) {
    gui_bridge::Call([&] {
        formSteps();
        dlg->ShowWorkEnded();
        dlg->RefreshForm();
    });
}

// The end of a call that could not begin an exchange; true when it was one.
bool StartEnd(CMendleDlg* dlg, const ExchangeResult& result, bool client) {
    switch (result.end) {
        case ExchangeEnd::CannotOpen:
            RunEnd(dlg, [&] {
                dlg->m_fieldToMend = &dlg->m_editFilePath;
                dlg->m_strConnStatus = client ? kClientMendFileText : kServerMendFileText;
                dlg->ShowCannotOpen();
                dlg->m_strFileSize = result.reason;
                ShowFailureReason(*dlg, result.reason);
            });
            return true;
        case ExchangeEnd::CannotConnect:
        case ExchangeEnd::CannotListen:
        case ExchangeEnd::NoResources:
            RunEnd(dlg, [&] {
                dlg->m_strConnStatus = client ? kCannotConnectText : kCannotStartServerText;
                dlg->m_strConnDetail = result.reason.empty() ? kBlankText : result.reason;
                ShowFailureReason(*dlg, result.reason);
            });
            return true;
        case ExchangeEnd::ListTooLong:
            if (!client) return false;
            // Refused before connecting: the server could do nothing about it.
            RunEnd(dlg, [&] {
                dlg->m_fieldToMend = &dlg->m_editBlockSize;
                dlg->AddLogLine(kListTooLongLog);
                dlg->m_strConnStatus = kListTooLongStatus;
                dlg->m_strConnDetail =
                    result.smallestBlockSizeKB > 0
                        ? FormatNumbers(kSmallestBlockSizeFormat, result.smallestBlockSizeKB)
                        : kNoBlockSizeFitsText;
            });
            return true;
        default: return false;
    }
}

void ErrorEnd(CMendleDlg* dlg, FormShow& show, const ExchangeResult& result,
              const std::string& detail = kConnectionsClosedText) {
    const EndTexts text = EndTextsOf(result.end);
    RunEnd(dlg, [&] {
        show.ShowNotCompleted(result);
        dlg->AddLogLine(text.log);
        dlg->m_strConnStatus = text.status;
        // A stop before any peer was there closed no connection.
        const bool beforePeer =
            result.endedIn == ExchangePhase::Connecting || result.endedIn == ExchangePhase::Listening;
        dlg->m_strConnDetail = !result.reason.empty()                             ? result.reason
                               : result.end == ExchangeEnd::Stopped && beforePeer ? std::string(kBlankText)
                                                                                  : detail;
        ShowFailureReason(*dlg, result.reason);
    });
}

// A version text as a line can show it: up to its first NUL, without the
// trailing blank, anything unprintable a peer sent as "?".
std::string ShownVersion(const std::string& text) {
    std::string shown = text.substr(0, text.find('\0'));
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    return shown;
}

// What a version or size stop found, for the detail line.
std::string StopDetailText(const ExchangeResult& result, bool client) {
    if (result.end == ExchangeEnd::VersionStop) {
        if (!client)
            return FormatText(kServerVersionStopFormat, ShownVersion(result.peerVersion.substr(0, 8)),
                              ShownVersion(g_versionText));
        if (result.offeredVersion == g_largeVersionText) return kClientLargeFormStopText;
        return FormatText(kClientVersionStopFormat, ShownVersion(result.offeredVersion));
    }
    return client ? FormatNumbers(kClientSizeStopFormat, result.fileSize)
                  : FormatNumbers(kServerSizeStopFormat, result.peerFileSize, result.fileSize);
}

// A size as the size line gives it, and its bytes where that line rounds them.
std::string SizeAsShown(int64_t size) {
    const std::string amount = FormatFileSizeAmount(size);
    return size <= 1024 ? amount : amount + " (" + CountText(size) + " bytes)";
}

// The size box: the sizes in the size line's units, so that they read as it does.
std::string SizeBoxText(const ExchangeResult& result, bool client) {
    return client ? FormatText(kClientSizeBoxSizesFormat, SizeAsShown(result.fileSize))
                  : FormatText(kServerSizeBoxSizesFormat, SizeAsShown(result.peerFileSize),
                               SizeAsShown(result.fileSize));
}

// A version or size stop: its log line and box (the worker waits until the box
// is closed), then the mode's own line with what the stop found under it.
void StopEnd(CMendleDlg* dlg, const ExchangeResult& result, bool client) {
    const bool version = result.end == ExchangeEnd::VersionStop;
    gui_bridge::Call([&] { dlg->AddLogLine(EndTextsOf(result.end).log); });
    MessageBox(version ? StopBoxText(result, !client) : SizeBoxText(result, client),
               version ? kVersionMismatchCaption : kFileSizeMismatchCaption, MB_OK | MB_ICONWARNING);
    RunEnd(dlg, [&] {
        // A client of another version may find its version at another address; a
        // copy of another size is the file's to mend. A server waits for the next.
        dlg->m_strConnStatus = !client   ? kServerNotStartedText
                               : version ? kNotConnectedText
                                         : kClientMendSizeText;
        dlg->m_strConnDetail = StopDetailText(result, client);
    });
}

// Long work that ended behind other windows is told to the desktop, as the
// form now shows its end. A stop was the user's own doing.
void NoticeOfEnd(CMendleDlg* dlg, const FormShow& show, const ExchangeResult& result) {
    if (result.end == ExchangeEnd::Stopped) return;
    gui_bridge::Call([&] {
        if (!dlg->IsOpen() || !WorthANotice(show.WorkSeconds(result), IsActiveWindow(*dlg))) return;
        const WorkNotice notice =
            ExchangeNotice(dlg->m_strFilePath, dlg->m_strConnStatus, dlg->m_strConnDetail, dlg->m_strSummary);
        ShowDesktopNotification(notice.title, notice.body);
    });
}

// The options of the window's one exchange, from the form and the window's
// settings. The form is read once: the start command checked it and the
// edits stay disabled meanwhile. A server learns the block size from its
// client and listens where the settings say.
template <typename Options>
Options OptionsOfForm(CMendleDlg* dlg) {
    constexpr bool client = std::is_same_v<Options, RepairOptions>;
    Options options;
    gui_bridge::Call([&] {
        options.path = dlg->m_strFilePath;
        options.port = static_cast<uint16_t>(dlg->m_nPort);  // 1..10000 by now
        if constexpr (client) {
            options.address = dlg->m_strAddress;
            options.blockSizeKB = dlg->m_nBlockSizeKB;  // 1..1024 by now
        }
    });
    options.lockStep = g_settings.lockStep;
    options.stop = &exchange_control::Signal();
    if constexpr (client) {
        options.connectTimeout = g_settings.connectTimeout;
    } else {
        options.bindAddress = g_settings.bindAddress;
        options.allowed = g_settings.allowed;
        options.digestCacheFolder = DefaultDigestCacheFolder();
    }
    return options;
}

}  // namespace

void ServerThreadProc(void* form) {
    CMendleDlg* dlg = form != nullptr ? static_cast<CMendleDlg*>(form) : GetMainDlg();
    const ServerOptions options = OptionsOfForm<ServerOptions>(dlg);
    auto show = std::make_shared<FormShow>(dlg, false);
    const ExchangeResult result = RunServer(options, *show);
    show->ShowLast();
    if (!StartEnd(dlg, result, false)) {
        switch (result.end) {
            case ExchangeEnd::Completed:
                show->ShowCompleted();
                RunEnd(dlg, [&] {
                    dlg->AddLogLine(kDoneLog);
                    dlg->m_strConnStatus = kCompletedText;
                    dlg->m_strConnDetail = kConnectionsClosedText;
                    dlg->m_strSummary = FormatSummaryLine(show->SummaryOf(result));
                });
                break;
            case ExchangeEnd::VersionStop:
            case ExchangeEnd::SizeStop: StopEnd(dlg, result, false); break;
            default: ErrorEnd(dlg, *show, result); break;
        }
    }
    NoticeOfEnd(dlg, *show, result);
    exchange_control::WorkerEnded(result.end);
}

void ClientThreadProc(void* form) {
    CMendleDlg* dlg = form != nullptr ? static_cast<CMendleDlg*>(form) : GetMainDlg();
    RepairOptions options = OptionsOfForm<RepairOptions>(dlg);
    auto show = std::make_shared<FormShow>(dlg, true);
    ExchangeResult result;
    if (IsWebSourceUrl(options.address)) {
        // A web server, CDN or object store: the list beside the URL gives the block size.
        WebRepairOptions web;
        web.path = options.path;
        web.url = options.address;
        web.connectTimeout = options.connectTimeout;
        web.stop = options.stop;
        result = RunWebRepair(web, *show);
    } else {
        // host:port and [v6]:port name the port for this connect (its range checked at the start).
        AddressForm typed;
        std::string why;
        if (SplitAddressForm(options.address, typed, why)) {
            options.address = typed.host;
            if (typed.port) options.port = static_cast<uint16_t>(std::stoi(*typed.port));
        }
        result = RunRepair(options, *show);
    }
    show->ShowLast();
    if (result.blocksMoved > 0) {
        // The checksum shown was of the file before the repair.
        gui_bridge::Call([&] { dlg->m_strCrc.clear(); });
    }
    if (!StartEnd(dlg, result, true)) {
        switch (result.end) {
            case ExchangeEnd::Completed:
                show->ShowCompleted();
                RunEnd(dlg, [&] {
                    dlg->m_strConnStatus = kCompletedText;
                    dlg->m_strConnDetail = kConnectionsClosedText;
                    dlg->m_strSummary = FormatSummaryLine(show->SummaryOf(result));
                });
                break;
            case ExchangeEnd::VersionStop:
            case ExchangeEnd::SizeStop: StopEnd(dlg, result, true); break;
            default: ErrorEnd(dlg, *show, result); break;
        }
    }
    NoticeOfEnd(dlg, *show, result);
    exchange_control::WorkerEnded(result.end);
}
