// The fleet's log: each exchange's end as its lines, on the stream each
// belongs to, under the client's prefix, with its own reason.
#include "fleet_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What a FILE* received, read back once it was written.
struct Captured {
    FILE* file = std::tmpfile();
    ~Captured() { std::fclose(file); }
    std::string Text() const {
        std::string text;
        std::rewind(file);
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        return text;
    }
};

bool Has(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

}  // namespace

TEST(FleetLog, EachEndShowsItsOwnLinesAndReason) {
    struct Row {
        ExchangeEnd end;
        const char* reason;
        const char* errLines[2];  // on standard error, under the prefix; empty: none
        const char* status;       // the connection status line
        const char* result;       // the end of the "Exchange ended" line
    };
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
            FleetLog log(out.file, err.file, "mendle-cli");
            ExchangeObserver& exchange = log.ExchangeBegan(1, "10.0.0.7:5000");
            ExchangeEvent letIn;
            letIn.kind = ExchangeEventKind::PeerLetIn;
            letIn.text = "10.0.0.7";
            exchange.OnEvent(letIn);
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
            EXPECT_EQ(errText.substr(errText.size() - 5), "done\n") << errText;
        }
    }
}
