#include "terminal_texts.h"

#include <cinttypes>
#include <cstdio>

std::string CountText(int64_t count) {
    std::string digits = std::to_string(count < 0 ? -count : count);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return count < 0 ? "-" + digits : digits;
}

std::string BytesText(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": the next unit reads better.
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32] = {};
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string SecondsText(double seconds) {
    char text[32] = {};
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

std::string ClientSummary(const ExchangeFigures& figures) {
    return "repaired " + figures.file + ": " + CountText(figures.blocksMoved) + " of " +
           CountText(figures.blockCount) + " blocks (" + BytesText(figures.bytesMoved) + " of " +
           BytesText(static_cast<uint64_t>(figures.fileSize)) + ") fetched from " + figures.peer + " in " +
           SecondsText(figures.seconds);
}

std::string ServerSummary(const ExchangeFigures& figures) {
    return "served " + figures.file + " to " + figures.peer + ": " + CountText(figures.blocksMoved) + " of " +
           CountText(figures.blockCount) + " blocks (" + BytesText(figures.bytesMoved) + " sent) in " +
           SecondsText(figures.seconds);
}

std::string ClientInterruptedText(const ExchangeFigures& figures) {
    if (figures.differing <= 0) return "interrupted: nothing repaired; run again to repair " + figures.file;
    return "interrupted: " + CountText(figures.blocksMoved) + " of " + CountText(figures.differing) +
           " blocks repaired; run again to fetch the rest";
}

std::string ServerInterruptedText(const ExchangeFigures& figures, bool joined) {
    if (!joined) return "interrupted: no client came";
    return "interrupted: " + CountText(figures.blocksMoved) + " of " + CountText(figures.differing) +
           " blocks sent to " + figures.peer;
}
