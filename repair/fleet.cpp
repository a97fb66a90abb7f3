// The server of many exchanges. One thread accepts every client and reads
// and answers its handshake itself (a few bytes each way, without a thread),
// so that a client queued behind busy slots hears its verdicts at once and a
// silent socket never holds a slot. An answered client then gets a thread of
// its own with a small stack, in the order they came, once a slot is free:
// the sessions are written as the sequence of their messages over a blocking
// channel and the good copy's reads block too, so a slow client holds only
// its own thread. Deadlines, the rate floor and the cap per address keep
// strangers from holding the slots.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "engine.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "good_copy.h"
#include "pacing_limits.h"
#include "set_sketch.h"
#include "socket_layer.h"
#include "thread_safety.h"
#include "wire_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// An exchange's own stack: the sessions keep their buffers on the heap. The
// sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kExchangeStackBytes = size_t{8} << 20;
#else
constexpr size_t kExchangeStackBytes = size_t{256} << 10;
#endif

// A joinable thread of a given stack size that never takes the stop signals:
// the front end takes them on a thread of its own. The passes an exchange
// starts inherit the mask.
class FleetThread {
public:
    FleetThread() = default;
    FleetThread(const FleetThread&) = delete;
    FleetThread& operator=(const FleetThread&) = delete;
    ~FleetThread() { Join(); }

    // False, with the failure reason set, when no thread can be had.
    bool Start(std::function<void()> work) {
        m_work = std::move(work);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kExchangeStackBytes);
        sigset_t stops, before;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, &before);
        const int error = pthread_create(&m_thread, &attributes, &FleetThread::Body, this);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attributes);
        m_started = error == 0;
        if (!m_started) SetFailureReasonFromErrno("start a thread", error);
        return m_started;
    }
    void Join() {
        if (m_started) pthread_join(m_thread, nullptr);
        m_started = false;
    }

private:
    static void* Body(void* self) {
        static_cast<FleetThread*>(self)->m_work();
        return nullptr;
    }

    std::function<void()> m_work;
    pthread_t m_thread{};
    bool m_started = false;
};

// Each exchange and each client held holds a socket: the soft limit of open
// files is raised to the hard one.
void RoomForDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

ExchangeEvent EventOf(ExchangeEventKind kind, std::string text = {}, int64_t number = 0,
                      int32_t blockSizeKB = 0) {
    ExchangeEvent event;
    event.kind = kind;
    event.text = std::move(text);
    event.number = number;
    event.blockSizeKB = blockSizeKB;
    return event;
}

// The words for an end the session gave no reason for: what the client did.
std::string ReasonOf(const ExchangeResult& result, const std::string& peer) {
    switch (result.end) {
        case ExchangeEnd::VersionStop:
            return peer + ": the client offered version \"" + result.peerVersion + "\"";
        case ExchangeEnd::SizeStop:
            return peer + ": the client's copy is " + std::to_string(result.peerFileSize) +
                   " bytes, the good copy " + std::to_string(result.fileSize);
        case ExchangeEnd::BadBlockSize:
            return peer + ": the client asked for blocks of " + std::to_string(result.blockSizeKB) +
                   " KB (1 to 1024 KB are served)";
        case ExchangeEnd::ListTooLong:
            return peer + ": at " + std::to_string(result.blockSizeKB) +
                   " KB the list of the good copy would exceed " + std::to_string(kMaxListEntries) +
                   " entries";
        case ExchangeEnd::BadRequest:
            return peer + ": the client sent a count or a block index that does not fit the file";
        default: return peer + ": the exchange ended early";
    }
}

// Passes everything on, keeping the phase under way for the result.
class PhaseWatch final : public ExchangeObserver {
public:
    explicit PhaseWatch(ExchangeObserver& observer) : m_observer(observer) {}
    void OnEvent(const ExchangeEvent& event) override {
        if (event.kind == ExchangeEventKind::PhaseBegan) phase = event.phase;
        m_observer.OnEvent(event);
    }
    void OnProgress(const ExchangeProgress& progress) override { m_observer.OnProgress(progress); }
    ExchangePhase phase = ExchangePhase::Handshake;

private:
    ExchangeObserver& m_observer;
};

// What one exchange holds of the budget: its block buffer, and what a client
// of ours may have sent ahead at its block size and not yet been read: the
// ready signal with the list's acks, the count, the requests with their acks
// for as much block data as its request window allows, and the end marker.
// No more than kReadAheadCap of it is held, so that an idle exchange costs
// little of the budget: the acks an exchange waits for always come first, and
// what is behind them waits in the socket, the client reading on meanwhile.
// Past that the channel reads on only as the exchange takes what it holds.
constexpr size_t kReadAheadCap = size_t{64} << 10;
size_t ReadAheadBytes(const BlockLayout& layout) {
    const auto block = static_cast<size_t>(layout.blockBytes);
    const size_t listAcks = 4 * static_cast<size_t>(layout.blockCount) / kPieceBytes;
    const size_t requests = static_cast<size_t>(kMostRequestWindowBytes) / block + 2;
    return std::min(kReadAheadCap, kReadySignalBytes + listAcks * kAckBytes + kNumberFieldBytes +
                                       requests * (kNumberFieldBytes + block / kPieceBytes * kAckBytes) +
                                       kEndMarkerBytes);
}
// A summary client sends ahead only its block requests (4 bytes an index) and
// its end; its exchange also holds a piece of symbols or of the hash list as
// it makes them.
constexpr int64_t kSummaryPieceBytes = 4096 * (kSymbolWireBytes + sizeof(CodedSymbol));
size_t SummaryReadAheadBytes(const BlockLayout& layout) {
    const size_t requests =
        static_cast<size_t>(kMostRequestWindowBytes) / static_cast<size_t>(layout.blockBytes) + 2;
    return std::min(kReadAheadCap, requests * (kSummaryTagBytes + 2 * kSummaryCountBytes) + kSummaryTagBytes);
}
int64_t ShareOf(const BlockLayout& layout, bool summary) {
    if (summary)
        return static_cast<int64_t>(SummaryReadAheadBytes(layout)) + layout.blockBytes + kSummaryPieceBytes;
    return static_cast<int64_t>(ReadAheadBytes(layout)) + layout.blockBytes;
}

// What the caps per address count by: an IPv4 address, or the /64 of an
// IPv6 one, since one machine may hold every address of its /64.
IpAddress AddressKey(const IpAddress& address) {
    if (address.IsV4()) return address;
    IpAddress key = address;
    std::fill(key.bytes.begin() + 8, key.bytes.end(), uint8_t{0});
    return key;
}

// A client the accepting thread holds: its handshake read and answered there
// (without a thread: it is a few bytes each way), then, answered, waiting for
// a free slot, so that a queued client hears its verdicts at once and a
// silent socket never holds a slot.
struct Held {
    SOCKET socket = INVALID_SOCKET;
    IpAddress address;
    IpAddress key;  // what its address's cap counts by
    uint16_t port = 0;
    std::string peer;  // "10.0.0.7:51234", "[fd00::7]:51234"
    Clock::time_point accepted;
    Clock::time_point heard;  // the last bytes from it
    std::array<uint8_t, kVersionOfferBytes + kSummaryAnnounceBytes> in{};
    size_t got = 0;
    size_t want = kVersionOfferBytes;  // the offer, then the announce behind it
    bool answered = false;
    bool toldWaiting = false;
    std::shared_ptr<GoodCopy> copy;
    AnsweredHandshake handshake;
    std::vector<ExchangeEvent> told;  // for its observer once its exchange begins
};

// One client's exchange: what belongs to it alone.
struct Exchange {
    uint64_t id = 0;
    SOCKET socket = INVALID_SOCKET;  // under the fleet's mutex once the thread runs
    IpAddress key;                   // what its address's cap counts by
    int64_t share = 0;               // of the memory budget, until it ended
    std::string peer;                // "10.0.0.7:51234", "[fd00::7]:51234"
    ExchangeObserver* observer = nullptr;
    Clock::time_point accepted;
    std::shared_ptr<GoodCopy> copy;
    AnsweredHandshake handshake;
    FleetThread thread;
    bool ended = false;  // under the fleet's mutex
};

class Fleet {
public:
    Fleet(const FleetOptions& options, FleetObserver& observer)
        : m_options(options),
          m_observer(observer),
          m_stop(options.stop != nullptr ? *options.stop : m_ownStop) {}

    FleetResult Run() {
        FleetResult result;
        std::shared_ptr<const DigestCache> cache;
        if (!m_options.digestCacheFolder.empty())
            cache = std::make_shared<const DigestCache>(m_options.digestCacheFolder);
        std::shared_ptr<GoodCopy> copy = GoodCopy::Open(m_options.path, m_options.threads, std::move(cache));
        if (copy == nullptr) {
            result.end = ExchangeEnd::CannotOpen;
            result.reason = FailureReason();
            return result;
        }
        if (m_options.passGate) {
            copy->SetPassGate([gate = m_options.passGate, raw = copy.get()](int32_t blockSizeKB) {
                gate(*raw, blockSizeKB);
            });
        }
        m_observer.OnEvent(EventOf(ExchangeEventKind::FileOpened, m_options.path, copy->Size()));
        m_watch = std::make_unique<GoodCopyWatch>(m_options.path, copy);

        m_listening = OpenListeningSocket(m_options.port, m_options.bindAddress, kFleetBacklog);
        if (m_listening == INVALID_SOCKET) {
            result.end = ExchangeEnd::CannotListen;
            result.reason = FailureReason();
            return result;
        }
        if (::pipe2(m_ended, O_NONBLOCK | O_CLOEXEC) != 0) {
            SetFailureReasonFromErrno("pipe", errno);
            CloseSocket(m_listening);
            result.end = ExchangeEnd::NoResources;
            result.reason = FailureReason();
            return result;
        }
        ::fcntl(m_listening, F_SETFL, ::fcntl(m_listening, F_GETFL) | O_NONBLOCK);
        RoomForDescriptors();
        IpAddress local;
        uint16_t port = m_options.port;
        LocalAddressOf(m_listening, local, port);
        m_observer.OnEvent(
            EventOf(ExchangeEventKind::Listening, ListeningAddressText(m_options.bindAddress), port));

        // The list most clients ask for (the default block size) is begun
        // now, so that the first of them does not wait for it; an exchange
        // that comes before it is done waits for it as for any other.
        FleetThread early;
        const bool earlyStarted = early.Start([copy, this] {
            bool computed = false;
            if (copy->ListOf(kDefaultBlockSizeKB, &computed) != nullptr && computed)
                m_observer.OnEvent(EventOf(ExchangeEventKind::ListReady, "", 1, kDefaultBlockSizeKB));
        });
        (void)earlyStarted;  // without it the first client makes the list
        Serve();
        StopAll();
        early.Join();
        ::close(m_ended[0]);
        ::close(m_ended[1]);
        result.end = ExchangeEnd::Stopped;
        const MutexLock lock(m_mutex);
        result.served = m_served;
        result.failed = m_failed;
        result.blocksSent = m_blocksSent;
        result.bytesSent = m_bytesSent;
        return result;
    }

private:
    // Accepts, greets and begins exchanges, until the stop.
    void Serve() {
        std::vector<pollfd> waits;
        std::vector<std::list<Held>::iterator> whose;
        while (!m_stop.Requested()) {
            ReapEnded();
            BeginAnswered();
            const bool room = static_cast<int>(m_held.size()) < kFleetBacklog;
            waits.assign({{m_stop.WakeFd(), POLLIN, 0},
                          {m_ended[0], POLLIN, 0},
                          {m_listening, static_cast<short>(room ? POLLIN : 0), 0}});
            whose.clear();
            const Clock::time_point now = Clock::now();
            Clock::time_point wake = Clock::time_point::max();
            for (auto it = m_held.begin(); it != m_held.end(); ++it) {
                // Being greeted: its next bytes, within its bounds. Answered: only its going away.
                waits.push_back({it->socket, static_cast<short>(it->answered ? POLLRDHUP : POLLIN), 0});
                whose.push_back(it);
                if (!it->answered) wake = std::min(wake, GreetingBound(*it));
            }
            int waitMs = -1;
            if (wake != Clock::time_point::max()) {
                waitMs = static_cast<int>(std::clamp<int64_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, INT32_MAX));
            }
            if (::poll(waits.data(), waits.size(), waitMs) < 0 && errno != EINTR) break;
            char drained[64];
            while (::read(m_ended[0], drained, sizeof drained) > 0) {
            }
            if (m_stop.Requested()) break;
            for (size_t i = 0; i < whose.size(); ++i) Tend(whose[i], waits[3 + i].revents);
            if (room && (waits[2].revents & POLLIN) != 0) AcceptWaiting();
        }
    }

    // The end of a greeting's patience: the handshake's deadline, or the time-out since it last sent.
    Clock::time_point GreetingBound(const Held& held) const {
        return std::min(held.accepted + m_options.handshakeTimeout, held.heard + WaitLimit());
    }
    std::chrono::milliseconds WaitLimit() const {
        return m_options.timeout.count() > 0 ? m_options.timeout : kDefaultPeerTimeout;
    }

    // The layout an answered client's exchange will have.
    static BlockLayout HeldLayout(const Held& held) {
        return LayoutOf(held.copy->Size(), held.handshake.blockSizeKB);
    }

    int Running() {
        const MutexLock lock(m_mutex);
        return static_cast<int>(m_exchanges.size());
    }
    int RunningFrom(const IpAddress& address) {
        const MutexLock lock(m_mutex);
        const auto it = m_perAddress.find(address);
        return it == m_perAddress.end() ? 0 : it->second;
    }

    // Every client waiting in the listening socket's queue, while the backlog has room.
    void AcceptWaiting() {
        for (int taken = 0; taken < 256 && static_cast<int>(m_held.size()) < kFleetBacklog; ++taken) {
            IpAddress address;
            const SOCKET socket = AcceptConnection(m_listening, &address);
            if (socket == INVALID_SOCKET) {
                // Out of descriptors or memory: the client stays queued; try again a
                // little later rather than spin on a socket that stays readable.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                    pollfd wake{m_stop.WakeFd(), POLLIN, 0};
                    ::poll(&wake, 1, 100);
                }
                return;
            }
            Accepted(socket, address);
        }
    }

    void Accepted(SOCKET socket, IpAddress address) {
        uint16_t port = 0;
        PeerOf(socket, address, port);
        if (!IsAllowed(m_options.allowed, address)) {
            m_observer.OnEvent(EventOf(ExchangeEventKind::PeerRefused, AddressText(address), port));
            CloseSocket(socket);
            return;
        }
        // Past its address's share a client waits in the backlog like any other, for its turn.
        Held& held = m_held.emplace_back();
        held.socket = socket;
        held.address = address;
        held.key = AddressKey(address);
        held.port = port;
        held.peer = EndpointText(address, port);
        held.accepted = held.heard = Clock::now();
        held.told.push_back(EventOf(ExchangeEventKind::PeerLetIn, AddressText(address), port));
    }

    // What a held client's socket said: its handshake's next bytes, or its end.
    void Tend(std::list<Held>::iterator it, short revents) {
        Held& held = *it;
        if (held.answered) {
            if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) EndHeldClosed(it);
            return;
        }
        // Exactly what the handshake holds is read: what the client sent ahead
        // stays in the socket for its exchange. The announce often came with the offer.
        for (int read = 0; read < 2 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !held.answered;
             ++read) {
            const ssize_t got =
                ::recv(held.socket, held.in.data() + held.got, held.want - held.got, MSG_DONTWAIT);
            if (got == 0) return EndHeldClosed(it);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                SetConnectionFailure(held.peer, "receive from ", errno);
                return EndHeldFailed(it);
            }
            held.got += static_cast<size_t>(got);
            held.heard = Clock::now();
            if (held.got < held.want) break;
            if (!Greet(it)) return;
        }
        const Clock::time_point now = Clock::now();
        if (held.answered || now < GreetingBound(held)) return;
        if (now >= held.accepted + m_options.handshakeTimeout) {
            SetFailure(FailureCause::HandshakeDeadline, {0, held.peer, m_options.handshakeTimeout, 0, 0},
                       held.peer + ": the handshake was not over within its deadline");
            return EndHeldFailed(it);
        }
        SetFailure(FailureCause::Silent, {0, held.peer, WaitLimit(), 0, 0},
                   held.peer + ": no answer within " + SecondsText(WaitLimit()));
        EndHeldFailed(it);
    }

    // A verdict, whole: a fresh connection's send buffer always takes six bytes.
    bool Answer(Held& held, const char* verdict) {
        const Verdict message = EncodeVerdict(verdict);
        const ssize_t sent = ::send(held.socket, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(message.size())) {
            SetConnectionFailure(held.peer, "send to ", sent < 0 ? errno : EAGAIN);
            return false;
        }
        held.handshake.bytesSent += message.size();
        return true;
    }

    // The offer or the announce is whole: its verdict. False once the client was let go.
    bool Greet(std::list<Held>::iterator it) {
        Held& held = *it;
        if (held.want == kVersionOfferBytes) {
            held.handshake.peerVersion = TextOf(held.in.data(), kVersionOfferBytes);
            bool large = false;
            if (!OfferServed(held.handshake.peerVersion, large, held.handshake.summary)) {
                Answer(held, kVersionNo);
                EndHeld(it, ExchangeEnd::VersionStop);
                return false;
            }
            if (!Answer(held, kVersionOk)) {
                EndHeldFailed(it);
                return false;
            }
            held.want += held.handshake.summary ? kSummaryAnnounceBytes
                         : large                ? kLargeFileAnnounceBytes
                                                : kFileAnnounceBytes;
            return true;
        }
        uint16_t blockSizeKB = 0;
        std::optional<SummaryAnnounce> summary;
        if (held.handshake.summary) {
            std::array<uint8_t, kSummaryAnnounceBytes> announce{};
            std::copy_n(held.in.begin() + kVersionOfferBytes, announce.size(), announce.begin());
            summary = DecodeSummaryAnnounce(announce);
            held.handshake.peerFileSize = static_cast<int64_t>(summary->fileSize);
            held.handshake.firstSymbols = summary->firstSymbols;
            blockSizeKB = summary->blockSizeKB;
        } else if (held.want == kVersionOfferBytes + kLargeFileAnnounceBytes) {
            LargeFileAnnounce announce{};
            std::copy_n(held.in.begin() + kVersionOfferBytes, announce.size(), announce.begin());
            DecodeLargeFileAnnounce(announce, held.handshake.peerFileSize, blockSizeKB);
        } else {
            FileAnnounce announce{};
            std::copy_n(held.in.begin() + kVersionOfferBytes, announce.size(), announce.begin());
            int32_t size = 0;
            DecodeFileAnnounce(announce, size, blockSizeKB);
            held.handshake.peerFileSize = size;
        }
        held.handshake.blockSizeKB = blockSizeKB;
        // The copy as it stands at the announce is the one this exchange serves.
        bool changed = false;
        held.copy = m_watch->Current(changed);
        if (changed)
            held.told.push_back(
                EventOf(ExchangeEventKind::GoodCopyChanged, m_options.path, held.copy->Size()));
        held.told.push_back(
            EventOf(ExchangeEventKind::FileAnnounced, "", held.handshake.peerFileSize, blockSizeKB));
        if (const std::optional<ExchangeEnd> refused =
                summary ? SummaryAnnounceRefused(*summary, held.copy->Size())
                        : AnnounceRefused(held.handshake.peerFileSize, blockSizeKB, held.copy->Size())) {
            Answer(held, kFileNo);
            EndHeld(it, *refused);
            return false;
        }
        if (!Answer(held, kFileOk)) {
            EndHeldFailed(it);
            return false;
        }
        held.told.push_back(EventOf(ExchangeEventKind::SizesAgreed, "",
                                    LayoutOf(held.copy->Size(), blockSizeKB).blockCount, blockSizeKB));
        held.answered = true;
        return true;
    }

    void EndHeldClosed(std::list<Held>::iterator it) {
        SetPeerClosedFailure(it->peer);
        EndHeldFailed(it);
    }

    // Ends a held client with the failure this thread just set.
    void EndHeldFailed(std::list<Held>::iterator it) {
        EndHeld(it, ExchangeEnd::ConnectionLost, FailureReason(), LastFailureCause(), LastFailureDetail());
    }

    // A held client let go before its exchange had a slot: reported as an exchange of its own.
    void EndHeld(std::list<Held>::iterator it, ExchangeEnd end, std::string reason = {},
                 FailureCause cause = FailureCause::None, FailureDetail detail = {}) {
        Held& held = *it;
        const uint64_t id = ++m_lastId;
        ExchangeObserver& observer = m_observer.ExchangeBegan(id, held.peer);
        for (const ExchangeEvent& event : held.told) observer.OnEvent(event);
        ExchangeResult result;
        result.end = end;
        result.endedIn = ExchangePhase::Handshake;
        result.peerVersion = held.handshake.peerVersion;
        result.peerFileSize = held.handshake.peerFileSize;
        result.blockSizeKB = held.handshake.blockSizeKB;
        result.bytesMoved = held.handshake.bytesSent;
        result.fileSize = held.copy != nullptr ? held.copy->Size() : -1;
        result.reason = !reason.empty() ? std::move(reason) : ReasonOf(result, held.peer);
        result.detail = std::move(detail);
        if (result.detail.peer.empty()) result.detail.peer = held.peer;
        if (m_stopping.load()) {
            result.end = ExchangeEnd::Stopped;
            result.reason = held.peer + ": the server was stopped";
        }
        result.cause = CauseOfEnd(result.end, cause);
        result.seconds = std::chrono::duration<double>(Clock::now() - held.accepted).count();
        m_observer.ExchangeEnded(id, result);
        CloseSocket(held.socket);
        {
            const MutexLock lock(m_mutex);
            ++m_failed;
            m_bytesSent += result.bytesMoved;
        }
        m_held.erase(it);
    }

    // Answered clients take free slots while their address (or /64) has
    // room: one address's first waiting client after another's in turn, so
    // that many from one address cannot keep the others waiting behind them.
    void BeginAnswered() {
        int running = Running();
        std::map<IpAddress, std::list<Held>::iterator> firsts;  // each address's first that may begin
        const auto mayBegin = [&](const Held& held) {
            return held.answered && RunningFrom(held.key) < m_options.maxPerAddress;
        };
        // The memory budget: the client whose turn it is waits until its share fits, and those after it
        // with it, so that a large share is not passed over for ever.
        const auto fits = [&](const Held& held) {
            const MutexLock lock(m_mutex);
            return m_reserved == 0 || m_reserved + ShareOf(HeldLayout(held), held.handshake.summary) <=
                                          m_options.memoryBudgetBytes;
        };
        for (auto it = m_held.begin(); it != m_held.end() && running < m_options.maxClients; ++it) {
            if (mayBegin(*it)) firsts.try_emplace(it->key, it);
        }
        while (running < m_options.maxClients && !firsts.empty()) {
            auto turn = m_lastTurn ? firsts.upper_bound(*m_lastTurn) : firsts.begin();
            if (turn == firsts.end()) turn = firsts.begin();
            const IpAddress key = turn->first;
            const auto it = turn->second;
            if (!fits(*it)) break;
            m_lastTurn = key;
            auto next = std::next(it);
            Begin(it);
            running = Running();
            // That address's next, if it still has room.
            firsts.erase(turn);
            while (next != m_held.end() && !(next->key == key && mayBegin(*next))) ++next;
            if (next != m_held.end() && RunningFrom(key) < m_options.maxPerAddress) firsts.emplace(key, next);
        }
        for (Held& held : m_held) {
            if (held.answered && !held.toldWaiting) {
                held.toldWaiting = true;
                m_observer.OnEvent(
                    EventOf(ExchangeEventKind::ClientWaiting, AddressText(held.address), held.port));
            }
        }
    }

    void Begin(std::list<Held>::iterator it) {
        Held& held = *it;
        auto exchange = std::make_unique<Exchange>();
        exchange->id = ++m_lastId;
        exchange->socket = held.socket;
        exchange->key = held.key;
        exchange->share = ShareOf(HeldLayout(held), held.handshake.summary);
        exchange->peer = held.peer;
        exchange->accepted = held.accepted;
        exchange->copy = std::move(held.copy);
        exchange->handshake = std::move(held.handshake);
        exchange->observer = &m_observer.ExchangeBegan(exchange->id, exchange->peer);
        for (const ExchangeEvent& event : held.told) exchange->observer->OnEvent(event);
        m_held.erase(it);

        Exchange& started = *exchange;
        const MutexLock lock(m_mutex);
        m_exchanges.push_back(std::move(exchange));
        ++m_perAddress[started.key];
        m_reserved += started.share;
        if (!started.thread.Start([this, &started] { RunExchange(started); })) {
            ExchangeResult result;
            result.end = ExchangeEnd::NoResources;
            result.reason = FailureReason();
            result.cause = FailureCause::NoResources;
            result.detail = LastFailureDetail();
            m_observer.ExchangeEnded(started.id, result);
            CloseSocket(started.socket);
            Forget(started.key);
            m_reserved -= started.share;
            ++m_failed;
            m_exchanges.pop_back();
        }
    }

    // One exchange fewer from address.
    void Forget(const IpAddress& address) REQUIRES(m_mutex) {
        const auto it = m_perAddress.find(address);
        if (it != m_perAddress.end() && --it->second <= 0) m_perAddress.erase(it);
    }

    void RunExchange(Exchange& exchange) {
        SOCKET socket = INVALID_SOCKET;
        {
            const MutexLock lock(m_mutex);
            socket = exchange.socket;
        }
        ExchangeObserver& observer = *exchange.observer;
        const std::shared_ptr<GoodCopy>& copy = exchange.copy;
        ClearFailureReason();
        ExchangeResult result = ServeOne(socket, copy, observer, exchange.handshake);
        result.fileSize = copy->Size();
        if (m_stopping.load()) {
            result.end = ExchangeEnd::Stopped;
            result.reason = exchange.peer + ": the server was stopped";
        } else if (result.end != ExchangeEnd::Completed && result.reason.empty()) {
            result.reason = FailureReason().empty() ? ReasonOf(result, exchange.peer) : FailureReason();
        }
        result.cause = CauseOfEnd(result.end, LastFailureCause());
        if (result.end != ExchangeEnd::Completed && result.end != ExchangeEnd::Stopped) {
            result.detail = LastFailureDetail();
            if (result.detail.peer.empty()) result.detail.peer = exchange.peer;
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - exchange.accepted).count();
        m_observer.ExchangeEnded(exchange.id, result);
        {
            const MutexLock lock(m_mutex);
            CloseSocket(exchange.socket);
            exchange.socket = INVALID_SOCKET;
            exchange.ended = true;
            Forget(exchange.key);
            m_reserved -= exchange.share;
            const bool served = result.end == ExchangeEnd::Completed;
            m_served += served ? 1 : 0;
            m_failed += served ? 0 : 1;
            m_blocksSent += result.blocksMoved;
            m_bytesSent += result.bytesMoved;
        }
        const char byte = 'e';
        (void)!::write(m_ended[1], &byte, 1);
    }

    ExchangeResult ServeOne(SOCKET socket, const std::shared_ptr<GoodCopy>& copy, ExchangeObserver& observer,
                            const AnsweredHandshake& handshake);

    // Joins the exchanges that have ended.
    void ReapEnded() {
        std::list<std::unique_ptr<Exchange>> ended;
        {
            const MutexLock lock(m_mutex);
            for (auto it = m_exchanges.begin(); it != m_exchanges.end();) {
                auto next = std::next(it);
                if ((*it)->ended) ended.splice(ended.end(), m_exchanges, it);
                it = next;
            }
        }
        for (auto& exchange : ended) exchange->thread.Join();
    }

    // No more accepting; every running exchange ends now (its client sees a
    // closed connection) and is joined, and every held client is let go.
    void StopAll() {
        m_stopping = true;
        CloseSocket(m_listening);
        m_listening = INVALID_SOCKET;
        m_watch->CancelAll();
        while (!m_held.empty()) EndHeld(m_held.begin(), ExchangeEnd::Stopped);
        std::list<std::unique_ptr<Exchange>> all;
        {
            const MutexLock lock(m_mutex);
            for (auto& exchange : m_exchanges) ShutdownSocket(exchange->socket);
            all.splice(all.end(), m_exchanges);
        }
        for (auto& exchange : all) exchange->thread.Join();
    }

    const FleetOptions& m_options;
    FleetObserver& m_observer;
    StopSignal m_ownStop;
    StopSignal& m_stop;
    std::unique_ptr<GoodCopyWatch> m_watch;
    SOCKET m_listening = INVALID_SOCKET;
    int m_ended[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    uint64_t m_lastId = 0;                // the accepting thread's
    std::list<Held> m_held;               // the accepting thread's, in the order they came
    std::optional<IpAddress> m_lastTurn;  // the accepting thread's: the address that began last

    Mutex m_mutex;
    std::list<std::unique_ptr<Exchange>> m_exchanges GUARDED_BY(m_mutex);  // running or ended, not yet joined
    std::map<IpAddress, int> m_perAddress GUARDED_BY(m_mutex);             // running exchanges by AddressKey
    int64_t m_reserved GUARDED_BY(m_mutex) = 0;  // the running exchanges' shares of the budget
    int m_served GUARDED_BY(m_mutex) = 0;
    int m_failed GUARDED_BY(m_mutex) = 0;
    int64_t m_blocksSent GUARDED_BY(m_mutex) = 0;
    uint64_t m_bytesSent GUARDED_BY(m_mutex) = 0;
};

ExchangeResult Fleet::ServeOne(SOCKET socket, const std::shared_ptr<GoodCopy>& copy,
                               ExchangeObserver& observer, const AnsweredHandshake& handshake) {
    // The handshake's deadline was met while the client was held.
    ChannelLimits limits;
    limits.wait = m_options.timeout;
    limits.floorBytesPerSecond = m_options.rateFloorBytesPerSecond;
    limits.floorWindow = m_options.rateWindow;
    const BlockLayout layout = LayoutOf(copy->Size(), handshake.blockSizeKB);
    limits.incomingLimit = handshake.summary ? SummaryReadAheadBytes(layout) : ReadAheadBytes(layout);
    SharedGoodCopySource source(copy);
    PhaseWatch watch(observer);
    watch.phase = ExchangePhase::Checksums;
    const ServerResult served =
        RunServerExchange(socket, source, copy->Size(), watch, m_options.lockStep, limits, handshake);
    ExchangeResult result;
    result.end = served.end;
    result.endedIn = watch.phase;
    TakeServerFigures(served, result);
    return result;
}

}  // namespace

FleetResult RunFleet(const FleetOptions& options, FleetObserver& observer) {
    return Fleet(options, observer).Run();
}
