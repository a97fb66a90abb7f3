#include <algorithm>
#include <limits>
#include <bit>
#include <span>
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "exchange_session.h"
#include "channel.h"
#include "crc_pass.h"
#include "digest_cache.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "paced_transfer.h"
#include "set_sketch.h"
#include "wire_messages.h"

// Offsets beyond 2 GiB are cast to off_t here: every target builds with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8);

namespace {

enum class Slot { Lost, End, Request };

// A request slot: three bytes, then the rest of the field unless they are the EndMarker.
Slot ReceiveRequestSlot(Channel& channel, NumberField& field) {
    field.fill(0);
    if (!channel.Receive(field.data(), kEndMarkerBytes)) return Slot::Lost;
    if (IsEndMarker(field.data())) return Slot::End;
    if (!channel.Receive(field.data() + kEndMarkerBytes, kNumberFieldBytes - kEndMarkerBytes))
        return Slot::Lost;
    return Slot::Request;
}

// On a little-endian machine the list in memory is already its wire form, so
// no second copy of it is made.
bool SendCrcList(Channel& channel, const std::vector<uint32_t>& crcs, size_t window,
                 const std::function<void(const std::string&)>& onAck) {
    if constexpr (std::endian::native == std::endian::little) {
        return PacedSend(channel, reinterpret_cast<const uint8_t*>(crcs.data()), crcs.size() * 4, window,
                         onAck);
    } else {
        const std::vector<uint8_t> list = EncodeCrcList(crcs);
        return PacedSend(channel, list.data(), list.size(), window, onAck);
    }
}

// The window's one open stream: the list from a pass over it, each block read
// after one positioning from the start.
class StreamGoodCopy final : public GoodCopySource {
public:
    StreamGoodCopy(FILE* file, std::unique_ptr<CrcPass> early, int32_t earlyBlockSizeKB, int threads,
                   const DigestCacheUse* digests)
        : m_file(file),
          m_early(std::move(early)),
          m_earlyBlockSizeKB(earlyBlockSizeKB),
          m_threads(threads),
          m_digests(digests != nullptr && digests->cache != nullptr ? digests : nullptr) {}

    std::shared_ptr<const std::vector<uint32_t>> ListOf(const BlockLayout& layout,
                                                        ExchangeReport& report) override {
        // Empty: the pass brings its own list.
        auto crcs = std::make_shared<std::vector<uint32_t>>();
        // The pass begun before the client came serves its block size; at another it only
        // takes the disk and its buffers from this one. Either way it is let go once done.
        std::unique_ptr<CrcPass> early = std::move(m_early);
        if (early != nullptr && layout.blockBytes != BlockBytesOf(m_earlyBlockSizeKB)) early.reset();
        const int32_t blockSizeKB = layout.blockBytes / kBytesPerKB;
        auto hashes = std::make_shared<std::vector<StrongHash>>();
        const bool loaded = m_digests != nullptr && m_digests->loadedBlockSizeKB == blockSizeKB &&
                            static_cast<int64_t>(m_digests->loaded.size()) == layout.blockCount &&
                            m_digests->loadedHashes.size() == m_digests->loaded.size();
        if (loaded) {
            *crcs = m_digests->loaded;
            *hashes = m_digests->loadedHashes;
        }
        if (m_digests != nullptr && m_digests->identity.size == layout.fileSize &&
            (loaded || m_digests->cache->Load(m_digests->identity, blockSizeKB, *crcs, hashes.get()))) {
            m_hashes = std::move(hashes);
            early.reset();
            report.Phase(ExchangePhase::Checksums, layout.blockCount, layout.fileSize);
            report.Progress(layout.blockCount, layout.fileSize);
            report.Event(ExchangeEventKind::ChecksumsDone);
            return crcs;
        }
        if (RunChecksumPass(report, m_file, layout, *crcs, early.get(), {}, m_threads, hashes.get()) !=
            ChecksumPassEnd::Listed)
            return nullptr;
        if (hashes->size() == crcs->size()) m_hashes = std::move(hashes);
        if (m_digests != nullptr && m_digests->identity.size == layout.fileSize) {
            // A cache that cannot be written costs the next server its pass, nothing more.
            std::string unsaved;
            (void)m_digests->cache->Save(fileno(m_file), m_digests->identity, m_digests->lookedNs,
                                         blockSizeKB, *crcs, unsaved, m_hashes.get());
        }
        return crcs;
    }

    std::shared_ptr<const std::vector<StrongHash>> HashesOf(const BlockLayout& layout) override {
        if (m_hashes != nullptr && static_cast<int64_t>(m_hashes->size()) != layout.blockCount)
            return nullptr;
        return m_hashes;
    }

    bool ReadBlock(const BlockLayout& layout, int64_t index, uint8_t* buffer) override {
        std::rewind(m_file);
        const auto length = static_cast<size_t>(layout.LengthOf(index));
        if (fseeko(m_file, static_cast<off_t>(layout.StartOf(index)), SEEK_SET) == 0 &&
            std::fread(buffer, 1, length, m_file) == length)
            return true;
        // A short read without an error is a file that shrank under the server.
        SetFileFailureReason("read", layout.StartOf(index), std::ferror(m_file) ? errno : ENODATA);
        return false;
    }

private:
    FILE* m_file;
    std::unique_ptr<CrcPass> m_early;
    int32_t m_earlyBlockSizeKB;
    int m_threads;
    const DigestCacheUse* m_digests;
    std::shared_ptr<const std::vector<StrongHash>> m_hashes;
};

// One exchange, phase by phase; each phase gives the end when the exchange
// stops there, nothing when it goes on.
class ServerExchange {
public:
    ServerExchange(SOCKET connection, GoodCopySource& copy, int64_t fileSize, ExchangeObserver& observer,
                   bool lockStep, const ChannelLimits& limits,
                   std::optional<AnsweredHandshake> answered = std::nullopt)
        : m_channel(connection, limits),
          m_copy(copy),
          m_fileSize(fileSize),
          m_report(observer),
          m_window(lockStep ? kLockStepWindow : kStreamingWindow),
          m_answered(std::move(answered)) {
        m_channel.SetQuietWatch([this](std::chrono::milliseconds quiet) { m_report.Quiet(quiet); });
    }

    ServerResult Run() {
        try {
            m_result.end = RunPhases();
        } catch (const std::bad_alloc&) {
            // A list or a block buffer could not be had: this exchange ends with its reason, the server goes
            // on.
            SetFailureReasonFromErrno("the exchange's lists and buffers", ENOMEM);
            m_result.end = ExchangeEnd::NoResources;
        }
        // Nothing queued is left behind at a good end.
        if (m_result.end == ExchangeEnd::Completed && !m_channel.Flush())
            m_result.end = ExchangeEnd::ConnectionLost;
        m_result.bytesSent = m_channel.BytesSent() + (m_answered ? m_answered->bytesSent : 0);
        return m_result;
    }

private:
    using Outcome = std::optional<ExchangeEnd>;

    ExchangeEnd RunPhases() {
        if (m_answered) {
            TakeAnswered(*m_answered);
        } else if (Outcome end = Handshake()) {
            return *end;
        }
        if (m_summary) return Summary();
        if (Outcome end = Lists()) return *end;
        if (Outcome end = Count()) return *end;
        return Blocks();
    }

    // A stop at a verdict stands whether or not the verdict still reaches the client.
    ExchangeEnd Refused(const char* verdict, ExchangeEnd end) {
        m_channel.Send(EncodeVerdict(verdict));
        return end;
    }

    // Version and file: both verdicts, and the layout at the announced block size.
    Outcome Handshake() {
        VersionOffer offer{};
        if (!m_channel.Receive(offer.data(), offer.size())) return ExchangeEnd::ConnectionLost;
        m_result.peerVersion = TextOf(offer.data(), offer.size());
        bool large = false;
        if (!OfferServed(m_result.peerVersion, large, m_summary))
            return Refused(kVersionNo, ExchangeEnd::VersionStop);
        if (!m_channel.Send(EncodeVerdict(kVersionOk))) return ExchangeEnd::ConnectionLost;

        uint16_t blockSizeKB = 0;
        std::optional<ExchangeEnd> refused;
        if (m_summary) {
            std::array<uint8_t, kSummaryAnnounceBytes> announce{};
            if (!m_channel.Receive(announce.data(), announce.size())) return ExchangeEnd::ConnectionLost;
            const SummaryAnnounce decoded = DecodeSummaryAnnounce(announce);
            m_result.peerFileSize = static_cast<int64_t>(decoded.fileSize);
            blockSizeKB = decoded.blockSizeKB;
            m_firstSymbols = decoded.firstSymbols;
            refused = SummaryAnnounceRefused(decoded, m_fileSize);
        } else if (large) {
            LargeFileAnnounce announce{};
            if (!m_channel.Receive(announce.data(), announce.size())) return ExchangeEnd::ConnectionLost;
            DecodeLargeFileAnnounce(announce, m_result.peerFileSize, blockSizeKB);
        } else {
            FileAnnounce announce{};
            if (!m_channel.Receive(announce.data(), announce.size())) return ExchangeEnd::ConnectionLost;
            int32_t size = 0;
            DecodeFileAnnounce(announce, size, blockSizeKB);
            m_result.peerFileSize = size;
        }
        if (!m_summary) refused = AnnounceRefused(m_result.peerFileSize, blockSizeKB, m_fileSize);
        m_result.blockSizeKB = blockSizeKB;
        // The client has said who it is and what it wants: the handshake's deadline is met.
        m_channel.ClearDeadline();
        m_report.Event(ExchangeEventKind::FileAnnounced, m_result.peerFileSize, {}, m_result.blockSizeKB);
        if (refused) return Refused(kFileNo, *refused);
        if (!m_channel.Send(EncodeVerdict(kFileOk))) return ExchangeEnd::ConnectionLost;

        // The announced block size holds for the whole exchange.
        m_layout = LayoutOf(m_fileSize, m_result.blockSizeKB);
        m_report.Event(ExchangeEventKind::SizesAgreed, m_layout.blockCount, {}, m_result.blockSizeKB);
        return std::nullopt;
    }

    void TakeAnswered(const AnsweredHandshake& answered) {
        m_result.peerVersion = answered.peerVersion;
        m_result.peerFileSize = answered.peerFileSize;
        m_result.blockSizeKB = answered.blockSizeKB;
        m_summary = answered.summary;
        m_firstSymbols = answered.firstSymbols;
        m_channel.ClearDeadline();
        m_layout = LayoutOf(m_fileSize, m_result.blockSizeKB);
    }

    // Our own list, the client's ready signal, and the list sent.
    Outcome Lists() {
        m_crcs = m_copy.ListOf(m_layout, m_report);
        if (m_crcs == nullptr) return ExchangeEnd::ReadFailed;

        // The client's own pass may take longer than ours; its ready signal ends it.
        m_channel.SetExtraPatience(ChecksumPassAllowance(m_fileSize));
        ReadySignal ready{};
        if (!m_channel.Receive(ready.data(), ready.size())) return ExchangeEnd::ConnectionLost;
        m_channel.SetExtraPatience({});
        const std::string readyText = TextOf(ready.data(), ready.size());
        if (readyText != kReady) m_report.Event(ExchangeEventKind::OddReady, 0, readyText);

        if (!SendCrcList(m_channel, *m_crcs, m_window, m_onAck)) return ExchangeEnd::ConnectionLost;
        return std::nullopt;
    }

    // The client's count of differing blocks, answered at once.
    Outcome Count() {
        NumberField field{};
        // A streaming client sends its ready signal before its own pass: the count
        // follows the pass, which may still take as long as ours.
        m_channel.SetExtraPatience(ChecksumPassAllowance(m_fileSize));
        const bool received = m_channel.Receive(field.data(), field.size());
        m_channel.SetExtraPatience({});
        if (!received) return ExchangeEnd::ConnectionLost;
        // Goes out with whatever the next receive waits for.
        m_channel.Queue(EncodeAck());
        bool isNumber = false;
        m_differing = ParseDecimal(TextOf(field.data(), field.size()), isNumber);
        if (!isNumber || m_differing < 0 || m_differing > m_layout.blockCount) {
            m_channel.Flush();
            return ExchangeEnd::BadRequest;
        }
        m_result.differing = m_differing;
        m_report.Event(ExchangeEventKind::Counted, m_differing);
        if (m_differing == 0) return m_channel.Flush() ? ExchangeEnd::Completed : ExchangeEnd::ConnectionLost;
        return std::nullopt;
    }

    // Each requested block, read from the good copy and sent, until the EndMarker.
    ExchangeEnd Blocks() {
        // Which blocks are asked for is known only as the requests come.
        m_report.Phase(ExchangePhase::Transfer, m_differing);
        NumberField field{};
        Slot slot = ReceiveRequestSlot(m_channel, field);
        std::vector<uint8_t> block(static_cast<size_t>(m_layout.blockBytes));
        int32_t& served = m_result.blocksSent;
        int64_t bytesServed = 0;
        while (slot == Slot::Request) {
            bool isNumber = false;
            const int32_t index = ParseDecimal(TextOf(field.data(), field.size()), isNumber);
            // An index outside the file, or a request beyond the count it announced.
            if (!isNumber || index < 0 || index > m_layout.lastIndex || served == m_differing)
                return ExchangeEnd::BadRequest;
            // Only bytes read from the good copy just now are sent.
            if (!m_copy.ReadBlock(m_layout, index, block.data())) return ExchangeEnd::ReadFailed;
            if (!PacedSend(m_channel, block.data(), static_cast<size_t>(m_layout.LengthOf(index)), m_window,
                           m_onAck))
                return ExchangeEnd::ConnectionLost;
            ++served;
            bytesServed += m_layout.LengthOf(index);
            m_report.Progress(served, bytesServed);
            slot = ReceiveRequestSlot(m_channel, field);
        }
        m_report.Flush();
        return slot == Slot::End ? ExchangeEnd::Completed : ExchangeEnd::ConnectionLost;
    }

    // The summary exchange after its verdicts: the root and the first
    // symbols, then what the client asks for until its end.
    ExchangeEnd Summary() {
        m_result.summary = true;
        m_crcs = m_copy.ListOf(m_layout, m_report);
        if (m_crcs == nullptr) return ExchangeEnd::ReadFailed;
        m_hashes = m_copy.HashesOf(m_layout);
        if (m_hashes == nullptr) {
            SetFailureReason("the good copy's strong hashes could not be made");
            return ExchangeEnd::ReadFailed;
        }
        m_blocks = SummaryBlockCount(m_layout);
        const StrongHash root = CopyRoot(std::span(m_hashes->data(), static_cast<size_t>(m_blocks)));
        m_channel.Queue(root.data(), root.size());
        if (!SendSymbols(m_firstSymbols)) return ExchangeEnd::ConnectionLost;
        const uint64_t mostSymbols = kMostSummaryCount + 2 * static_cast<uint64_t>(m_blocks);

        std::vector<uint8_t> block;
        bool fetching = false;
        int64_t bytesServed = 0;
        for (;;) {
            SummaryTag tag{};
            // The client's own pass comes before its first request, and may take as long as ours.
            m_channel.SetExtraPatience(fetching ? std::chrono::milliseconds{}
                                                : ChecksumPassAllowance(m_fileSize));
            const bool received = m_channel.Receive(tag.data(), tag.size());
            m_channel.SetExtraPatience({});
            if (!received) return ExchangeEnd::ConnectionLost;
            if (tag == EncodeSummaryTag(kSummaryEndTag)) {
                // A client that asked for nothing has an identical copy, or made a dry run.
                if (!fetching) m_report.Event(ExchangeEventKind::Counted, 0);
                break;
            }
            if (tag == EncodeSummaryTag(kListTag)) {
                if (fetching) return BadSummaryRequest("a list after its first blocks");
                if (!SendHashList()) return ExchangeEnd::ConnectionLost;
                continue;
            }
            const bool more = tag == EncodeSummaryTag(kMoreTag);
            if (!more && tag != EncodeSummaryTag(kGetTag))
                return BadSummaryRequest("a request the exchange does not have");
            uint8_t countBytes[kSummaryCountBytes];
            if (!m_channel.Receive(countBytes, sizeof countBytes)) return ExchangeEnd::ConnectionLost;
            const auto count = static_cast<uint32_t>(GetLittleEndian(countBytes, sizeof countBytes));
            if (count < 1 || count > kMostSummaryCount) return BadSummaryRequest("a count out of range");
            if (more) {
                if (fetching) return BadSummaryRequest("more symbols after its first blocks");
                if (m_result.symbolsSent + count > mostSymbols) return BadSummaryRequest("too many symbols");
                if (!SendSymbols(count)) return ExchangeEnd::ConnectionLost;
                continue;
            }
            // Which blocks are asked for is known only as the requests come: the first gives the phase.
            if (!fetching) {
                m_report.Event(ExchangeEventKind::Counted, count);
                m_report.Phase(ExchangePhase::Transfer, count);
            } else {
                m_report.Totals(m_report.Figures().blocksTotal + count, 0);
            }
            fetching = true;
            // The blocks asked for so far, so that an exchange cut short tells what it was asked.
            m_result.differing = static_cast<int32_t>(
                std::min<int64_t>(int64_t{m_result.differing} + count, std::numeric_limits<int32_t>::max()));
            if (block.empty()) block.resize(static_cast<size_t>(m_layout.blockBytes));
            for (uint32_t k = 0; k < count; ++k) {
                uint8_t indexBytes[kSummaryCountBytes];
                if (!m_channel.Receive(indexBytes, sizeof indexBytes)) return ExchangeEnd::ConnectionLost;
                const auto index = static_cast<int64_t>(GetLittleEndian(indexBytes, sizeof indexBytes));
                if (index >= m_blocks) return BadSummaryRequest("a block index out of range");
                // Only bytes read from the good copy just now are sent, behind the hash of the pass.
                if (!m_copy.ReadBlock(m_layout, index, block.data())) return ExchangeEnd::ReadFailed;
                const StrongHash& hash = (*m_hashes)[static_cast<size_t>(index)];
                m_channel.Queue(hash.data(), hash.size());
                const int32_t length = m_layout.LengthOf(index);
                if (!m_channel.Send(block.data(), static_cast<size_t>(length)))
                    return ExchangeEnd::ConnectionLost;
                ++m_result.blocksSent;
                bytesServed += length;
                m_report.Progress(m_result.blocksSent, bytesServed);
            }
        }
        m_report.Flush();
        return ExchangeEnd::Completed;
    }

    ExchangeEnd BadSummaryRequest(const char* what) {
        SetFailure(FailureCause::BadRequest, {0, m_channel.Peer(), {}, 0, 0},
                   m_channel.Peer() + ": the client sent " + what);
        return ExchangeEnd::BadRequest;
    }

    // The next count symbols of the stream, made a piece at a time from the
    // block hashes, so that an exchange holds no list of items of its own.
    bool SendSymbols(uint64_t count) {
        constexpr uint64_t kPiece = 4096;
        std::vector<CodedSymbol> symbols;
        std::vector<uint8_t> wire;
        for (uint64_t begin = m_result.symbolsSent, end = begin + count; begin < end;) {
            const uint64_t pieceEnd = std::min(end, begin + kPiece);
            symbols.assign(pieceEnd - begin, CodedSymbol{});
            for (int64_t i = 0; i < m_blocks; ++i) {
                const auto at = static_cast<size_t>(i);
                const uint64_t item =
                    SketchItemOf(static_cast<uint32_t>(i), SketchHashPrefix((*m_hashes)[at]));
                const uint64_t check = SketchCheck(item);
                for (SketchMapping mapping(item); mapping.Index() < pieceEnd; mapping.Next()) {
                    if (mapping.Index() < begin) continue;
                    CodedSymbol& symbol = symbols[mapping.Index() - begin];
                    symbol.sum ^= item;
                    symbol.check ^= check;
                    ++symbol.count;
                }
            }
            wire.resize(symbols.size() * kSymbolWireBytes);
            for (size_t k = 0; k < symbols.size(); ++k)
                PutSymbol(symbols[k], wire.data() + k * kSymbolWireBytes);
            if (!m_channel.Send(wire.data(), wire.size())) return false;
            m_result.symbolsSent += pieceEnd - begin;
            begin = pieceEnd;
        }
        return true;
    }

    // The first 8 bytes of each block's hash, a piece at a time.
    bool SendHashList() {
        constexpr int64_t kPiece = 8192;
        std::vector<uint8_t> wire;
        for (int64_t begin = 0; begin < m_blocks; begin += kPiece) {
            const int64_t end = std::min(m_blocks, begin + kPiece);
            wire.resize(static_cast<size_t>(end - begin) * kHashListEntryBytes);
            for (int64_t i = begin; i < end; ++i) {
                const StrongHash& hash = (*m_hashes)[static_cast<size_t>(i)];
                std::copy_n(hash.begin(), kHashListEntryBytes,
                            wire.begin() + static_cast<std::ptrdiff_t>((i - begin) * 8));
            }
            if (!m_channel.Send(wire.data(), wire.size())) return false;
        }
        return true;
    }

    Channel m_channel;
    GoodCopySource& m_copy;
    const int64_t m_fileSize;
    ExchangeReport m_report;
    const size_t m_window;
    const std::function<void(const std::string&)> m_onAck = [this](const std::string& ackText) {
        if (ackText != kAck) m_report.Event(ExchangeEventKind::OddAck, 0, ackText);
    };
    ServerResult m_result;
    BlockLayout m_layout;
    std::shared_ptr<const std::vector<uint32_t>> m_crcs;
    int32_t m_differing = 0;
    const std::optional<AnsweredHandshake> m_answered;
    bool m_summary = false;
    uint32_t m_firstSymbols = 0;
    std::shared_ptr<const std::vector<StrongHash>> m_hashes;
    int64_t m_blocks = 0;  // the summary exchange's n
};

}  // namespace

bool OfferServed(const std::string& offered, bool& large, bool& summary) {
    large = offered == g_largeVersionText;
    summary = offered == g_summaryVersionText;
    return large || summary || offered == g_versionText;
}

std::optional<ExchangeEnd> AnnounceRefused(int64_t announcedSize, uint16_t blockSizeKB, int64_t fileSize) {
    // No block count can be formed from a size the client never sends.
    if (!IsBlockSizeKB(blockSizeKB)) return ExchangeEnd::BadBlockSize;
    if (announcedSize != fileSize) return ExchangeEnd::SizeStop;
    // A list longer than either side takes: the client should have asked for larger blocks.
    if (!ListFits(fileSize, blockSizeKB)) return ExchangeEnd::ListTooLong;
    return std::nullopt;
}

std::optional<ExchangeEnd> SummaryAnnounceRefused(const SummaryAnnounce& announce, int64_t fileSize) {
    if (!IsBlockSizeKB(announce.blockSizeKB)) return ExchangeEnd::BadBlockSize;
    if (fileSize < 0 || announce.fileSize != static_cast<uint64_t>(fileSize)) return ExchangeEnd::SizeStop;
    const BlockLayout layout = LayoutOf(fileSize, announce.blockSizeKB);
    if (SummaryBlockCount(layout) > kMaxListEntries) return ExchangeEnd::ListTooLong;
    if (announce.firstSymbols < 1 || announce.firstSymbols > kMostSummaryCount || announce.reserved != 0)
        return ExchangeEnd::BadRequest;
    return std::nullopt;
}

ServerResult RunServerExchange(SOCKET connection, GoodCopySource& copy, int64_t fileSize,
                               ExchangeObserver& observer, bool lockStep, const ChannelLimits& limits,
                               const AnsweredHandshake& answered) {
    return ServerExchange(connection, copy, fileSize, observer, lockStep, limits, answered).Run();
}

ServerResult RunServerExchange(SOCKET connection, GoodCopySource& copy, int64_t fileSize,
                               ExchangeObserver& observer, bool lockStep, const ChannelLimits& limits) {
    return ServerExchange(connection, copy, fileSize, observer, lockStep, limits).Run();
}

ServerResult RunServerExchange(SOCKET connection, FILE* file, int64_t fileSize, ExchangeObserver& observer,
                               bool lockStep, std::unique_ptr<CrcPass> early, int32_t earlyBlockSizeKB,
                               const ChannelLimits& limits, int threads, const DigestCacheUse* digests) {
    StreamGoodCopy copy(file, std::move(early), earlyBlockSizeKB, threads, digests);
    return RunServerExchange(connection, copy, fileSize, observer, lockStep, limits);
}
