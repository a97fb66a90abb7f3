// One thread per exchange: the sessions are written as the sequence of their
// messages over a blocking channel, and the good copy's reads and checksum
// pass block too, so a thread per client runs the very session the window
// runs, and a silent or slow client holds only its own thread.
#include "fleet_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "block_size.h"
#include "command_results.h"
#include "exchange_session.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "file_texts.h"
#include "good_copy.h"
#include "resource_ids.h"
#include "socket_layer.h"
#include "status_labels.h"
#include "status_texts.h"
#include "win_app.h"
#include "wire_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// The signal handler's way in: a flag and a byte down the wake pipe.
std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_wakeWrite{-1};

void OnStopSignal(int) {
    g_stopRequested.store(true);
    const int fd = g_wakeWrite.load();
    const char byte = 's';
    if (fd >= 0) (void)!::write(fd, &byte, 1);
}

// Whole lines from many threads; each line leaves in one write, so lines of
// different exchanges interleave but never mix.
class Lines {
public:
    Lines(FILE* out, FILE* err) : m_out(out), m_err(err) {}

    // Each line of text (a box holds several) begins with prefix.
    void Out(const std::string& prefix, const std::string& text) { Write(m_out, prefix, text); }
    void Err(const std::string& prefix, const std::string& text) { Write(m_err, prefix, text); }

private:
    void Write(FILE* stream, const std::string& prefix, const std::string& text) {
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

    std::mutex m_mutex;
    FILE* m_out;
    FILE* m_err;
};

std::string TransferredText(int64_t done, int64_t total) {
    char text[64] = {};
    std::snprintf(text, sizeof text, kTransferredFormat, static_cast<int32_t>(done),
                  static_cast<int32_t>(total));
    return text;
}

// What one exchange shows: its status lines on out and its log on err, each
// under the client's prefix. Transfer counts come at most once a second, and
// the last always.
class ExchangeUi final : public ExchangeObserver {
public:
    ExchangeUi(Lines& lines, std::string prefix) : m_lines(lines), m_prefix(std::move(prefix)) {}

    void Status(int controlId, const std::string& text) {
        FlushCount();
        m_lines.Out(m_prefix, std::string(StatusLabelOf(controlId)) + " " + text);
    }
    void Box(const char* caption, const std::string& text) {
        FlushCount();
        m_lines.Err(m_prefix, std::string(caption) + ": " + text);
    }
    // The count held back, if any.
    void FlushCount() {
        if (m_heldCount.empty()) return;
        m_lines.Out(m_prefix, std::string(StatusLabelOf(IDC_ACTIVITY)) + " " + m_heldCount);
        m_heldCount.clear();
        m_lastCount = Clock::now();
    }

    void OnEvent(const ExchangeEvent& event) override {
        switch (event.kind) {
            case ExchangeEventKind::FileAnnounced:
                LogText(std::to_string(event.number));
                LogText(std::to_string(event.blockSizeKB));
                break;
            case ExchangeEventKind::SizesAgreed:
                Status(IDC_SEGMENTS, FormatSegmentsText(event.number));
                break;
            case ExchangeEventKind::PhaseBegan:
                if (event.phase == ExchangePhase::Checksums) Status(IDC_ACTIVITY, kCalculatingText);
                if (event.phase == ExchangePhase::Transfer) Count(TransferredText(0, event.number));
                break;
            case ExchangeEventKind::ListReady:
                LogText(Formatted(
                    event.number != 0 ? "Checksum pass made for %d KB blocks" : "List of %d KB blocks shared",
                    event.blockSizeKB));
                break;
            case ExchangeEventKind::ChecksumsDone: Status(IDC_ACTIVITY, kIdleText); break;
            case ExchangeEventKind::OddReady: LogText(event.text); break;
            case ExchangeEventKind::OddAck: LogText(kAckNotReceivedLog); break;
            default: break;
        }
    }
    void OnProgress(const ExchangeProgress& progress) override {
        if (progress.phase == ExchangePhase::Transfer)
            Count(TransferredText(progress.blocksDone, progress.blocksTotal));
    }
    void LogText(const std::string& text) {
        FlushCount();
        m_lines.Err(m_prefix, text);
    }

    const std::string& Prefix() const { return m_prefix; }

private:
    void Count(const std::string& text) {
        if (m_countShown && Clock::now() - m_lastCount < std::chrono::seconds(1)) {
            m_heldCount = text;
            return;
        }
        m_heldCount.clear();
        Status(IDC_ACTIVITY, text);
        m_countShown = true;
        m_lastCount = Clock::now();
    }

    template <typename... Args>
    static std::string Formatted(const char* format, Args... args) {
        char text[512] = {};
        std::snprintf(text, sizeof text, format, args...);
        return text;
    }

    Lines& m_lines;
    const std::string m_prefix;
    bool m_countShown = false;
    Clock::time_point m_lastCount{};
    std::string m_heldCount;
};

const char* ResultName(ExchangeEnd end) {
    switch (end) {
        case ExchangeEnd::Completed: return "completed";
        case ExchangeEnd::VersionStop: return "version stop";
        case ExchangeEnd::SizeStop: return "size stop";
        case ExchangeEnd::ConnectionLost: return "connection lost";
        case ExchangeEnd::BadBlockSize: return "bad block size";
        case ExchangeEnd::BadRequest: return "bad request";
        case ExchangeEnd::ReadFailed: return "read failed";
        default: return "stopped";
    }
}

struct EndTexts {
    const char* log;
    const char* status;
};

// The log line and status of the ends that are not a version or size stop.
EndTexts EndTextsOf(ExchangeEnd end) {
    switch (end) {
        case ExchangeEnd::Completed: return {kDoneLog, kCompletedText};
        case ExchangeEnd::BadBlockSize: return {kBadBlockSizeLog, kBadBlockSizeStatus};
        case ExchangeEnd::BadRequest: return {kBadRequestLog, kBadRequestStatus};
        case ExchangeEnd::ReadFailed: return {kReadFailedLog, kReadFailedStatus};
        default: return {kConnectionLostLog, kConnectionLostStatus};
    }
}

template <typename... Args>
std::string Formatted(const char* format, Args... args) {
    char text[512] = {};
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Each exchange holds a socket: the soft limit of open files is raised
// towards the hard one when the clients at once would not fit.
void RoomForDescriptors(int maxClients) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(maxClients) + 64;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A thread that never takes the stop signals: they are the accepting
// thread's. Exchanges and their passes inherit the mask.
template <typename Work>
std::thread QuietThread(Work&& work) {
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    return std::thread(std::forward<Work>(work));
}

// One client's exchange: what belongs to it alone.
struct Exchange {
    SOCKET socket = INVALID_SOCKET;  // under the server's mutex once the thread runs
    std::string prefix;
    std::thread thread;
    bool ended = false;  // under the server's mutex
};

class FleetServer {
public:
    FleetServer(const FleetSettings& settings, FILE* out, FILE* err)
        : m_settings(settings), m_lines(out, err) {}

    int Run() {
        std::shared_ptr<GoodCopy> copy = GoodCopy::Open(m_settings.path);
        if (copy == nullptr) {
            m_lines.Out("", std::string(StatusLabelOf(IDC_FILE_STATUS)) + " " + kCannotOpenFileText);
            m_lines.Err(AfxGetAppName() + ": ", FailureReason());
            return kExitCannotOpen;
        }
        m_lines.Out("", std::string(StatusLabelOf(IDC_FILE_STATUS)) + " " + kFilePrefix + m_settings.path +
                            kOpenedSuffix);
        m_lines.Out("", std::string(StatusLabelOf(IDC_FILE_SIZE)) + " " + FormatFileSizeText(copy->Size()));
        m_watch = std::make_unique<GoodCopyWatch>(m_settings.path, copy);

        m_listening = OpenListeningSocket(m_settings.port, m_settings.bindAddress, SOMAXCONN);
        if (m_listening == INVALID_SOCKET || ::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
            SetFailureReasonFromErrno("listen on port " + std::to_string(m_settings.port), errno);
            CloseSocket(m_listening);
            m_lines.Out("", std::string(StatusLabelOf(IDC_CONN_STATUS)) + " " + kCannotStartServerText);
            m_lines.Err(AfxGetAppName() + ": ", FailureReason());
            return kExitConnection;
        }
        ::fcntl(m_listening, F_SETFL, ::fcntl(m_listening, F_GETFL) | O_NONBLOCK);
        RoomForDescriptors(m_settings.maxClients);
        CatchStopSignals();
        m_lines.Out("", std::string(StatusLabelOf(IDC_CONN_STATUS)) + " " + kServerStartedText);

        // The list most clients ask for (the default block size) is begun
        // now, so that the first of them does not wait for it; an exchange
        // that comes before it is done waits for it as for any other.
        std::thread early = QuietThread([&copy, this] {
            bool computed = false;
            if (copy->ListOf(kDefaultBlockSizeKB, &computed) != nullptr && computed)
                m_lines.Err("", Formatted("Checksum pass made for %d KB blocks", kDefaultBlockSizeKB));
        });
        Serve();
        Stop();
        early.join();
        RestoreSignals();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        m_lines.Out(
            "", Formatted("Server stopped: %d exchanges served, %d failed, %lld blocks sent, %llu bytes sent",
                          m_served, m_failed, static_cast<long long>(m_blocksSent),
                          static_cast<unsigned long long>(m_bytesSent)));
        return kExitInterrupted;
    }

private:
    // Accepts while there is room, until a stop signal.
    void Serve() {
        while (!g_stopRequested.load()) {
            ReapEnded();
            const bool room = Running() < m_settings.maxClients;
            pollfd waits[2] = {{m_wake[0], POLLIN, 0},
                               {m_listening, static_cast<short>(room ? POLLIN : 0), 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
            char drained[64];
            while (::read(m_wake[0], drained, sizeof drained) > 0) {
            }
            if (g_stopRequested.load()) break;
            if (room && (waits[1].revents & POLLIN) != 0) AcceptOne();
        }
    }

    int Running() {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_exchanges.size());
    }

    void AcceptOne() {
        uint32_t peer = 0;
        const SOCKET socket = AcceptConnection(m_listening, &peer);
        if (socket == INVALID_SOCKET) {
            // Out of descriptors or memory: the client stays queued; try again a little later
            // rather than spin on a socket that stays readable.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                m_lines.Err(AfxGetAppName() + ": ", std::string("accept: ") + std::strerror(errno));
                pollfd wake{m_wake[0], POLLIN, 0};
                ::poll(&wake, 1, 100);
            }
            return;
        }
        uint32_t address = peer;
        uint16_t port = 0;
        PeerOf(socket, address, port);
        auto exchange = std::make_unique<Exchange>();
        exchange->socket = socket;
        exchange->prefix = "[" + AddressText(address) + ":" + std::to_string(port) + "] ";
        const std::vector<uint32_t>& allowed = m_settings.allowed;
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), peer) == allowed.end()) {
            m_lines.Err(exchange->prefix, kPeerRefusedPrefix + AddressText(peer));
            CloseSocket(socket);
            return;
        }
        m_lines.Err(exchange->prefix, kPeerLetInPrefix + AddressText(peer));

        Exchange& started = *exchange;
        std::lock_guard lock(m_mutex);
        m_exchanges.push_back(std::move(exchange));
        try {
            started.thread = QuietThread([this, &started] { RunExchange(started); });
        } catch (const std::system_error& error) {
            m_lines.Err(started.prefix, std::string("no thread for this exchange: ") + error.what());
            CloseSocket(started.socket);
            m_exchanges.pop_back();
        }
    }

    void RunExchange(Exchange& exchange) {
        const Clock::time_point began = Clock::now();
        SOCKET socket = INVALID_SOCKET;
        {
            std::lock_guard lock(m_mutex);
            socket = exchange.socket;
        }
        ExchangeUi ui(m_lines, exchange.prefix);
        ui.Status(IDC_CONN_STATUS, kClientHasConnectedText);
        bool changed = false;
        std::shared_ptr<GoodCopy> copy = m_watch->Current(changed);
        if (changed) ui.LogText("The good copy has changed: its lists are made again for new exchanges");
        SharedGoodCopySource source(copy);
        const ServerResult result = RunServerExchange(socket, source, copy->Size(), ui, m_settings.lockStep);
        const bool cut = m_stopping.load();
        ShowEnd(ui, result, copy->Size());
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        ui.FlushCount();
        m_lines.Out(exchange.prefix,
                    Formatted("Exchange ended: %d KB blocks, %d blocks sent, %llu bytes sent, %.2f s, %s",
                              result.blockSizeKB, result.blocksSent,
                              static_cast<unsigned long long>(result.bytesSent), seconds,
                              cut ? "interrupted" : ResultName(result.end)));
        {
            std::lock_guard lock(m_mutex);
            CloseSocket(exchange.socket);
            exchange.socket = INVALID_SOCKET;
            exchange.ended = true;
            const bool served = result.end == ExchangeEnd::Completed && !cut;
            m_served += served ? 1 : 0;
            m_failed += served ? 0 : 1;
            m_blocksSent += result.blocksSent;
            m_bytesSent += result.bytesSent;
        }
        const char byte = 'e';
        (void)!::write(m_wake[1], &byte, 1);
    }

    // The end's log line, box or status lines, as the window's server shows them.
    static void ShowEnd(ExchangeUi& ui, const ServerResult& result, int64_t fileSize) {
        switch (result.end) {
            case ExchangeEnd::VersionStop:
                ui.LogText(kVersionsDontMatchLog);
                ui.Box(kVersionMismatchCaption,
                       Formatted(kServerVersionBoxFormat, result.peerVersion.substr(0, 8).c_str(),
                                 g_versionText));
                return;
            case ExchangeEnd::SizeStop:
                ui.LogText(kFileSizesDontMatchLog);
                ui.Box(kFileSizeMismatchCaption,
                       Formatted(kServerSizeBoxFormat, static_cast<long long>(result.peerFileSize),
                                 static_cast<long long>(fileSize)));
                return;
            default: {
                const EndTexts texts = EndTextsOf(result.end);
                ui.LogText(texts.log);
                ui.Status(IDC_CONN_STATUS, texts.status);
                ui.Status(IDC_CONN_DETAIL, kConnectionsClosedText);
                return;
            }
        }
    }

    // Joins the exchanges that have ended.
    void ReapEnded() {
        std::list<std::unique_ptr<Exchange>> ended;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_exchanges.begin(); it != m_exchanges.end();) {
                auto next = std::next(it);
                if ((*it)->ended) ended.splice(ended.end(), m_exchanges, it);
                it = next;
            }
        }
        for (auto& exchange : ended) exchange->thread.join();
    }

    // No more accepting; every running exchange ends now (its client sees a
    // closed connection) and is joined.
    void Stop() {
        m_stopping = true;
        CloseSocket(m_listening);
        m_listening = INVALID_SOCKET;
        m_watch->CancelAll();
        std::list<std::unique_ptr<Exchange>> all;
        {
            std::lock_guard lock(m_mutex);
            for (auto& exchange : m_exchanges) ShutdownSocket(exchange->socket);
            all.splice(all.end(), m_exchanges);
        }
        for (auto& exchange : all) exchange->thread.join();
    }

    void CatchStopSignals() {
        g_stopRequested = false;
        g_wakeWrite = m_wake[1];
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_beforeInt);
        sigaction(SIGTERM, &action, &m_beforeTerm);
    }

    void RestoreSignals() {
        sigaction(SIGINT, &m_beforeInt, nullptr);
        sigaction(SIGTERM, &m_beforeTerm, nullptr);
        g_wakeWrite = -1;
    }

    const FleetSettings m_settings;
    Lines m_lines;
    std::unique_ptr<GoodCopyWatch> m_watch;
    SOCKET m_listening = INVALID_SOCKET;
    int m_wake[2] = {-1, -1};
    struct sigaction m_beforeInt {};
    struct sigaction m_beforeTerm {};
    std::atomic<bool> m_stopping{false};

    std::mutex m_mutex;
    std::list<std::unique_ptr<Exchange>> m_exchanges;  // running or ended, not yet joined
    int m_served = 0;
    int m_failed = 0;
    int64_t m_blocksSent = 0;
    uint64_t m_bytesSent = 0;
};

}  // namespace

int RunFleetServer(const FleetSettings& settings, FILE* out, FILE* err) {
    FleetServer server(settings, out, err);
    return server.Run();
}
