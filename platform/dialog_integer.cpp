/*
 * Reads the text left to right and writes value only when all of it qualifies, so a refusal leaves
 * the caller's number untouched.
 */
#include "dialog_integer.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

bool ParseDialogInteger(const std::string& text, long& value) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    const char* digits = begin;
    if (*digits == '+' || *digits == '-') ++digits;
    // Checked before strtol, which would itself skip a newline here.
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(begin, &end, 10);
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
    value = parsed;
    return true;
}
