#pragma once
// What both backends' applications keep alike: the application object, the
// exit code and the program's name. Each backend's win_app.cpp has the rest.

#include <string>

// The name of the program when argv gives none; each backend defines it.
extern const char kDefaultProgramName[];

// Takes the program's name from argv[0] (without its folder), when there is one.
void TakeProgramName(int argc, char** argv);
const std::string& ProgramName();

// Binds the bridge, runs the application object's InitInstance, closes what
// boxes are left and shuts the bridge down; the exit code set meanwhile.
int RunAppInstance();
