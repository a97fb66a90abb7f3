/*
 * Runs the terminal program and returns its result as exit status.
 */
#include "terminal_front.h"

int main(int argc, char** argv) {
    return RunTerminalProgram(argc, argv);
}
