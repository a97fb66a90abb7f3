#pragma once
// The four stream operations a range checksum uses, so tests can count reads
// and inject failures. StdioRangeStream forwards to a C stdio stream.

#include <cstddef>
#include <cstdint>
#include <cstdio>

class RangeStream {
public:
    virtual ~RangeStream() = default;
    virtual void Rewind() = 0;                            // offset 0, indicators cleared
    virtual void SeekSet(int64_t offset) = 0;             // from the start of the file
    virtual size_t Read(void* buffer, size_t bytes) = 0;  // bytes actually read
    virtual int64_t Tell() = 0;
};

class StdioRangeStream final : public RangeStream {
public:
    explicit StdioRangeStream(FILE* file) : m_file(file) {}
    void Rewind() override;
    void SeekSet(int64_t offset) override;
    size_t Read(void* buffer, size_t bytes) override;
    int64_t Tell() override;

private:
    FILE* m_file;
    bool m_rewindPending = false;  // a rewind not yet carried out (see Rewind)
};
