// The fleet's log: each exchange's end as its lines, on the stream each
// belongs to, under the client's prefix, with its own reason.
#include "fleet_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a FILE* received, read back once it was written.
struct Captured {
    // The temporary file can be both written and read, and it is removed once the destructor
    // closes it. The tests declare a Captured outside the block that holds the log, so the log is
    // gone, and has written what it still held, before Text reads.
    FILE* file = std::tmpfile();
    ~Captured() { std::fclose(file); }
    // Rewinding does two jobs: C requires a repositioning between writing to an update stream and
    // reading from it, and it lets a test call Text again, as the burst test does for its failure
    // message.
    std::string Text() const {
        std::string text;
        std::rewind(file);
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        return text;
    }
};

// The newline ties the match to the end of a line, while the start is left open. Callers therefore
// put the client's prefix in front: "done" alone would also match a line ending in "not done".
bool Has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

}  // namespace

// Runs one exchange per row through a log with two streams, then looks for the expected lines in
// each stream. Their order is left unchecked, except that a completed exchange must end its error
// stream with "done".
TEST(FleetFormLog, EachEndShowsItsOwnLinesAndReason) {
    struct Row {
        ExchangeEnd end;
        FailureCause cause;
        const char* reason;
        const char* errLines[2];  // on standard error, under the prefix; empty: none
        const char* status;       // the connection status line
        const char* result;       // the end of the "Exchange ended" line
    };
    // The cause decides whether an option is named, not the words. HandshakeDeadline gains
    // "(--handshake-timeout)" and Silent gains "(--timeout)" after the reason, while the
    // ReadFailed row whose file name contains "no answer within 5 s" comes back unchanged. A log
    // that searched the reason for such words would fail that row.
    const Row rows[] = {
        {ExchangeEnd::Completed,
         FailureCause::None,
         "",
         {"done", ""},
         "Operation Completed Sucessfullty",
         "completed"},
        {ExchangeEnd::ListTooLong,
         FailureCause::ListTooLong,
         "10.0.0.7:5000: at 1 KB the list of the good copy would exceed 16777216 entries",
         {"Too Many Blocks!",
          "10.0.0.7:5000: at 1 KB the list of the good copy would exceed 16777216 entries"},
         "Stopped. Too many blocks for this file",
         "list too long"},
        {ExchangeEnd::ReadFailed,
         FailureCause::ReadFailed,
         "read good.bin at 16384: the file ended there; it is shorter than when it was opened",
         {"Cannot Read File!",
          "read good.bin at 16384: the file ended there; it is shorter than when it was opened"},
         "Stopped. The file could not be read",
         "read failed"},
        // A file's name is the user's text: whatever it says, it names no option.
        {ExchangeEnd::ReadFailed,
         FailureCause::ReadFailed,
         "read good: no answer within 5 s.bin at 16384: No data available",
         {"Cannot Read File!", "read good: no answer within 5 s.bin at 16384: No data available"},
         "Stopped. The file could not be read",
         "read failed"},
        {ExchangeEnd::ConnectionLost,
         FailureCause::HandshakeDeadline,
         "10.0.0.7:5000: the handshake was not over within its deadline",
         {"Connection Lost!",
          "10.0.0.7:5000: the handshake was not over within its deadline (--handshake-timeout)"},
         "Connection Lost. Operation Not Completed",
         "connection lost"},
        {ExchangeEnd::ConnectionLost,
         FailureCause::Silent,
         "10.0.0.7:5000: no answer within 300 s",
         {"Connection Lost!", "10.0.0.7:5000: no answer within 300 s (--timeout)"},
         "Connection Lost. Operation Not Completed",
         "connection lost"},
        {ExchangeEnd::Stopped,
         FailureCause::Stopped,
         "10.0.0.7:5000: the server was stopped",
         {"Stopped!", "10.0.0.7:5000: the server was stopped"},
         "Stopped. Operation Not Completed",
         "interrupted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        Captured out;
        Captured err;
        {
            FleetFormLog log(out.file, err.file, "mendle-cli");
            // The number 1 ties this beginning to the ExchangeEnded call below. The observer is a
            // reference handed out by the log, so it is used only while the log lives.
            ExchangeObserver& exchange = log.ExchangeBegan(1, "10.0.0.7:5000");
            ExchangeEvent letIn;
            letIn.kind = ExchangeEventKind::PeerLetIn;
            letIn.text = "10.0.0.7";
            exchange.OnEvent(letIn);
            ExchangeResult result;
            result.end = row.end;
            result.cause = row.cause;
            result.reason = row.reason;
            // Blocks, bytes and seconds keep their defaults, which is why the summary expected
            // below reads 0 blocks, 0 bytes and 0.00 s.
            result.blockSizeKB = 16;
            log.ExchangeEnded(1, result);
        }
        const std::string outText = out.Text();
        const std::string errText = err.Text();
        const std::string prefix = "[10.0.0.7:5000] ";
        EXPECT_TRUE(Has(outText, prefix + "Connection Status: Client Has Connected")) << outText;
        EXPECT_TRUE(Has(errText, prefix + "Client 10.0.0.7")) << errText;
        for (const char* line : row.errLines) {
            // An empty entry is a gap in the array, not a line to look for. Without this check the
            // completed row would demand a line made of the prefix alone.
            if (*line != '\0') {
                EXPECT_TRUE(Has(errText, prefix + line)) << errText;
            }
        }
        EXPECT_TRUE(Has(outText, prefix + "Connection Status: " + row.status)) << outText;
        EXPECT_NE(
            outText.find(prefix + "Exchange ended: 16 KB blocks, 0 blocks sent, 0 bytes sent, 0.00 s, " +
                         row.result + "\n"),
            std::string::npos)
            << outText;
        // A completed exchange gives no reason: its log ends with "done".
        if (row.end == ExchangeEnd::Completed) {
            // Five characters are "done" and its newline. Comparing the tail, rather than
            // searching for the word, shows that no reason line follows it.
            EXPECT_EQ(errText.substr(errText.size() - 5), "done\n") << errText;
        }
    }
}

namespace {

// Builds an event in one expression. What number means depends on the kind: a size in bytes for
// FileOpened and FileAnnounced, a port for Listening, PeerLetIn and PeerRefused, a number of
// blocks for SizesAgreed and Counted.
ExchangeEvent Event(ExchangeEventKind kind, int64_t number = 0, std::string text = {},
                    int32_t blockSizeKB = 0) {
    ExchangeEvent event;
    event.kind = kind;
    event.number = number;
    event.text = std::move(text);
    event.blockSizeKB = blockSizeKB;
    return event;
}

}  // namespace

// The --repeat log: one stream, each line a time, the client and a named
// event; an exchange's end in one line, whatever it was.
TEST(FleetLog, EachEventIsOneTimedLineNamingTheClient) {
    // A fixed clock makes the time a constant to compare with. The value counts milliseconds since
    // the epoch, so its last three digits, 123, are the fraction in the expected text.
    const auto at = std::chrono::system_clock::time_point{std::chrono::milliseconds{1798211045123}};
    const std::string time = "2026-12-25T15:04:05.123Z ";
    struct Row {
        const char* what;
        ExchangeEnd end;
        FailureCause cause;
        const char* reason;
        const char* last;  // the exchange's last line, after the time and the client
    };
    // The client already starts the line, so the address at the front of a reason is left out of
    // the expected text. The two timeouts are reworded with their bound and option, and the other
    // failures keep the rest of the reason in parentheses.
    const Row rows[] = {
        {"served", ExchangeEnd::Completed, FailureCause::None, "",
         "sent 100 blocks (1.6 MiB in all) in 0.21 s"},
        {"handshake deadline", ExchangeEnd::ConnectionLost, FailureCause::HandshakeDeadline,
         "10.0.0.7:40312: the handshake was not over within its deadline",
         "timed out after 10 s (handshake; --handshake-timeout)"},
        {"silent", ExchangeEnd::ConnectionLost, FailureCause::Silent,
         "10.0.0.7:40312: no answer within 300 s", "timed out after 300 s (--timeout)"},
        {"trickle", ExchangeEnd::ConnectionLost, FailureCause::BelowFloor,
         "10.0.0.7:40312: 500 bytes moved in 60 s, below the floor of 1024 bytes a second",
         "too slow (500 bytes moved in 60 s, below the floor of 1024 bytes a second)"},
        {"closed", ExchangeEnd::ConnectionLost, FailureCause::PeerClosed,
         "10.0.0.7:40312: the connection was closed", "connection lost (the connection was closed)"},
        {"version", ExchangeEnd::VersionStop, FailureCause::VersionRefused,
         "10.0.0.7:40312: the client offered version \"1.0005\"",
         "version stop (the client offered version \"1.0005\")"},
        {"stopped", ExchangeEnd::Stopped, FailureCause::Stopped, "10.0.0.7:40312: the server was stopped",
         "stopped after 17 of 100 blocks (the server was stopped)"},
        // Words in a file's name are no bound of the fleet's.
        {"a file named like a bound", ExchangeEnd::ReadFailed, FailureCause::ReadFailed,
         "read below the floor of.bin at 16384: No data available",
         "read failed (read below the floor of.bin at 16384: No data available)"},
        {"a file named like the handshake's bound", ExchangeEnd::ReadFailed, FailureCause::ReadFailed,
         "read the handshake was not over within its deadline.bin at 0: No data available",
         "read failed (read the handshake was not over within its deadline.bin at 0: No data available)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Captured out;
        FleetOptions options;
        // The handshake row expects 10 s although the result below carries a span of 300 s, so a
        // log that took the wrong one of the two would be caught.
        options.handshakeTimeout = std::chrono::seconds(10);
        {
            FleetLog log(out.file, options, false, [at] { return at; });
            // Events of the fleet go to the log itself, those of one client to its observer. A
            // fleet event has "-" where the client would stand, but a refusal names the refused
            // client, put together from the event's text and its number as the port.
            log.OnEvent(Event(ExchangeEventKind::FileOpened, 67108864, "good.bin"));
            log.OnEvent(Event(ExchangeEventKind::Listening, 5198));
            log.OnEvent(Event(ExchangeEventKind::PeerRefused, 40313, "10.0.0.8"));
            ExchangeObserver& exchange = log.ExchangeBegan(1, "10.0.0.7:40312");
            exchange.OnEvent(Event(ExchangeEventKind::PeerLetIn, 40312, "10.0.0.7"));
            exchange.OnEvent(Event(ExchangeEventKind::FileAnnounced, 67108864, "", 16));
            // SizesAgreed writes no line of its own, yet its 4097 must be remembered: Counted
            // brings just the 100, and the line expected for it is "count 100 of 4,097 blocks".
            exchange.OnEvent(Event(ExchangeEventKind::SizesAgreed, 4097, "", 16));
            exchange.OnEvent(Event(ExchangeEventKind::ListReady, 0, "", 16));
            exchange.OnEvent(Event(ExchangeEventKind::Counted, 100));
            ExchangeProgress progress;
            progress.phase = ExchangePhase::Transfer;
            progress.blocksDone = 50;
            progress.blocksTotal = 100;
            exchange.OnProgress(progress);  // nothing per block
            ExchangeResult result;
            result.end = row.end;
            result.cause = row.cause;
            result.detail.span = std::chrono::seconds(300);  // the wait of every row's exchange
            result.reason = row.reason;
            result.differing = 100;
            // The 17 shows in the stopped row, as "stopped after 17 of 100 blocks". The 100 there
            // is the number of differing blocks, not the 4097 of the file.
            result.blocksMoved = row.end == ExchangeEnd::Completed ? 100 : 17;
            // This makes 1654792 bytes; divided by 1048576 that is 1.578, shown as 1.6 MiB.
            // Likewise 0.213 seconds is shown as 0.21.
            result.bytesMoved = 100 * 16384 + 16392;
            result.seconds = 0.213;
            log.ExchangeEnded(1, result);
        }
        const std::string client = "10.0.0.7:40312 ";
        // The whole text is compared, so an extra line, such as one for the progress report, fails
        // the test just as a missing one does.
        EXPECT_EQ(out.Text(), time + "- opened good.bin size=67108864\n" +                 //
                                  time + "- listening on *:5198\n" +                       //
                                  time + "10.0.0.8:40313 refused (not on --allow)\n" +     //
                                  time + client + "connected\n" +                          //
                                  time + client + "announce size=67108864 block=16KB\n" +  //
                                  time + client + "checksums shared block=16KB\n" +        //
                                  time + client + "count 100 of 4,097 blocks\n" +          //
                                  time + client + row.last + "\n");
    }
    // Quiet: nothing at all.
    Captured out;
    {
        // The third argument silences the log. Both a fleet event and the end of an exchange are
        // tried, since they enter the log by different methods.
        FleetLog log(out.file, FleetOptions{}, true);
        log.OnEvent(Event(ExchangeEventKind::Listening, 5198));
        log.ExchangeEnded(1, ExchangeResult{});
    }
    EXPECT_EQ(out.Text(), "");
}

namespace {

// One exchange past its handshake, told events, then ended as result says.
std::string LogOfOneExchange(const std::vector<ExchangeEvent>& events, const ExchangeResult& result) {
    // No clock is passed, so the times are real ones and have to be stripped with EventsOf before
    // comparing. The SizesAgreed event adds no line, so the text holds just the lines of the given
    // events and of the end.
    Captured out;
    {
        FleetLog log(out.file, FleetOptions{});
        ExchangeObserver& exchange = log.ExchangeBegan(1, "10.0.0.7:40312");
        exchange.OnEvent(Event(ExchangeEventKind::SizesAgreed, 4097, "", 16));
        for (const ExchangeEvent& event : events) exchange.OnEvent(event);
        log.ExchangeEnded(1, result);
    }
    return out.Text();
}

// The events after the time and the client, one per line.
std::vector<std::string> EventsOf(const std::string& text) {
    std::vector<std::string> events;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        // A line is time, space, client, space, event. The first space ends the time and the next
        // search finds the one after the client, so spaces inside the event survive: "T C count 5"
        // gives "count 5".
        const size_t client = line.find(' ');
        events.push_back(line.substr(line.find(' ', client + 1) + 1));
        // A last line without a newline is still taken: find returns npos, substr stops at the end
        // of the text, and setting at to the size leaves the loop.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return events;
}

}  // namespace

// What a stranger sent reaches the log as text a terminal only shows, and
// the same odd ack over and over is one line.
TEST(FleetLog, WhatAPeerSentIsEscapedAndRepeatedAcksAreOneLine) {
    ExchangeResult stop;
    stop.end = ExchangeEnd::VersionStop;
    // Each of these bytes is expected as \x and two capital hex digits. C2 9B is well-formed
    // UTF-8, but it encodes a control character that some terminals obey like escape and a
    // bracket, so it must be escaped too.
    stop.reason = "10.0.0.7:40312: the client offered version \"\x1b[2J\a\b\x7f\xff\xc2\x9b\"";
    // The end is left at its default, which the log shows as a served exchange. One block gives
    // the singular "1 block", and 16384 bytes give "16.0 KiB".
    ExchangeResult completed;
    completed.blocksMoved = 1;
    completed.bytesMoved = 16384;
    struct Row {
        const char* what;
        std::vector<ExchangeEvent> events;
        ExchangeResult result;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"control bytes and invalid UTF-8 in the offer",
         {},
         stop,
         {"version stop (the client offered version \"\\x1B[2J\\x07\\x08\\x7F\\xFF\\xC2\\x9B\")"}},
        {"a line break and valid UTF-8 in the ready signal",
         {Event(ExchangeEventKind::OddReady, 0, "R\nd\xc3\xa9")},
         completed,
         {"odd ready signal \"R\\x0Ad\xc3\xa9\"", "sent 1 block (16.0 KiB in all) in 0.00 s"}},
        {"128 bad acks, then another",
         [] {
             // A line saying 128 cannot be written before the last repeat has come, so the log has
             // to hold the run back. The different ack that follows comes once and is shown
             // without a count.
             std::vector<ExchangeEvent> acks(128, Event(ExchangeEventKind::OddAck, 0, "NO"));
             acks.push_back(Event(ExchangeEventKind::OddAck, 0, "ok"));
             return acks;
         }(),
         completed,
         {"odd ack \"NO\" (128 acks)", "odd ack \"ok\"", "sent 1 block (16.0 KiB in all) in 0.00 s"}},
    };
    for (const auto& [what, events, result, lines] : rows) {
        SCOPED_TRACE(what);
        EXPECT_EQ(EventsOf(LogOfOneExchange(events, result)), lines);
    }
}

// A connect-and-reset loop from one address: the first of each interval one
// by one, the rest in one line with their count.
TEST(FleetLog, RefusalsAndEarlyClosesInABurstFromOneAddressAreCounted) {
    // The clock reads a value the test can move on, and the atomic lets the log call it from
    // another thread meanwhile.
    std::atomic<int64_t> nowMs{1798211045123};
    const auto clock = [&nowMs] {
        return std::chrono::system_clock::time_point{std::chrono::milliseconds{nowMs.load()}};
    };
    struct Row {
        const char* what;
        bool closedEarly;  // else refused by --allow
        std::vector<std::string> lines;
    };
    // Must exceed FleetLog::kBurstLinesFreely, or nothing would be held back to count. If that
    // limit were 5, five connections would be shown and 45 counted.
    const int kBurst = 50;
    const Row rows[] = {
        {"refused", false, {"refused (not on --allow)"}},
        {"closed before the announce", true, {"connected", "connection lost (the connection was closed)"}},
    };
    for (const auto& [what, closedEarly, lines] : rows) {
        SCOPED_TRACE(what);
        Captured out;
        {
            FleetLog log(out.file, FleetOptions{}, false, clock);
            for (int i = 0; i < kBurst; ++i) {
                // The port changes with i while the address stays. A log that counted by address
                // and port would see 50 separate clients and hold nothing back.
                const std::string port = std::to_string(40000 + i);
                if (!closedEarly) {
                    log.OnEvent(Event(ExchangeEventKind::PeerRefused, 40000 + i, "10.0.0.8"));
                    continue;
                }
                ExchangeObserver& exchange = log.ExchangeBegan(static_cast<uint64_t>(i), "10.0.0.8:" + port);
                // This exchange is let in and ends without a FileAnnounced. Past the limit neither
                // "connected" nor the closing line may show, and the pair counts as one
                // connection.
                exchange.OnEvent(Event(ExchangeEventKind::PeerLetIn, 40000 + i, "10.0.0.8"));
                ExchangeResult result;
                result.end = ExchangeEnd::ConnectionLost;
                result.endedIn = ExchangePhase::Handshake;
                result.cause = FailureCause::PeerClosed;
                result.reason = "10.0.0.8:" + port + ": the connection was closed";
                log.ExchangeEnded(static_cast<uint64_t>(i), result);
            }
            // Moving the clock by 10000 ms is what makes the count line say "in 10 s"; the whole
            // burst happened at one moment.
            nowMs += 10000;
            log.Stopped(FleetResult{});
        }
        std::vector<std::string> expected;
        for (int i = 0; i < FleetLog::kBurstLinesFreely; ++i)
            expected.insert(expected.end(), lines.begin(), lines.end());
        // The count held back comes before the last line.
        expected.push_back(std::to_string(kBurst - FleetLog::kBurstLinesFreely) +
                           " more refused or closed early in 10 s");
        expected.push_back("stopped: 0 exchanges served, 0 failed, 0 blocks (0 bytes in all) sent");
        EXPECT_EQ(EventsOf(out.Text()), expected) << out.Text();
    }
}

// An output nobody reads: lines are dropped rather than waited for, and
// their count is written once the output takes lines again.
TEST(FleetLog, ABlockedOutputDropsLinesAndTellsTheirCountOnceItDrains) {
    int ends[2] = {-1, -1};
    // The pipe is then asked down to 4096 bytes, so fewer than a hundred lines fill it while
    // nobody reads.
    ASSERT_EQ(::pipe(ends), 0);
    ::fcntl(ends[0], F_SETPIPE_SZ, 4096);
    // The stream takes over the write end, so fclose(sink) closes it. The read end stays a plain
    // descriptor and is closed by hand.
    FILE* const sink = ::fdopen(ends[1], "w");
    ASSERT_NE(sink, nullptr);
    // At some 50 bytes a line this is about a million bytes, far beyond what the pipe holds.
    constexpr int kLines = 20000;
    std::string got;  // the reader's until it is joined
    std::atomic<bool> countSeen{false};
    std::thread reader;
    {
        FleetLog log(sink, FleetOptions{});
        // Logging from another thread lets a log that does wait be noticed after 30 s instead of
        // hanging the test. ListReady told to the log itself reads "checksums made", where an
        // exchange's reads "checksums shared".
        auto writing = std::async(std::launch::async, [&log] {
            for (int i = 0; i < kLines; ++i) log.OnEvent(Event(ExchangeEventKind::ListReady, 0, "", 16));
        });
        // Taken before the reader exists: a full pipe cannot drain yet, so being ready shows that
        // no call waited for it.
        const bool neverWaited = writing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Read from now on, to the end.
        reader = std::thread([&got, &countSeen, fd = ends[0]] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                got.append(buffer, static_cast<size_t>(n));
                // All of got is searched because one read may end in the middle of the word. The
                // flag tells the test's thread, which must not touch got while this thread appends
                // to it.
                if (got.find(" dropped\n") != std::string::npos) countSeen = true;
            }
        });
        // A failure is noted without leaving the function, because destroying a thread that was
        // not joined would end the program.
        EXPECT_TRUE(neverWaited) << "a line waited for the output";
        writing.wait();
        // Waits up to 30 s, 3000 times 10 ms, with the log still alive, so the count must come
        // because the output drained and not because the log was destroyed.
        for (int i = 0; i < 3000 && !countSeen.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(countSeen.load());
    }
    // The order matters: the log is gone, so nothing more is written; closing the last write end
    // makes read return 0 and ends the reader; joining then hands got to this thread. Joining
    // first would wait forever.
    std::fclose(sink);
    reader.join();
    ::close(ends[0]);
    const std::vector<std::string> events = EventsOf(got);
    ASSERT_FALSE(events.empty());
    const long written = std::count(events.begin(), events.end(), "checksums made block=16KB");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(events.back(), match, std::regex(R"(output blocked: ([0-9,]+) lines dropped)")))
        << events.back();
    // The thousands separators have to go, as stol stops at a comma: "19,321" would be read as 19.
    std::string digits = match[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    // Written and dropped lines must add up to what was logged, so none was lost in silence or
    // counted twice.
    EXPECT_EQ(written + std::stol(digits), kLines);
    // The one event beyond the written lines is the count itself, so it was told once for the
    // whole blockage.
    EXPECT_EQ(static_cast<size_t>(written) + 1, events.size());
}
