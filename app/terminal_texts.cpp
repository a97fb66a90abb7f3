/*
 * Builds the sentences the terminal prints about an exchange, each returned as a new string, with
 * no state kept between calls. CountText, BytesText and SecondsText format single numbers, and the
 * sentence builders join these with the names and figures of an ExchangeFigures. WithSummaryCheck
 * adds the closing words that the two client summaries share. The functions at the end stand
 * apart: they write checksums, unexpected answers, log times and peer addresses, where ClientText
 * splits a peer and hands its parts to PeerText.
 */
#include "terminal_texts.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "engine.h"

// The digits are grouped without the sign, which goes back on last, so that no comma can follow
// it: -123456 gives "-123,456".
std::string CountText(int64_t count) {
    std::string digits = std::to_string(count < 0 ? -count : count);
    // Working from right to left, an insertion never shifts a position still to come: "1234567"
    // becomes "1234,567" at 4, then "1,234,567" at 1.
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return count < 0 ? "-" + digits : digits;
}

// Exact below 1024, one decimal from there on: 1,638,400 bytes are 1600 KiB, then 1.5625 MiB,
// printed as "1.6 MiB".
std::string BytesText(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    // Indexes kUnits. The loop's bound keeps it at EiB at the latest, which is enough because a
    // uint64_t ends just short of 16 EiB.
    size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": the next unit reads better.
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32] = {};
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string SecondsText(double seconds) {
    char text[32] = {};
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// summary wins over fellBack, and why is used only for the fallback.
std::string ProtocolText(bool summary, bool fellBack, const std::string& why) {
    if (summary) return "protocol: the summary exchange";
    if (fellBack) return "protocol: the exchange of lists, after the summary exchange was offered: " + why;
    return "protocol: the exchange of lists";
}

std::string SummaryCheckText(int64_t summaryBytes, bool rootVerified) {
    std::string text =
        "checked with " + CountText(summaryBytes) + (summaryBytes == 1 ? " byte" : " bytes") + " of summary";
    if (rootVerified) text += "; verified against the good copy's root";
    return text;
}

namespace {

std::string WithSummaryCheck(std::string text, const ExchangeFigures& figures) {
    // Zero bytes still count as a summary that was read; only a negative figure leaves the
    // sentence as it came.
    if (figures.summaryBytes >= 0)
        text += "; " + SummaryCheckText(figures.summaryBytes, figures.rootVerified);
    return text;
}

}  // namespace

std::string ClientSummary(const ExchangeFigures& figures) {
    return WithSummaryCheck("repaired " + figures.file + ": " + CountText(figures.blocksMoved) + " of " +
                                CountText(figures.blockCount) + " blocks (" + BytesText(figures.bytesMoved) +
                                " of " + BytesText(static_cast<uint64_t>(figures.fileSize)) +
                                ") fetched from " + figures.peer + " in " + SecondsText(figures.seconds),
                            figures);
}

std::string ClientIdenticalText(const ExchangeFigures& figures) {
    return WithSummaryCheck(figures.file + " is identical: " + CountText(figures.blockCount) + " blocks of " +
                                std::to_string(figures.blockSizeKB) + " KB checked against " + figures.peer +
                                " in " + SecondsText(figures.seconds),
                            figures);
}

std::string ServerSummary(const ExchangeFigures& figures) {
    return "served " + figures.file + " to " + figures.peer + ": " + CountText(figures.blocksMoved) + " of " +
           CountText(figures.blockCount) + " blocks (" + BytesText(figures.bytesMoved) + " sent) in " +
           SecondsText(figures.seconds);
}

std::string ClientInterruptedText(const ExchangeFigures& figures) {
    // Without a count of differing blocks the other sentence would read "0 of 0 blocks repaired".
    if (figures.differing <= 0) return "interrupted: nothing repaired; run again to repair " + figures.file;
    return "interrupted: " + CountText(figures.blocksMoved) + " of " + CountText(figures.differing) +
           " blocks repaired; run again to fetch the rest";
}

std::string ServerInterruptedText(const ExchangeFigures& figures, bool joined) {
    if (!joined) return "interrupted: no client came";
    return "interrupted: " + CountText(figures.blocksMoved) + " of " + CountText(figures.differing) +
           " blocks sent to " + figures.peer;
}

// Expects blocksMoved to be at most differing, or the count left would be printed with a minus
// sign.
std::string ClientKeptText(const ExchangeFigures& figures) {
    return CountText(figures.blocksMoved) + " of " + CountText(figures.differing) +
           " blocks repaired and written to " + figures.file + ", " +
           CountText(figures.differing - figures.blocksMoved) + " left; run again to fetch the rest";
}

std::string ServerSentText(const ExchangeFigures& figures) {
    return CountText(figures.blocksMoved) + " of " + CountText(figures.differing) + " blocks sent to " +
           figures.peer + " before the exchange ended";
}

std::string CrcDigitsText(uint32_t crc) {
    char text[16] = {};
    // Leading zeros are kept, so 0x2A prints as "0000002A".
    std::snprintf(text, sizeof text, "%08" PRIX32, crc);
    return text;
}

std::string ForeignAnswerText(const std::string& peer, const std::string& bytes) {
    std::string text = peer + " answered with bytes that are not a mendle server's";
    // rfind from position 0 can match only at the start, so this tests a prefix and does not
    // search the rest of the bytes.
    if (bytes.rfind("HTTP/", 0) == 0) return text + " (it looks like an HTTP server)";
    if (bytes.rfind("SSH-", 0) == 0) return text + " (it looks like an SSH server)";
    // What came, with every byte that is not printable written as \xNN.
    std::string shown;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xFF would otherwise widen to a negative number and
        // print as more than two digits.
        const auto byte = static_cast<unsigned char>(c);
        // The quote and the backslash are escaped too, as \x22 and \x5C, so that neither can be
        // taken for the closing quote or for the start of an escape.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            shown += c;
        } else {
            char escaped[8] = {};
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
            shown += escaped;
        }
    }
    return text + " (\"" + shown + "\")";
}

std::string LogTimeText(std::chrono::system_clock::time_point at) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    // Division and remainder both round toward zero, so one millisecond before 1970 gives 0
    // seconds and -1 ms; the step below turns that into second -1 and 999 ms,
    // "1969-12-31T23:59:59.999Z".
    auto ms = sinceEpoch.count() % 1000;
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
    if (ms < 0) {  // before 1970: the second before, and the milliseconds into it
        ms += 1000;
        --seconds;
    }
    std::tm utc{};
    // Fills the caller's own struct, where gmtime would use one shared by all threads.
    gmtime_r(&seconds, &utc);
    char text[40] = {};
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime has no milliseconds, so they are written over its terminating NUL, padded to three
    // digits.
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms));
    return text;
}

std::string PeerText(const std::string& address, int64_t port) {
    if (address.empty()) return "*:" + std::to_string(port);
    std::string host = address;
    // An address may come with or without its brackets; both reach HostPortText bare.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPortText(host, static_cast<uint16_t>(port));
}

std::string ClientText(const std::string& peer) {
    const size_t colon = peer.rfind(':');
    // The last colon is the one before the port, so "::1:40312" splits into "::1" and "40312". A
    // peer that opens with a bracket is already in its written form. The npos test must come
    // first: it keeps front() from being called on an empty string.
    if (colon == std::string::npos || peer.front() == '[') return peer;
    const std::string port = peer.substr(colon + 1);
    // What follows the colon must be one to five digits, otherwise the peer is returned as it
    // came. This also means stoll below cannot throw.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return peer;
    return PeerText(peer.substr(0, colon), std::stoll(port));
}
