/*
 * Turns the outcome and figures of an exchange into display text, and shares no state between
 * calls. EndTextsOf picks fixed log and status texts by how the exchange ended; where it gives a
 * null status, StopBoxText builds the message from the result. The remaining functions fill printf
 * formats through bounded local buffers, so overlong text is cut, not overrun.
 */
#include "form_texts.h"

#include <cstdio>

#include "status_texts.h"
#include "engine.h"

// Callers must test status for null before making a string of it.
EndTexts EndTextsOf(ExchangeEnd end) {
    switch (end) {
        case ExchangeEnd::Completed: return {kDoneLog, kCompletedText};
        case ExchangeEnd::VersionStop: return {kVersionsDontMatchLog, nullptr};
        case ExchangeEnd::SizeStop: return {kFileSizesDontMatchLog, nullptr};
        case ExchangeEnd::ConnectionLost: return {kConnectionLostLog, kConnectionLostStatus};
        case ExchangeEnd::BadBlockSize: return {kBadBlockSizeLog, kBadBlockSizeStatus};
        case ExchangeEnd::BadRequest: return {kBadRequestLog, kBadRequestStatus};
        case ExchangeEnd::ReadFailed: return {kReadFailedLog, kReadFailedStatus};
        case ExchangeEnd::WriteFailed: return {kWriteFailedLog, kWriteFailedStatus};
        case ExchangeEnd::BlockMismatch: return {kBlockMismatchLog, kBlockMismatchStatus};
        case ExchangeEnd::ListTooLong: return {kListTooLongLog, kListTooLongStatus};
        case ExchangeEnd::RootMismatch: return {kRootMismatchLog, kRootMismatchStatus};
        // Listed by name without a default, so a compiler that checks enum switches can point out
        // a newly added end.
        case ExchangeEnd::Stopped:
        case ExchangeEnd::CannotOpen:
        case ExchangeEnd::CannotConnect:
        case ExchangeEnd::CannotListen:
        case ExchangeEnd::NoResources: break;
    }
    return {kStoppedLog, kStoppedText};
}

// Call it only for a version or size stop: every end but VersionStop gets the size box.
std::string StopBoxText(const ExchangeResult& result, bool server) {
    if (result.end == ExchangeEnd::VersionStop) {
        if (server)
            return FormatText(kServerVersionBoxFormat, result.peerVersion.substr(0, 8), g_versionText);
        std::string text = FormatText(kClientVersionBoxFormat, result.offeredVersion);
        // Only the large form can be the reason: a server that knows only 32-bit sizes.
        if (result.offeredVersion == g_largeVersionText) text += kLargeFormRefusedText;
        return text;
    }
    return server ? FormatNumbers(kServerSizeBoxFormat, result.peerFileSize, result.fileSize)
                  : FormatNumbers(kClientSizeBoxFormat, result.fileSize);
}

std::string TransferredText(int64_t done, int64_t total) {
    char text[64] = {};
    // The casts must match the format's two conversions, since printf cannot check argument
    // widths.
    std::snprintf(text, sizeof text, kTransferredFormat, static_cast<int32_t>(done),
                  static_cast<int32_t>(total));
    return text;
}

std::string ListeningText(const std::string& address, int64_t port) {
    char text[96] = {};
    if (address.empty()) {
        std::snprintf(text, sizeof text, kListeningEverywhereFormat, static_cast<unsigned>(port));
    } else {
        std::snprintf(text, sizeof text, kListeningOnFormat, address.c_str(), static_cast<unsigned>(port));
    }
    return text;
}

// The format may hold only string conversions, two at most; with one, b is passed but ignored.
// Results stop at 511 characters.
std::string FormatText(const char* format, const std::string& a, const std::string& b) {
    char text[512] = {};
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
    return text;
}

// Taking long long keeps the arguments right for %lld even where int64_t is long.
std::string FormatNumbers(const char* format, long long a, long long b) {
    char text[512] = {};
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}
