#pragma once
// The labels the window shows beside its status lines, as the terminal
// prints them before each line's text.

// The label of a status control ("Connection Status:"), or nullptr when the
// control is not a status line.
const char* StatusLabelOf(int controlId);
