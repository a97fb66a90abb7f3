// The engine's events in the terminal's own words (a line per step, the
// progress, the summary), or with -v as the form's texts: the same lines, in
// the same order, that the window shows for the same exchange, except that
// the transfer's count is printed at most once a second (and always at its end).
#include "terminal_commands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "command_line.h"
#include "command_results.h"
#include "engine.h"
#include "file_texts.h"
#include "signal_watch.h"
#include "form_texts.h"
#include "status_texts.h"
#include "terminal_output.h"
#include "terminal_texts.h"
#include "web_client.h"
#include "web_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

// The transfer's count, printed at most this often while blocks move.
constexpr std::chrono::seconds kTransferLineInterval{1};

// "File <name> opened Sucessfully" or "... opened.", the size, and what the
// form shows of a file that cannot be used.
void ShowCannotOpen(TerminalOutput& output, const std::string& reason) {
    StatusLines& lines = output.Lines();
    // All four lines are set before the one Show, so they come out together in the form's order.
    // On lines not yet changed, "0" segments and an empty checksum equal the opening texts and
    // print nothing; after earlier output they clear what was there.
    lines.Set(StatusLine::FileStatus, kCannotOpenFileText);
    lines.Set(StatusLine::FileSize, reason);
    lines.Set(StatusLine::Segments, kZeroSegmentsText);
    lines.Set(StatusLine::Crc, "");
    lines.Show();
    output.Reason(reason);
}

// A client waits this long for its server's first answer before it says that it waits.
constexpr std::chrono::seconds kAnswerAwaited{2};
// A transfer that moves nothing this long shows as stalled.
constexpr std::chrono::seconds kStalledAfter{3};

// The reason of a lost connection, with what the terminal can add: a server
// that closes before its first verdict gives the likely causes from how long
// it kept this client waiting since connectedAt (none when it never
// connected), and a silence names the option that waits longer.
std::string ExplainedReason(const ExchangeResult& result, bool server, const std::string& peer,
                            int64_t blockCount, std::optional<Clock::time_point> connectedAt) {
    const Clock::duration connectedFor = connectedAt ? Clock::now() - *connectedAt : Clock::duration{};
    std::string reason = result.reason;
    const bool closed = result.cause == FailureCause::PeerClosed || result.cause == FailureCause::PeerReset;
    if (!server && result.end == ExchangeEnd::ConnectionLost && closed && blockCount == 0 &&
        result.endedIn == ExchangePhase::Handshake) {
        // Refused at once (--allow, the cap per address), or held in the queue
        // of a server busy with another client until it ended.
        if (connectedFor >= kAnswerAwaited) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(connectedFor).count();
            reason = peer + " closed the connection after " + std::to_string(seconds) +
                     " s without answering: it was likely busy with another client (without --repeat a "
                     "server serves one), or it is not a mendle server";
        } else {
            reason = peer +
                     " closed the connection before answering: its --allow list may leave this machine out, "
                     "it may serve as many clients from this address as it takes (--max-per-address), or it "
                     "is not a mendle server";
        }
    }
    if (result.cause == FailureCause::Silent || result.cause == FailureCause::ChecksumPassWait)
        reason += " (--timeout)";
    return reason;
}

// What the summary and the interrupted line say: the result's figures, and
// what the events told where the result has none.
// A server's seconds count from its client's arrival (joinedAt), not from its wait.
ExchangeFigures FiguresOf(const ExchangeResult& result, const std::string& file, const std::string& peer,
                          int64_t blockCount, int64_t differing, int64_t fileSize,
                          std::optional<Clock::time_point> joinedAt = std::nullopt) {
    ExchangeFigures figures;
    figures.file = file;
    figures.peer = peer;
    figures.blockCount = blockCount;
    figures.differing = result.differing > 0 ? result.differing : differing;
    figures.blocksMoved = result.blocksMoved;
    figures.bytesMoved = result.bytesMoved;
    figures.fileSize = result.fileSize >= 0 ? result.fileSize : fileSize;
    figures.blockSizeKB = result.blockSizeKB;
    figures.seconds =
        joinedAt ? std::chrono::duration<double>(Clock::now() - *joinedAt).count() : result.seconds;
    figures.summaryBytes = result.summaryBytes;
    figures.rootVerified = result.rootVerified;
    return figures;
}

// The client's version or size stop in the terminal's words: a verdict that
// is no mendle server's is named as such, and a large file refused by a
// server that knows only the 32-bit form says so.
std::string ClientStopText(const ExchangeResult& result, const std::string& peer,
                           const ExchangeFigures& figures) {
    const bool version = result.end == ExchangeEnd::VersionStop;
    if (result.cause == FailureCause::NotAMendlePeer) return ForeignAnswerText(peer, result.verdict);
    if (!version) return "the two copies differ in size (" + CountText(figures.fileSize) + " bytes here)";
    if (result.offeredVersion == g_largeVersionText)
        return "the server " + peer + " refused version \"" + result.offeredVersion +
               "\": it cannot take files of 2 GB or more, and this one has " + CountText(figures.fileSize) +
               " bytes";
    return "the server " + peer + " refused version \"" + result.offeredVersion +
           "\": the two sides run different versions";
}

// What an exchange that ended early mid-repair kept (client) or sent
// (server), or nothing when it never came to its blocks.
std::string KeptText(const ExchangeFigures& figures, bool server, bool inTransfer) {
    if (!inTransfer || figures.differing <= 0) return {};
    return server ? ServerSentText(figures) : ClientKeptText(figures);
}

// One exchange's events as the form's lines.
class FormLines final : public ExchangeObserver {
public:
    // A dry run's end has a summary of its own.
    bool dryRun = false;

    FormLines(TerminalOutput& output, std::string path, bool server)
        : m_output(output), m_lines(output.Lines()), m_path(std::move(path)), m_server(server) {
        // Differs from the form's opening text, so the mode's starting line is printed at once.
        // The detail is set to a blank, which is remembered as shown but never printed.
        m_lines.Set(StatusLine::ConnStatus, server ? kServerNotStartedText : kNotConnectedText);
        m_lines.Set(StatusLine::ConnDetail, kBlankText);
        m_lines.Show();
    }

    void OnEvent(const ExchangeEvent& event) override {
        switch (event.kind) {
            case ExchangeEventKind::FileOpened:
                m_fileSize = event.number;
                m_lines.Put(StatusLine::FileStatus, kFilePrefix + m_path + kOpenedSuffix);
                m_lines.Put(StatusLine::FileSize, FormatFileSizeText(event.number));
                break;
            case ExchangeEventKind::Connecting:
                m_peer = event.number > 0 ? HostPortText(event.text, static_cast<uint16_t>(event.number))
                                          : event.text;
                m_lines.Set(StatusLine::ConnStatus, kAttemptingPrefix + event.text + kAttemptingSuffix);
                m_lines.Set(StatusLine::ConnDetail, kOnPortPrefix + std::to_string(event.number));
                m_lines.Show();
                break;
            case ExchangeEventKind::Connected:
                m_joined = true;
                m_connectedAt = Clock::now();
                m_lines.Set(StatusLine::ConnStatus, kConnectedText);
                m_lines.Set(StatusLine::ConnDetail, kBlankText);
                m_lines.Show();
                break;
            case ExchangeEventKind::Listening:
                m_lines.Set(StatusLine::ConnStatus, kServerStartedText);
                m_lines.Set(StatusLine::ConnDetail, ListeningText(event.text, event.number));
                m_lines.Show();
                break;
            case ExchangeEventKind::PeerLetIn:
                m_joined = true;
                m_joinedAt = Clock::now();
                m_peer = event.text;
                // The window's log line; -q prints errors only.
                if (m_output.Style() == OutputStyle::FormLines)
                    m_output.Reason(kPeerLetInPrefix + event.text);
                m_lines.Set(StatusLine::ConnStatus, kClientHasConnectedText);
                m_lines.Set(StatusLine::ConnDetail, kBlankText);
                m_lines.Show();
                break;
            case ExchangeEventKind::PeerRefused:
                if (m_output.Style() == OutputStyle::FormLines)
                    m_output.Reason(kPeerRefusedPrefix + event.text);
                break;
            case ExchangeEventKind::PhaseBegan:
                if (event.phase == ExchangePhase::Checksums) {
                    m_inPass = true;
                    m_lines.Put(StatusLine::Activity, kCalculatingText);
                } else if (event.phase == ExchangePhase::Transfer) {
                    EndPass();
                    m_inTransfer = true;
                    m_differing = event.number;
                    if (m_differing > 0) ShowCount(0);
                } else if (event.phase == ExchangePhase::Closing) {
                    ShowLatestCount();
                }
                break;
            case ExchangeEventKind::ChecksumsDone: EndPass(); break;
            case ExchangeEventKind::SizesAgreed:
                m_blockCount = event.number;
                m_lines.Put(StatusLine::Segments, FormatSegmentsText(event.number));
                break;
            case ExchangeEventKind::Counted:
                if (m_differing == 0) m_differing = event.number;
                break;
            // The window logs these in its hidden list; the terminal has no such list.
            case ExchangeEventKind::FileAnnounced:
            case ExchangeEventKind::ListReady:
            case ExchangeEventKind::ShortFile:
            case ExchangeEventKind::OddReady:
            case ExchangeEventKind::OddAck:
            // The fleet's own.
            case ExchangeEventKind::GoodCopyChanged:
            case ExchangeEventKind::PeerOverLimit:
            case ExchangeEventKind::ClientWaiting: break;
        }
    }

    void OnProgress(const ExchangeProgress& progress) override {
        if (progress.phase == ExchangePhase::Checksums || progress.phase == ExchangePhase::Transfer)
            m_output.Bar(progress.blocksDone, progress.blocksTotal);
        // The bar above moves in both phases, but the printed count belongs to the transfer and
        // needs a total above zero.
        if (progress.phase != ExchangePhase::Transfer || m_differing <= 0) return;
        m_latestCount = progress.blocksDone;
        if (m_latestCount == m_shownCount) return;
        // With 12 blocks differing and a count printed 0.3 s ago, 5 done is only remembered, while
        // 12 done is printed at once because it reaches the total.
        if (m_latestCount >= m_differing || Clock::now() - m_shownAt >= kTransferLineInterval)
            ShowCount(m_latestCount);
    }

    // The end of the exchange on the form; gives the exit status.
    int Finish(ExchangeResult result, bool interrupted) {
        if (interrupted && result.end != ExchangeEnd::Completed) result.end = ExchangeEnd::Stopped;
        // A mendle server's client names the exchange it spoke (no offer: it never got as far).
        if (!m_server && !result.offeredVersion.empty())
            m_output.Summary(ProtocolText(result.summary, result.fellBack, result.fallBackWhy));
        if (result.end == ExchangeEnd::Completed) EndPass();
        ShowLatestCount();
        m_output.ClearBar();
        const ExchangeEnd end = result.end;
        switch (end) {
            case ExchangeEnd::Completed:
                m_lines.Set(StatusLine::ConnStatus, kCompletedText);
                m_lines.Set(StatusLine::ConnDetail, kConnectionsClosedText);
                m_lines.Show();
                break;
            case ExchangeEnd::CannotOpen: ShowCannotOpen(m_output, result.reason); break;
            case ExchangeEnd::CannotConnect:
            case ExchangeEnd::CannotListen:
                m_lines.Set(StatusLine::ConnStatus,
                            end == ExchangeEnd::CannotListen ? kCannotStartServerText : kCannotConnectText);
                m_lines.Set(StatusLine::ConnDetail, result.reason.empty() ? kBlankText : result.reason);
                m_lines.Show();
                m_output.Reason(result.reason);
                break;
            case ExchangeEnd::NoResources: {
                const std::string reason = result.reason.empty() ? std::string(kNoThreadText) : result.reason;
                m_lines.Set(StatusLine::ConnStatus, m_server ? kCannotStartServerText : kCannotConnectText);
                m_lines.Set(StatusLine::ConnDetail, reason);
                m_lines.Show();
                m_output.Reason(reason);
                break;
            }
            case ExchangeEnd::VersionStop:
            case ExchangeEnd::SizeStop:
                m_output.Box(
                    end == ExchangeEnd::VersionStop ? kVersionMismatchCaption : kFileSizeMismatchCaption,
                    StopBoxText(result));
                m_lines.Set(StatusLine::ConnStatus, m_server ? kServerNotStartedText : kNotConnectedText);
                m_lines.Set(StatusLine::ConnDetail, kBlankText);
                m_lines.Show();
                break;
            case ExchangeEnd::Stopped:
                // The user's stop: no reason of the closing it caused.
                m_lines.Set(StatusLine::ConnStatus, kStoppedText);
                m_lines.Set(StatusLine::ConnDetail, m_joined ? kConnectionsClosedText : kBlankText);
                m_lines.Show();
                break;
            default: {
                result.reason = ExplainedReason(result, m_server, m_peer, m_blockCount, m_connectedAt);
                std::string detail = kConnectionsClosedText;
                if (end == ExchangeEnd::ListTooLong)
                    detail = result.smallestBlockSizeKB > 0
                                 ? FormatNumbers(kSmallestBlockSizeFormat, result.smallestBlockSizeKB)
                                 : kNoBlockSizeFitsText;
                m_lines.Set(StatusLine::ConnStatus, EndTextsOf(end).status);
                m_lines.Set(StatusLine::ConnDetail, result.reason.empty() ? detail : result.reason);
                m_lines.Show();
                // Every failure says why on standard error, -q included.
                if (!result.reason.empty()) {
                    m_output.Reason(result.reason);
                } else {
                    m_output.Reason(end == ExchangeEnd::ListTooLong ? detail : EndTextsOf(end).status);
                }
                break;
            }
        }
        const ExchangeFigures figures =
            FiguresOf(result, m_path, m_peer, m_blockCount, m_differing, m_fileSize, m_joinedAt);
        if (end == ExchangeEnd::Completed) {
            if (!dryRun) m_output.Summary(m_server ? ServerSummary(figures) : ClientSummary(figures));
        } else if (interrupted) {
            // What the stop left, and no network error beside it.
            m_output.Reason(m_server ? ServerInterruptedText(figures, m_joined)
                                     : ClientInterruptedText(figures));
        } else {
            m_output.Reason(KeptText(figures, m_server, m_inTransfer));
        }
        return interrupted ? kExitInterrupted : ExitStatusOf(end);
    }

private:
    std::string StopBoxText(ExchangeResult result) const {
        // The result is taken by value so that a missing size can be filled from the FileOpened
        // event without changing the caller's copy.
        if (result.fileSize < 0) result.fileSize = m_fileSize;
        // The leading :: is needed: inside the class the member of the same name hides the free
        // function that takes the mode.
        return ::StopBoxText(result, m_server);
    }

    // The own list's pass is over: the activity line goes back to "Idle".
    void EndPass() {
        // The end of a pass can be reported by ChecksumsDone, by the transfer phase and by Finish;
        // the flag lets the first of them print "Idle" and makes the others do nothing.
        if (!m_inPass) return;
        m_inPass = false;
        m_lines.Put(StatusLine::Activity, kIdleText);
    }

    void ShowCount(int64_t done) {
        m_lines.Put(StatusLine::Activity, TransferredText(done, m_differing));
        // Count and time are recorded together, as the limit in OnProgress compares with both.
        m_shownCount = done;
        m_shownAt = Clock::now();
    }

    // The latest count, when a throttled one is still to be shown.
    void ShowLatestCount() {
        // When nothing was held back the two counts are equal, and a second call adds no line.
        if (m_differing > 0 && m_latestCount != m_shownCount) ShowCount(m_latestCount);
    }

    TerminalOutput& m_output;
    StatusLines& m_lines;
    std::string m_path;
    bool m_server;
    bool m_joined = false;  // connected, or a client let in
    bool m_inPass = false;
    std::string m_peer;
    int64_t m_fileSize = 0;
    int64_t m_blockCount = 0;
    int64_t m_differing = 0;
    int64_t m_latestCount = 0;
    int64_t m_shownCount = 0;
    bool m_inTransfer = false;
    std::optional<Clock::time_point> m_joinedAt;     // server: when its client was let in
    std::optional<Clock::time_point> m_connectedAt;  // client: when it connected
    Clock::time_point m_shownAt{};
};

// One exchange in the terminal's own words: a line when something happens,
// one progress line redrawn in place while blocks are read or moved, and the
// summary at the end.
class TerminalWords final : public ExchangeObserver {
public:
    bool dryRun = false;

    TerminalWords(TerminalOutput& output, std::string path, bool server)
        : m_output(output), m_path(std::move(path)), m_server(server) {}

    void OnEvent(const ExchangeEvent& event) override {
        switch (event.kind) {
            case ExchangeEventKind::FileOpened: m_fileSize = event.number; break;
            case ExchangeEventKind::Connecting:
                m_peer = event.number > 0 ? HostPortText(event.text, static_cast<uint16_t>(event.number))
                                          : event.text;
                m_output.Line("connecting to " + m_peer);
                break;
            case ExchangeEventKind::Connected:
                m_connectedAt = Clock::now();
                m_output.Line("connected to " + event.text);
                break;
            case ExchangeEventKind::Listening:
                m_output.Line("serving " + m_path + " on " +
                              (event.text.empty() ? std::string("every address") : event.text) + ", port " +
                              std::to_string(event.number));
                break;
            case ExchangeEventKind::PeerLetIn:
                m_peer = event.text;
                m_joinedAt = Clock::now();
                m_output.Line("client " + event.text + " connected");
                break;
            case ExchangeEventKind::PeerRefused:
                m_output.Line("refused " + event.text + ": not on the --allow list");
                break;
            case ExchangeEventKind::SizesAgreed:
                m_blockCount = event.number;
                m_output.Line(m_path + ": " + CountText(event.number) + " blocks of " +
                              std::to_string(event.blockSizeKB) + " KB");
                break;
            case ExchangeEventKind::PhaseBegan:
                m_phaseBegan = Clock::now();
                if (event.phase == ExchangePhase::Transfer) {
                    m_inTransfer = true;
                    m_differing = event.number;
                }
                break;
            case ExchangeEventKind::Counted:
                // A dry run's end says it with the blocks' ranges.
                if (dryRun) break;
                // The server sees only the count: a dry run sends 0 as an identical copy does.
                if (m_server && event.number == 0) {
                    m_output.Line(
                        "the client asks for no block: its copy is identical, or it made a dry run");
                    break;
                }
                m_output.Line(event.number == 0   ? std::string("no block differs")
                              : event.number == 1 ? std::string("1 block differs")
                                                  : CountText(event.number) + " blocks differ");
                break;
            default: break;
        }
    }

    void OnProgress(const ExchangeProgress& progress) override {
        // A server that has answered nothing a while after the connect: busy, or not a mendle server.
        if (!m_server && !m_waitShown && progress.phase == ExchangePhase::Handshake &&
            progress.quietMs >= std::chrono::milliseconds(kAnswerAwaited).count()) {
            m_waitShown = true;
            m_output.Line("waiting for " + m_peer +
                          " to answer: it may be busy with another client, or it is not a mendle server");
            return;
        }
        const char* what = progress.phase == ExchangePhase::Checksums  ? "checksums"
                           : progress.phase == ExchangePhase::Transfer ? (m_server ? "sending" : "fetching")
                                                                       : nullptr;
        if (what == nullptr || progress.blocksTotal <= 0) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - m_phaseBegan).count();
        const int64_t percent = 100 * progress.blocksDone / progress.blocksTotal;
        std::string text = std::string(what) + "  " + std::to_string(percent) + "%  " +
                           CountText(progress.blocksDone) + " of " + CountText(progress.blocksTotal) +
                           " blocks";
        if (progress.bytesTotal > 0)
            text += "  " + BytesText(static_cast<uint64_t>(progress.bytesDone)) + " of " +
                    BytesText(static_cast<uint64_t>(progress.bytesTotal));
        const bool stalled = progress.phase == ExchangePhase::Transfer &&
                             progress.quietMs >= std::chrono::milliseconds(kStalledAfter).count();
        if (stalled) {
            // A rate and a time left that stopped being true: the seconds since the last byte instead.
            text += "  stalled " + std::to_string(progress.quietMs / 1000) + " s";
        } else if (seconds > 0.2 && progress.bytesDone > 0) {
            const double rate = static_cast<double>(progress.bytesDone) / seconds;
            text += "  " + BytesText(static_cast<uint64_t>(rate)) + "/s";
            if (progress.bytesTotal > progress.bytesDone)
                text += "  " +
                        std::to_string(static_cast<int64_t>(
                            static_cast<double>(progress.bytesTotal - progress.bytesDone) / rate + 0.5)) +
                        " s left";
        }
        m_output.ProgressLine(text, progress.blocksDone == progress.blocksTotal);
    }

    int Finish(ExchangeResult result, bool interrupted) {
        if (interrupted && result.end != ExchangeEnd::Completed) result.end = ExchangeEnd::Stopped;
        const ExchangeFigures figures =
            FiguresOf(result, m_path, m_peer, m_blockCount, m_differing, m_fileSize, m_joinedAt);
        const ExchangeEnd end = result.end;
        if (end == ExchangeEnd::Completed) {
            if (!dryRun) {
                m_output.Summary(m_server                 ? ServerSummary(figures)
                                 : figures.differing == 0 ? ClientIdenticalText(figures)
                                                          : ClientSummary(figures));
            }
        } else if (end == ExchangeEnd::Stopped) {
            m_output.Reason(m_server ? ServerInterruptedText(figures, !m_peer.empty() && m_blockCount > 0)
                                     : ClientInterruptedText(figures));
        } else if (end == ExchangeEnd::VersionStop && m_server) {
            m_output.Reason("the client " + m_peer + " offered version \"" + result.peerVersion +
                            "\"; this server speaks \"" + std::string(g_versionText) + "\"");
        } else if (end == ExchangeEnd::SizeStop && m_server) {
            m_output.Reason("the client " + m_peer + " has " + CountText(result.peerFileSize) +
                            " bytes, the good copy " + CountText(figures.fileSize) +
                            ": the two copies differ in size");
        } else if (end == ExchangeEnd::VersionStop || end == ExchangeEnd::SizeStop) {
            m_output.Reason(ClientStopText(result, m_peer, figures));
        } else if (end == ExchangeEnd::ListTooLong) {
            m_output.Reason(result.smallestBlockSizeKB > 0
                                ? FormatNumbers("too many blocks: use a block size of at least %lld KB",
                                                result.smallestBlockSizeKB)
                                : std::string("too many blocks for any block size"));
        } else {
            const std::string reason = ExplainedReason(result, m_server, m_peer, m_blockCount, m_connectedAt);
            m_output.Reason(reason.empty() ? std::string(EndTextsOf(end).status) : reason);
            m_output.Reason(KeptText(figures, m_server, m_inTransfer));
        }
        return interrupted ? kExitInterrupted : ExitStatusOf(end);
    }

private:
    TerminalOutput& m_output;
    std::string m_path;
    bool m_server;
    std::string m_peer;
    int64_t m_fileSize = 0;
    int64_t m_blockCount = 0;
    int64_t m_differing = 0;
    bool m_inTransfer = false;
    bool m_waitShown = false;
    std::optional<Clock::time_point> m_joinedAt;     // server: when its client was let in
    std::optional<Clock::time_point> m_connectedAt;  // client: when it connected
    // Starts at construction, so progress that arrives before any phase event still has a time to
    // measure from.
    Clock::time_point m_phaseBegan = Clock::now();
};

// The exchange with the observer of the output's style.
// A dry run's findings: "dry run: 3 of 41 blocks differ (8.0 KiB): 0, 17-18, 40"; the
// exit status tells identical copies (0) from differing ones (kExitDiffers).
int DryRunEnd(TerminalOutput& output, const std::string& path, const ExchangeResult& result) {
    const int64_t blockCount = result.blockCount > 0 ? result.blockCount
                               : result.blockSizeKB > 0 && result.fileSize >= 0
                                   ? result.fileSize / BlockBytesOf(result.blockSizeKB) + 1
                                   : 0;
    std::string text = "dry run: " + CountText(result.differing) +
                       (blockCount > 0 ? " of " + CountText(blockCount) : std::string()) + " blocks of " +
                       path + " differ";
    if (result.differing > 0 && result.differingBytes > 0)
        text += " (" + BytesText(result.differingBytes) + ")";
    if (!result.firstDiffering.empty()) {
        text += ": blocks ";
        const auto& first = result.firstDiffering;
        size_t ranges = 0;
        size_t i = 0;
        for (; i < first.size() && ranges < 10; ++ranges) {
            size_t j = i;
            while (j + 1 < first.size() && first[j + 1] == first[j] + 1) ++j;
            if (ranges > 0) text += ", ";
            text += CountText(first[i]);
            if (j > i) text += "-" + CountText(first[j]);
            i = j + 1;
        }
        // "..." only for blocks not listed.
        if (i < first.size() || static_cast<int64_t>(first.size()) < result.differing) text += ", ...";
    }
    output.Summary(text + "; nothing written");
    return result.differing > 0 ? kExitDiffers : kExitOk;
}

// Gives run an observer of the output's style, then has that observer turn the result into closing
// texts and an exit status. Finish comes after run has returned, so the signal flag it is given
// covers the whole exchange.
template <typename Run>
int RunWithStyle(TerminalOutput& output, const std::string& path, bool server, const SignalWatch& signals,
                 Run&& run, ExchangeResult* kept = nullptr, bool dryRun = false) {
    ExchangeResult result;
    int status = 0;
    if (output.Style() == OutputStyle::Words) {
        TerminalWords words(output, path, server);
        words.dryRun = dryRun;
        result = run(words);
        status = words.Finish(result, signals.Interrupted());
    } else {
        // Any style other than Words takes this branch, so what a quieter style leaves out is up
        // to the output, not to the observer.
        FormLines lines(output, path, server);
        lines.dryRun = dryRun;
        result = run(lines);
        status = lines.Finish(result, signals.Interrupted());
    }
    // The findings are printed when the dry run completed and no signal came; an interrupted one
    // has a different status and keeps it.
    if (dryRun && status == kExitOk && result.end == ExchangeEnd::Completed)
        status = DryRunEnd(output, path, result);
    // Moved last, after DryRunEnd has read it. Finish worked on a copy, so the caller gets the end
    // the engine reported, even where the texts called it a stop.
    if (kept != nullptr) *kept = std::move(result);
    return status;
}

// The range fits 16 bits, so the cast loses nothing. An absent option takes the default.
uint16_t PortOf(const CommandLine& commandLine) {
    // 1..10000, checked by the command line.
    return commandLine.port ? static_cast<uint16_t>(std::stoi(*commandLine.port)) : kDefaultPort;
}

// The text must already be a number that fits an int: std::stoi throws on anything else, and the
// commands call this outside Guarded.
int32_t BlockSizeOf(const CommandLine& commandLine) {
    return commandLine.blockSize ? std::stoi(*commandLine.blockSize) : kDefaultBlockSizeKB;
}

// A call of the engine that cannot fail by throwing: a resource that cannot
// be had ends the exchange with its reason.
template <typename Call>
ExchangeResult Guarded(Call&& call) {
    try {
        return call();
    } catch (const std::exception& failure) {
        ExchangeResult result;
        result.end = ExchangeEnd::NoResources;
        result.cause = FailureCause::NoResources;
        result.reason = failure.what();
        return result;
    }
}

}  // namespace

namespace {

// --timeout: each wait for the other side.
std::chrono::milliseconds TimeoutOf(const CommandLine& commandLine) {
    return commandLine.timeoutSeconds ? std::chrono::seconds(*commandLine.timeoutSeconds)
                                      : kDefaultPeerTimeout;
}

}  // namespace

int RunClientCommand(const CommandLine& commandLine, TerminalOutput& output) {
    StopSignal stop;
    SignalWatch signals(stop);
    RepairOptions options;
    options.timeout = TimeoutOf(commandLine);
    options.path = commandLine.file;
    options.address = commandLine.address ? *commandLine.address : kDefaultAddress;
    options.port = PortOf(commandLine);
    options.blockSizeKB = BlockSizeOf(commandLine);
    options.lockStep = commandLine.lockStep;
    if (commandLine.protocol == "summary") options.protocol = RepairProtocol::Summary;
    if (commandLine.protocol == "flat") options.protocol = RepairProtocol::Flat;
    options.threads = commandLine.threads;
    options.stop = &stop;
    options.dryRun = commandLine.dryRun;
    return RunWithStyle(
        output, commandLine.file, false, signals,
        [&](ExchangeObserver& observer) { return Guarded([&] { return RunRepair(options, observer); }); },
        nullptr, commandLine.dryRun);
}

int RunWebClientCommand(const CommandLine& commandLine, TerminalOutput& output) {
    StopSignal stop;
    SignalWatch signals(stop);
    WebRepairOptions options;
    options.path = commandLine.file;
    options.url = *commandLine.fromUrl;
    if (commandLine.listUrl) options.listUrl = *commandLine.listUrl;
    if (commandLine.cacert) options.caFile = *commandLine.cacert;
    options.threads = commandLine.threads;
    options.dryRun = commandLine.dryRun;
    // --timeout: how long a transfer may go without a byte before it is dropped and tried again.
    if (commandLine.timeoutSeconds)
        options.silenceTimeout = std::chrono::seconds(*commandLine.timeoutSeconds);
    options.stop = &stop;
    WebRepairStats stats;
    ExchangeResult result;
    const int status = RunWithStyle(
        output, commandLine.file, false, signals,
        [&](ExchangeObserver& observer) {
            return Guarded([&] { return RunWebRepair(options, observer, &stats); });
        },
        &result, commandLine.dryRun);
    PrintWebRepairStats(result, stats, options.url, output.Style() == OutputStyle::Quiet);
    return status;
}

int RunServerCommand(const CommandLine& commandLine, const ServerAddresses& addresses,
                     TerminalOutput& output) {
    StopSignal stop;
    SignalWatch signals(stop);
    ServerOptions options;
    options.timeout = TimeoutOf(commandLine);
    options.path = commandLine.file;
    options.port = PortOf(commandLine);
    options.bindAddress = addresses.bindAddress;
    options.allowed = addresses.allowed;
    options.lockStep = commandLine.lockStep;
    options.threads = commandLine.threads;
    if (!commandLine.noCache) options.digestCacheFolder = DefaultDigestCacheFolder();
    options.stop = &stop;
    return RunWithStyle(output, commandLine.file, true, signals, [&](ExchangeObserver& observer) {
        return Guarded([&] { return RunServer(options, observer); });
    });
}

namespace {

// The file of a file command, opened for reading and measured; nullptr (with
// the form's texts and the reason shown) when it cannot be used.
FILE* OpenForFileCommand(const CommandLine& commandLine, TerminalOutput& output, int64_t& size) {
    // The engine's open, as every call's: anything but a regular file is refused at once.
    const OpenedFile opened = OpenFileToRead(commandLine.file);
    if (opened.file != nullptr) {
        size = opened.size;
        return opened.file;
    }
    ShowCannotOpen(output, opened.reason);
    return nullptr;
}

}  // namespace

int RunCheckStatsCommand(const CommandLine& commandLine, TerminalOutput& output) {
    int64_t size = 0;
    FILE* file = OpenForFileCommand(commandLine, output, size);
    if (file == nullptr) return kExitCannotOpen;
    // The figures below come from the size alone, so the file need not stay open.
    std::fclose(file);
    StatusLines& lines = output.Lines();
    lines.Set(StatusLine::FileStatus, kFilePrefix + commandLine.file + kOpenedSucessfullySuffix);
    // Counts the blocks as DryRunEnd does: whole blocks plus one, so an empty file has 1 block.
    lines.Set(StatusLine::Segments, FormatSegmentsText(size / BlockBytesOf(BlockSizeOf(commandLine)) + 1));
    lines.Set(StatusLine::FileSize, FormatFileSizeText(size));
    lines.Show();
    const int32_t blockSizeKB = BlockSizeOf(commandLine);
    // The same figures again as one sentence in the terminal's own words, with the block size that
    // the form's lines leave out.
    output.Line(commandLine.file + ": " + CountText(size) + " bytes (" +
                BytesText(static_cast<uint64_t>(size)) + "), " +
                CountText(size / BlockBytesOf(blockSizeKB) + 1) + " blocks of " +
                std::to_string(blockSizeKB) + " KB");
    return kExitOk;
}

int RunCrcCommand(const CommandLine& commandLine, TerminalOutput& output) {
    int64_t size = 0;
    FILE* file = OpenForFileCommand(commandLine, output, size);
    if (file == nullptr) return kExitCannotOpen;
    // From here a signal stops the pass at its next read.
    StopSignal stop;
    SignalWatch signals(stop);
    StatusLines& lines = output.Lines();
    lines.Set(StatusLine::FileStatus, kFilePrefix + commandLine.file + kOpenedSucessfullySuffix);
    lines.Set(StatusLine::FileSize, FormatFileSizeText(size));
    lines.Show();
    lines.Put(StatusLine::Activity, kCalculatingWholeFileText);
    PassOptions options;
    options.threads = commandLine.threads;
    options.stop = stop.Flag();
    uint32_t crc = 0;
    PassResult pass;
    std::string failure;
    try {
        pass = RangeCrc(fileno(file), 0, size, crc, options, [&](int64_t bytesDone) {
            output.Bar(bytesDone, size);
            output.ProgressLine("checksum  " + std::to_string(size > 0 ? 100 * bytesDone / size : 100) +
                                    "%  " + BytesText(static_cast<uint64_t>(bytesDone)) + " of " +
                                    BytesText(static_cast<uint64_t>(size)),
                                bytesDone == size);
        });
        if (pass.failed) failure = pass.failure;
    } catch (const std::exception& error) {
        failure = std::string("start a checksum thread: ") + error.what();
    }
    std::fclose(file);
    output.ClearBar();
    lines.Put(StatusLine::Activity, kIdleText);
    // A pass that could not run has no checksum to show.
    if (!failure.empty()) {
        lines.Set(StatusLine::Crc, "");
        lines.Put(StatusLine::Activity, kCrcFailedText);
        output.Reason(failure);
        return kExitStopped;
    }
    if (pass.stopped || signals.Interrupted()) {
        lines.Set(StatusLine::Crc, "");
        lines.Put(StatusLine::Activity, kCrcStoppedText);
        return kExitInterrupted;
    }
    lines.Put(StatusLine::Crc, FormatCrcText(crc));
    output.Line(commandLine.file + ": CRC-32 " + CrcDigitsText(crc) + " (" +
                BytesText(static_cast<uint64_t>(size)) + ")");
    return kExitOk;
}
