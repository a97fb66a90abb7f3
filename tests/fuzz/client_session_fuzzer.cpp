// Our client's session reading what a server sends: the verdicts, the list,
// the count's ack and the blocks with their pieces, from the fuzzer's bytes,
// into a damaged copy of five blocks of 1 KB (the last one short).

#include <cstdint>
#include <cstring>
#include <vector>

#include "crc32.h"
#include "exchange_session.h"
#include "fuzz_checks.h"
#include "session_harness.h"

namespace {

constexpr int32_t kBlockKB = 1;
constexpr int64_t kFileBytes = 4 * 1024 + 100;
constexpr size_t kBlocks = 5;

std::vector<uint8_t> DamagedCopy() {
    std::vector<uint8_t> bytes(kFileBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

uint32_t CrcOf(const uint8_t* data, size_t size) {
    return ~CrcKernelStep(kCrcInitial, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemoryFile copy("r+b");
    static const std::vector<uint8_t> damaged = DamagedCopy();
    copy.Fill(damaged);
    ClientResult result;
    PlayPeer(data, size, [&](SOCKET connection, ExchangeObserver& observer) {
        result = RunClientExchange(connection, copy.Get(), kFileBytes, kBlockKB, observer);
    });
    FUZZ_CHECK(result.written >= 0 && result.written <= std::max(result.differing, 0));
    // A block is written only whole and only when it matches the server's
    // checksum: the list follows the two verdicts (the list of five blocks is
    // one short piece, so no ack lies between).
    const std::vector<uint8_t> after = copy.Bytes(kFileBytes);
    size_t changed = 0;
    for (size_t i = 0; i < kBlocks; ++i) {
        const size_t start = i * 1024;
        const size_t length = std::min<size_t>(1024, kFileBytes - start);
        if (std::memcmp(after.data() + start, damaged.data() + start, length) == 0) continue;
        ++changed;
        FUZZ_CHECK(size >= 12 + 4 * kBlocks);
        uint32_t listed = 0;
        for (int b = 3; b >= 0; --b) listed = (listed << 8) | data[12 + 4 * i + static_cast<size_t>(b)];
        FUZZ_CHECK(CrcOf(after.data() + start, length) == listed);
    }
    FUZZ_CHECK(changed <= static_cast<size_t>(result.written));
    return 0;
}
