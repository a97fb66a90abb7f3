#pragma once
// What the fuzz targets share: a check that ends the run with its text (the
// fuzzer keeps the input that broke it), and a small file in memory for the
// sessions' copies.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// A regular file with no name, holding bytes; refilled for each input.
class MemoryFile {
public:
    explicit MemoryFile(const char* mode) {
        const int fd = memfd_create("mendle-fuzz", 0);
        FUZZ_CHECK(fd >= 0);
        m_file = fdopen(fd, mode);
        FUZZ_CHECK(m_file != nullptr);
    }
    ~MemoryFile() { std::fclose(m_file); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    void Fill(const std::vector<uint8_t>& bytes) {
        const int fd = fileno(m_file);
        FUZZ_CHECK(ftruncate(fd, 0) == 0);
        FUZZ_CHECK(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
        std::rewind(m_file);
    }
    std::vector<uint8_t> Bytes(size_t size) const {
        std::vector<uint8_t> bytes(size);
        FUZZ_CHECK(pread(fileno(m_file), bytes.data(), size, 0) == static_cast<ssize_t>(size));
        return bytes;
    }
    FILE* Get() const { return m_file; }

private:
    FILE* m_file = nullptr;
};
