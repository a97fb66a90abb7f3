#pragma once
// Command, notification and flag numbers the form's code uses, with the values
// the dialog templates and handlers were written against.

#include <cstdint>

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDC_STATIC = -1;

// Command notifications.
constexpr int BN_CLICKED = 0;
constexpr int EN_UPDATE = 0x0400;
// Up-down notification sent before each step.
constexpr int UDN_DELTAPOS = -722;

struct NMUPDOWN {
    int idFrom = 0;
    int code = 0;
    int iPos = 0;    // position before the step
    int iDelta = 0;  // proposed change
};

// System commands.
constexpr unsigned SC_CLOSE = 0xF060;

// Menu item flags.
constexpr unsigned MF_STRING = 0x0000;
constexpr unsigned MF_SEPARATOR = 0x0800;

// Message box types and icons.
constexpr unsigned MB_OK = 0x0000;
constexpr unsigned MB_YESNO = 0x0004;  // IDYES or IDNO; closing the box answers IDNO
constexpr unsigned MB_ICONERROR = 0x0010;
constexpr unsigned MB_ICONQUESTION = 0x0020;
constexpr unsigned MB_ICONWARNING = 0x0030;
constexpr unsigned MB_ICONINFORMATION = 0x0040;
