/*
 * Chooses between the help or version text, the argument form and the questions, with the clock's
 * seconds as the default seed.
 */
#include <cstdint>
#include <ctime>
#include <iostream>

#include "arguments.h"
#include "dialogue.h"

int main(int argc, char* argv[]) {
    const auto clock = [] { return static_cast<uint32_t>(std::time(nullptr)); };
    // Has to come first: IsArgumentForm also claims a lone "-h".
    if (const auto answered = AnswerHelpOrVersion(argc, argv, std::cout)) return *answered;
    if (IsArgumentForm(argc, argv)) return RunErrInsertArguments(argc, argv, std::cout, std::cerr, clock);
    return RunErrInsert(ParseErrorCount(argc, argv), std::cin, std::cout, clock);
}
