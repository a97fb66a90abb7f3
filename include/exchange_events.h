#pragma once
// What an exchange reports while it runs: typed events in the order things
// happen, and the latest progress figures of the phase under way. Nothing
// here is a text a person reads; each front end words the events its own way.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "thread_safety.h"

// ---- What an exchange reports ----------------------------------------------

// How an exchange ended.
enum class ExchangeEnd {
    Completed,       // normal end (count 0, or EndMarker after the last block)
    VersionStop,     // versions differ ("NOVER" was sent / received)
    SizeStop,        // sizes differ ("NOFIL" was sent / received)
    ConnectionLost,  // closed, failed or silent past the peer time-out
    BadBlockSize,    // server: announced block size outside 1..1024 (answered "NOFIL");
                     // client: asked for one, nothing sent
    BadRequest,      // server: a count below 0, above K or not a number, or a request
                     // index outside 0..J, not a number or beyond the count; nothing
                     // read or sent for it
    ReadFailed,      // server: a requested block could not be read whole from the good copy
    WriteFailed,     // client: writing a block into the file failed
    BlockMismatch,   // client: a received block does not match the server's checksum
    RootMismatch,    // client: the repaired copy's root is not the server's (summary exchange)
    ListTooLong,     // the file's list at this block size would exceed the longest
                     // list; client: nothing sent; server: answered "NOFIL"
    Stopped,         // ended by the user (Stop, or quitting) before its own end
    // Before any exchange: the engine's calls end so when they cannot begin one.
    CannotOpen,     // the file cannot be opened or measured, or is not a regular file
    CannotConnect,  // client: the name cannot be resolved, or no connection within the bound
    CannotListen,   // server: the port cannot be listened on
    NoResources,    // a thread (or other resource) the exchange needs cannot be had
};

// The repaired copy's root against the good copy's (the summary exchange).
enum class RootCheck { NotMade, Matched, Mismatched };

enum class ExchangePhase {
    Opening,     // the file is opened, checked and measured
    Connecting,  // client: the server's name resolved and connected to
    Listening,   // server: waiting for a client
    Handshake,   // versions and sizes
    Checksums,   // the own list's pass: blocks done of K
    Transfer,    // the differing blocks: blocks and bytes done of d and their bytes
    Closing,     // sync and close
};

// The latest figures of the phase under way; a newer report replaces an older one.
struct ExchangeProgress {
    ExchangePhase phase = ExchangePhase::Opening;
    int64_t blocksDone = 0;
    int64_t blocksTotal = 0;
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
    // How long the connection has moved no byte either way, while that is a
    // second or more; 0 while bytes move.
    int64_t quietMs = 0;
};

enum class ExchangeEventKind {
    FileOpened,     // number: the file's size
    Connecting,     // text: the server as given; number: the port
    Connected,      // text: the server's address and port, "10.0.0.7:5198"
    Listening,      // text: the local address, empty for every address of both families; number: the port
    PeerLetIn,      // text: the client's address
    PeerRefused,    // text: the client's address, not on the allow list; it was closed
    PhaseBegan,     // phase
    FileAnnounced,  // server: number: the size the client announced; blockSizeKB: its block size
    SizesAgreed,    // number: K, the blocks of the file; blockSizeKB
    // server: the list of blockSizeKB is ready; number: 1 when this exchange made its pass, 0 when shared
    ListReady,
    ShortFile,      // the own pass found fewer bytes than the file's size
    ChecksumsDone,  // the own list is whole (from the pass, or shared)
    OddReady,       // server: text: what came as the ready signal, when not the ready text
    OddAck,         // server: text: what came as an ack, when not the ack text
    Counted,        // number: d, the differing blocks (client: sent; server: received)
    // The fleet's own.
    GoodCopyChanged,  // the good copy changed on disk: new exchanges serve it anew, with new lists
    PeerOverLimit,    // text: the client's address; number: its port. Its address has its share running
                      // and as many waiting: it was closed
    ClientWaiting,    // text: the client's address; number: its port. Its handshake was answered and
                      // it waits for a free slot
};

struct ExchangeEvent {
    ExchangeEventKind kind = ExchangeEventKind::PhaseBegan;
    ExchangePhase phase = ExchangePhase::Opening;
    int64_t number = 0;
    int32_t blockSizeKB = 0;
    std::string text;
};

// Called on the exchange's own thread, in the order things happen. Each call
// must return promptly: queue, post or print a line, never wait for a user.
class ExchangeObserver {
public:
    virtual ~ExchangeObserver() = default;
    virtual void OnEvent(const ExchangeEvent& event) { (void)event; }
    // At most every kProgressInterval while a phase moves, and always with the
    // phase's last figures before the next phase begins or the call returns.
    // While a side waits for its peer and nothing moves, the same figures come
    // about once a second with quietMs set, so that a wait or a stall can show.
    virtual void OnProgress(const ExchangeProgress& progress) { (void)progress; }
};

inline constexpr std::chrono::milliseconds kProgressInterval{10};

// An observer's slot for the latest figures, for one that shows them on
// another thread: Put from the exchange's thread tells whether a show must be
// scheduled (none is pending); Take, on the showing thread, gives the latest.
class LatestProgress {
public:
    bool Put(const ExchangeProgress& progress) {
        const MutexLock lock(m_mutex);
        m_latest = progress;
        const bool schedule = !m_pending;
        m_pending = true;
        return schedule;
    }
    ExchangeProgress Take() {
        const MutexLock lock(m_mutex);
        m_pending = false;
        return m_latest;
    }

private:
    Mutex m_mutex;
    ExchangeProgress m_latest GUARDED_BY(m_mutex);
    bool m_pending GUARDED_BY(m_mutex) = false;
};
