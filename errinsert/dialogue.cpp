/*
 * Holds the question-and-answer run and the damage step that both forms share. RunErrInsert
 * prompts, reads a name and opens the file; DamageOpenFile then measures it, has InsertErrors
 * change it, closes it and reports. Each failure prints one text and returns 1, and the closing
 * line appears only after a successful close.
 */
#include "dialogue.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "damage.h"

namespace {

constexpr int kFailureStatus = 1;

// The texts start with a newline because InsertErrors leaves its last line unfinished.
constexpr const char* kPromptText = "\nEnter file name: ";
constexpr const char* kNoNameText = "\nNo file name given..Quitting!\n";
constexpr const char* kCannotOpenText = "\nCannot open file..Quitting!\n";
constexpr const char* kCannotReadText = "\nCannot read file..Quitting!\n";
constexpr const char* kCannotWriteText = "\nCannot write file..Quitting!\n";
constexpr const char* kTooLargeText = "\nFile is 2147483648 bytes or larger..Quitting!\n";
constexpr const char* kEmptyFileText = "\nFile is empty..No errors inserted!\n";

}  // namespace

int32_t ParseErrorCount(int argc, const char* const argv[]) {
    if (argc < 2 || argv[1] == nullptr) return 1;
    // strtoll reads what atoi reads, but gives a defined result out of range.
    const long long value = std::strtoll(argv[1], nullptr, 10);
    // 3000000000 becomes 2147483647. Zero and negative counts pass through, and InsertErrors does
    // nothing for them.
    return static_cast<int32_t>(std::clamp<long long>(value, std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max()));
}

int RunErrInsert(int32_t count, std::istream& in, std::ostream& out, const std::function<uint32_t()>& seedNow,
                 const PatchFileOpener& open) {
    out << kPromptText << std::flush;  // seen before the tool waits for the name
    std::string name;
    // Extraction skips blank lines and takes one word up to the next blank. It fails when the
    // input ends before any word.
    if (!(in >> name)) {
        out << kNoNameText;
        return kFailureStatus;
    }

    std::unique_ptr<PatchFile> file = open(name);
    if (!file) {
        out << kCannotOpenText;
        return kFailureStatus;
    }
    return DamageOpenFile(*file, count, seedNow, out);
}

int DamageOpenFile(PatchFile& file, int32_t count, const std::function<uint32_t()>& seedNow,
                   std::ostream& out) {
    const int64_t size = file.Size();
    // Must come before the cast below, which would turn -1 into a size of 4294967295.
    if (size < 0) {
        out << kCannotReadText;
        return kFailureStatus;
    }
    if (size > std::numeric_limits<int32_t>::max()) {
        out << kTooLargeText;
        return kFailureStatus;
    }

    // A failure partway leaves the bytes already overwritten as they are. An empty file is
    // reported only for a count of 1 or more, because InsertErrors looks at the count first.
    switch (InsertErrors(file, static_cast<uint32_t>(size), count, seedNow(), out)) {
        case DamageOutcome::Done: break;
        case DamageOutcome::EmptyFile: out << kEmptyFileText; return kFailureStatus;
        case DamageOutcome::ReadFailed: out << kCannotReadText; return kFailureStatus;
        case DamageOutcome::WriteFailed: out << kCannotWriteText; return kFailureStatus;
    }
    // Closing can still fail after every write succeeded, so its result decides the status too.
    if (!file.Close()) {
        out << kCannotWriteText;
        return kFailureStatus;
    }
    out << "\nInserted " << count << " errors\n";
    return 0;
}
