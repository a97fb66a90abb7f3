#include <vector>

#include "crc32.h"
#include "exchange_session.h"
#include "exchange_steps.h"
#include "paced_transfer.h"
#include "repair_globals.h"
#include "wire_messages.h"

namespace {

template <size_t N>
bool ReceiveText(SOCKET connection, std::string& text) {
    std::array<uint8_t, N> message{};
    if (!ReceiveExact(connection, message.data(), message.size())) return false;
    text = TextOf(message.data(), message.size());
    return true;
}

}  // namespace

ClientResult RunClientExchange(SOCKET connection, FILE* file, int32_t fileSize, int32_t blockSizeKB,
                               SessionUi& ui) {
    ClientResult result;
    const auto ended = [&result](ExchangeEnd end) {
        result.end = end;
        return result;
    };
    // The form keeps the size in range; anything else would announce a size the server refuses.
    if (blockSizeKB < 1 || blockSizeKB > kMaxBlockSizeKB) return ended(ExchangeEnd::BadBlockSize);

    std::string verdict;
    if (!Send(connection, EncodeVersionOffer(g_versionText)) ||
        !ReceiveText<kVerdictBytes>(connection, verdict))
        return ended(ExchangeEnd::ConnectionLost);
    if (verdict != kVersionOk) return ended(ExchangeEnd::VersionStop);
    if (!Send(connection, EncodeFileAnnounce(fileSize, static_cast<uint16_t>(blockSizeKB))) ||
        !ReceiveText<kVerdictBytes>(connection, verdict))
        return ended(ExchangeEnd::ConnectionLost);
    if (verdict != kFileOk) return ended(ExchangeEnd::SizeStop);

    const BlockLayout layout = LayoutOf(fileSize, blockSizeKB);
    ui.SizesAgreed(layout.blockCount);
    ProgressMeter meter(ui.Bar());
    const auto blockCount = static_cast<size_t>(layout.blockCount);
    std::vector<uint32_t> ownCrcs(blockCount);
    std::vector<uint8_t> serverList(4 * blockCount);  // the server's list as it travels
    RunChecksumPass(ui, file, layout, meter, ownCrcs);

    if (!Send(connection, EncodeReadySignal()) ||
        !PacedReceive(connection, serverList.data(), serverList.size()))
        return ended(ExchangeEnd::ConnectionLost);
    const auto differs = [&](int32_t index) {
        const auto at = static_cast<size_t>(index);
        return ownCrcs[at] != DecodeCrcEntry(serverList.data(), at);
    };
    for (int32_t i = 0; i <= layout.lastIndex; ++i) result.differing += differs(i) ? 1 : 0;
    const int32_t differing = result.differing;

    Ack countAck{};  // not examined
    if (!Send(connection, EncodeNumberField(differing)) ||
        !ReceiveExact(connection, countAck.data(), countAck.size()))
        return ended(ExchangeEnd::ConnectionLost);
    ui.LogNumber(differing);
    if (differing == 0) return ended(ExchangeEnd::Completed);

    meter.Begin(differing, differing);
    ui.LogNumber(meter.m_nTop);
    ui.LogNumber(meter.m_nInterval);
    std::vector<uint8_t> block(static_cast<size_t>(layout.blockBytes));
    int32_t requested = 0;
    ui.Activity(TransferredText(requested, differing));
    for (int32_t i = 0; i <= layout.lastIndex; ++i) {
        if (!differs(i)) continue;
        ++requested;
        if (!Send(connection, EncodeNumberField(i))) return ended(ExchangeEnd::ConnectionLost);
        std::rewind(file);
        if (std::fseek(file, layout.StartOf(i), SEEK_SET) != 0) return ended(ExchangeEnd::WriteFailed);
        const auto length = static_cast<size_t>(layout.LengthOf(i));
        // Nothing of a block is written before all of it arrived and matches the server's entry.
        if (!PacedReceive(connection, block.data(), length)) return ended(ExchangeEnd::ConnectionLost);
        if (~CrcKernelStep(kCrcInitial, block.data(), length) !=
            DecodeCrcEntry(serverList.data(), static_cast<size_t>(i)))
            return ended(ExchangeEnd::BlockMismatch);
        // Flushed at once, so a stopped exchange leaves only whole blocks behind.
        if (std::fwrite(block.data(), 1, length, file) != length || std::fflush(file) != 0)
            return ended(ExchangeEnd::WriteFailed);
        ++result.written;
        meter.Tick(requested);
        ui.Activity(TransferredText(requested, differing));
    }
    if (!Send(connection, EncodeEndMarker())) return ended(ExchangeEnd::ConnectionLost);
    return ended(ExchangeEnd::Completed);
}
