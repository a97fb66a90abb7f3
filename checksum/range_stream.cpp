#include "range_stream.h"

// Offsets beyond 2 GiB are cast to off_t here: every target builds with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8);

// A rewind costs glibc a system call and empties its buffer; a seek from the
// start that follows it makes its repositioning moot. So the indicators are
// cleared at once and the move to offset 0 waits: a seek replaces it, and a
// read or tell first carries it out. Either way each call has the effect of
// rewind, fseek, fread and ftell on the stream.

void StdioRangeStream::Rewind() {
    clearerr(m_file);
    m_rewindPending = true;
}

void StdioRangeStream::SeekSet(int64_t offset) {
    // A failed seek leaves the stream where the rewind would have put it.
    if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0 && m_rewindPending) rewind(m_file);
    m_rewindPending = false;
}

size_t StdioRangeStream::Read(void* buffer, size_t bytes) {
    if (m_rewindPending) {
        rewind(m_file);
        m_rewindPending = false;
    }
    return fread(buffer, 1, bytes, m_file);
}

int64_t StdioRangeStream::Tell() {
    if (m_rewindPending) {
        rewind(m_file);
        m_rewindPending = false;
    }
    return ftello(m_file);
}
