// Nothing is dropped on a terminal and there is no file chooser: the file
// comes from the command line.
#include "file_target.h"

void AcceptFilesInto(CDialog&, int) {}
