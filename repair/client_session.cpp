#include <unistd.h>

#include <vector>

#include "channel.h"
#include "crc32.h"
#include "exchange_session.h"
#include "exchange_steps.h"
#include "paced_transfer.h"
#include "wire_messages.h"

namespace {

template <size_t N>
bool ReceiveText(Channel& channel, std::string& text) {
    std::array<uint8_t, N> message{};
    if (!channel.Receive(message.data(), message.size())) return false;
    text = TextOf(message.data(), message.size());
    return true;
}

// Requests go out ahead of the blocks they ask for, each with its acks, while
// no more than this much requested block data is still to come: 8 MiB keeps a
// 20 ms path busy at 400 MB/s, and it costs the client nothing but socket
// buffers, since every block is read into one buffer as it arrives.
constexpr int64_t kRequestWindowBytes = int64_t{8} << 20;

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
    RequestQueue(const DifferingBlocks& blocks, const BlockLayout& layout, bool lockStep)
        : m_blocks(blocks), m_layout(layout), m_lockStep(lockStep), m_next(blocks.NextFrom(0)) {}

    // Queues requests (and, when streaming, their acks) while the window has room.
    void Fill(Channel& channel) {
        while (m_next >= 0 &&
               (m_outstanding == 0 ||
                (!m_lockStep && m_outstanding + m_layout.LengthOf(m_next) <= kRequestWindowBytes))) {
            const int32_t length = m_layout.LengthOf(m_next);
            channel.Queue(EncodeNumberField(m_next));
            if (!m_lockStep) QueueAcks(channel, static_cast<size_t>(length));
            m_outstanding += length;
            m_next = m_blocks.NextFrom(m_next + 1);
        }
    }
    void Arrived(int64_t length) { m_outstanding -= length; }

private:
    const DifferingBlocks& m_blocks;
    const BlockLayout& m_layout;
    bool m_lockStep;
    int64_t m_next;
    int64_t m_outstanding = 0;
};

// The repaired blocks on the disk itself, not only in the system's cache.
bool SyncToDisk(FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

}  // namespace

ClientResult RunClientExchange(SOCKET connection, FILE* file, int64_t fileSize, int32_t blockSizeKB,
                               SessionUi& ui, bool lockStep) {
    ClientResult result;
    const auto ended = [&result](ExchangeEnd end) {
        result.end = end;
        return result;
    };
    // The form keeps the size in range; anything else would announce a size the server refuses.
    if (!IsBlockSizeKB(blockSizeKB)) return ended(ExchangeEnd::BadBlockSize);
    if (!ListFits(fileSize, blockSizeKB)) {
        result.smallestBlockSizeKB = SmallestFittingBlockSizeKB(fileSize);
        return ended(ExchangeEnd::ListTooLong);
    }
    Channel channel(connection);

    // Only a file beyond the 32-bit sizes is offered in the large form.
    const bool large = fileSize >= kLargeFileBytes;
    result.offeredVersion = large ? g_largeVersionText : g_versionText;
    // Each verdict is awaited before anything that depends on it is sent.
    std::string verdict;
    if (!channel.Send(EncodeVersionOffer(result.offeredVersion.c_str())) ||
        !ReceiveText<kVerdictBytes>(channel, verdict))
        return ended(ExchangeEnd::ConnectionLost);
    if (verdict != kVersionOk) return ended(ExchangeEnd::VersionStop);
    const auto kb = static_cast<uint16_t>(blockSizeKB);
    const bool announced = large ? channel.Send(EncodeLargeFileAnnounce(fileSize, kb))
                                 : channel.Send(EncodeFileAnnounce(static_cast<int32_t>(fileSize), kb));
    if (!announced || !ReceiveText<kVerdictBytes>(channel, verdict))
        return ended(ExchangeEnd::ConnectionLost);
    if (verdict != kFileOk) return ended(ExchangeEnd::SizeStop);

    const BlockLayout layout = LayoutOf(fileSize, blockSizeKB);
    ui.SizesAgreed(layout.blockCount);
    ProgressMeter meter(ui.Bar());
    const auto blockCount = static_cast<size_t>(layout.blockCount);
    std::vector<uint32_t> ownCrcs(blockCount);
    std::vector<uint8_t> serverList(4 * blockCount);  // the server's list as it travels
    RunChecksumPass(ui, file, layout, meter, ownCrcs);

    // The list's length is known, so are its acks: they go out with the ready signal.
    channel.Queue(EncodeReadySignal());
    if (!lockStep) QueueAcks(channel, serverList.size());
    // The server may still be in its own checksum pass.
    channel.SetExtraPatience(ChecksumPassAllowance(fileSize));
    if (!PacedReceive(channel, serverList.data(), serverList.size(), lockStep))
        return ended(ExchangeEnd::ConnectionLost);
    channel.SetExtraPatience({});
    const DifferingBlocks blocks(ownCrcs, serverList);
    int32_t count = 0;
    for (int64_t i = 0; i <= layout.lastIndex; ++i) count += blocks.Differs(i) ? 1 : 0;
    result.differing = count;

    // The count, and when streaming the first requests behind it, before the
    // count's ack (which is not examined) comes back.
    channel.Queue(EncodeNumberField(count));
    RequestQueue requests(blocks, layout, lockStep);
    if (!lockStep) requests.Fill(channel);
    Ack countAck{};
    if (!channel.Receive(countAck.data(), countAck.size())) return ended(ExchangeEnd::ConnectionLost);
    ui.LogNumber(count);
    if (count == 0) return ended(ExchangeEnd::Completed);

    meter.Begin(count, count);
    ui.LogNumber(meter.m_nTop);
    ui.LogNumber(meter.m_nInterval);
    std::vector<uint8_t> block(static_cast<size_t>(layout.blockBytes));
    int32_t requested = 0;
    ui.Activity(TransferredText(requested, count));
    for (int64_t i = blocks.NextFrom(0); i >= 0; i = blocks.NextFrom(i + 1)) {
        ++requested;
        requests.Fill(channel);
        std::rewind(file);
        if (fseeko(file, static_cast<off_t>(layout.StartOf(i)), SEEK_SET) != 0)
            return ended(ExchangeEnd::WriteFailed);
        const auto length = static_cast<size_t>(layout.LengthOf(i));
        // Nothing of a block is written before all of it arrived and matches the server's entry.
        if (!PacedReceive(channel, block.data(), length, lockStep)) return ended(ExchangeEnd::ConnectionLost);
        requests.Arrived(layout.LengthOf(i));
        if (~CrcKernelStep(kCrcInitial, block.data(), length) != blocks.ServerEntry(i))
            return ended(ExchangeEnd::BlockMismatch);
        // Flushed at once, so a stopped exchange leaves only whole blocks behind.
        if (std::fwrite(block.data(), 1, length, file) != length || std::fflush(file) != 0)
            return ended(ExchangeEnd::WriteFailed);
        ++result.written;
        meter.Tick(requested);
        ui.Activity(TransferredText(requested, count));
    }
    // The end is told only once every block is safely on the disk.
    if (!SyncToDisk(file)) return ended(ExchangeEnd::WriteFailed);
    if (!channel.Send(EncodeEndMarker())) return ended(ExchangeEnd::ConnectionLost);
    return ended(ExchangeEnd::Completed);
}
