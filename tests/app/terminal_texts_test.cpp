// The terminal's lines: the form's status lines printed as the window would
// change them, and the terminal's own words for counts, sizes and summaries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "status_lines.h"
#include "terminal_texts.h"

namespace {

// Pins the exact wording of the terminal's output. StatusLines writes to a temporary stream that
// Printed reads back, while the formatting functions are compared with tables of inputs and
// literal results. The summary test fills one ExchangeFigures and changes a few fields between its
// checks, so an expectation there depends on all assignments above it and their order matters. A
// changed separator, plural or rounding fails here.
std::string Printed(FILE* file) {
    // The same FILE was written until now, and C asks for a flush or a repositioning before it may
    // be read.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    // c is an int so that EOF stays distinct from the byte 0xFF; the cast comes only after the
    // test.
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
}

TEST(StatusLines, PrintsEachChangeOnceUnderItsLabelInTheFormsOrder) {
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int cleared = 0;
    StatusLines lines(out, [&] { ++cleared; });
    // Set out of order: Show prints in the form's order.
    lines.Set(StatusLine::Segments, "2 = 0.01 KB of data");
    lines.Set(StatusLine::FileStatus, "File a.bin opened.");
    lines.Set(StatusLine::ConnDetail, " ");  // blank: never printed
    lines.Show();
    lines.Put(StatusLine::FileStatus, "File a.bin opened.");  // unchanged
    lines.Put(StatusLine::Activity, "Idle");                  // the form's default: unchanged
    lines.Put(StatusLine::ConnDetail, "Connections Closed");
    // The blank prints nothing, yet it replaces the remembered value, so the same text counts as a
    // change on the next Put.
    lines.Put(StatusLine::ConnDetail, " ");
    lines.Put(StatusLine::ConnDetail, "Connections Closed");  // shown again after the blank
    lines.Put(StatusLine::Crc, "CBF43926");
    EXPECT_EQ(Printed(out),
              "File Status: File a.bin opened.\n"
              "No.of Segments: 2 = 0.01 KB of data\n"
              "Connection Status: Connections Closed\n"
              "Connection Status: Connections Closed\n"
              "CRC-32 Calc / Transfer Status: CBF43926\n");
    // Two lines come from Show, then "Connections Closed" twice and the checksum: five. The
    // unchanged Puts and the blank neither print nor clear.
    EXPECT_EQ(cleared, 5) << "the bar is cleared before each printed line";
    std::fclose(out);
}

TEST(TerminalTexts, CountsAndSizes) {
    const std::pair<int64_t, const char*> counts[] = {
        {0, "0"},          {999, "999"},           {1000, "1,000"},
        {32769, "32,769"}, {1234567, "1,234,567"}, {-4200, "-4,200"}};
    for (const auto& [count, text] : counts) EXPECT_EQ(CountText(count), text);
    // Below 1024 the count is exact, from there it has one decimal: 1638 / 1024 = 1.5996 reads
    // 1.6. 1048575 bytes would round to 1024.0 KiB, so the unit steps up instead.
    const std::pair<uint64_t, const char*> sizes[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1638, "1.6 KiB"},
        {1048575, "1.0 MiB"},  // not "1024.0 KiB"
        {uint64_t{512} << 20, "512.0 MiB"},
        {uint64_t{4} << 30, "4.0 GiB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(BytesText(bytes), text) << bytes;
}

TEST(TerminalTexts, Summaries) {
    ExchangeFigures figures;
    figures.file = "big.iso";
    figures.peer = "goodhost:5198";
    figures.blockCount = 32769;
    figures.differing = 100;
    figures.blocksMoved = 100;
    // 1,638,400 bytes are 1.5625 MiB, shown as 1.6 MiB.
    figures.bytesMoved = 100 * 16384;
    figures.fileSize = int64_t{512} << 20;
    figures.seconds = 0.213;
    EXPECT_EQ(
        ClientSummary(figures),
        "repaired big.iso: 100 of 32,769 blocks (1.6 MiB of 512.0 MiB) fetched from goodhost:5198 in 0.21 s");
    figures.peer = "10.0.0.7";
    EXPECT_EQ(ServerSummary(figures),
              "served big.iso to 10.0.0.7: 100 of 32,769 blocks (1.6 MiB sent) in 0.21 s");
    // From here 32769 - 17385 = 15,384 blocks are left, the number ClientKeptText states.
    figures.differing = 32769;
    figures.blocksMoved = 17385;
    EXPECT_EQ(ClientInterruptedText(figures),
              "interrupted: 17,385 of 32,769 blocks repaired; run again to fetch the rest");
    EXPECT_EQ(ServerInterruptedText(figures, true), "interrupted: 17,385 of 32,769 blocks sent to 10.0.0.7");
    EXPECT_EQ(ServerInterruptedText(figures, false), "interrupted: no client came");
    EXPECT_EQ(
        ClientKeptText(figures),
        "17,385 of 32,769 blocks repaired and written to big.iso, 15,384 left; run again to fetch the rest");
    EXPECT_EQ(ServerSentText(figures), "17,385 of 32,769 blocks sent to 10.0.0.7 before the exchange ended");
    figures.differing = 0;
    figures.blockSizeKB = 16;
    figures.peer = "goodhost:5198";
    EXPECT_EQ(ClientIdenticalText(figures),
              "big.iso is identical: 32,769 blocks of 16 KB checked against goodhost:5198 in 0.21 s");
    // A client that read the good side's summary says what it cost and how the copy was checked.
    figures.summaryBytes = 3776;
    // The root's clause depends on this flag alone: it goes again below, while the summary's bytes
    // stay in the line.
    figures.rootVerified = true;
    EXPECT_EQ(ClientIdenticalText(figures),
              "big.iso is identical: 32,769 blocks of 16 KB checked against goodhost:5198 in 0.21 s; checked "
              "with 3,776 bytes of summary; verified against the good copy's root");
    // differing is still 0 here, so the 100 in the expected line comes from blocksMoved.
    figures.blocksMoved = 100;
    figures.rootVerified = false;
    EXPECT_EQ(
        ClientSummary(figures),
        "repaired big.iso: 100 of 32,769 blocks (1.6 MiB of 512.0 MiB) fetched from goodhost:5198 in 0.21 s; "
        "checked with 3,776 bytes of summary");
}

TEST(TerminalTexts, ChecksumsAndForeignAnswers) {
    const std::pair<uint32_t, const char*> crcs[] = {
        {0x0B9D421Du, "0B9D421D"}, {0, "00000000"}, {0xCBF43926u, "CBF43926"}};
    for (const auto& [crc, text] : crcs) EXPECT_EQ(CrcDigitsText(crc), text);
    // The third answer gives its length, 6, because building a string from the bare literal would
    // stop at the zero byte. Control bytes and the quote are expected as \x and two hexadecimal
    // digits.
    const std::pair<std::string, const char*> answers[] = {
        {"HTTP/1", " (it looks like an HTTP server)"},
        {"SSH-2.", " (it looks like an SSH server)"},
        {std::string("OK\0\x1b\"x", 6), " (\"OK\\x00\\x1B\\x22x\")"},
    };
    for (const auto& [bytes, tail] : answers)
        EXPECT_EQ(ForeignAnswerText("10.0.0.7:8088", bytes),
                  std::string("10.0.0.7:8088 answered with bytes that are not a mendle server's") + tail);
}

}  // namespace

namespace {

TEST(TerminalTexts, LogTimesAreIso8601InUtc) {
    using namespace std::chrono;
    // One millisecond before the epoch must round down to the earlier second: 23:59:59 and .999,
    // not a negative fraction.
    const std::pair<system_clock::time_point, const char*> times[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        // 2026-12-25T15:04:05.123Z
        {system_clock::time_point{milliseconds{1798211045123}}, "2026-12-25T15:04:05.123Z"},
        {system_clock::time_point{milliseconds{-1}}, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [at, text] : times) EXPECT_EQ(LogTimeText(at), text);
}

TEST(TerminalTexts, AddressesAsPeopleWriteThem) {
    // An empty host reads as *. A host with colons gets brackets once, whether or not it came with
    // them.
    const std::pair<std::pair<const char*, int>, const char*> endpoints[] = {
        {{"127.0.0.1", 5198}, "127.0.0.1:5198"},
        {{"", 5198}, "*:5198"},
        {{"::1", 40312}, "[::1]:40312"},
        {{"[::1]", 40312}, "[::1]:40312"},
    };
    for (const auto& [given, text] : endpoints) EXPECT_EQ(PeerText(given.first, given.second), text);
    // The last colon parts the port from the address, so "::1:40312" is the host ::1 and the port
    // 40312.
    const std::pair<const char*, const char*> clients[] = {
        {"10.0.0.7:40312", "10.0.0.7:40312"},
        {"::1:40312", "[::1]:40312"},
        {"fe80::1%eth0:9", "[fe80::1%eth0]:9"},
        {"[::1]:40312", "[::1]:40312"},
        {"10.0.0.7", "10.0.0.7"},  // no port: as given
    };
    for (const auto& [peer, text] : clients) EXPECT_EQ(ClientText(peer), text) << peer;
}

}  // namespace
