#pragma once
// The number rule of the dialogs' data exchange.

#include <string>

// A whole decimal number: optional blanks, an optional sign, digits, optional
// blanks; it must fit 32 bits.
bool ParseDialogInteger(const std::string& text, long& value);
