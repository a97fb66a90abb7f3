#pragma once
// The file being damaged, reduced to what the damage step needs, so tests can
// make reads, writes and the close fail. OpenStdioPatchFile is the real one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PatchFile {
public:
    virtual ~PatchFile() = default;
    virtual int64_t Size() = 0;  // bytes, or -1 when the end cannot be found
    virtual bool ReadAt(uint32_t position, uint8_t& byte) = 0;
    virtual bool WriteAt(uint32_t position, uint8_t byte) = 0;  // through to the file, not left buffered
    virtual bool Close() = 0;
};

using PatchFileOpener = std::function<std::unique_ptr<PatchFile>(const std::string& name)>;

// An existing regular file opened "rb+"; nullptr when it cannot be opened for
// update or is not a regular file (directory, device, pipe).
std::unique_ptr<PatchFile> OpenStdioPatchFile(const std::string& name);
