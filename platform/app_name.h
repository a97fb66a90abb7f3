#pragma once
// The program's names, kept apart from the application object so that message
// boxes and the rest of the layer can read them without depending on it.

#include <string>

// The application object's name, given by CWinApp's constructor (empty: none).
void SetAppName(const std::string& name);
// Takes the program's name from argv[0] (without its folder), when there is one.
void TakeProgramName(int argc, char** argv);
// The file name of the program ("mendle" until argv gives one).
const std::string& ProgramName();
// The application's name: the one given, else the program file's name.
std::string AfxGetAppName();
// The name its windows show in their title bars ("Mendle"): the one set, else
// the application's name. Message boxes carry it as their title.
void SetAppTitle(const std::string& title);
std::string AfxGetAppTitle();
