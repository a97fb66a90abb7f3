#include "range_stream.h"

void StdioRangeStream::Rewind()
{
    rewind(m_file);
}

void StdioRangeStream::SeekSet(int32_t offset)
{
    fseek(m_file, offset, SEEK_SET);
}

size_t StdioRangeStream::Read(void* buffer, size_t bytes)
{
    return fread(buffer, 1, bytes, m_file);
}

long StdioRangeStream::Tell()
{
    return ftell(m_file);
}
