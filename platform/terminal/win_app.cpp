// The application in the terminal: no display and no toolkit; the main
// thread runs the application object's InitInstance over the main loop.
#include "win_app.h"

#include <cstdio>

#include "win_app_common.h"

const char kDefaultProgramName[] = "mendle-cli";

bool HaveDisplay(const char* programName) {
    std::fprintf(stderr, "%s: has no window; see %s --help\n", programName, programName);
    return false;
}

bool RunningWithoutScreen() {
    return true;
}

int RunApplication(int argc, char** argv, bool withoutScreen) {
    TakeProgramName(argc, argv);
    // Only the window needs a screen, and this program has none.
    if (!withoutScreen && !HaveDisplay(ProgramName().c_str())) return 2;
    return RunAppInstance();
}
