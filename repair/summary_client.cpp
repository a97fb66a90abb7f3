// The client's side of the summary exchange: the offer and announce in its
// first send, the own pass with strong hashes beside the handshake, the
// server's root and symbols decoded against the own blocks, and the blocks
// that differ fetched, each checked against its SHA-256 before it is written.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "channel.h"
#include "client_steps.h"
#include "exchange_session.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "pacing_limits.h"
#include "set_sketch.h"
#include "strong_hash.h"
#include "wire_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// A block that differs, and what the server's summary or list said its hash begins with.
struct Differing {
    int64_t index = 0;
    uint8_t learnt[kHashListEntryBytes] = {};
    size_t learntBytes = 0;
};

class SummaryClientExchange {
public:
    SummaryClientExchange(SOCKET connection, FILE* file, int64_t fileSize, int32_t blockSizeKB,
                          ExchangeObserver& observer, CrcPass* early, bool dryRun,
                          const ChannelLimits& limits, int threads, bool mayFallBack, uint32_t firstSymbols)
        : m_channel(connection, limits),
          m_file(file),
          m_fileSize(fileSize),
          m_blockSizeKB(blockSizeKB),
          m_report(observer),
          m_pass(early),
          m_dryRun(dryRun),
          m_threads(threads),
          m_mayFallBack(mayFallBack),
          m_firstSymbols(std::clamp<uint32_t>(firstSymbols, 1, kMostSummaryCount)) {
        m_channel.SetQuietWatch([this](std::chrono::milliseconds quiet) { m_report.Quiet(quiet); });
    }

    ClientResult Run() {
        m_result.offeredVersion = g_summaryVersionText;
        if (!IsBlockSizeKB(m_blockSizeKB)) return Ended(ExchangeEnd::BadBlockSize);
        if (!ListFits(m_fileSize, m_blockSizeKB)) {
            m_result.smallestBlockSizeKB = SmallestFittingBlockSizeKB(m_fileSize);
            return Ended(ExchangeEnd::ListTooLong);
        }
        m_layout = LayoutOf(m_fileSize, m_blockSizeKB);
        m_blocks = SummaryBlockCount(m_layout);
        if (m_pass == nullptr) {
            m_ownPass = StartChecksumPass(m_file, m_layout, nullptr, m_threads, true);
            m_pass = m_ownPass.get();
        }
        try {
            if (Handshake() && OwnHashes() && Decode()) Blocks();
        } catch (const std::bad_alloc&) {
            SetFailureReasonFromErrno("the exchange's lists and buffers", ENOMEM);
            m_result.end = ExchangeEnd::NoResources;
        }
        if (m_result.end == ExchangeEnd::Completed && !m_channel.Flush())
            m_result.end = ExchangeEnd::ConnectionLost;
        m_result.bytesSent = m_channel.BytesSent();
        m_result.bytesReceived = m_channel.BytesReceived();
        return m_result;
    }

    // The pass stops at every end but a fall-back, whose exchange of lists still needs it.
    ~SummaryClientExchange() {
        if (m_pass != nullptr && !m_result.fallBack) m_pass->Stop();
    }
    SummaryClientExchange(const SummaryClientExchange&) = delete;
    SummaryClientExchange& operator=(const SummaryClientExchange&) = delete;

private:
    ClientResult Ended(ExchangeEnd end) {
        m_result.end = end;
        return m_result;
    }
    bool Over(ExchangeEnd end) {
        m_result.end = end;
        return false;
    }
    bool FallBack(std::string why) {
        m_result.fallBack = true;
        m_result.fallBackWhy = std::move(why);
        return Over(ExchangeEnd::VersionStop);
    }

    // The offer and the announce in one send; the verdicts. A server that
    // does not know the offer answers "NOVER", or closes (or resets, with the
    // announce unread) before any verdict byte.
    bool Handshake() {
        SummaryAnnounce announce;
        announce.fileSize = static_cast<uint64_t>(m_layout.fileSize);
        announce.blockSizeKB = static_cast<uint16_t>(m_blockSizeKB);
        announce.firstSymbols = m_firstSymbols;
        const Clock::time_point sent = Clock::now();
        m_channel.Queue(EncodeVersionOffer(g_summaryVersionText));
        m_channel.Queue(EncodeSummaryAnnounce(announce));
        Verdict verdict{};
        if (!m_channel.Flush() || !m_channel.Receive(verdict.data(), 1)) {
            const FailureCause cause = LastFailureCause();
            if (m_mayFallBack && (cause == FailureCause::PeerClosed || cause == FailureCause::PeerReset))
                return FallBack(cause == FailureCause::PeerClosed
                                    ? "the server closed the connection at the offer"
                                    : "the server reset the connection at the offer");
            return Over(ExchangeEnd::ConnectionLost);
        }
        if (!m_channel.Receive(verdict.data() + 1, verdict.size() - 1))
            return Over(ExchangeEnd::ConnectionLost);
        m_roundTrip = Clock::now() - sent;
        m_result.verdict.assign(verdict.begin(), verdict.end());
        const std::string text = TextOf(verdict.data(), verdict.size());
        if (text != kVersionOk) {
            if (m_mayFallBack && text == kVersionNo) return FallBack("the server answered \"NOVER\"");
            return Over(ExchangeEnd::VersionStop);
        }
        if (!m_channel.Receive(verdict.data(), verdict.size())) return Over(ExchangeEnd::ConnectionLost);
        m_result.verdict.assign(verdict.begin(), verdict.end());
        if (TextOf(verdict.data(), verdict.size()) != kFileOk) return Over(ExchangeEnd::SizeStop);
        return true;
    }

    // The own pass (its texts and steps shown now), then the own items.
    bool OwnHashes() {
        m_report.Event(ExchangeEventKind::SizesAgreed, m_layout.blockCount, {}, m_blockSizeKB);
        std::vector<uint32_t> crcs;
        const ChecksumPassEnd listed = RunChecksumPass(
            m_report, m_file, m_layout, crcs, m_pass,
            [this] { return m_channel.Gather() && !m_channel.PeerClosed(); }, m_threads, &m_hashes);
        if (listed == ChecksumPassEnd::Failed) return Over(ExchangeEnd::NoResources);
        if (listed != ChecksumPassEnd::Listed) {
            if (FailureReason().empty()) SetPeerClosedFailure(m_channel.Peer());
            return Over(ExchangeEnd::ConnectionLost);
        }
        if (static_cast<int64_t>(m_hashes.size()) < m_blocks) {
            SetFailureReason("the checksum pass made no strong hashes");
            return Over(ExchangeEnd::NoResources);
        }
        m_items = SketchItemsOf(std::span(m_hashes.data(), static_cast<size_t>(m_blocks)));
        return true;
    }

    bool ReceiveSymbols(SketchDecoder& decoder, uint64_t count) {
        std::vector<uint8_t> wire(static_cast<size_t>(count) * kSymbolWireBytes);
        if (!m_channel.Receive(wire.data(), wire.size())) return false;
        std::vector<CodedSymbol> symbols(static_cast<size_t>(count));
        for (size_t k = 0; k < symbols.size(); ++k)
            symbols[k] = GetSymbol(wire.data() + k * kSymbolWireBytes);
        decoder.Add(symbols);
        if (m_firstCounts.empty()) {
            for (const CodedSymbol& symbol : symbols) m_firstCounts.push_back(symbol.count);
        }
        m_result.symbols += count;
        return true;
    }

    // How many symbols would decode, from the first ones: an item lands in
    // symbol j with chance p = 1 / (1 + j / 2), so the square of what a
    // symbol's count differs from the own one's is on average the sum of
    // p (1 - p) over the items that differ. About 1.35 to 1.72 symbols decode
    // an item: twice as many leaves room.
    double SymbolsWanted() const {
        const auto have = static_cast<uint64_t>(m_firstCounts.size());
        const std::vector<CodedSymbol> own = EncodeSketch(m_items, 0, have);
        double squares = 0;
        double spread = 0;
        for (uint64_t j = 1; j < have; ++j) {
            const double left = static_cast<double>(m_firstCounts[j] - own[j].count);
            const double p = 1.0 / (1.0 + static_cast<double>(j) / 2.0);
            squares += left * left;
            spread += p * (1.0 - p);
        }
        return spread > 0 ? 2.0 * squares / spread : 0.0;
    }

    // The root and the first symbols; more while they do not decode and cost
    // less than the hash list would, else the hash list.
    bool Decode() {
        // The server may still be in its own pass, or keep this client waiting for a free slot.
        m_channel.SetExtraPatience(ChecksumPassAllowance(m_layout.fileSize) + kQueuedClientPatience,
                                   "its checksum pass and a wait for a free slot");
        if (!m_channel.Receive(m_serverRoot.data(), m_serverRoot.size()))
            return Over(ExchangeEnd::ConnectionLost);
        SketchDecoder decoder(m_items);
        if (!ReceiveSymbols(decoder, m_firstSymbols)) return Over(ExchangeEnd::ConnectionLost);
        m_channel.SetExtraPatience({});
        const uint64_t listBytes = kHashListEntryBytes * static_cast<uint64_t>(m_blocks);
        const uint64_t mostSymbols = kMostSummaryCount + 2 * static_cast<uint64_t>(m_blocks);
        bool listed = false;
        bool estimated = false;
        while (!decoder.Decoded()) {
            const uint64_t held = decoder.SymbolCount();
            uint64_t wanted = 2 * held;
            if (!estimated) {
                // Damage beyond what the symbols decode for less than the list goes straight to the list;
                // below it, as many as the estimate wants in one request, so that a round trip does.
                estimated = true;
                const double estimate = SymbolsWanted();
                wanted = estimate > static_cast<double>(listBytes / kSymbolWireBytes)
                             ? listBytes / kSymbolWireBytes + 1
                             : std::max(wanted, static_cast<uint64_t>(estimate));
            }
            const uint64_t more = std::min<uint64_t>({wanted - held, kMostSummaryCount, mostSymbols - held});
            if (more == 0 || kSymbolWireBytes * (held + more) > listBytes) {
                listed = true;
                break;
            }
            m_channel.Queue(EncodeTaggedCount(kMoreTag, static_cast<uint32_t>(more)));
            if (!ReceiveSymbols(decoder, more)) return Over(ExchangeEnd::ConnectionLost);
        }
        if (listed) {
            if (!CompareHashList()) return false;
        } else {
            TakeDecoded(decoder);
        }
        m_result.differing = static_cast<int32_t>(m_differing.size());
        return true;
    }

    void TakeDecoded(const SketchDecoder& decoder) {
        std::vector<Differing> found;
        for (const uint64_t item : decoder.TheirsOnly()) {
            Differing block;
            block.index = SketchBlockOf(item);
            const auto prefix = static_cast<uint32_t>(item);
            for (size_t k = 0; k < 4; ++k) block.learnt[k] = static_cast<uint8_t>(prefix >> (24 - 8 * k));
            block.learntBytes = 4;
            found.push_back(block);
        }
        // A block of ours alone names one whose server item was not found: it differs too.
        for (const uint64_t item : decoder.OursOnly()) found.push_back({SketchBlockOf(item), {}, 0});
        std::sort(found.begin(), found.end(), [](const Differing& a, const Differing& b) {
            return a.index != b.index ? a.index < b.index : a.learntBytes > b.learntBytes;
        });
        for (const Differing& block : found) {
            // An index beyond the file is a summary that lies: the root check tells.
            if (block.index >= m_blocks) continue;
            if (!m_differing.empty() && m_differing.back().index == block.index) continue;
            m_differing.push_back(block);
        }
    }

    bool CompareHashList() {
        m_result.hashList = true;
        m_channel.Queue(EncodeSummaryTag(kListTag));
        constexpr int64_t kPiece = 8192;
        std::vector<uint8_t> list;
        for (int64_t begin = 0; begin < m_blocks; begin += kPiece) {
            const int64_t end = std::min(m_blocks, begin + kPiece);
            list.resize(static_cast<size_t>(end - begin) * kHashListEntryBytes);
            if (!m_channel.Receive(list.data(), list.size())) return Over(ExchangeEnd::ConnectionLost);
            for (int64_t i = begin; i < end; ++i) {
                const uint8_t* theirs = list.data() + (i - begin) * static_cast<int64_t>(kHashListEntryBytes);
                if (std::memcmp(theirs, m_hashes[static_cast<size_t>(i)].data(), kHashListEntryBytes) == 0)
                    continue;
                Differing block;
                block.index = i;
                std::memcpy(block.learnt, theirs, kHashListEntryBytes);
                block.learntBytes = kHashListEntryBytes;
                m_differing.push_back(block);
            }
        }
        return true;
    }

    // The requests for as much block data as the window allows, in one message,
    // once an eighth of the window is free: a message per block would cost a
    // send per block.
    void QueueRequests() {
        if (m_outstanding > 0 && m_window.Bytes() - m_outstanding < m_window.Bytes() / 8) return;
        std::vector<uint8_t> request;
        uint32_t count = 0;
        request.resize(kSummaryTagBytes + kSummaryCountBytes);
        while (m_nextRequest < m_differing.size() && count < kMostSummaryCount) {
            const int32_t length = m_layout.LengthOf(m_differing[m_nextRequest].index);
            if (m_outstanding > 0 && m_outstanding + length > m_window.Bytes()) break;
            request.resize(request.size() + kSummaryCountBytes);
            PutLittleEndian(request.data() + request.size() - kSummaryCountBytes,
                            static_cast<uint64_t>(m_differing[m_nextRequest].index), kSummaryCountBytes);
            m_outstanding += length;
            ++m_nextRequest;
            ++count;
        }
        if (count == 0) return;
        const auto head = EncodeTaggedCount(kGetTag, count);
        std::copy(head.begin(), head.end(), request.begin());
        m_channel.Queue(request.data(), request.size());
    }

    // Each differing block checked and written, the sync, the root, the end.
    bool Blocks() {
        m_report.Event(ExchangeEventKind::Counted, m_result.differing);
        if (m_dryRun) {
            for (const Differing& block : m_differing) {
                m_result.differingBytes += static_cast<uint64_t>(m_layout.LengthOf(block.index));
                if (m_result.firstDiffering.size() < kFirstDifferingKept)
                    m_result.firstDiffering.push_back(block.index);
            }
            if (!m_channel.Send(EncodeSummaryTag(kSummaryEndTag))) return Over(ExchangeEnd::ConnectionLost);
            return Over(ExchangeEnd::Completed);
        }
        int64_t totalBytes = 0;
        for (const Differing& block : m_differing) totalBytes += m_layout.LengthOf(block.index);
        if (!m_differing.empty()) m_report.Phase(ExchangePhase::Transfer, m_result.differing, totalBytes);
        m_window = RequestWindow(m_roundTrip);
        m_window.Started();
        std::vector<uint8_t> block(m_differing.empty() ? 0 : static_cast<size_t>(m_layout.blockBytes));
        const int fd = fileno(m_file);
        int32_t received = 0;
        for (const Differing& wanted : m_differing) {
            QueueRequests();
            StrongHash theirs{};
            const auto length = static_cast<size_t>(m_layout.LengthOf(wanted.index));
            if (!m_channel.Receive(theirs.data(), theirs.size()) || !m_channel.Receive(block.data(), length))
                return Over(ExchangeEnd::ConnectionLost);
            m_outstanding -= static_cast<int64_t>(length);
            m_window.Arrived(static_cast<int64_t>(length));
            m_result.blockBytesReceived += length;
            ++received;
            // Nothing is written that is not the block its hash names, and the block the summary named.
            if (StrongHashOf(block.data(), length) != theirs ||
                std::memcmp(theirs.data(), wanted.learnt, wanted.learntBytes) != 0) {
                SetFailure(FailureCause::BlockMismatch, {0, m_channel.Peer(), {}, wanted.index, 0},
                           m_channel.Peer() + ": block " + std::to_string(wanted.index) +
                               " did not match its strong hash");
                return Over(ExchangeEnd::BlockMismatch);
            }
            if (!WriteAt(fd, block.data(), length, m_layout.StartOf(wanted.index)))
                return Over(ExchangeEnd::WriteFailed);
            m_hashes[static_cast<size_t>(wanted.index)] = theirs;
            ++m_result.written;
            m_result.bytesWritten += length;
            m_report.Progress(received, static_cast<int64_t>(m_result.bytesWritten));
        }
        m_report.Phase(ExchangePhase::Closing);
        if (m_result.written > 0 && !SyncToDisk(m_file)) return Over(ExchangeEnd::WriteFailed);
        // The copy as it now stands on the disk, by the own hashes with each written block's in its place.
        const StrongHash root = CopyRoot(std::span(m_hashes.data(), static_cast<size_t>(m_blocks)));
        if (!m_channel.Send(EncodeSummaryTag(kSummaryEndTag))) return Over(ExchangeEnd::ConnectionLost);
        if (root != m_serverRoot) {
            m_result.rootCheck = RootCheck::Mismatched;
            SetFailure(FailureCause::RootMismatch, {0, m_channel.Peer(), {}, 0, 0},
                       m_channel.Peer() + ": the repaired copy's root is not the good copy's");
            return Over(ExchangeEnd::RootMismatch);
        }
        m_result.rootCheck = RootCheck::Matched;
        return Over(ExchangeEnd::Completed);
    }

    Channel m_channel;
    FILE* m_file;
    const int64_t m_fileSize;
    const int32_t m_blockSizeKB;
    ExchangeReport m_report;
    std::unique_ptr<CrcPass> m_ownPass;
    CrcPass* m_pass;
    const bool m_dryRun;
    const int m_threads;
    const bool m_mayFallBack;
    const uint32_t m_firstSymbols;
    BlockLayout m_layout;
    int64_t m_blocks = 0;  // n
    ClientResult m_result;
    Clock::duration m_roundTrip{};
    std::vector<StrongHash> m_hashes;  // the own blocks', each written block's once it is
    std::vector<uint64_t> m_items;
    StrongHash m_serverRoot{};
    std::vector<int64_t> m_firstCounts;  // of the first symbols, for the estimate
    std::vector<Differing> m_differing;  // ascending
    RequestWindow m_window{Clock::duration{}};
    size_t m_nextRequest = 0;
    int64_t m_outstanding = 0;
};

}  // namespace

ClientResult RunSummaryClientExchange(SOCKET connection, FILE* file, int64_t fileSize, int32_t blockSizeKB,
                                      ExchangeObserver& observer, CrcPass* early, bool dryRun,
                                      const ChannelLimits& limits, int threads, bool mayFallBack,
                                      uint32_t firstSymbols) {
    SummaryClientExchange exchange(connection, file, fileSize, blockSizeKB, observer, early, dryRun, limits,
                                   threads, mayFallBack, firstSymbols);
    return exchange.Run();
}
