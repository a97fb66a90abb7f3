// Our server's session reading what a client sends: the offer, the announce,
// the ready signal, the acks of the list's pieces, the count, the requests and
// their acks, from the fuzzer's bytes.

#include <cstdint>
#include <vector>

#include "exchange_session.h"
#include "fuzz_checks.h"
#include "session_harness.h"

namespace {

// The good copy: four full blocks of 1 KB and a short one at 1 KB.
constexpr int64_t kGoodBytes = 4 * 1024 + 100;

MemoryFile& GoodCopyFile() {
    static MemoryFile file("rb");
    static const bool filled = [] {
        std::vector<uint8_t> bytes(kGoodBytes);
        uint32_t state = 12345;
        for (uint8_t& byte : bytes) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(state >> 16);
        }
        file.Fill(bytes);
        return true;
    }();
    (void)filled;
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* good = GoodCopyFile().Get();
    ServerResult result;
    PlayPeer(data, size, [&](SOCKET connection, ExchangeObserver& observer) {
        result = RunServerExchange(connection, good, kGoodBytes, observer);
    });
    // A block goes out only for a request within the count.
    FUZZ_CHECK(result.blocksSent >= 0 && result.blocksSent <= std::max(result.differing, 0));
    if (result.end == ExchangeEnd::Completed && result.blocksSent > 0) FUZZ_CHECK(result.blockSizeKB >= 1);
    return 0;
}
