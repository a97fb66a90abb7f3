#pragma once
// The console dialogue of errinsert: the count from the command line, the
// file name from the input, the damage, the closing line and the exit status.

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>

#include "patch_file.h"

// The first argument read as atoi reads it (a non-number is 0), 1 without one.
// Values past the 32-bit range are clamped to it.
int32_t ParseErrorCount(int argc, const char* const argv[]);

// One whole run; returns the exit status (0 done, 1 on every failure).
// seedNow is asked once, after the file is open, as the clock would be.
int RunErrInsert(int32_t count, std::istream& in, std::ostream& out, const std::function<uint32_t()>& seedNow,
                 const PatchFileOpener& open = OpenStdioPatchFile);

// Everything after the open: measuring, the damage, the close and the closing
// line; the exit status as RunErrInsert gives it. seedNow is asked once.
int DamageOpenFile(PatchFile& file, int32_t count, const std::function<uint32_t()>& seedNow,
                   std::ostream& out);
