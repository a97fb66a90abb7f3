#pragma once
// Program resources by number: string texts and icon images. The program
// registers them at start; the layer looks them up when a window needs them.

#include <string>
#include <vector>

// An icon is a set of XPM images of different sizes.
using XpmImage = const char* const*;

void RegisterStringResource(int id, const char* text);
// Empty when no such string is registered.
std::string LoadStringResource(int id);

void RegisterIconResource(int id, std::vector<XpmImage> images);

// A handle names a registered icon; 0 is no icon.
using HICON = int;
HICON LoadIconResource(int id);
// The images of a handle; none for 0 or an unknown number.
std::vector<XpmImage> IconImages(HICON icon);
