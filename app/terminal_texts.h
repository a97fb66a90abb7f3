#pragma once
// The terminal's own words for what an exchange did: counts with thousands
// separators, sizes in binary units, and the summaries both sides print at
// their end.

#include <chrono>
#include <cstdint>
#include <string>

// "32,769".
std::string CountText(int64_t count);
// "512 bytes", "1.6 KiB", "512.0 MiB", "4.0 GiB".
std::string BytesText(uint64_t bytes);
// "0.21 s".
std::string SecondsText(double seconds);

struct ExchangeFigures {
    std::string file;
    std::string peer;         // "goodhost:5198", "10.0.0.7"
    int64_t blockCount = 0;   // K; 0 when the sizes were never agreed
    int64_t differing = 0;    // d
    int64_t blocksMoved = 0;  // client: written; server: sent
    uint64_t bytesMoved = 0;
    int64_t fileSize = 0;
    int32_t blockSizeKB = 0;
    double seconds = 0;
    int64_t summaryBytes = -1;  // client: what the good side's summary cost; -1 when none was read
    bool rootVerified = false;  // client: the copy was found to have the good copy's root
};

// How a client learnt what differs, said after its summary where it read a
// good side's summary: "checked with 412 bytes of summary; verified against
// the good copy's root" (the second part only once the root matched).
std::string SummaryCheckText(int64_t summaryBytes, bool rootVerified);

// The exchange a client spoke: "protocol: the summary exchange", or the
// exchange of lists, and why when the summary exchange was offered first.
std::string ProtocolText(bool summary, bool fellBack, const std::string& why);
// "repaired big.iso: 100 of 32,769 blocks (1.6 MiB of 512.0 MiB) fetched from goodhost:5198 in 0.21 s",
// and with a summary, "; " and its SummaryCheckText.
std::string ClientSummary(const ExchangeFigures& figures);
// A client's copy that needed nothing:
// "big.iso is identical: 32,769 blocks of 16 KB checked against goodhost:5198 in 0.21 s" (and the
// summary's words as in ClientSummary).
std::string ClientIdenticalText(const ExchangeFigures& figures);
// "served big.iso to 10.0.0.7: 100 of 32,769 blocks (1.6 MiB sent) in 0.21 s".
std::string ServerSummary(const ExchangeFigures& figures);
// "interrupted: 17,385 of 32,769 blocks repaired; run again to fetch the rest".
std::string ClientInterruptedText(const ExchangeFigures& figures);
// "interrupted: 17,385 of 32,769 blocks sent to 10.0.0.7", or "interrupted: no client came".
std::string ServerInterruptedText(const ExchangeFigures& figures, bool joined);
// What a client kept when its exchange ended early mid-repair:
// "17,385 of 32,769 blocks repaired and written to big.iso, 15,384 left; run again to fetch the rest".
std::string ClientKeptText(const ExchangeFigures& figures);
// The same for a server: "17,385 of 32,769 blocks sent to 10.0.0.7 before the exchange ended".
std::string ServerSentText(const ExchangeFigures& figures);

// A CRC-32 as checksum tools print it: 8 hexadecimal digits, "0B9D421D".
std::string CrcDigitsText(uint32_t crc);
// What came where a mendle server's verdict should be, named:
// "10.0.0.7:8088 answered with bytes that are not a mendle server's (it looks like an HTTP server)".
std::string ForeignAnswerText(const std::string& peer, const std::string& bytes);

// A log line's time: ISO 8601 in UTC, to the millisecond, "2026-12-25T15:04:05.123Z".
std::string LogTimeText(std::chrono::system_clock::time_point at);
// An address and port as people write them: "10.0.0.7:5198", "[::1]:5198",
// and "*:5198" for every local address (address empty). The log's one way of
// writing a peer.
std::string PeerText(const std::string& address, int64_t port);
// A client as the engine names it ("10.0.0.7:40312", "::1:40312"), written as PeerText writes it.
std::string ClientText(const std::string& peer);
