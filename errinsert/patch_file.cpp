#include "patch_file.h"

#include <sys/stat.h>

#include <cstdio>

// Offsets beyond 2 GiB are cast to off_t here: every target builds with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8);

namespace {

class StdioPatchFile final : public PatchFile {
public:
    explicit StdioPatchFile(FILE* file) : m_file(file) {}
    ~StdioPatchFile() override {
        if (m_file) std::fclose(m_file);
    }
    StdioPatchFile(const StdioPatchFile&) = delete;
    StdioPatchFile& operator=(const StdioPatchFile&) = delete;

    int64_t Size() override {
        if (fseeko(m_file, 0, SEEK_END) != 0) return -1;
        const off_t end = ftello(m_file);
        std::rewind(m_file);
        return end;
    }

    bool ReadAt(uint32_t position, uint8_t& byte) override {
        if (!SeekTo(position)) return false;
        const int c = std::fgetc(m_file);
        if (c == EOF) return false;
        byte = static_cast<uint8_t>(c);
        return true;
    }

    bool WriteAt(uint32_t position, uint8_t byte) override {
        if (!SeekTo(position)) return false;
        if (std::fputc(byte, m_file) == EOF) return false;
        // Flushing each byte makes a failed write show up at the error that caused it.
        return std::fflush(m_file) == 0;
    }

    bool Close() override {
        const int result = std::fclose(m_file);
        m_file = nullptr;
        return result == 0;
    }

private:
    // From the start of the file each time; this also separates a read from a following write.
    bool SeekTo(uint32_t position) {
        std::rewind(m_file);
        return fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0;
    }

    FILE* m_file;
};

}  // namespace

std::unique_ptr<PatchFile> OpenStdioPatchFile(const std::string& name) {
    // Closed at every early return; the patch file owns it from then on.
    const auto closeFile = [](FILE* open) { std::fclose(open); };
    std::unique_ptr<FILE, decltype(closeFile)> file(std::fopen(name.c_str(), "rb+"), closeFile);
    if (!file) return nullptr;
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    return std::make_unique<StdioPatchFile>(file.release());
}
