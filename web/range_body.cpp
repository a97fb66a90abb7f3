/*
 * Turns the body of an HTTP range answer into pieces of data with their offsets in the object. The
 * parsers read Content-Range and the multipart boundary. Feed passes a plain body straight to the
 * sink, and takes a multipart one through boundary, headers and data, with Line handling the text
 * lines. State is kept between calls, so a piece may end anywhere, even within a boundary. One of
 * the Start methods has to come before the first Feed, and an error is final.
 */
#include "range_body.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxLineBytes = 8192;

// Digits only, into a non-negative number that fits.
std::optional<int64_t> Number(const std::string& text) {
    // Eighteen digits stay below 10^18 and so fit an int64_t without an overflow check in the
    // loop.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string AsciiLower(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string TrimBlanks(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::optional<ContentRange> ParseContentRange(const std::string& value) {
    const std::string text = TrimBlanks(value);
    if (AsciiLower(text.substr(0, 6)) != "bytes ") return std::nullopt;
    const size_t dash = text.find('-', 6);
    const size_t slash = text.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return std::nullopt;
    const std::optional<int64_t> first = Number(TrimBlanks(text.substr(6, dash - 6)));
    const std::optional<int64_t> last = Number(text.substr(dash + 1, slash - dash - 1));
    const std::string totalText = text.substr(slash + 1);
    const std::optional<int64_t> total = totalText == "*" ? std::optional<int64_t>(-1) : Number(totalText);
    // A range that runs backwards or reaches its own total is refused, so callers can count on
    // last - first + 1 being at least 1.
    if (!first || !last || !total || *last < *first || (*total >= 0 && *last >= *total)) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

std::optional<std::string> ByterangesBoundary(const std::string& contentType) {
    // The lowercase copy is only for finding the names. The boundary itself is cut from the
    // original text at the same position, because its case matters.
    const std::string lower = AsciiLower(contentType);
    if (TrimBlanks(lower.substr(0, lower.find(';'))) != "multipart/byteranges") return std::nullopt;
    const size_t at = lower.find("boundary=");
    if (at == std::string::npos) return std::nullopt;
    std::string boundary = TrimBlanks(contentType.substr(at + 9));
    if (!boundary.empty() && boundary.front() == '"') {
        const size_t close = boundary.find('"', 1);
        if (close == std::string::npos) return std::nullopt;
        boundary = boundary.substr(1, close - 1);
    } else {
        boundary = boundary.substr(0, boundary.find_first_of("; \t"));
    }
    // MIME allows a boundary at most 70 characters.
    if (boundary.empty() || boundary.size() > 70) return std::nullopt;
    return boundary;
}

// Takes one line without its newline, in the Boundary or Headers state; data bytes never come
// here. False means m_error is set.
bool RangeBody::Line(const std::string& line) {
    if (m_state == State::Boundary) {
        const std::string text = TrimBlanks(line);
        // The line break that follows a part's data arrives here as an empty line.
        if (text.empty()) return true;
        if (text == m_boundary + "--") {
            m_state = State::Done;
            return true;
        }
        if (text != m_boundary) {
            m_error = "a multipart answer with text where its boundary belongs";
            return false;
        }
        m_state = State::Headers;
        // Forgotten at each boundary, so that a part without a Content-Range cannot take the
        // offsets of the part before it.
        m_partRange.reset();
        return true;
    }
    // A part's headers, up to the empty line.
    if (line.empty() || line == "\r") {
        if (!m_partRange) {
            m_error = "a part of a multipart answer without its Content-Range";
            return false;
        }
        // A part with "*" as its total is refused here too, since -1 is not the object's size.
        if (m_partRange->total != m_objectSize) {
            m_error = "a part of a multipart answer for an object of " + std::to_string(m_partRange->total) +
                      " bytes, not " + std::to_string(m_objectSize);
            return false;
        }
        m_offset = m_partRange->first;
        // The last byte is inclusive: 0-99 leaves 100 bytes to pass on.
        m_dataLeft = m_partRange->last - m_partRange->first + 1;
        m_state = State::Data;
        ++m_parts;
        return true;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos && AsciiLower(TrimBlanks(line.substr(0, colon))) == "content-range") {
        m_partRange = ParseContentRange(line.substr(colon + 1));
        if (!m_partRange) {
            m_error = "a part's Content-Range that does not read: " + TrimBlanks(line.substr(colon + 1));
            return false;
        }
    }
    return true;
}

bool RangeBody::Feed(const uint8_t* data, size_t size, const Sink& sink) {
    if (!m_error.empty()) return false;
    if (!m_multipart) {
        sink(m_offset, data, size);
        m_offset += static_cast<int64_t>(size);
        return true;
    }
    size_t at = 0;
    while (at < size) {
        if (m_state == State::Data) {
            // Data is taken by count and not searched for the boundary, so bytes that look like
            // one pass through unharmed.
            const size_t take =
                static_cast<size_t>(std::min<int64_t>(m_dataLeft, static_cast<int64_t>(size - at)));
            sink(m_offset, data + at, take);
            m_offset += static_cast<int64_t>(take);
            m_dataLeft -= static_cast<int64_t>(take);
            at += take;
            if (m_dataLeft == 0) m_state = State::Boundary;
            continue;
        }
        if (m_state == State::Done) return true;  // the epilogue is ignored
        const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data + at, '\n', size - at));
        const size_t end = newline == nullptr ? size : static_cast<size_t>(newline - data);
        // An unfinished line waits in m_line for the next call. The limit below keeps a body
        // without newlines from growing it on and on.
        m_line.append(reinterpret_cast<const char*>(data + at), end - at);
        if (m_line.size() > kMaxLineBytes) {
            m_error = "a multipart answer with a line over 8 KB";
            return false;
        }
        at = end;
        if (newline == nullptr) break;
        ++at;
        if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
        const std::string line = std::move(m_line);
        // A moved-from string has no set content, so it is emptied before the next line is
        // gathered.
        m_line.clear();
        if (!Line(line)) return false;
    }
    return true;
}
