// The fleet's log over RunFleet, and the signals that stop it.
#include "fleet_server.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cinttypes>
#include <optional>
#include <string_view>
#include <thread>

#include "command_results.h"
#include "file_texts.h"
#include "resource_ids.h"
#include "status_labels.h"
#include "form_texts.h"
#include "status_texts.h"
#include "terminal_output.h"
#include "terminal_texts.h"
#include "wire_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename... Args>
std::string Formatted(const char* format, Args... args) {
    char text[512] = {};
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string Labelled(int controlId, const std::string& text) {
    return std::string(StatusLabelOf(controlId)) + " " + text;
}

const char* ResultName(ExchangeEnd end) {
    switch (end) {
        case ExchangeEnd::Completed: return "completed";
        case ExchangeEnd::VersionStop: return "version stop";
        case ExchangeEnd::SizeStop: return "size stop";
        case ExchangeEnd::ConnectionLost: return "connection lost";
        case ExchangeEnd::BadBlockSize: return "bad block size";
        case ExchangeEnd::BadRequest: return "bad request";
        case ExchangeEnd::ReadFailed: return "read failed";
        case ExchangeEnd::ListTooLong: return "list too long";
        case ExchangeEnd::NoResources: return "no resources";
        default: return "interrupted";
    }
}

// Takes an exchange's log out of the map of those running, if it is there.
template <typename Log>
std::unique_ptr<Log> TakeExchange(std::mutex& mutex, std::map<uint64_t, std::unique_ptr<Log>>& exchanges,
                                  uint64_t id) {
    std::lock_guard lock(mutex);
    const auto it = exchanges.find(id);
    if (it == exchanges.end()) return nullptr;
    std::unique_ptr<Log> log = std::move(it->second);
    exchanges.erase(it);
    return log;
}

// A reason of one of the fleet's bounds names the option that sets it.
std::string WithOption(const std::string& reason) {
    if (reason.find("the handshake was not over within its deadline") != std::string::npos)
        return reason + " (--handshake-timeout)";
    if (reason.find(": no answer within ") != std::string::npos &&
        reason.find("--timeout") == std::string::npos)
        return reason + " (--timeout)";
    return reason;
}

}  // namespace

void FleetLines::Write(FILE* stream, const std::string& prefix, const std::string& text) {
    std::string all;
    size_t pos = 0;
    for (;;) {
        const size_t end = text.find('\n', pos);
        all += prefix + text.substr(pos, end == std::string::npos ? std::string::npos : end - pos) + "\n";
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    std::lock_guard lock(m_mutex);
    std::fputs(all.c_str(), stream);
    std::fflush(stream);
}

// What one exchange shows: its status lines on out and its log on err, each
// under the client's prefix. Transfer counts come at most once a second, and
// the last always.
class FleetFormLog::ExchangeLog final : public ExchangeObserver {
public:
    ExchangeLog(FleetLines& lines, std::string prefix) : m_lines(lines), m_prefix(std::move(prefix)) {}

    void Out(const std::string& text) {
        FlushCount();
        m_lines.Out(m_prefix, text);
    }
    void Err(const std::string& text) {
        FlushCount();
        m_lines.Err(m_prefix, text);
    }

    void OnEvent(const ExchangeEvent& event) override {
        switch (event.kind) {
            case ExchangeEventKind::PeerLetIn: Err(kPeerLetInPrefix + event.text); return;
            case ExchangeEventKind::GoodCopyChanged:
                Err("The good copy has changed: its lists are made again for new exchanges");
                return;
            case ExchangeEventKind::FileAnnounced:
                Err(std::to_string(event.number));
                Err(std::to_string(event.blockSizeKB));
                return;
            case ExchangeEventKind::SizesAgreed:
                Out(Labelled(IDC_SEGMENTS, FormatSegmentsText(event.number)));
                return;
            case ExchangeEventKind::PhaseBegan:
                if (event.phase == ExchangePhase::Checksums) Out(Labelled(IDC_ACTIVITY, kCalculatingText));
                if (event.phase == ExchangePhase::Transfer) Count(0, event.number);
                return;
            case ExchangeEventKind::ListReady:
                Err(Formatted(
                    event.number != 0 ? "Checksum pass made for %d KB blocks" : "List of %d KB blocks shared",
                    event.blockSizeKB));
                return;
            case ExchangeEventKind::ChecksumsDone: Out(Labelled(IDC_ACTIVITY, kIdleText)); return;
            case ExchangeEventKind::OddReady: Err(event.text); return;
            case ExchangeEventKind::OddAck: Err(kAckNotReceivedLog); return;
            default: return;
        }
    }

    void OnProgress(const ExchangeProgress& progress) override {
        if (progress.phase == ExchangePhase::Transfer) Count(progress.blocksDone, progress.blocksTotal);
    }

    // "Transferred done of total", at most once a second; the one held back shows before the next line.
    void Count(int64_t done, int64_t total) {
        const std::string text = TransferredText(done, total);
        if (text == m_lastCount) return;
        if (m_countShown && Clock::now() - m_lastCountAt < std::chrono::seconds(1)) {
            m_heldCount = text;
            return;
        }
        m_heldCount.clear();
        ShowCount(text);
    }

    void Ended(const ExchangeResult& result, const std::string& programName) {
        (void)programName;
        switch (result.end) {
            case ExchangeEnd::VersionStop:
            case ExchangeEnd::SizeStop:
                Err(EndTextsOf(result.end).log);
                Err(std::string(result.end == ExchangeEnd::VersionStop ? kVersionMismatchCaption
                                                                       : kFileSizeMismatchCaption) +
                    ": " + StopBoxText(result, true));
                break;
            default: {
                const EndTexts texts = EndTextsOf(result.end);
                Err(texts.log);
                // Each end says why, beside its status, and a bound's reason which option sets it.
                if (result.end != ExchangeEnd::Completed && !result.reason.empty())
                    Err(WithOption(result.reason));
                Out(Labelled(IDC_CONN_STATUS, texts.status));
                Out(Labelled(IDC_CONN_DETAIL, kConnectionsClosedText));
                break;
            }
        }
        Out(Formatted("Exchange ended: %d KB blocks, %d blocks sent, %llu bytes sent, %.2f s, %s",
                      result.blockSizeKB, result.blocksMoved,
                      static_cast<unsigned long long>(result.bytesMoved), result.seconds,
                      ResultName(result.end)));
    }

private:
    void ShowCount(const std::string& text) {
        m_lines.Out(m_prefix, Labelled(IDC_ACTIVITY, text));
        m_countShown = true;
        m_lastCount = text;
        m_lastCountAt = Clock::now();
    }
    // The count held back, if any.
    void FlushCount() {
        if (m_heldCount.empty()) return;
        const std::string held = std::move(m_heldCount);
        m_heldCount.clear();
        ShowCount(held);
    }

    FleetLines& m_lines;
    const std::string m_prefix;
    bool m_countShown = false;
    Clock::time_point m_lastCountAt{};
    std::string m_lastCount;
    std::string m_heldCount;
};

FleetFormLog::FleetFormLog(FILE* out, FILE* err, std::string programName, int maxPerAddress)
    : m_lines(out, err), m_programName(std::move(programName)), m_maxPerAddress(maxPerAddress) {}

FleetFormLog::~FleetFormLog() = default;

void FleetFormLog::OnEvent(const ExchangeEvent& event) {
    const std::string peer = "[" + event.text + ":" + std::to_string(event.number) + "] ";
    switch (event.kind) {
        case ExchangeEventKind::FileOpened:
            m_lines.Out("", Labelled(IDC_FILE_STATUS, kFilePrefix + event.text + kOpenedSuffix));
            m_lines.Out("", Labelled(IDC_FILE_SIZE, FormatFileSizeText(event.number)));
            return;
        case ExchangeEventKind::Listening:
            m_lines.Out("", Labelled(IDC_CONN_STATUS, kServerStartedText));
            return;
        case ExchangeEventKind::ListReady:
            m_lines.Err("", Formatted("Checksum pass made for %d KB blocks", event.blockSizeKB));
            return;
        case ExchangeEventKind::PeerRefused: m_lines.Err(peer, kPeerRefusedPrefix + event.text); return;
        case ExchangeEventKind::PeerOverLimit:
            m_lines.Err(peer, kPeerRefusedPrefix + event.text +
                                  Formatted(": %d exchanges from this address run already", m_maxPerAddress));
            return;
        case ExchangeEventKind::ClientWaiting: m_lines.Err(peer, "Waiting for a free slot"); return;
        default: return;
    }
}

ExchangeObserver& FleetFormLog::ExchangeBegan(uint64_t id, const std::string& peer) {
    auto log = std::make_unique<ExchangeLog>(m_lines, "[" + peer + "] ");
    ExchangeLog& began = *log;
    {
        std::lock_guard lock(m_mutex);
        m_exchanges[id] = std::move(log);
    }
    began.Out(Labelled(IDC_CONN_STATUS, kClientHasConnectedText));
    return began;
}

void FleetFormLog::ExchangeEnded(uint64_t id, const ExchangeResult& result) {
    const std::unique_ptr<ExchangeLog> log = TakeExchange(m_mutex, m_exchanges, id);
    if (!log) return;
    log->Ended(result, m_programName);
}

void FleetFormLog::StartFailed(const FleetResult& result) {
    if (result.end == ExchangeEnd::CannotOpen) {
        m_lines.Out("", Labelled(IDC_FILE_STATUS, kCannotOpenFileText));
    } else {
        m_lines.Out("", Labelled(IDC_CONN_STATUS, kCannotStartServerText));
    }
    m_lines.Err(m_programName + ": ", result.reason);
}

void FleetFormLog::Stopped(const FleetResult& result) {
    m_lines.Out("",
                Formatted("Server stopped: %d exchanges served, %d failed, %lld blocks sent, %llu bytes sent",
                          result.served, result.failed, static_cast<long long>(result.blocksSent),
                          static_cast<unsigned long long>(result.bytesSent)));
}

// ---- The --repeat log -------------------------------------------------------

namespace {

// The engine's reason without the client it begins with: the line names it already.
std::string WithoutClient(const std::string& reason, const std::string& peer) {
    const std::string lead = peer + ": ";
    return reason.rfind(lead, 0) == 0 ? reason.substr(lead.size()) : reason;
}

std::string SecondsOf(std::chrono::milliseconds span) {
    return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s"
                                    : Formatted("%.1f s", static_cast<double>(span.count()) / 1000.0);
}

// What an exchange that did not complete ended in, as a named event.
std::string FailureEvent(const ExchangeResult& result, const std::string& peer,
                         std::chrono::milliseconds handshakeTimeout) {
    const std::string reason = WithoutClient(result.reason, peer);
    if (reason.find("the handshake was not over within its deadline") != std::string::npos)
        return "timed out after " + SecondsOf(handshakeTimeout) + " (handshake; --handshake-timeout)";
    const std::string noAnswer = "no answer within ";
    if (reason.rfind(noAnswer, 0) == 0) {
        const std::string within = reason.substr(noAnswer.size());
        if (within.rfind("the time allowed", 0) == 0) return "timed out (its checksum pass; --timeout)";
        return "timed out after " + within + " (--timeout)";
    }
    if (reason.find("below the floor of") != std::string::npos) return "too slow (" + reason + ")";
    const std::string event = ResultName(result.end);
    if (result.end == ExchangeEnd::Stopped)
        return "stopped after " + CountText(result.blocksMoved) + " of " + CountText(result.differing) +
               " blocks (" + (reason.empty() ? std::string("the server was stopped") : reason) + ")";
    return reason.empty() ? event : event + " (" + reason + ")";
}

}  // namespace

// One exchange's lines under its client's name; nothing per block.
class FleetLog::ExchangeLog final : public ExchangeObserver {
public:
    ExchangeLog(FleetLog& log, std::string peer)
        : m_log(log), m_peer(std::move(peer)), m_client(ClientText(m_peer)) {}

    void OnEvent(const ExchangeEvent& event) override {
        switch (event.kind) {
            case ExchangeEventKind::PeerLetIn: Line("connected"); return;
            case ExchangeEventKind::GoodCopyChanged:
                Line("good copy changed (its lists are made anew)");
                return;
            case ExchangeEventKind::FileAnnounced:
                Line(Formatted("announce size=%lld block=%dKB", static_cast<long long>(event.number),
                               event.blockSizeKB));
                return;
            case ExchangeEventKind::SizesAgreed: m_blockCount = event.number; return;
            case ExchangeEventKind::ListReady:
                Line(
                    Formatted(event.number != 0 ? "checksums made block=%dKB" : "checksums shared block=%dKB",
                              event.blockSizeKB));
                return;
            case ExchangeEventKind::Counted:
                Line("count " + CountText(event.number) + " of " + CountText(m_blockCount) + " blocks");
                return;
            case ExchangeEventKind::OddReady: Line("odd ready signal \"" + event.text + "\""); return;
            case ExchangeEventKind::OddAck: Line("odd ack \"" + event.text + "\""); return;
            default: return;
        }
    }

    void Ended(const ExchangeResult& result, std::chrono::milliseconds handshakeTimeout) {
        if (result.end == ExchangeEnd::Completed) {
            Line("sent " + CountText(result.blocksMoved) +
                 (result.blocksMoved == 1 ? " block (" : " blocks (") + BytesText(result.bytesMoved) +
                 " in all) in " + SecondsText(result.seconds));
        } else {
            Line(FailureEvent(result, m_peer, handshakeTimeout));
        }
    }

private:
    void Line(const std::string& text) { m_log.Write(m_client, text); }

    FleetLog& m_log;
    const std::string m_peer;    // as the engine names it, which its reasons begin with
    const std::string m_client;  // as the log writes it
    int64_t m_blockCount = 0;
};

FleetLog::FleetLog(FILE* out, const FleetOptions& options, bool quiet,
                   std::function<std::chrono::system_clock::time_point()> clock)
    : m_lines(out, out),
      m_quiet(quiet),
      m_handshakeTimeout(options.handshakeTimeout),
      m_maxPerAddress(options.maxPerAddress),
      m_clock(std::move(clock)) {}

FleetLog::~FleetLog() = default;

void FleetLog::Write(const std::string& client, const std::string& text) {
    if (m_quiet) return;
    m_lines.Out(LogTimeText(m_clock()) + " " + client + " ", text);
}

void FleetLog::OnEvent(const ExchangeEvent& event) {
    switch (event.kind) {
        case ExchangeEventKind::FileOpened:
            Write("-",
                  Formatted("opened %s size=%lld", event.text.c_str(), static_cast<long long>(event.number)));
            return;
        case ExchangeEventKind::Listening:
            Write("-", "listening on " + PeerText(event.text, event.number));
            return;
        case ExchangeEventKind::ListReady:
            Write("-", Formatted("checksums made block=%dKB", event.blockSizeKB));
            return;
        case ExchangeEventKind::PeerRefused:
            Write(PeerText(event.text, event.number), "refused (not on --allow)");
            return;
        case ExchangeEventKind::PeerOverLimit:
            Write(PeerText(event.text, event.number),
                  Formatted("refused (%d exchanges from this address run already; --max-per-address)",
                            m_maxPerAddress));
            return;
        case ExchangeEventKind::ClientWaiting:
            Write(PeerText(event.text, event.number), "waiting for a free slot");
            return;
        default: return;
    }
}

ExchangeObserver& FleetLog::ExchangeBegan(uint64_t id, const std::string& peer) {
    auto log = std::make_unique<ExchangeLog>(*this, peer);
    ExchangeLog& began = *log;
    std::lock_guard lock(m_mutex);
    m_exchanges[id] = std::move(log);
    return began;
}

void FleetLog::ExchangeEnded(uint64_t id, const ExchangeResult& result) {
    const std::unique_ptr<ExchangeLog> log = TakeExchange(m_mutex, m_exchanges, id);
    if (!log) return;
    log->Ended(result, m_handshakeTimeout);
}

void FleetLog::Stopped(const FleetResult& result) {
    Write("-", "stopped: " + CountText(result.served) + (result.served == 1 ? " exchange" : " exchanges") +
                   " served, " + CountText(result.failed) + " failed, " + CountText(result.blocksSent) +
                   (result.blocksSent == 1 ? " block (" : " blocks (") + BytesText(result.bytesSent) +
                   " in all) sent");
}

int RunFleetServer(const FleetOptions& settings, bool formLines, bool quiet, FILE* out, FILE* err) {
    // Hundreds of exchange threads would each get a malloc arena of their own
    // (up to eight per core), about 10 KB apiece for what is mostly idle;
    // their few allocations share a handful instead.
    mallopt(M_ARENA_MAX, 4);
    // The stop signals are taken by one thread of ours, which asks the fleet
    // to stop; every other thread (the fleet's inherit this mask) leaves them.
    // SIGUSR2, sent by us alone, ends that thread once the fleet has ended.
    sigset_t taken, before;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &taken, &before);

    StopSignal stop;
    FleetOptions options = settings;
    options.stop = &stop;

    std::thread signals([&taken, &stop] {
        int signal = 0;
        while (sigwait(&taken, &signal) == 0 && signal != SIGUSR2) stop.Request();
    });
    std::optional<FleetFormLog> formLog;
    std::optional<FleetLog> log;
    FleetObserver* observer = nullptr;
    if (formLines) {
        observer = &formLog.emplace(out, err, TerminalProgramName(), settings.maxPerAddress);
    } else {
        observer = &log.emplace(out, settings, quiet);
    }
    const FleetResult result = RunFleet(options, *observer);
    pthread_kill(signals.native_handle(), SIGUSR2);
    signals.join();
    int status = kExitInterrupted;
    if (result.end == ExchangeEnd::Stopped) {
        if (formLog) formLog->Stopped(result);
        if (log) log->Stopped(result);
    } else {
        if (formLog) {
            formLog->StartFailed(result);
        } else {
            // The fleet's own failure, on standard error as every reason.
            std::fprintf(err, "%s: %s\n", TerminalProgramName().c_str(), result.reason.c_str());
            std::fflush(err);
        }
        status = result.end == ExchangeEnd::CannotOpen ? kExitCannotOpen : kExitConnection;
    }
    // Printed before a second signal could end the process.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return status;
}
