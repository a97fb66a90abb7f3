#pragma once
// Reproducible bytes and temporary files for the checksum layer's tests.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Reproducible pseudo-random bytes.
inline std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    uint32_t x = seed | 1u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// A file of the test's own, opened for reading once written; removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& tag) {
        m_path = std::filesystem::temp_directory_path() /
                 ("mendle_checksum_" + std::to_string(getpid()) + "_" + tag);
    }
    ~TempFile() {
        if (m_fd >= 0) close(m_fd);
        std::filesystem::remove(m_path);
    }
    int Write(const std::vector<uint8_t>& data) {
        std::ofstream(m_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return Open();
    }
    int Open() {
        if (m_fd >= 0) close(m_fd);
        m_fd = open(m_path.c_str(), O_RDONLY);
        return m_fd;
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};
