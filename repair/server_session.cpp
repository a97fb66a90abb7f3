#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "exchange_session.h"
#include "exchange_steps.h"
#include "paced_transfer.h"
#include "repair_globals.h"
#include "wire_messages.h"

namespace {

enum class Slot { Lost, End, Request };

// A request slot: three bytes, then the rest of the field unless they are the EndMarker.
Slot ReceiveRequestSlot(SOCKET connection, NumberField& field) {
    field.fill(0);
    if (!ReceiveExact(connection, field.data(), kEndMarkerBytes)) return Slot::Lost;
    if (IsEndMarker(field.data())) return Slot::End;
    if (!ReceiveExact(connection, field.data() + kEndMarkerBytes, kNumberFieldBytes - kEndMarkerBytes))
        return Slot::Lost;
    return Slot::Request;
}

// Reads block index of the good copy whole into buffer; false when it cannot.
bool ReadBlock(FILE* file, const BlockLayout& layout, int32_t index, std::vector<uint8_t>& buffer) {
    std::rewind(file);
    if (std::fseek(file, layout.StartOf(index), SEEK_SET) != 0) return false;
    const auto length = static_cast<size_t>(layout.LengthOf(index));
    return std::fread(buffer.data(), 1, length, file) == length;
}

// On a little-endian machine the list in memory is already its wire form, so
// no second copy of it is made.
bool SendCrcList(SOCKET connection, const std::vector<uint32_t>& crcs,
                 const std::function<void(const std::string&)>& onAck) {
    if constexpr (std::endian::native == std::endian::little) {
        return PacedSend(connection, reinterpret_cast<const uint8_t*>(crcs.data()), crcs.size() * 4, onAck);
    } else {
        const std::vector<uint8_t> list = EncodeCrcList(crcs);
        return PacedSend(connection, list.data(), list.size(), onAck);
    }
}

}  // namespace

ServerResult RunServerExchange(SOCKET connection, FILE* file, int32_t fileSize, ServerSessionUi& ui) {
    ServerResult result;
    const auto ended = [&result](ExchangeEnd end) {
        result.end = end;
        return result;
    };

    VersionOffer offer{};
    if (!ReceiveExact(connection, offer.data(), offer.size())) return ended(ExchangeEnd::ConnectionLost);
    result.peerVersion = TextOf(offer.data(), offer.size());
    if (result.peerVersion != g_versionText) {
        // The stop stands whether or not the verdict still reaches the client.
        Send(connection, EncodeVerdict(kVersionNo));
        return ended(ExchangeEnd::VersionStop);
    }
    if (!Send(connection, EncodeVerdict(kVersionOk))) return ended(ExchangeEnd::ConnectionLost);

    FileAnnounce announce{};
    if (!ReceiveExact(connection, announce.data(), announce.size()))
        return ended(ExchangeEnd::ConnectionLost);
    uint16_t blockSizeKB = 0;
    DecodeFileAnnounce(announce, result.peerFileSize, blockSizeKB);
    result.blockSizeKB = blockSizeKB;
    ui.FileAnnounced(result.peerFileSize, result.blockSizeKB);
    // No block count can be formed from a size the client never sends.
    if (blockSizeKB < 1 || blockSizeKB > kMaxBlockSizeKB) {
        Send(connection, EncodeVerdict(kFileNo));
        return ended(ExchangeEnd::BadBlockSize);
    }
    if (result.peerFileSize != fileSize) {
        Send(connection, EncodeVerdict(kFileNo));
        return ended(ExchangeEnd::SizeStop);
    }
    if (!Send(connection, EncodeVerdict(kFileOk))) return ended(ExchangeEnd::ConnectionLost);

    // The announced block size holds for the whole exchange.
    const BlockLayout layout = LayoutOf(fileSize, result.blockSizeKB);
    ui.SizesAgreed(layout.blockCount);
    ProgressMeter meter(ui.Bar());
    std::vector<uint32_t> crcs(static_cast<size_t>(layout.blockCount));
    RunChecksumPass(ui, file, layout, meter, crcs);

    ReadySignal ready{};
    if (!ReceiveExact(connection, ready.data(), ready.size())) return ended(ExchangeEnd::ConnectionLost);
    const std::string readyText = TextOf(ready.data(), ready.size());
    if (readyText != kReady) ui.LogText(readyText);

    const auto onAck = [&ui](const std::string& ackText) {
        if (ackText != kAck) ui.LogText("ok not recieved");
    };
    if (!SendCrcList(connection, crcs, onAck)) return ended(ExchangeEnd::ConnectionLost);

    NumberField field{};
    if (!ReceiveExact(connection, field.data(), field.size())) return ended(ExchangeEnd::ConnectionLost);
    if (!Send(connection, EncodeAck())) return ended(ExchangeEnd::ConnectionLost);
    bool isNumber = false;
    const int32_t differing = ParseDecimal(TextOf(field.data(), field.size()), isNumber);
    if (!isNumber || differing < 0 || differing > layout.blockCount) return ended(ExchangeEnd::BadRequest);
    if (differing == 0) return ended(ExchangeEnd::Completed);

    meter.Begin(differing, differing);
    Slot slot = ReceiveRequestSlot(connection, field);
    std::vector<uint8_t> block(static_cast<size_t>(layout.blockBytes));
    int32_t served = 0;
    ui.Activity(TransferredText(served, differing));
    while (slot == Slot::Request) {
        const int32_t index = ParseDecimal(TextOf(field.data(), field.size()), isNumber);
        if (!isNumber || index < 0 || index > layout.lastIndex) return ended(ExchangeEnd::BadRequest);
        // Only bytes read from the good copy just now are sent.
        if (!ReadBlock(file, layout, index, block)) return ended(ExchangeEnd::ReadFailed);
        if (!PacedSend(connection, block.data(), static_cast<size_t>(layout.LengthOf(index)), onAck))
            return ended(ExchangeEnd::ConnectionLost);
        meter.Tick(served);
        ++served;
        ui.Activity(TransferredText(served, differing));
        slot = ReceiveRequestSlot(connection, field);
    }
    return ended(slot == Slot::End ? ExchangeEnd::Completed : ExchangeEnd::ConnectionLost);
}
