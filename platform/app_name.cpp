/*
 * Three process-wide strings with the fallback chosen at each read, title to application name to
 * program name, so the setters may run in any order.
 */
#include "app_name.h"

namespace {
// Set by objects of static storage duration too: each made on first use.
std::string& AppName() {
    static std::string name;
    return name;
}
std::string& AppTitle() {
    static std::string title;
    return title;
}
std::string& Program() {
    static std::string program = "mendle";
    return program;
}
}  // namespace

void SetAppName(const std::string& name) {
    AppName() = name;
}

void TakeProgramName(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        std::string path = argv[0];
        auto slash = path.find_last_of('/');
        // "./mendle" has its last slash at 1, so substr(2) leaves "mendle".
        Program() = slash == std::string::npos ? path : path.substr(slash + 1);
    }
}

// The reference stays valid, but its text changes with a later TakeProgramName.
const std::string& ProgramName() {
    return Program();
}

std::string AfxGetAppName() {
    return AppName().empty() ? Program() : AppName();
}

void SetAppTitle(const std::string& title) {
    AppTitle() = title;
}

std::string AfxGetAppTitle() {
    // Setting an empty title brings the fallback back.
    return AppTitle().empty() ? AfxGetAppName() : AppTitle();
}
