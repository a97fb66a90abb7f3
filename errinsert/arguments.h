#pragma once
// errinsert FILE COUNT [--seed N]: the dialogue's damage without its
// questions, for scripts. An argument that cannot be used is refused with one
// line on the error stream and status 2 before the file is touched.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>

#include "patch_file.h"

// Whether argv asks for this form rather than the dialogue: every command
// line but a bare "errinsert" and "errinsert COUNT", so that no other one
// ever waits for a question's answer.
bool IsArgumentForm(int argc, const char* const argv[]);

// -h/--help or -V/--version anywhere: the text on out and the status (0);
// nothing otherwise.
std::optional<int> AnswerHelpOrVersion(int argc, const char* const argv[], std::ostream& out);

// Runs the form; 0 done, 2 for an unusable argument or file, 1 when the
// damage itself fails (as the dialogue reports it). Without --seed the seed
// is seedNow's.
int RunErrInsertArguments(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
                          const std::function<uint32_t()>& seedNow,
                          const PatchFileOpener& open = OpenStdioPatchFile);
