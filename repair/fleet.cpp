// The server of many exchanges. One thread accepts; each client let in gets
// a thread of its own with a small stack, since the sessions are written as
// the sequence of their messages over a blocking channel and the good copy's
// reads block too: a silent or slow client holds only its own thread, and an
// idle one costs a sleeping thread and a few KB. Deadlines, the rate floor
// and the cap per address keep strangers from holding the slots.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "channel.h"
#include "engine.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "good_copy.h"
#include "socket_layer.h"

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

// Each exchange holds a socket: the soft limit of open files is raised
// towards the hard one when the clients at once would not fit.
void RoomForDescriptors(int maxClients) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(maxClients) * 2 + 64;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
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

// A client accepted while its address had its share running.
struct Parked {
    SOCKET socket = INVALID_SOCKET;
    uint32_t address = 0;
    uint16_t port = 0;
};
// How many may wait per exchange an address may run.
constexpr int kParkedPerRunning = 4;

// One client's exchange: what belongs to it alone.
struct Exchange {
    uint64_t id = 0;
    SOCKET socket = INVALID_SOCKET;  // under the fleet's mutex once the thread runs
    uint32_t address = 0;
    std::string peer;  // "10.0.0.7:51234"
    ExchangeObserver* observer = nullptr;
    Clock::time_point accepted;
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
        std::shared_ptr<GoodCopy> copy = GoodCopy::Open(m_options.path);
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
        RoomForDescriptors(m_options.maxClients);
        uint32_t local = 0;
        uint16_t port = m_options.port;
        LocalAddressOf(m_listening, local, port);
        m_observer.OnEvent(EventOf(ExchangeEventKind::Listening,
                                   m_options.bindAddress ? AddressText(*m_options.bindAddress) : "", port));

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
        result.served = m_served;
        result.failed = m_failed;
        result.blocksSent = m_blocksSent;
        result.bytesSent = m_bytesSent;
        return result;
    }

private:
    // Accepts while there is room, until the stop.
    void Serve() {
        while (!m_stop.Requested()) {
            ReapEnded();
            BeginParked();
            const bool room = Running() < m_options.maxClients;
            pollfd waits[3] = {{m_stop.WakeFd(), POLLIN, 0},
                               {m_ended[0], POLLIN, 0},
                               {m_listening, static_cast<short>(room ? POLLIN : 0), 0}};
            if (::poll(waits, 3, -1) < 0 && errno != EINTR) break;
            char drained[64];
            while (::read(m_ended[0], drained, sizeof drained) > 0) {
            }
            if (m_stop.Requested()) break;
            if (room && (waits[2].revents & POLLIN) != 0) AcceptOne();
        }
    }

    int Running() {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_exchanges.size());
    }

    void AcceptOne() {
        uint32_t address = 0;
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
        uint16_t port = 0;
        PeerOf(socket, address, port);
        const std::vector<uint32_t>& allowed = m_options.allowed;
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), address) == allowed.end()) {
            m_observer.OnEvent(EventOf(ExchangeEventKind::PeerRefused, AddressText(address), port));
            CloseSocket(socket);
            return;
        }
        int fromThere = 0;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_perAddress.find(address);
            fromThere = it == m_perAddress.end() ? 0 : it->second;
        }
        if (fromThere < m_options.maxPerAddress) {
            Begin({socket, address, port});
            return;
        }
        // An address with its share running waits behind its own exchanges,
        // holding a descriptor but no slot and no thread; past its queue it is closed.
        std::deque<Parked>& waiting = m_parked[address];
        if (static_cast<int>(waiting.size()) >= m_options.maxPerAddress * kParkedPerRunning ||
            m_parkedCount >= kFleetBacklog) {
            m_observer.OnEvent(EventOf(ExchangeEventKind::PeerOverLimit, AddressText(address), port));
            CloseSocket(socket);
            if (waiting.empty()) m_parked.erase(address);
            return;
        }
        waiting.push_back({socket, address, port});
        ++m_parkedCount;
    }

    // Starts the parked clients whose address has room again, first come first served, while slots are free.
    void BeginParked() {
        for (auto it = m_parked.begin(); it != m_parked.end() && Running() < m_options.maxClients;) {
            int fromThere = 0;
            {
                std::lock_guard lock(m_mutex);
                const auto running = m_perAddress.find(it->first);
                fromThere = running == m_perAddress.end() ? 0 : running->second;
            }
            std::deque<Parked>& waiting = it->second;
            while (!waiting.empty() && fromThere < m_options.maxPerAddress &&
                   Running() < m_options.maxClients) {
                const Parked next = waiting.front();
                waiting.pop_front();
                --m_parkedCount;
                Begin(next);
                ++fromThere;
            }
            it = waiting.empty() ? m_parked.erase(it) : std::next(it);
        }
    }

    void Begin(const Parked& client) {
        const std::string addressText = AddressText(client.address);
        auto exchange = std::make_unique<Exchange>();
        exchange->id = ++m_lastId;
        exchange->socket = client.socket;
        exchange->address = client.address;
        exchange->peer = addressText + ":" + std::to_string(client.port);
        exchange->accepted = Clock::now();
        exchange->observer = &m_observer.ExchangeBegan(exchange->id, exchange->peer);
        exchange->observer->OnEvent(EventOf(ExchangeEventKind::PeerLetIn, addressText, client.port));

        Exchange& started = *exchange;
        std::lock_guard lock(m_mutex);
        m_exchanges.push_back(std::move(exchange));
        ++m_perAddress[client.address];
        if (!started.thread.Start([this, &started] { RunExchange(started); })) {
            ExchangeResult result;
            result.end = ExchangeEnd::NoResources;
            result.reason = FailureReason();
            m_observer.ExchangeEnded(started.id, result);
            CloseSocket(started.socket);
            Forget(started.address);
            ++m_failed;
            m_exchanges.pop_back();
        }
    }

    // Under m_mutex: one exchange fewer from address.
    void Forget(uint32_t address) {
        const auto it = m_perAddress.find(address);
        if (it != m_perAddress.end() && --it->second <= 0) m_perAddress.erase(it);
    }

    void RunExchange(Exchange& exchange) {
        SOCKET socket = INVALID_SOCKET;
        {
            std::lock_guard lock(m_mutex);
            socket = exchange.socket;
        }
        ExchangeObserver& observer = *exchange.observer;
        bool changed = false;
        std::shared_ptr<GoodCopy> copy = m_watch->Current(changed);
        if (changed)
            observer.OnEvent(EventOf(ExchangeEventKind::GoodCopyChanged, m_options.path, copy->Size()));
        ClearFailureReason();
        ExchangeResult result = ServeOne(socket, copy, observer, exchange.accepted);
        result.fileSize = copy->Size();
        if (m_stopping.load()) {
            result.end = ExchangeEnd::Stopped;
            result.reason = exchange.peer + ": the server was stopped";
        } else if (result.end != ExchangeEnd::Completed && result.reason.empty()) {
            result.reason = FailureReason().empty() ? ReasonOf(result, exchange.peer) : FailureReason();
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - exchange.accepted).count();
        m_observer.ExchangeEnded(exchange.id, result);
        {
            std::lock_guard lock(m_mutex);
            CloseSocket(exchange.socket);
            exchange.socket = INVALID_SOCKET;
            exchange.ended = true;
            Forget(exchange.address);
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
                            Clock::time_point accepted);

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
        for (auto& exchange : ended) exchange->thread.Join();
    }

    // No more accepting; every running exchange ends now (its client sees a
    // closed connection) and is joined.
    void StopAll() {
        m_stopping = true;
        CloseSocket(m_listening);
        m_listening = INVALID_SOCKET;
        m_watch->CancelAll();
        for (auto& [address, waiting] : m_parked) {
            for (const Parked& client : waiting) CloseSocket(client.socket);
        }
        m_parked.clear();
        m_parkedCount = 0;
        std::list<std::unique_ptr<Exchange>> all;
        {
            std::lock_guard lock(m_mutex);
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
    uint64_t m_lastId = 0;                            // the accepting thread's
    std::map<uint32_t, std::deque<Parked>> m_parked;  // the accepting thread's
    int m_parkedCount = 0;                            // the accepting thread's

    std::mutex m_mutex;
    std::list<std::unique_ptr<Exchange>> m_exchanges;  // running or ended, not yet joined
    std::map<uint32_t, int> m_perAddress;              // running exchanges by client address
    int m_served = 0;
    int m_failed = 0;
    int64_t m_blocksSent = 0;
    uint64_t m_bytesSent = 0;
};

ExchangeResult Fleet::ServeOne(SOCKET socket, const std::shared_ptr<GoodCopy>& copy,
                               ExchangeObserver& observer, Clock::time_point accepted) {
    ChannelLimits limits;
    limits.wait = m_options.timeout;
    limits.floorBytesPerSecond = m_options.rateFloorBytesPerSecond;
    limits.floorWindow = m_options.rateWindow;
    limits.handshakeDeadline = accepted + m_options.handshakeTimeout;
    SharedGoodCopySource source(copy);
    PhaseWatch watch(observer);
    const ServerResult served =
        RunServerExchange(socket, source, copy->Size(), watch, m_options.lockStep, limits);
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
