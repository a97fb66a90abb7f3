// The fleet's log: each exchange's end as its lines, on the stream each
// belongs to, under the client's prefix, with its own reason.
#include "fleet_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What a FILE* received, read back once it was written.
struct Captured {
    // The log under test writes to this handle without owning it, so a Captured has to outlive the
    // log. tmpfile removes its file when it is closed.
    FILE* file = std::tmpfile();
    ~Captured() { std::fclose(file); }
    std::string Text() const {
        std::string text;
        // A stream that was written needs a repositioning before it can be read, and rewind does
        // that as well as flushing what is buffered. Each call therefore returns the text from the
        // start.
        std::rewind(file);
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        return text;
    }
};

// The newline pins the end of the line but nothing pins its start, so callers put the client's
// prefix in front.
bool Has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

}  // namespace

TEST(FleetFormLog, EachEndShowsItsOwnLinesAndReason) {
    struct Row {
        ExchangeEnd end;
        const char* reason;
        const char* errLines[2];  // on standard error, under the prefix; empty: none
        const char* status;       // the connection status line
        const char* result;       // the end of the "Exchange ended" line
    };
    // The two timeout rows show that the log adds the option that governs the limit,
    // (--handshake-timeout) or (--timeout), to a reason that does not name it. The other reasons
    // pass through unchanged, after a heading line of their own.
    const Row rows[] = {
        {ExchangeEnd::Completed, "", {"done", ""}, "Operation Completed Sucessfullty", "completed"},
        {ExchangeEnd::ListTooLong,
         "10.0.0.7:5000: at 1 KB the list of the good copy would exceed 16777216 entries",
         {"Too Many Blocks!",
          "10.0.0.7:5000: at 1 KB the list of the good copy would exceed 16777216 entries"},
         "Stopped. Too many blocks for this file",
         "list too long"},
        {ExchangeEnd::ReadFailed,
         "read good.bin at 16384: the file ended there; it is shorter than when it was opened",
         {"Cannot Read File!",
          "read good.bin at 16384: the file ended there; it is shorter than when it was opened"},
         "Stopped. The file could not be read",
         "read failed"},
        {ExchangeEnd::ConnectionLost,
         "10.0.0.7:5000: the handshake was not over within its deadline",
         {"Connection Lost!",
          "10.0.0.7:5000: the handshake was not over within its deadline (--handshake-timeout)"},
         "Connection Lost. Operation Not Completed",
         "connection lost"},
        {ExchangeEnd::ConnectionLost,
         "10.0.0.7:5000: no answer within 300 s",
         {"Connection Lost!", "10.0.0.7:5000: no answer within 300 s (--timeout)"},
         "Connection Lost. Operation Not Completed",
         "connection lost"},
        {ExchangeEnd::Stopped,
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
            // The inner block ends the log before the streams are read back, so anything it writes
            // on destruction is counted too.
            FleetFormLog log(out.file, err.file, "mendle-cli");
            ExchangeObserver& exchange = log.ExchangeBegan(1, "10.0.0.7:5000");
            ExchangeEvent letIn;
            // Letting a client in gives a line on each stream: the connection status on standard
            // output and the client's address on standard error.
            letIn.kind = ExchangeEventKind::PeerLetIn;
            letIn.text = "10.0.0.7";
            exchange.OnEvent(letIn);
            // Only the end, the reason and the block size are set. The block, byte and time
            // figures keep their defaults, which is why the "Exchange ended" line expects zeros.
            ExchangeResult result;
            result.end = row.end;
            result.reason = row.reason;
            result.blockSizeKB = 16;
            log.ExchangeEnded(1, result);
        }
        const std::string outText = out.Text();
        const std::string errText = err.Text();
        const std::string prefix = "[10.0.0.7:5000] ";
        EXPECT_TRUE(Has(outText, prefix + "Connection Status: Client Has Connected")) << outText;
        EXPECT_TRUE(Has(errText, prefix + "Client 10.0.0.7")) << errText;
        for (const char* line : row.errLines) {
            // An empty string fills the place of a line that is not expected, so a completed
            // exchange has only "done" to look for.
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
            // Checks the last five characters, so a reason line after "done" would fail here even
            // though the searches above pass.
            EXPECT_EQ(errText.substr(errText.size() - 5), "done\n") << errText;
        }
    }
}

namespace {

// What number holds depends on the kind: a file size for FileOpened, a port for Listening and
// PeerRefused, a count of blocks for Counted.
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
    // A fixed clock lets whole lines be compared; the last three digits are the milliseconds,
    // shown as .123.
    const auto at = std::chrono::system_clock::time_point{std::chrono::milliseconds{1798211045123}};
    const std::string time = "2026-12-25T15:04:05.123Z ";
    struct Row {
        const char* what;
        ExchangeEnd end;
        const char* reason;
        const char* last;  // the exchange's last line, after the time and the client
    };
    // The reasons start with the client's address, and the log drops it because the line already
    // names the client. The handshake reason has no duration, so its 10 s comes from the options
    // set below. A lost connection is worded by its reason: a timeout, too slow, or simply lost.
    const Row rows[] = {
        {"served", ExchangeEnd::Completed, "", "sent 100 blocks (1.6 MiB in all) in 0.21 s"},
        {"handshake deadline", ExchangeEnd::ConnectionLost,
         "10.0.0.7:40312: the handshake was not over within its deadline",
         "timed out after 10 s (handshake; --handshake-timeout)"},
        {"silent", ExchangeEnd::ConnectionLost, "10.0.0.7:40312: no answer within 300 s",
         "timed out after 300 s (--timeout)"},
        {"trickle", ExchangeEnd::ConnectionLost,
         "10.0.0.7:40312: 500 bytes moved in 60 s, below the floor of 1024 bytes a second",
         "too slow (500 bytes moved in 60 s, below the floor of 1024 bytes a second)"},
        {"closed", ExchangeEnd::ConnectionLost, "10.0.0.7:40312: the connection was closed",
         "connection lost (the connection was closed)"},
        {"version", ExchangeEnd::VersionStop, "10.0.0.7:40312: the client offered version \"1.0005\"",
         "version stop (the client offered version \"1.0005\")"},
        {"stopped", ExchangeEnd::Stopped, "10.0.0.7:40312: the server was stopped",
         "stopped after 17 of 100 blocks (the server was stopped)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Captured out;
        FleetOptions options;
        options.handshakeTimeout = std::chrono::seconds(10);
        {
            FleetLog log(out.file, options, false, [at] { return at; });
            log.OnEvent(Event(ExchangeEventKind::FileOpened, 67108864, "good.bin"));
            log.OnEvent(Event(ExchangeEventKind::Listening, 5198));
            // A refused peer has no exchange, so the event goes to the log itself, yet its line
            // names the peer's address and port where the other server lines have a dash.
            log.OnEvent(Event(ExchangeEventKind::PeerRefused, 40313, "10.0.0.8"));
            ExchangeObserver& exchange = log.ExchangeBegan(1, "10.0.0.7:40312");
            exchange.OnEvent(Event(ExchangeEventKind::PeerLetIn, 40312, "10.0.0.7"));
            exchange.OnEvent(Event(ExchangeEventKind::FileAnnounced, 67108864, "", 16));
            // This event and ListReady together give a single line. Its 4097 blocks (67108864 /
            // 16384 + 1) come back in the line for Counted, so the log has to remember them.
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
            result.reason = row.reason;
            result.differing = 100;
            // Only the stopped row prints this 17, as "17 of 100 blocks"; the other failures give
            // their reason without a block count.
            result.blocksMoved = row.end == ExchangeEnd::Completed ? 100 : 17;
            // 1638400 + 16392 = 1654792 bytes, and divided by 1048576 that is 1.58, shown as 1.6
            // MiB. The 0.213 s is cut to two decimals in the same way.
            result.bytesMoved = 100 * 16384 + 16392;
            result.seconds = 0.213;
            log.ExchangeEnded(1, result);
        }
        const std::string client = "10.0.0.7:40312 ";
        // The whole text is compared, so an extra line fails as surely as a missing one, including
        // one for the progress report.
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
        // No clock is passed, as no line will carry a time. The exchange is ended without having
        // begun, which a quiet log has to accept.
        FleetLog log(out.file, FleetOptions{}, true);
        log.OnEvent(Event(ExchangeEventKind::Listening, 5198));
        log.ExchangeEnded(1, ExchangeResult{});
    }
    EXPECT_EQ(out.Text(), "");
}
