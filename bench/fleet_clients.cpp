// Many clients in one process, for the fleet benchmarks: one thread per
// damaged copy, each repairing it through the engine's RunRepair with a
// one-thread checksum pass (begun beside its connect), all started together. A
// thousand client processes would measure process start-up and the machine's
// memory rather than the server. The clients come from as many loopback
// addresses as MENDLE_CLIENT_ADDRESSES says (250 unless set: 127.0.0.1 to
// 127.0.0.250, client i from the (i mod n)-th), as the machines of a fleet
// each have their own, so that the server's cap per address is the one it
// would have there.
//
//   fleet_clients PORT BLOCK_KB FILE...
//
// With MENDLE_CLIENTS_PASS_ONLY set, each client only makes its checksum pass
// and connects to nothing.
//
// Prints "repaired R of N in S s" and exits 0 only when every copy was repaired.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"

namespace {

bool Repair(const std::string& path, int from, uint16_t port, int32_t blockSizeKB) {
    // The clients' own part alone: the floor below which no server brings a row of them.
    if (std::getenv("MENDLE_CLIENTS_PASS_ONLY") != nullptr) {
        const OpenedFile opened = OpenFileToRead(path);
        if (opened.file == nullptr) {
            std::fprintf(stderr, "%s\n", opened.reason.c_str());
            return false;
        }
        PassOptions passOptions;
        passOptions.threads = 1;
        std::vector<uint32_t> crcs;
        const PassResult pass =
            BlockCrcList(fileno(opened.file), opened.size, BlockBytesOf(blockSizeKB), crcs, passOptions);
        if (pass.failed) std::fprintf(stderr, "%s: %s\n", path.c_str(), pass.failure.c_str());
        return std::fclose(opened.file) == 0 && !pass.failed;
    }
    RepairOptions options;
    options.path = path;
    options.address = "127.0.0.1";
    options.port = port;
    options.from = Ipv4Address(htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from)));
    options.blockSizeKB = blockSizeKB;
    options.threads = 1;
    ExchangeObserver quiet;
    const ExchangeResult result = RunRepair(options, quiet);
    const bool repaired = result.end == ExchangeEnd::Completed;
    if (!repaired)
        std::fprintf(stderr, "%s: ended %d: %s\n", path.c_str(), static_cast<int>(result.end),
                     result.reason.c_str());
    return repaired;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT BLOCK_KB FILE...\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int32_t blockSizeKB = std::atoi(argv[2]);
    const char* addressesText = std::getenv("MENDLE_CLIENT_ADDRESSES");
    const int addresses =
        addressesText != nullptr ? std::max(1, std::min(254, std::atoi(addressesText))) : 250;
    std::vector<std::string> files(argv + 3, argv + argc);
    std::atomic<int> repaired{0};
    std::vector<std::thread> clients;
    clients.reserve(files.size());
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < files.size(); ++i) {
        clients.emplace_back([&, i] {
            if (Repair(files[i], static_cast<int>(i % static_cast<size_t>(addresses)) + 1, port, blockSizeKB))
                ++repaired;
        });
    }
    for (std::thread& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("repaired %d of %zu in %.3f s\n", repaired.load(), files.size(), seconds);
    return repaired.load() == static_cast<int>(files.size()) ? 0 : 1;
}
