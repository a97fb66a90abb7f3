#include "mendle_app.h"

int main(int argc, char** argv) {
    return RunMendleCli(argc, argv);
}
