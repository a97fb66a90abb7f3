/*
 * Turns a command line into either a printed help or version text, a one-line refusal with status
 * 2, or a damage run on an opened file. Parsing gathers the seed and the positional words first,
 * then checks the count, then the file, and opens it last, so a bad argument is refused before the
 * file is opened. Number checks come in two strengths: LooksLikeCount judges only the shape of a
 * word, while WholeNumber also enforces a range. The damage and its exit status are left to
 * DamageOpenFile.
 */
#include "arguments.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dialogue.h"

namespace {

constexpr int kBadArgumentStatus = 2;
constexpr char kUsage[] = "usage: errinsert FILE COUNT [--seed N]";

constexpr char kHelpText[] =
    "usage: errinsert FILE COUNT [--seed N]\n"
    "       errinsert [COUNT]\n"
    "Overwrites COUNT bytes of FILE at pseudo-random places with values that differ\n"
    "from the bytes they replace, and prints where it wrote. FILE is changed in place:\n"
    "damage a copy, never the only good one.\n"
    "\n"
    "  FILE COUNT   damage FILE, asking nothing (COUNT from 1 to 2147483647)\n"
    "  --seed N     the generator's seed (0 to 4294967295) instead of the clock's\n"
    "               seconds: the same seed, file and count give the same damage\n"
    "  [COUNT]      with no FILE: ask for the file's name on standard input and\n"
    "               insert COUNT errors (1 when not given)\n"
    "  -h, --help     show this help\n"
    "  -V, --version  show the version\n"
    "\n"
    "Exit status: 0 done; 1 the file named at the prompt cannot be opened, or a\n"
    "file cannot be read or written; 2 a bad command line, or with FILE COUNT a\n"
    "file that cannot be opened for writing (the file is then left as it was).\n";

// A whole decimal number in [low, high], nothing before or after it.
std::optional<long long> WholeNumber(const std::string& text, long long low, long long high) {
    // strtoll would skip leading blanks, so " 5" is turned away here by its first character.
    if (text.empty() || (text[0] != '-' && text[0] != '+' && (text[0] < '0' || text[0] > '9')))
        return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success; a stale value would refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // A lone "-" converts nothing and leaves end on the sign, so the *end test refuses it too.
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// A count as the dialogue's atoi reads it, with nothing after it: optional
// blanks and sign, then digits only.
bool LooksLikeCount(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
    if (*text == '+' || *text == '-') ++text;
    // At least one digit must follow the sign: "-5" passes, "-" and "+-5" do not.
    if (*text < '0' || *text > '9') return false;
    while (*text >= '0' && *text <= '9') ++text;
    return *text == '\0';
}

// Why name cannot be damaged, or nothing when it names a regular file.
std::optional<std::string> UnusableFile(const std::string& name) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (stat(name.c_str(), &info) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return std::string(S_ISDIR(info.st_mode) ? "Is a directory" : "not a regular file");
    return std::nullopt;
}

}  // namespace

bool IsArgumentForm(int argc, const char* const argv[]) {
    // Only a bare count keeps the questions; any other command line is answered from itself.
    return argc > 2 || (argc == 2 && !LooksLikeCount(argv[1]));
}

std::optional<int> AnswerHelpOrVersion(int argc, const char* const argv[], std::ostream& out) {
    // The first match in order decides: "-V -h" prints the version.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            out << kHelpText;
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            out << "errinsert " << ERRINSERT_VERSION << "\n";
            return 0;
        }
    }
    return std::nullopt;
}

int RunErrInsertArguments(int argc, const char* const argv[], std::ostream& out, std::ostream& err,
                          const std::function<uint32_t()>& seedNow, const PatchFileOpener& open) {
    auto refuse = [&](const std::string& message) {
        err << "errinsert: " << message << "\n";
        return kBadArgumentStatus;
    };
    std::vector<std::string> positional;
    std::optional<uint32_t> seed;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options may stand before, between or after the positionals, and a repeated --seed
        // replaces the earlier one.
        if (arg == "--seed" || arg.rfind("--seed=", 0) == 0) {
            std::string value;
            if (arg == "--seed") {
                if (i + 1 >= argc) return refuse("--seed needs a value: a whole number from 0 to 4294967295");
                value = argv[++i];
            } else {
                // 7 is the length of "--seed="; with nothing after it the value is empty, which
                // WholeNumber refuses.
                value = arg.substr(7);
            }
            const auto number = WholeNumber(value, 0, UINT32_MAX);
            if (!number)
                return refuse("--seed must be a whole number from 0 to 4294967295, not \"" + value + "\"");
            seed = static_cast<uint32_t>(*number);
        } else if (arg.size() > 1 && arg[0] == '-' && !LooksLikeCount(arg.c_str())) {
            return refuse("unknown option " + arg + " (" + kUsage + ")");
        } else {
            // A word like "-5" lands here rather than among unknown options, so as COUNT it gets
            // the range message.
            positional.push_back(arg);
        }
    }
    // The count written first, as the questions' form has it: the order is named.
    if (positional.size() == 2 && LooksLikeCount(positional[0].c_str()) &&
        !WholeNumber(positional[1], 1, INT32_MAX))
        return refuse(std::string("FILE comes before COUNT (") + kUsage + ")");
    // Two numbers get this far: "5 7" means a file named 5 and a count of 7.
    if (positional.size() != 2) {
        return refuse(
            std::string(positional.size() < 2 ? "FILE and COUNT are both needed" : "too many arguments") +
            " (" + kUsage + ")");
    }
    const std::string& name = positional[0];
    const auto count = WholeNumber(positional[1], 1, INT32_MAX);
    if (!count)
        return refuse("COUNT must be a whole number from 1 to 2147483647, not \"" + positional[1] + "\"");
    if (const auto reason = UnusableFile(name)) return refuse(name + ": " + *reason);
    // The opener can return null without setting errno, as when its own check finds no regular
    // file; clearing it keeps an older error out of the message.
    errno = 0;
    std::unique_ptr<PatchFile> file = open(name);
    if (!file)
        return refuse(name + ": " + (errno != 0 ? std::strerror(errno) : "cannot be opened for writing"));
    // Testing the optional rather than its value lets --seed 0 count as a given seed; the clock is
    // asked only without one.
    const auto seedOf = [&] { return seed ? *seed : seedNow(); };
    return DamageOpenFile(*file, static_cast<int32_t>(*count), seedOf, out);
}
