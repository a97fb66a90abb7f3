#pragma once
// The main course of one exchange on each side, over a connected socket. The
// sessions speak the wire protocol and work the files, and report what
// happens as events (exchange_events.h); the engine's calls (engine.h) open,
// connect and close around them. A session only says how it ended.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "exchange_events.h"
#include "exchange_report.h"
#include "failure_cause.h"

#include "crc_pass.h"
#include "socket_layer.h"

struct BlockLayout;
struct DigestCacheUse;
struct ExchangeResult;

// Where a server's list and blocks come from: the window's one open stream, or
// a copy that many exchanges read at once.
class GoodCopySource {
public:
    virtual ~GoodCopySource() = default;
    // The list of the layout's K entries, with the checksum phase's events and
    // progress; nullptr when it cannot be had.
    virtual std::shared_ptr<const std::vector<uint32_t>> ListOf(const BlockLayout& layout,
                                                                ExchangeReport& report) = 0;
    // After ListOf of the layout: the strong hash of each of its K blocks,
    // made in the same pass; nullptr when none were made.
    virtual std::shared_ptr<const std::vector<StrongHash>> HashesOf(const BlockLayout& layout) = 0;
    // Block index whole into buffer; false when it cannot be read.
    virtual bool ReadBlock(const BlockLayout& layout, int64_t index, uint8_t* buffer) = 0;
};

struct ServerResult {
    ExchangeEnd end = ExchangeEnd::Completed;
    std::string peerVersion;   // the text the client offered (up to its first NUL)
    int64_t peerFileSize = 0;  // the size the client announced
    int32_t blockSizeKB = 0;   // the block size the client announced
    int32_t differing = 0;     // the count the client sent
    int32_t blocksSent = 0;    // blocks served whole
    uint64_t bytesSent = 0;    // every byte written to the connection
    bool summary = false;      // the client spoke the summary exchange
    uint64_t symbolsSent = 0;  // of its stream, the header's included
};

// Serves one client on an accepted connection from the good copy (open for
// reading, fileSize bytes). The announced block size is kept for the whole
// exchange. Each paced payload goes out within a window of unacknowledged
// pieces, or in lock-step one piece per ack. early, when given, is a pass over
// the file at earlyBlockSizeKB begun before the client came: its list serves a
// client that announces that block size; at any other it is ended at once.
// limits: what the client is allowed; threads: a pass's at another block size (0: one per core).
// digests, when given: a list is taken from its cache when it holds one of the
// file as identified there (no pass, early or not), and a pass's is saved there.
ServerResult RunServerExchange(SOCKET connection, FILE* file, int64_t fileSize, ExchangeObserver& observer,
                               bool lockStep = false, std::unique_ptr<CrcPass> early = nullptr,
                               int32_t earlyBlockSizeKB = 0, const ChannelLimits& limits = {},
                               int threads = 0, const DigestCacheUse* digests = nullptr);
// The same from a source of lists and blocks of fileSize bytes, allowing the
// client what limits say (a handshake deadline ends with the announce).
ServerResult RunServerExchange(SOCKET connection, GoodCopySource& copy, int64_t fileSize,
                               ExchangeObserver& observer, bool lockStep = false,
                               const ChannelLimits& limits = {});

// The server's verdicts, decided alike wherever the handshake is read.
// Whether an offered version text is served; large: the large form's;
// summary: the summary exchange's.
bool OfferServed(const std::string& offered, bool& large, bool& summary);
// Why an announce is answered "NOFIL", or nothing when it is answered "OKFIL".
std::optional<ExchangeEnd> AnnounceRefused(int64_t announcedSize, uint16_t blockSizeKB, int64_t fileSize);
// The same for the summary exchange's announce.
struct SummaryAnnounce;
std::optional<ExchangeEnd> SummaryAnnounceRefused(const SummaryAnnounce& announce, int64_t fileSize);

// A handshake read and answered "OKVER" and "OKFIL" before the session (by
// the fleet's accepting thread, while the client waited for a free slot); its
// events were reported then.
struct AnsweredHandshake {
    std::string peerVersion;
    int64_t peerFileSize = 0;
    int32_t blockSizeKB = 0;
    bool summary = false;       // the summary exchange's announce
    uint32_t firstSymbols = 0;  // its W
    uint64_t bytesSent = 0;     // the verdicts
};
// The rest of such an exchange, from the lists on; nothing of the connection
// was read past the announce.
ServerResult RunServerExchange(SOCKET connection, GoodCopySource& copy, int64_t fileSize,
                               ExchangeObserver& observer, bool lockStep, const ChannelLimits& limits,
                               const AnsweredHandshake& answered);

struct ClientResult {
    ExchangeEnd end = ExchangeEnd::Completed;
    int32_t differing = 0;            // d, when the lists were compared
    int32_t written = 0;              // blocks written into the file
    uint64_t bytesWritten = 0;        // their bytes
    std::string offeredVersion;       // the version text offered (the large one for 2^31 bytes or more)
    std::string verdict;              // the last verdict's 6 bytes as they came (NULs kept)
    int32_t smallestBlockSizeKB = 0;  // ListTooLong: the smallest that fits, 0 when none does
    // A dry run: the bytes of the differing blocks and the first of their indices.
    uint64_t differingBytes = 0;
    std::vector<int64_t> firstDiffering;
    // Every byte of the connection each way, and of those received the blocks' own.
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t blockBytesReceived = 0;
    // The summary exchange: the server does not speak it (the connection may
    // be tried again with the exchange of lists; the pass goes on), and why.
    bool fallBack = false;
    std::string fallBackWhy;
    RootCheck rootCheck = RootCheck::NotMade;
    uint64_t symbols = 0;   // of the server's stream, received
    bool hashList = false;  // the hash list was asked for
};

// The cause of a call's end: told, where the failure said what it was, else
// what the end itself says (None for Completed, Stopped for Stopped).
FailureCause CauseOfEnd(ExchangeEnd end, FailureCause told);

// A server session's figures in an exchange's result: what the client offered
// and announced, what was asked for and what was sent (not the end).
void TakeServerFigures(const ServerResult& session, ExchangeResult& result);

// At most this many differing indices are kept for a dry run to show.
inline constexpr size_t kFirstDifferingKept = 64;

// Repairs the damaged copy (open for update, fileSize bytes) from the server
// on a connected socket, with blockSizeKB (1..1024) for the whole exchange. A
// block is written only when all of it arrived and it matches the server's
// checksum; blocks are written in place with positioned writes, each checked,
// and the file is synced to disk once before the end is told. The own list's
// pass runs beside the handshake: early, when the caller began it (of this
// file at blockSizeKB, kept by the caller until this returns; stopped at any
// end), or begun here at once. Unless in lock-step, whatever follows from what
// is known goes out at once: the offer, the announce, the ready signal and the
// list's acks in the first send, the requests with their acks behind the
// count, within a window of requested block data that grows with the path.
// A dry run compares the lists, counts the differing blocks and asks for none
// (a count of 0 on the wire): the server ends as for identical copies and
// nothing is written.
// limits: the patience with a silent server; threads: the own pass's when
// none was begun (0: one per core).
ClientResult RunClientExchange(SOCKET connection, FILE* file, int64_t fileSize, int32_t blockSizeKB,
                               ExchangeObserver& observer, bool lockStep = false, CrcPass* early = nullptr,
                               bool dryRun = false, const ChannelLimits& limits = {}, int threads = 0);

// The same repair over the summary exchange: the server's root and a prefix
// of its stream of symbols (more, or its hash list, when that does not
// decode) tell which blocks differ; each block is written only once its
// SHA-256 is the one that came with it and begins as the summary said, and
// the repaired copy's root is compared with the server's before the end is a
// success. early, when given, must have been begun with strong hashes.
// mayFallBack: a server that answers "NOVER", or closes or resets before any
// verdict, ends it with fallBack set and the pass left running, so that the
// caller can connect again with the exchange of lists.
ClientResult RunSummaryClientExchange(SOCKET connection, FILE* file, int64_t fileSize, int32_t blockSizeKB,
                                      ExchangeObserver& observer, CrcPass* early = nullptr,
                                      bool dryRun = false, const ChannelLimits& limits = {}, int threads = 0,
                                      bool mayFallBack = true, uint32_t firstSymbols = kFirstSummarySymbols);
