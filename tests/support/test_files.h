#pragma once
// Files and ports for tests that run whole exchanges.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Reproducible pseudo-random contents.
inline std::vector<char> Pattern(size_t size, unsigned seed) {
    std::vector<char> data(size);
    std::mt19937 random(seed);
    for (auto& c : data) c = static_cast<char>(random());
    return data;
}

inline void Write(const std::filesystem::path& path, const std::vector<char>& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::vector<char> Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A port in 2000..9999 (the form takes 1..10000) for a program under test to
// listen on: nothing is bound to it now, and it stays reserved to this test
// process until the process ends. The programs take no port 0, so the test
// cannot own the listener; instead every test that asks here holds a lock
// file per port, so no two tests (each in a process of its own when ctest
// runs them side by side) ever get the same port, and the probe bind leaves
// out what anything else holds. Ports below 10000 are never handed out by
// the system for outgoing connections.
inline int FreePort() {
    static std::mt19937 random(
        static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::string folder = std::filesystem::temp_directory_path().string();
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const int port = 2000 + static_cast<int>(random() % 8000);
        const std::string lockPath = folder + "/mendle_test_port_" + std::to_string(port) + ".lock";
        const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) continue;
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);  // another test holds it
            continue;
        }
        // Free for both families, as a server on every address binds it.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        const int s6 = free ? socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        if (s6 >= 0) {  // none where the machine has no IPv6
            sockaddr_in6 address6{};
            address6.sin6_family = AF_INET6;
            address6.sin6_port = htons(static_cast<uint16_t>(port));
            setsockopt(s6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            free = bind(s6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0;
            close(s6);
        }
        if (free) return port;  // the lock stays held (and its descriptor open) until the process ends
        close(lock);
    }
    return 5198;
}

// Whether this machine has IPv6 on loopback (::1 can be bound): the cases over
// IPv6 skip where it has not, and a server there listens on IPv4 alone.
inline bool HasIpv6Loopback() {
    const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return bound;
}
