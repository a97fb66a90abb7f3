#pragma once
// The body of an answer to a range request, turned into bytes at offsets of
// the object: a 206 of one range (its Content-Range), a 206 of several
// (multipart/byteranges, each part with its own Content-Range), or a 200 of
// the whole object from offset 0. Fed piece by piece as the bytes arrive.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;    // inclusive
    int64_t total = -1;  // -1 for "*"
};

// Texts as HTTP compares them: ASCII in lower case (field names, schemes), and
// without the blanks around them (field values).
std::string AsciiLower(std::string text);
std::string TrimBlanks(const std::string& text);

// "bytes 0-99/1000"; nothing when it is not that form.
std::optional<ContentRange> ParseContentRange(const std::string& value);
// The boundary of "multipart/byteranges; boundary=XYZ" (quoted or not); nothing otherwise.
std::optional<std::string> ByterangesBoundary(const std::string& contentType);

class RangeBody {
public:
    using Sink = std::function<void(int64_t offset, const uint8_t* data, size_t size)>;

    // A body of bytes from offset on (a single range, or a whole object at 0).
    void StartPlain(int64_t offset) {
        m_multipart = false;
        m_offset = offset;
    }
    // A multipart/byteranges body; every part's total must be objectSize.
    void StartMultipart(std::string boundary, int64_t objectSize) {
        m_multipart = true;
        m_boundary = "--" + std::move(boundary);
        m_objectSize = objectSize;
    }
    // False once the body is not what its headers promised; Error says why.
    bool Feed(const uint8_t* data, size_t size, const Sink& sink);
    // After the last byte: true when a multipart body ended with its closing
    // boundary (a plain body always ends well; its length is the caller's check).
    bool Ended() const { return !m_multipart || m_state == State::Done; }
    const std::string& Error() const { return m_error; }
    int Parts() const { return m_parts; }
    // Where the next data byte belongs.
    int64_t Offset() const { return m_offset; }

private:
    enum class State { Boundary, Headers, Data, Done };
    bool Line(const std::string& line);

    bool m_multipart = false;
    int64_t m_offset = 0;  // where the next data byte belongs
    std::string m_boundary;
    int64_t m_objectSize = -1;
    State m_state = State::Boundary;
    std::string m_line;
    std::optional<ContentRange> m_partRange;
    int64_t m_dataLeft = 0;
    int m_parts = 0;
    std::string m_error;
};
