#include <cstdint>
#include <ctime>
#include <iostream>

#include "dialogue.h"

int main(int argc, char* argv[]) {
    const auto clock = [] { return static_cast<uint32_t>(std::time(nullptr)); };
    return RunErrInsert(ParseErrorCount(argc, argv), std::cin, std::cout, clock);
}
