#pragma once
// What both backends' dialogs do alike: the default handlers, data exchange,
// the number rule and its prompts. Each backend's dialog.cpp has the rest.

#include <string>

// A whole decimal number: optional blanks, an optional sign, digits, optional
// blanks; it must fit 32 bits.
bool ParseDialogInteger(const std::string& text, long& value);
