#pragma once
// The repair engine's front door. Each call runs one whole exchange on the
// calling thread, from options to a result: it opens and checks the file,
// resolves and connects (or listens and accepts), runs the session, syncs and
// closes. What happens meanwhile goes to an observer as typed events and
// progress figures; the engine never shows a text and never waits on its
// observer beyond the call itself, and progress reaches it throttled, so that
// no block costs more than a few stored numbers. Every front end (the window,
// the terminal, the fleet's log, the benches) calls only these, and the
// checksum pass (crc_pass.h) for checksums of its own.
//
// This header, web_client.h (a repair from a web server) and publish.h (the
// list published beside a good copy) are all a front end includes of the
// engine: the rest of include/ is what they are made of, and repair/, web/ and
// checksum/ are private to their libraries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "block_size.h"
#include "crc32.h"
#include "crc_pass.h"
#include "exchange_events.h"
#include "exchange_constants.h"
#include "failure_cause.h"
#include "ip_address.h"
#include "network_setup.h"
#include "thread_safety.h"

// ---- Stopping ----------------------------------------------------------------

// Ends a running call soon and cleanly: a client keeps only whole, checked
// blocks. Request may come from any thread (not from a signal handler: front
// ends take signals on a thread of their own and request from there).
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Request();
    bool Requested() const { return m_flag.load(); }
    const std::atomic<bool>* Flag() const { return &m_flag; }
    // Readable once a stop was requested, for waits that poll.
    int WakeFd() const { return m_wake[0]; }
    // Clears a stop that was requested, for the next call.
    void Reset();

    // The engine's sockets: shut down at a request, so that every wait on them ends.
    void Watch(int socket);
    void Unwatch(int socket);
    // A wait on what is not a socket of the engine (a transfer's poll): wake is
    // called at a request, on the requesting thread, until unwatched by token.
    void WatchWake(const void* token, std::function<void()> wake);
    void UnwatchWake(const void* token);

private:
    std::atomic<bool> m_flag{false};
    int m_wake[2] = {-1, -1};
    Mutex m_mutex;
    std::vector<int> m_sockets GUARDED_BY(m_mutex);
    std::vector<std::pair<const void*, std::function<void()>>> m_wakes GUARDED_BY(m_mutex);
};

// ---- Options and results -------------------------------------------------------

inline constexpr uint16_t kDefaultPort = 5198;

// Which exchange a client speaks: the summary exchange, falling back on its
// own to the exchange of lists with a server that does not speak it (auto);
// the summary exchange only; or the exchange of lists only.
enum class RepairProtocol { Auto, Summary, Flat };

struct RepairOptions {
    std::string path;     // the damaged copy, opened for update
    std::string address;  // the server: a host name or an IPv4 or IPv6 address, each of its addresses tried
    uint16_t port = kDefaultPort;
    // The local address to connect from (only the server's addresses of its family
    // are tried); the system's choice when empty.
    std::optional<IpAddress> from;
    int32_t blockSizeKB = kDefaultBlockSizeKB;
    bool lockStep = false;  // one piece per ack, nothing sent ahead (the same bytes); the exchange of lists
    RepairProtocol protocol = RepairProtocol::Auto;
    uint32_t firstSymbols = kFirstSummarySymbols;  // W of the summary exchange
    int threads = 0;                               // the checksum pass's threads; 0: one per core
    std::chrono::milliseconds connectTimeout{10000};
    // Each wait for the server once connected (the wait for its list allows more, see pacing_limits.h).
    std::chrono::milliseconds timeout = kDefaultPeerTimeout;
    StopSignal* stop = nullptr;
    // Compare and count the differing blocks, fetch and write none (the file is only read).
    bool dryRun = false;
};

struct ServerOptions {
    std::string path;  // the good copy, opened for reading
    uint16_t port = kDefaultPort;
    std::optional<IpAddress> bindAddress;  // every address of both families when empty
    std::vector<AddressRange> allowed;     // IPv4 and IPv6 ranges; anyone when empty
    bool lockStep = false;
    int threads = 0;
    // Each wait for the client; its checksum pass adds the allowance of its file's size, in all.
    std::chrono::milliseconds timeout = kDefaultPeerTimeout;
    StopSignal* stop = nullptr;
    // Where lists of the good copy are kept between runs (DefaultDigestCacheFolder() for the
    // user's); empty: none, every list is a pass.
    std::string digestCacheFolder;
};

// The user's folder of lists kept between runs: $XDG_CACHE_HOME/mendle (when
// it is an absolute path), else ~/.cache/mendle; empty when there is no home.
std::string DefaultDigestCacheFolder();

struct ExchangeResult {
    ExchangeEnd end = ExchangeEnd::Completed;
    ExchangePhase endedIn = ExchangePhase::Opening;  // the phase under way at the end
    std::string reason;                       // the system's words for a failure, with what it concerns
    FailureCause cause = FailureCause::None;  // what kind of failure ended it; None when completed
    FailureDetail detail;                     // the error, peer and figures of the cause
    int64_t fileSize = -1;                    // -1 until the file was measured
    // Version and size stops: what the peer offered or announced.
    std::string offeredVersion;       // client: the version text it offered
    std::string verdict;              // client: the last verdict's 6 bytes as they came (NULs kept)
    std::string peerVersion;          // server: the text the client offered
    int64_t peerFileSize = 0;         // server: the size the client announced
    int32_t blockSizeKB = 0;          // the block size of the exchange (server: as announced)
    int64_t blockCount = 0;           // the blocks the sizes agreed on, where the source counts its own
    int32_t smallestBlockSizeKB = 0;  // ListTooLong: the smallest that fits, 0 when none does
    // What moved.
    int32_t differing = 0;    // d, once the lists were compared
    int32_t blocksMoved = 0;  // client: written; server: sent
    uint64_t bytesMoved = 0;  // client: block bytes written; server: every byte sent
    double seconds = 0;       // the whole call
    // A dry run's findings: the bytes of the differing blocks and the first of their indices.
    uint64_t differingBytes = 0;
    std::vector<int64_t> firstDiffering;
    // Client: what learning which blocks differ cost from the good side's
    // summary (-1: no summary was read), and whether the copy was then found
    // to have the good copy's root.
    int64_t summaryBytes = -1;
    bool rootVerified = false;
    // Client: the exchange spoken, whether it fell back to the exchange of
    // lists after offering the summary exchange (and why), and the root check.
    bool summary = false;
    bool fellBack = false;
    std::string fallBackWhy;
    RootCheck rootCheck = RootCheck::NotMade;
    uint64_t summarySymbols = 0;  // of the server's stream, received
    bool hashList = false;        // the server's hash list was asked for
    // Client: every byte of its connections each way, and the blocks' own bytes among those received.
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t blockBytesReceived = 0;
    // What the comparison cost: every byte both ways but the blocks' own.
    uint64_t ComparisonBytes() const { return bytesSent + bytesReceived - blockBytesReceived; }
};

// A client's repair of options.path from the server at options.address.
ExchangeResult RunRepair(const RepairOptions& options, ExchangeObserver& observer);

// A server of one exchange: listens, accepts the first client let in (others
// are closed and reported), serves it and closes.
ExchangeResult RunServer(const ServerOptions& options, ExchangeObserver& observer);

// ---- Files ------------------------------------------------------------------

// A file opened for reading as every call opens one (a regular file only,
// never waited on) and measured, for the front ends' own reading: Check Stats
// and Calc CRC-32, --crc.
struct OpenedFile {
    FILE* file = nullptr;  // at its start; nullptr when it cannot be used. The caller closes it
    int64_t size = -1;
    FailureCause cause = FailureCause::None;  // CannotOpen when it cannot be used
    std::string reason;                       // then why: "big.iso: No such file or directory"
};
OpenedFile OpenFileToRead(const std::string& path);

// ---- Many clients at once ------------------------------------------------------

class GoodCopy;

// An idle exchange costs a few KB and a thread that sleeps; the default lets
// a fleet behind long round trips run at once rather than in line, while one
// checksum pass at a time and the cap per address keep the disk and the cores
// from being swamped.
inline constexpr int kDefaultMaxClients = 256;
inline constexpr int kMaxMaxClients = 1024;
inline constexpr int kDefaultMaxPerAddress = 4;
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
// An exchange that moves less than this for a whole window of its waits ends.
inline constexpr int64_t kDefaultRateFloorBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kDefaultRateWindow{60};
// Clients held by the accepting thread, being greeted or answered and waiting
// for a slot; past it further ones wait unanswered in the listening socket's
// queue (of the same length, which net.core.somaxconn bounds as well).
inline constexpr int kFleetBacklog = 4096;
// What every running exchange's read-ahead and block buffer may hold at once,
// in all: an exchange takes a slot once its share fits, however its client
// behaves (an exchange whose share alone exceeds it runs when nothing else does).
inline constexpr int64_t kDefaultMemoryBudgetBytes = int64_t{64} << 20;

struct FleetOptions : ServerOptions {
    int maxClients = kDefaultMaxClients;  // exchanges at once; further answered clients wait in the backlog
    // Exchanges at once from one address (an IPv6 one: its /64); more from it wait in the backlog (no
    // slot, no thread), taking free slots in turn with the other addresses that have clients waiting.
    int maxPerAddress = kDefaultMaxPerAddress;
    // From the accept to the client's version offer and file announce, in all.
    std::chrono::milliseconds handshakeTimeout = kDefaultHandshakeTimeout;
    int64_t rateFloorBytesPerSecond = kDefaultRateFloorBytesPerSecond;  // 0: none
    std::chrono::milliseconds rateWindow = kDefaultRateWindow;
    int64_t memoryBudgetBytes = kDefaultMemoryBudgetBytes;
    // Tests: runs on whoever is about to make a checksum pass of the first good copy.
    std::function<void(GoodCopy& copy, int32_t blockSizeKB)> passGate;
};

// What a server of many exchanges reports: its own events (FileOpened,
// Listening, the early list's ListReady, PeerRefused,
// ClientWaiting), and each exchange's through an observer of its own. An
// exchange begins when it takes a slot (or ends before one): what its
// handshake told on the accepting thread is told first, there, then the rest
// on the exchange's thread.
class FleetObserver {
public:
    virtual ~FleetObserver() = default;
    virtual void OnEvent(const ExchangeEvent& event) { (void)event; }
    // A client let in; the returned observer hears its exchange until ExchangeEnded.
    virtual ExchangeObserver& ExchangeBegan(uint64_t id, const std::string& peer) = 0;
    virtual void ExchangeEnded(uint64_t id, const ExchangeResult& result) = 0;
};

struct FleetResult {
    ExchangeEnd end =
        ExchangeEnd::Stopped;  // Stopped once the stop signal ended it; else why it could not start
    std::string reason;
    int served = 0;  // exchanges that completed
    int failed = 0;  // every other exchange
    int64_t blocksSent = 0;
    uint64_t bytesSent = 0;
};

// Serves every client that connects, each on a thread of its own, up to
// options.maxClients at once (options.maxPerAddress from one address), from
// one good copy whose lists are shared, until options.stop is requested; then
// ends every exchange and returns. Every client's handshake is read and
// answered as it comes; answered clients beyond the caps wait, up to
// kFleetBacklog, and as slots free each address's first in the order they
// came takes one, address after address in turn.
FleetResult RunFleet(const FleetOptions& options, FleetObserver& observer);
