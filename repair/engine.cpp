#include "engine.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#include "crc_pass.h"
#include "digest_cache.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "file_open.h"
#include "socket_layer.h"
#include "wire_messages.h"

// ---- StopSignal --------------------------------------------------------------

StopSignal::StopSignal() {
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
}

StopSignal::~StopSignal() {
    if (m_wake[0] >= 0) ::close(m_wake[0]);
    if (m_wake[1] >= 0) ::close(m_wake[1]);
}

void StopSignal::Request() {
    const MutexLock lock(m_mutex);
    m_flag.store(true);
    if (m_wake[1] >= 0) {
        const char byte = 's';
        (void)!::write(m_wake[1], &byte, 1);
    }
    for (const int socket : m_sockets) ShutdownSocket(socket);
    for (const auto& [token, wake] : m_wakes) wake();
}

void StopSignal::Reset() {
    const MutexLock lock(m_mutex);
    m_flag.store(false);
    char drained[64];
    while (m_wake[0] >= 0 && ::read(m_wake[0], drained, sizeof drained) > 0) {
    }
}

void StopSignal::Watch(int socket) {
    const MutexLock lock(m_mutex);
    m_sockets.push_back(socket);
    // A stop that came before the socket was watched ends its waits too.
    if (m_flag.load()) ShutdownSocket(socket);
}

void StopSignal::Unwatch(int socket) {
    const MutexLock lock(m_mutex);
    m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), socket), m_sockets.end());
}

void StopSignal::WatchWake(const void* token, std::function<void()> wake) {
    const MutexLock lock(m_mutex);
    if (m_flag.load()) wake();
    m_wakes.emplace_back(token, std::move(wake));
}

void StopSignal::UnwatchWake(const void* token) {
    const MutexLock lock(m_mutex);
    m_wakes.erase(std::remove_if(m_wakes.begin(), m_wakes.end(),
                                 [&](const auto& entry) { return entry.first == token; }),
                  m_wakes.end());
}

namespace {

using Clock = std::chrono::steady_clock;

// A socket of the call: watched by the stop signal while open, closed at the end.
class CallSocket {
public:
    CallSocket(SOCKET socket, StopSignal* stop) : m_socket(socket), m_stop(stop) {
        if (m_stop != nullptr && m_socket != INVALID_SOCKET) m_stop->Watch(m_socket);
    }
    ~CallSocket() { Close(); }
    CallSocket(const CallSocket&) = delete;
    CallSocket& operator=(const CallSocket&) = delete;
    SOCKET Get() const { return m_socket; }
    void Close() {
        if (m_socket == INVALID_SOCKET) return;
        // Unwatched first, so that a stop never shuts a reused handle.
        if (m_stop != nullptr) m_stop->Unwatch(m_socket);
        CloseSocket(m_socket);
        m_socket = INVALID_SOCKET;
    }

private:
    SOCKET m_socket;
    StopSignal* m_stop;
};

bool StopRequested(const StopSignal* stop) {
    return stop != nullptr && stop->Requested();
}

// What every call does around its exchange: the clock, the reason, and an end
// that a stop turns into Stopped.
class Call {
public:
    Call(ExchangeObserver& observer, StopSignal* stop)
        : m_report(observer, ExchangePhase::Opening), m_stop(stop) {
        ClearFailureReason();
    }

    ExchangeReport& Report() { return m_report; }
    // The peer that a failure from here on concerns.
    void SetPeer(std::string peer) { m_peer = std::move(peer); }
    ExchangeResult& Result() { return m_result; }

    ExchangeResult& End(ExchangeEnd end) {
        m_report.Flush();
        // Whatever a user's stop cut short is a stop, not the failure it caused.
        if (end != ExchangeEnd::Completed && StopRequested(m_stop)) end = ExchangeEnd::Stopped;
        m_result.end = end;
        m_result.endedIn = m_report.Figures().phase;
        const bool failed = end != ExchangeEnd::Stopped && end != ExchangeEnd::Completed;
        m_result.reason = failed ? FailureReason() : "";
        m_result.cause = CauseOfEnd(end, LastFailureCause());
        if (failed) {
            m_result.detail = LastFailureDetail();
            if (m_result.detail.peer.empty()) m_result.detail.peer = m_peer;
        }
        m_result.seconds = std::chrono::duration<double>(Clock::now() - m_began).count();
        return m_result;
    }

    // Opens and measures the file; false (with the end set) when it cannot be used.
    bool Open(const std::string& path, const char* mode, FILE*& file) {
        SetFailureFileName(path);
        m_report.Phase(ExchangePhase::Opening);
        file = OpenRegularFile(path, mode);
        if (file == nullptr) {
            End(ExchangeEnd::CannotOpen);
            return false;
        }
        const auto size = MeasureFile(file);
        if (!size) {
            std::fclose(file);
            file = nullptr;
            End(ExchangeEnd::CannotOpen);
            return false;
        }
        std::rewind(file);
        m_result.fileSize = *size;
        m_report.Event(ExchangeEventKind::FileOpened, *size);
        return true;
    }

private:
    ExchangeReport m_report;
    StopSignal* m_stop;
    ExchangeResult m_result;
    std::string m_peer;
    const Clock::time_point m_began = Clock::now();
};

// Closes the file; false (with the reason) when what was written may not be in it.
bool CloseFile(FILE*& file, const std::string& path, bool written) {
    if (file == nullptr) return true;
    const bool closed = std::fclose(file) == 0;
    const int error = errno;
    file = nullptr;
    if (!closed && written) {
        SetFailureReasonFromErrno("close " + path, error);
        return false;
    }
    return true;
}

// The file of the call, closed whatever way the call ends.
struct OpenFile {
    FILE* file = nullptr;
    ~OpenFile() {
        if (file != nullptr) std::fclose(file);
    }
};

}  // namespace

ExchangeResult RunRepair(const RepairOptions& options, ExchangeObserver& observer) {
    Call call(observer, options.stop);
    ExchangeResult& result = call.Result();
    ExchangeReport& report = call.Report();
    result.blockSizeKB = options.blockSizeKB;
    if (!IsBlockSizeKB(options.blockSizeKB)) return call.End(ExchangeEnd::BadBlockSize);

    OpenFile file;
    if (!call.Open(options.path, options.dryRun ? "rb" : "rb+", file.file)) return result;
    // Refused before connecting: the server could do nothing about it.
    if (!ListFits(result.fileSize, options.blockSizeKB)) {
        result.smallestBlockSizeKB = SmallestFittingBlockSizeKB(result.fileSize);
        return call.End(ExchangeEnd::ListTooLong);
    }

    const bool summary = options.protocol != RepairProtocol::Flat && !options.lockStep;
    // The own list needs only the file and the block size: it is read beside the connect.
    const BlockLayout layout = LayoutOf(result.fileSize, options.blockSizeKB);
    std::unique_ptr<CrcPass> early;
    try {
        PassOptions passOptions;
        passOptions.threads = options.threads;
        passOptions.stop = options.stop != nullptr ? options.stop->Flag() : nullptr;
        // The summary exchange compares strong hashes, made in the same read; the exchange of lists needs
        // none.
        passOptions.strongHashes = summary;
        early =
            std::make_unique<CrcPass>(fileno(file.file), 0, layout.fileSize, layout.blockBytes, passOptions);
    } catch (const std::system_error& error) {
        SetFailureReason(std::string("checksum pass: no thread could be started: ") + error.what());
        return call.End(ExchangeEnd::NoResources);
    } catch (const std::bad_alloc&) {
        SetFailureReason("checksum pass: out of memory");
        return call.End(ExchangeEnd::NoResources);
    }
    // A pass that cannot run ends the repair here, before a server spends its own pass on it.
    if (early->Failed()) {
        SetFailureReason(early->Wait().failure);
        return call.End(ExchangeEnd::NoResources);
    }

    const auto connect = [&] {
        return ConnectWithin(options.address, options.port, options.connectTimeout,
                             options.stop != nullptr ? options.stop->Flag() : nullptr, options.from);
    };
    report.Phase(ExchangePhase::Connecting);
    report.Event(ExchangeEventKind::Connecting, options.port, options.address);
    CallSocket connection(connect(), options.stop);
    if (connection.Get() == INVALID_SOCKET) return call.End(ExchangeEnd::CannotConnect);
    std::string peer = PeerText(connection.Get());
    call.SetPeer(peer);
    report.Event(ExchangeEventKind::Connected, options.port, peer);

    report.Phase(ExchangePhase::Handshake);
    ClientResult session;
    if (summary) {
        session = RunSummaryClientExchange(connection.Get(), file.file, result.fileSize, options.blockSizeKB,
                                           report.Observer(), early.get(), options.dryRun,
                                           WaitingAtMost(options.timeout), options.threads,
                                           options.protocol == RepairProtocol::Auto, options.firstSymbols);
        result.summary = !session.fallBack;
        result.bytesSent += session.bytesSent;
        result.bytesReceived += session.bytesReceived;
    }
    if (summary && session.fallBack) {
        // A server that does not speak it: once more, with the exchange of lists and its bytes alone.
        result.fellBack = true;
        result.fallBackWhy = session.fallBackWhy;
        connection.Close();
        const std::string firstReason = FailureReason();
        const FailureCause firstCause = LastFailureCause();
        const FailureDetail firstDetail = LastFailureDetail();
        ClearFailureReason();
        // The same server at the same address: its connect and handshake are those already told.
        CallSocket again(connect(), options.stop);
        if (again.Get() == INVALID_SOCKET) {
            // A server that closed at the offer and then took no connection (a busy one-shot one):
            // what it did the first time is what the user is told. After "NOVER", the connect's failure.
            if (firstReason.empty()) return call.End(ExchangeEnd::CannotConnect);
            SetFailure(firstCause, firstDetail, firstReason);
            return call.End(ExchangeEnd::ConnectionLost);
        }
        session = RunClientExchange(again.Get(), file.file, result.fileSize, options.blockSizeKB,
                                    report.Observer(), options.lockStep, early.get(), options.dryRun,
                                    WaitingAtMost(options.timeout), options.threads);
        result.bytesSent += session.bytesSent;
        result.bytesReceived += session.bytesReceived;
    } else if (!summary) {
        session = RunClientExchange(connection.Get(), file.file, result.fileSize, options.blockSizeKB,
                                    report.Observer(), options.lockStep, early.get(), options.dryRun,
                                    WaitingAtMost(options.timeout), options.threads);
        result.bytesSent = session.bytesSent;
        result.bytesReceived = session.bytesReceived;
    }
    result.blockBytesReceived = session.blockBytesReceived;
    result.rootCheck = session.rootCheck;
    result.summarySymbols = session.symbols;
    result.hashList = session.hashList;
    // What the terminal's summary names: the comparison's bytes and the root check.
    if (result.summary) result.summaryBytes = static_cast<int64_t>(result.ComparisonBytes());
    result.rootVerified = result.rootCheck == RootCheck::Matched;
    // Stopped by the session at its end; joined before the file closes.
    early.reset();
    connection.Close();
    result.offeredVersion = session.offeredVersion;
    result.verdict = session.verdict;
    result.smallestBlockSizeKB = session.smallestBlockSizeKB;
    result.differing = session.differing;
    result.blocksMoved = session.written;
    result.bytesMoved = session.bytesWritten;
    result.differingBytes = session.differingBytes;
    result.firstDiffering = session.firstDiffering;
    ExchangeEnd end = session.end;
    // A verdict that is neither of mendle's refusals: whatever answered is no mendle server.
    const bool refused = end == ExchangeEnd::VersionStop || end == ExchangeEnd::SizeStop;
    if (refused && !session.verdict.empty() &&
        TextOf(reinterpret_cast<const uint8_t*>(session.verdict.data()), session.verdict.size()) !=
            (end == ExchangeEnd::VersionStop ? kVersionNo : kFileNo)) {
        FailureDetail detail;
        detail.peer = peer;
        SetFailure(FailureCause::NotAMendlePeer, std::move(detail), FailureReason());
    }
    // The written blocks are in the file once it closes: a failure there is no success.
    if (!CloseFile(file.file, options.path, session.written > 0) && end == ExchangeEnd::Completed)
        end = ExchangeEnd::WriteFailed;
    return call.End(end);
}

ExchangeResult RunServer(const ServerOptions& options, ExchangeObserver& observer) {
    Call call(observer, options.stop);
    ExchangeResult& result = call.Result();
    ExchangeReport& report = call.Report();

    OpenFile file;
    const int64_t lookedNs = FileClockNs();
    if (!call.Open(options.path, "rb", file.file)) return result;
    std::optional<DigestCache> cache;
    DigestCacheUse digests;
    if (!options.digestCacheFolder.empty() && IdentityOfOpen(fileno(file.file), digests.identity)) {
        cache.emplace(options.digestCacheFolder);
        digests.cache = &*cache;
        digests.lookedNs = lookedNs;
    }
    // The list most clients ask for is begun at once, beside the wait for a
    // client, unless the cache holds it; another block size gets a pass of
    // its own. Joined before the file closes.
    std::unique_ptr<CrcPass> early;
    if (cache && cache->Load(digests.identity, kDefaultBlockSizeKB, digests.loaded, &digests.loadedHashes))
        digests.loadedBlockSizeKB = kDefaultBlockSizeKB;
    if (ListFits(result.fileSize, kDefaultBlockSizeKB) && digests.loadedBlockSizeKB == 0) {
        try {
            PassOptions passOptions;
            passOptions.threads = options.threads;
            passOptions.stop = options.stop != nullptr ? options.stop->Flag() : nullptr;
            // Every client is served from the one pass: the summary's strong hashes come with the CRC-32s.
            passOptions.strongHashes = true;
            early = std::make_unique<CrcPass>(fileno(file.file), 0, result.fileSize,
                                              BlockBytesOf(kDefaultBlockSizeKB), passOptions);
        } catch (const std::exception&) {
            early.reset();  // the exchange makes its own pass, or says why it cannot
        }
    }

    report.Phase(ExchangePhase::Listening);
    CallSocket listening(OpenListeningSocket(options.port, options.bindAddress), options.stop);
    if (listening.Get() == INVALID_SOCKET) {
        if (FailureReason().empty())
            SetFailureReasonFromErrno("listen on port " + std::to_string(options.port), errno);
        return call.End(ExchangeEnd::CannotListen);
    }
    IpAddress localAddress;
    uint16_t localPort = options.port;
    LocalAddressOf(listening.Get(), localAddress, localPort);
    report.Event(ExchangeEventKind::Listening, localPort, ListeningAddressText(options.bindAddress));

    // The first peer let in; every other is closed at once and reported, and the wait goes on.
    SOCKET accepted = INVALID_SOCKET;
    for (int round = 0; round < 1000000 && accepted == INVALID_SOCKET; ++round) {
        IpAddress peer;
        const SOCKET socket = AcceptConnection(listening.Get(), &peer);
        if (socket == INVALID_SOCKET) return call.End(ExchangeEnd::ConnectionLost);
        if (IsAllowed(options.allowed, peer)) {
            report.Event(ExchangeEventKind::PeerLetIn, 0, AddressText(peer));
            accepted = socket;
        } else {
            CloseSocket(socket);
            report.Event(ExchangeEventKind::PeerRefused, 0, AddressText(peer));
        }
    }
    if (accepted == INVALID_SOCKET) return call.End(ExchangeEnd::ConnectionLost);
    CallSocket connection(accepted, options.stop);
    call.SetPeer(PeerText(connection.Get()));

    report.Phase(ExchangePhase::Handshake);
    const ServerResult session = RunServerExchange(
        connection.Get(), file.file, result.fileSize, report.Observer(), options.lockStep, std::move(early),
        kDefaultBlockSizeKB, WaitingAtMost(options.timeout), options.threads, cache ? &digests : nullptr);
    connection.Close();
    listening.Close();
    TakeServerFigures(session, result);
    return call.End(session.end);
}

std::string DefaultDigestCacheFolder() {
    const char* cacheHome = std::getenv("XDG_CACHE_HOME");
    if (cacheHome != nullptr && cacheHome[0] == '/') return std::string(cacheHome) + "/mendle";
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] == '/' ? home : "";
    if (base.empty()) {
        if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir != nullptr)
            base = user->pw_dir;
    }
    if (base.empty() || base[0] != '/') return {};
    return base + "/.cache/mendle";
}

FailureCause CauseOfEnd(ExchangeEnd end, FailureCause told) {
    if (end == ExchangeEnd::Completed) return FailureCause::None;
    if (end == ExchangeEnd::Stopped) return FailureCause::Stopped;
    if (told != FailureCause::None) return told;
    switch (end) {
        case ExchangeEnd::VersionStop: return FailureCause::VersionRefused;
        case ExchangeEnd::SizeStop:
        case ExchangeEnd::BadBlockSize: return FailureCause::SizeRefused;
        case ExchangeEnd::BadRequest: return FailureCause::BadRequest;
        case ExchangeEnd::ReadFailed: return FailureCause::ReadFailed;
        case ExchangeEnd::WriteFailed: return FailureCause::WriteFailed;
        case ExchangeEnd::BlockMismatch: return FailureCause::BlockMismatch;
        case ExchangeEnd::RootMismatch: return FailureCause::RootMismatch;
        case ExchangeEnd::ListTooLong: return FailureCause::ListTooLong;
        case ExchangeEnd::CannotOpen: return FailureCause::CannotOpen;
        case ExchangeEnd::CannotConnect: return FailureCause::CannotConnect;
        case ExchangeEnd::CannotListen: return FailureCause::CannotListen;
        case ExchangeEnd::NoResources: return FailureCause::NoResources;
        default: return FailureCause::Other;
    }
}

void TakeServerFigures(const ServerResult& session, ExchangeResult& result) {
    result.peerVersion = session.peerVersion;
    result.peerFileSize = session.peerFileSize;
    result.blockSizeKB = session.blockSizeKB;
    result.differing = session.differing;
    result.blocksMoved = session.blocksSent;
    result.bytesMoved = session.bytesSent;
}

OpenedFile OpenFileToRead(const std::string& path) {
    ClearFailureReason();
    OpenedFile opened;
    if (FILE* file = OpenRegularFile(path, "rb")) {
        errno = 0;
        if (const std::optional<int64_t> size = MeasureFile(file)) {
            std::rewind(file);
            opened.file = file;
            opened.size = *size;
            return opened;
        }
        // A regular file that cannot be measured still says why.
        const int error = errno != 0 ? errno : ESPIPE;
        std::fclose(file);
        SetFailureReasonFromErrno(path, error);
    }
    opened.cause = FailureCause::CannotOpen;
    opened.reason = FailureReason();
    ClearFailureReason();
    return opened;
}
