// Many clients in one process, for the fleet benchmarks: one thread per
// damaged copy, each repairing it through the engine's RunRepair with a
// one-thread checksum pass, all started together. A thousand client
// processes would measure process start-up and the machine's memory rather
// than the server.
//
//   fleet_clients PORT BLOCK_KB FILE...
//
// Prints "repaired R of N in S s" and exits 0 only when every copy was repaired.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT BLOCK_KB FILE...\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int32_t blockSizeKB = std::atoi(argv[2]);
    std::vector<std::string> files(argv + 3, argv + argc);
    std::atomic<int> repaired{0};
    std::vector<std::thread> clients;
    clients.reserve(files.size());
    const auto began = std::chrono::steady_clock::now();
    for (const std::string& file : files) {
        clients.emplace_back([&, file] {
            RepairOptions options;
            options.path = file;
            options.address = "127.0.0.1";
            options.port = port;
            options.blockSizeKB = blockSizeKB;
            options.threads = 1;
            options.connectTimeout = std::chrono::seconds(60);
            ExchangeObserver quiet;
            const ExchangeResult result = RunRepair(options, quiet);
            if (result.end == ExchangeEnd::Completed) {
                ++repaired;
            } else {
                std::fprintf(stderr, "%s: %s\n", file.c_str(), result.reason.c_str());
            }
        });
    }
    for (std::thread& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("repaired %d of %zu in %.3f s\n", repaired.load(), files.size(), seconds);
    return repaired.load() == static_cast<int>(files.size()) ? 0 : 1;
}
