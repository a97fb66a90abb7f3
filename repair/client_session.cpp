#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "channel.h"
#include "client_steps.h"
#include "crc32.h"
#include "exchange_session.h"
#include "exchange_steps.h"
#include "failure_reason.h"
#include "paced_transfer.h"
#include "pacing_limits.h"
#include "wire_messages.h"

// Offsets beyond 2 GiB are cast to off_t here: every target builds with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8);

namespace {

using Clock = std::chrono::steady_clock;

template <size_t N>
bool ReceiveText(Channel& channel, std::string& text) {
    std::array<uint8_t, N> message{};
    if (!channel.Receive(message.data(), message.size())) return false;
    text = TextOf(message.data(), message.size());
    return true;
}

// Walks the indices whose entries differ, in ascending order.
class DifferingBlocks {
public:
    DifferingBlocks(const std::vector<uint32_t>& own, const std::vector<uint8_t>& serverList)
        : m_own(own), m_serverList(serverList) {}
    bool Differs(int64_t index) const {
        const auto at = static_cast<size_t>(index);
        return m_own[at] != DecodeCrcEntry(m_serverList.data(), at);
    }
    // The first differing index at or after from, or -1.
    int64_t NextFrom(int64_t from) const {
        const auto count = static_cast<int64_t>(m_own.size());
        for (int64_t i = from; i < count; ++i) {
            if (Differs(i)) return i;
        }
        return -1;
    }
    uint32_t ServerEntry(int64_t index) const {
        return DecodeCrcEntry(m_serverList.data(), static_cast<size_t>(index));
    }

private:
    const std::vector<uint32_t>& m_own;
    const std::vector<uint8_t>& m_serverList;
};

// The blocks still to request, queued as the window allows.
class RequestQueue {
public:
    RequestQueue(const DifferingBlocks& blocks, const BlockLayout& layout, bool lockStep,
                 RequestWindow& window)
        : m_blocks(blocks),
          m_layout(layout),
          m_lockStep(lockStep),
          m_window(window),
          m_next(blocks.NextFrom(0)) {}

    // Queues requests (and, when streaming, their acks) while the window has room.
    void Fill(Channel& channel) {
        while (m_next >= 0 &&
               (m_outstanding == 0 ||
                (!m_lockStep && m_outstanding + m_layout.LengthOf(m_next) <= m_window.Bytes()))) {
            const int32_t length = m_layout.LengthOf(m_next);
            channel.Queue(EncodeNumberField(m_next));
            if (!m_lockStep) QueueAcks(channel, static_cast<size_t>(length));
            m_outstanding += length;
            m_next = m_blocks.NextFrom(m_next + 1);
        }
    }
    void Arrived(int64_t length) {
        m_outstanding -= length;
        m_window.Arrived(length);
    }

private:
    const DifferingBlocks& m_blocks;
    const BlockLayout& m_layout;
    bool m_lockStep;
    RequestWindow& m_window;
    int64_t m_next;
    int64_t m_outstanding = 0;
};

// One exchange, phase by phase; each phase says whether the next one follows,
// and an end it reached is in m_result.
class ClientExchange {
public:
    ClientExchange(SOCKET connection, FILE* file, int64_t fileSize, int32_t blockSizeKB,
                   ExchangeObserver& observer, bool lockStep, CrcPass* early, bool dryRun,
                   const ChannelLimits& limits, int threads)
        : m_dryRun(dryRun),
          m_threads(threads),
          m_channel(connection, limits),
          m_file(file),
          m_fileSize(fileSize),
          m_blockSizeKB(blockSizeKB),
          m_report(observer),
          m_lockStep(lockStep),
          m_pass(early) {
        m_channel.SetQuietWatch([this](std::chrono::milliseconds quiet) { m_report.Quiet(quiet); });
    }

    ClientResult Run() {
        // The form keeps the size in range; anything else would announce a size the server refuses.
        if (!IsBlockSizeKB(m_blockSizeKB)) return Ended(ExchangeEnd::BadBlockSize);
        if (!ListFits(m_fileSize, m_blockSizeKB)) {
            m_result.smallestBlockSizeKB = SmallestFittingBlockSizeKB(m_fileSize);
            return Ended(ExchangeEnd::ListTooLong);
        }
        m_layout = LayoutOf(m_fileSize, m_blockSizeKB);
        // The own list does not wait for the verdicts: it is known from the file and the block size.
        if (m_pass == nullptr) {
            m_ownPass = StartChecksumPass(m_file, m_layout, nullptr, m_threads);
            m_pass = m_ownPass.get();
        }
        try {
            if (Handshake() && Lists() && Count()) Blocks();
        } catch (const std::bad_alloc&) {
            // The server's list or a block buffer could not be had: an end with its reason, never an abort.
            SetFailureReasonFromErrno("the exchange's lists and buffers", ENOMEM);
            return Ended(ExchangeEnd::NoResources);
        }
        // What the server is owed, queued behind receives that its sending
        // ahead answered at once (the count, the ready signal), leaves before
        // the end: an end with bytes left behind is no success.
        if (m_result.end == ExchangeEnd::Completed && !m_channel.Flush())
            m_result.end = ExchangeEnd::ConnectionLost;
        m_result.bytesSent = m_channel.BytesSent();
        m_result.bytesReceived = m_channel.BytesReceived();
        m_result.blockBytesReceived = m_result.bytesWritten;
        return m_result;
    }

    // Stops the pass at every end, a stop at a verdict included: it reads nothing more.
    ~ClientExchange() {
        if (m_pass != nullptr) m_pass->Stop();
    }
    ClientExchange(const ClientExchange&) = delete;
    ClientExchange& operator=(const ClientExchange&) = delete;

private:
    ClientResult Ended(ExchangeEnd end) {
        m_result.end = end;
        return m_result;
    }
    // The exchange ends here: no phase follows.
    bool Over(ExchangeEnd end) {
        m_result.end = end;
        return false;
    }

    // Version and file verdicts. Streaming, the offer, the announce, the ready
    // signal and the list's acks leave in one send: their bytes follow from the
    // file and the block size alone, and a server that refuses closes without
    // reading past what it refused. In lock-step each verdict is awaited first.
    bool Handshake() {
        const bool large = m_layout.fileSize >= kLargeFileBytes;  // only then the large form
        m_result.offeredVersion = large ? g_largeVersionText : g_versionText;
        const auto kb = static_cast<uint16_t>(m_blockSizeKB);
        const auto queueAnnounce = [&] {
            if (large) {
                m_channel.Queue(EncodeLargeFileAnnounce(m_layout.fileSize, kb));
            } else {
                m_channel.Queue(EncodeFileAnnounce(static_cast<int32_t>(m_layout.fileSize), kb));
            }
        };
        const Clock::time_point sent = Clock::now();
        m_channel.Queue(EncodeVersionOffer(m_result.offeredVersion.c_str()));
        if (!m_lockStep) {
            queueAnnounce();
            QueueReadyAndListAcks();
        }
        std::string verdict;
        if (!m_channel.Flush() || !ReceiveVerdict(verdict)) return Over(ExchangeEnd::ConnectionLost);
        m_roundTrip = Clock::now() - sent;
        if (verdict != kVersionOk) return Over(ExchangeEnd::VersionStop);
        if (m_lockStep) queueAnnounce();
        if (!m_channel.Flush() || !ReceiveVerdict(verdict)) return Over(ExchangeEnd::ConnectionLost);
        if (verdict != kFileOk) return Over(ExchangeEnd::SizeStop);
        return true;
    }

    // A verdict's text; its bytes as they came are kept for the end to name them.
    bool ReceiveVerdict(std::string& text) {
        Verdict message{};
        if (!m_channel.Receive(message.data(), message.size())) return false;
        m_result.verdict.assign(message.begin(), message.end());
        text = TextOf(message.data(), message.size());
        return true;
    }

    void QueueReadyAndListAcks() {
        m_channel.Queue(EncodeReadySignal());
        if (!m_lockStep) QueueAcks(m_channel, static_cast<size_t>(4 * m_layout.blockCount));
    }

    // The own list (its texts and steps shown now, in their order), then the server's.
    bool Lists() {
        m_report.Event(ExchangeEventKind::SizesAgreed, m_layout.blockCount, {}, m_blockSizeKB);
        // Meanwhile the connection is watched, so that its end stops the pass at once.
        const ChecksumPassEnd listed = RunChecksumPass(m_report, m_file, m_layout, m_ownCrcs, m_pass, [this] {
            return m_channel.Gather() && !m_channel.PeerClosed();
        });
        if (listed == ChecksumPassEnd::Failed) return Over(ExchangeEnd::NoResources);
        if (listed != ChecksumPassEnd::Listed) {
            // A close seen while the pass ran sets no reason of its own.
            if (FailureReason().empty()) SetPeerClosedFailure(m_channel.Peer());
            return Over(ExchangeEnd::ConnectionLost);
        }
        if (m_lockStep) QueueReadyAndListAcks();
        // The server may still be in its own checksum pass, or keep this client
        // waiting for a free slot: it answered the handshake.
        m_channel.SetExtraPatience(ChecksumPassAllowance(m_layout.fileSize) + kQueuedClientPatience,
                                   "its checksum pass and a wait for a free slot");
        m_serverList.resize(static_cast<size_t>(4 * m_layout.blockCount));
        if (!PacedReceive(m_channel, m_serverList.data(), m_serverList.size(), m_lockStep))
            return Over(ExchangeEnd::ConnectionLost);
        m_channel.SetExtraPatience({});
        return true;
    }

    // The count, and when streaming the first requests behind it, before the
    // count's ack (which is not examined) comes back.
    bool Count() {
        m_blocks = std::make_unique<DifferingBlocks>(m_ownCrcs, m_serverList);
        int32_t count = 0;
        for (int64_t i = 0; i <= m_layout.lastIndex; ++i) count += m_blocks->Differs(i) ? 1 : 0;
        m_result.differing = count;
        if (m_dryRun) return DryCount();
        m_channel.Queue(EncodeNumberField(count));
        m_window = RequestWindow(m_roundTrip);
        m_window.Started();
        m_requests = std::make_unique<RequestQueue>(*m_blocks, m_layout, m_lockStep, m_window);
        if (!m_lockStep) m_requests->Fill(m_channel);
        Ack countAck{};
        if (!m_channel.Receive(countAck.data(), countAck.size())) return Over(ExchangeEnd::ConnectionLost);
        m_report.Event(ExchangeEventKind::Counted, count);
        if (count == 0) return Over(ExchangeEnd::Completed);
        return true;
    }

    // A dry run asks for nothing: the count it sends is 0, and it keeps what it found.
    bool DryCount() {
        for (int64_t i = m_blocks->NextFrom(0); i >= 0; i = m_blocks->NextFrom(i + 1)) {
            m_result.differingBytes += static_cast<uint64_t>(m_layout.LengthOf(i));
            if (m_result.firstDiffering.size() < kFirstDifferingKept) m_result.firstDiffering.push_back(i);
        }
        m_channel.Queue(EncodeNumberField(0));
        Ack countAck{};
        if (!m_channel.Receive(countAck.data(), countAck.size())) return Over(ExchangeEnd::ConnectionLost);
        m_report.Event(ExchangeEventKind::Counted, m_result.differing);
        return Over(ExchangeEnd::Completed);
    }

    // Each differing block in ascending order, then the sync and the EndMarker.
    bool Blocks() {
        int64_t totalBytes = 0;
        for (int64_t i = m_blocks->NextFrom(0); i >= 0; i = m_blocks->NextFrom(i + 1))
            totalBytes += m_layout.LengthOf(i);
        m_report.Phase(ExchangePhase::Transfer, m_result.differing, totalBytes);
        std::vector<uint8_t> block(static_cast<size_t>(m_layout.blockBytes));
        int32_t requested = 0;
        const int fd = fileno(m_file);
        for (int64_t i = m_blocks->NextFrom(0); i >= 0; i = m_blocks->NextFrom(i + 1)) {
            ++requested;
            m_requests->Fill(m_channel);
            const auto length = static_cast<size_t>(m_layout.LengthOf(i));
            // Nothing of a block is written before all of it arrived and matches the server's entry.
            if (!PacedReceive(m_channel, block.data(), length, m_lockStep))
                return Over(ExchangeEnd::ConnectionLost);
            m_requests->Arrived(m_layout.LengthOf(i));
            if (~CrcKernelStep(kCrcInitial, block.data(), length) != m_blocks->ServerEntry(i))
                return Over(ExchangeEnd::BlockMismatch);
            // Straight to the file: a stopped exchange leaves only whole blocks behind.
            if (!WriteAt(fd, block.data(), length, m_layout.StartOf(i)))
                return Over(ExchangeEnd::WriteFailed);
            ++m_result.written;
            m_result.bytesWritten += length;
            m_report.Progress(requested, static_cast<int64_t>(m_result.bytesWritten));
        }
        m_report.Phase(ExchangePhase::Closing);
        // The end is told only once every block is safely on the disk.
        if (!SyncToDisk(m_file)) return Over(ExchangeEnd::WriteFailed);
        if (!m_channel.Send(EncodeEndMarker())) return Over(ExchangeEnd::ConnectionLost);
        return Over(ExchangeEnd::Completed);
    }

    bool m_dryRun;
    const int m_threads;
    Channel m_channel;
    FILE* m_file;
    const int64_t m_fileSize;
    const int32_t m_blockSizeKB;
    BlockLayout m_layout;  // once the block size is known to be one
    ExchangeReport m_report;
    const bool m_lockStep;
    std::unique_ptr<CrcPass> m_ownPass;
    CrcPass* m_pass;
    ClientResult m_result;
    Clock::duration m_roundTrip{};
    std::vector<uint32_t> m_ownCrcs;
    std::vector<uint8_t> m_serverList;  // the server's list as it travels
    std::unique_ptr<DifferingBlocks> m_blocks;
    RequestWindow m_window{Clock::duration{}};
    std::unique_ptr<RequestQueue> m_requests;
};

}  // namespace

// The whole of count bytes at offset, written in place; false when a write fails.
bool WriteAt(int fd, const uint8_t* data, size_t count, int64_t offset) {
    while (count > 0) {
        const ssize_t wrote = pwrite(fd, data, count, static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // The reason names where the block went.
            SetFileFailureReason("write", offset, wrote < 0 ? errno : ENOSPC);
            return false;
        }
        data += wrote;
        count -= static_cast<size_t>(wrote);
        offset += wrote;
    }
    return true;
}

// The repaired blocks on the disk itself, not only in the system's cache.
bool SyncToDisk(FILE* file) {
    if (std::fflush(file) == 0 && fsync(fileno(file)) == 0) return true;
    SetFileFailureReason("sync", -1, errno);
    return false;
}

ClientResult RunClientExchange(SOCKET connection, FILE* file, int64_t fileSize, int32_t blockSizeKB,
                               ExchangeObserver& observer, bool lockStep, CrcPass* early, bool dryRun,
                               const ChannelLimits& limits, int threads) {
    ClientExchange exchange(connection, file, fileSize, blockSizeKB, observer, lockStep, early, dryRun,
                            limits, threads);
    return exchange.Run();
}
