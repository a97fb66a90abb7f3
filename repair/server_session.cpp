#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "exchange_session.h"
#include "channel.h"
#include "exchange_steps.h"
#include "paced_transfer.h"
#include "repair_globals.h"
#include "wire_messages.h"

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

// Reads block index of the good copy whole into buffer; false when it cannot.
bool ReadBlock(FILE* file, const BlockLayout& layout, int64_t index, std::vector<uint8_t>& buffer) {
    std::rewind(file);
    if (fseeko(file, static_cast<off_t>(layout.StartOf(index)), SEEK_SET) != 0) return false;
    const auto length = static_cast<size_t>(layout.LengthOf(index));
    return std::fread(buffer.data(), 1, length, file) == length;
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

}  // namespace

ServerResult RunServerExchange(SOCKET connection, FILE* file, int64_t fileSize, ServerSessionUi& ui,
                               bool lockStep) {
    ServerResult result;
    Channel channel(connection);
    const size_t window = lockStep ? kLockStepWindow : kStreamingWindow;
    const auto ended = [&result](ExchangeEnd end) {
        result.end = end;
        return result;
    };
    // A stop at a verdict stands whether or not the verdict still reaches the client.
    const auto refused = [&](const char* verdict, ExchangeEnd end) {
        channel.Send(EncodeVerdict(verdict));
        return ended(end);
    };

    VersionOffer offer{};
    if (!channel.Receive(offer.data(), offer.size())) return ended(ExchangeEnd::ConnectionLost);
    result.peerVersion = TextOf(offer.data(), offer.size());
    const bool large = result.peerVersion == g_largeVersionText;
    if (result.peerVersion != g_versionText && !large) return refused(kVersionNo, ExchangeEnd::VersionStop);
    if (!channel.Send(EncodeVerdict(kVersionOk))) return ended(ExchangeEnd::ConnectionLost);

    uint16_t blockSizeKB = 0;
    if (large) {
        LargeFileAnnounce announce{};
        if (!channel.Receive(announce.data(), announce.size())) return ended(ExchangeEnd::ConnectionLost);
        DecodeLargeFileAnnounce(announce, result.peerFileSize, blockSizeKB);
    } else {
        FileAnnounce announce{};
        if (!channel.Receive(announce.data(), announce.size())) return ended(ExchangeEnd::ConnectionLost);
        int32_t size = 0;
        DecodeFileAnnounce(announce, size, blockSizeKB);
        result.peerFileSize = size;
    }
    result.blockSizeKB = blockSizeKB;
    ui.FileAnnounced(result.peerFileSize, result.blockSizeKB);
    // No block count can be formed from a size the client never sends.
    if (!IsBlockSizeKB(blockSizeKB)) return refused(kFileNo, ExchangeEnd::BadBlockSize);
    if (result.peerFileSize != fileSize) return refused(kFileNo, ExchangeEnd::SizeStop);
    // A list longer than either side takes: the client should have asked for larger blocks.
    if (!ListFits(fileSize, blockSizeKB)) return refused(kFileNo, ExchangeEnd::BadBlockSize);
    if (!channel.Send(EncodeVerdict(kFileOk))) return ended(ExchangeEnd::ConnectionLost);

    // The announced block size holds for the whole exchange.
    const BlockLayout layout = LayoutOf(fileSize, result.blockSizeKB);
    ui.SizesAgreed(layout.blockCount);
    ProgressMeter meter(ui.Bar());
    std::vector<uint32_t> crcs(static_cast<size_t>(layout.blockCount));
    RunChecksumPass(ui, file, layout, meter, crcs);

    // The client's own pass may take longer than ours; its ready signal ends it.
    channel.SetExtraPatience(ChecksumPassAllowance(fileSize));
    ReadySignal ready{};
    if (!channel.Receive(ready.data(), ready.size())) return ended(ExchangeEnd::ConnectionLost);
    channel.SetExtraPatience({});
    const std::string readyText = TextOf(ready.data(), ready.size());
    if (readyText != kReady) ui.LogText(readyText);

    const auto onAck = [&ui](const std::string& ackText) {
        if (ackText != kAck) ui.LogText(kAckNotReceivedLog);
    };
    if (!SendCrcList(channel, crcs, window, onAck)) return ended(ExchangeEnd::ConnectionLost);

    NumberField field{};
    if (!channel.Receive(field.data(), field.size())) return ended(ExchangeEnd::ConnectionLost);
    // Goes out with whatever the next receive waits for.
    channel.Queue(EncodeAck());
    bool isNumber = false;
    const int32_t differing = ParseDecimal(TextOf(field.data(), field.size()), isNumber);
    if (!isNumber || differing < 0 || differing > layout.blockCount) {
        channel.Flush();
        return ended(ExchangeEnd::BadRequest);
    }
    if (differing == 0) return ended(channel.Flush() ? ExchangeEnd::Completed : ExchangeEnd::ConnectionLost);

    meter.Begin(differing, differing);
    Slot slot = ReceiveRequestSlot(channel, field);
    std::vector<uint8_t> block(static_cast<size_t>(layout.blockBytes));
    int32_t served = 0;
    ui.Activity(TransferredText(served, differing));
    while (slot == Slot::Request) {
        const int32_t index = ParseDecimal(TextOf(field.data(), field.size()), isNumber);
        // An index outside the file, or a request beyond the count it announced.
        if (!isNumber || index < 0 || index > layout.lastIndex || served == differing)
            return ended(ExchangeEnd::BadRequest);
        // Only bytes read from the good copy just now are sent.
        if (!ReadBlock(file, layout, index, block)) return ended(ExchangeEnd::ReadFailed);
        if (!PacedSend(channel, block.data(), static_cast<size_t>(layout.LengthOf(index)), window, onAck))
            return ended(ExchangeEnd::ConnectionLost);
        meter.Tick(served);
        ++served;
        ui.Activity(TransferredText(served, differing));
        slot = ReceiveRequestSlot(channel, field);
    }
    return ended(slot == Slot::End ? ExchangeEnd::Completed : ExchangeEnd::ConnectionLost);
}
