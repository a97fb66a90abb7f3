#pragma once
// Reads back the per-error lines the tool prints, for tests that check what a
// run did without knowing its seed.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

struct PrintedError {
    uint32_t position;
    int value;
};

inline std::vector<PrintedError> ParsePrintedErrors(const std::string& output) {
    static const std::regex kError(R"(epos (\d+)\nError will be at (\d+), integer value (\d+))");
    std::vector<PrintedError> errors;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), kError); it != std::sregex_iterator();
         ++it) {
        const std::smatch& match = *it;
        EXPECT_EQ(match[1].str(), match[2].str()) << "epos and the error line name different positions";
        errors.push_back({static_cast<uint32_t>(std::stoul(match[1].str())), std::stoi(match[3].str())});
    }
    return errors;
}
