#include "dialog_templates.h"

#include "platform_defs.h"
#include "resource_ids.h"
#include "status_texts.h"
#include "version.h"

namespace {
constexpr char kAboutPackageVersionText[] = "Package version " MENDLE_VERSION " (mendle --version)";
constexpr uint32_t kEdit = WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP;
constexpr char kAboutProtocolText[] = "That is the protocol's version, which both sides must share.";
constexpr char kAboutCopyrightText[] = "Copyright 2026 The mendle developers. All rights reserved.";
constexpr char kAboutLicenceText[] = "No licence to copy, modify or redistribute it is granted.";
constexpr char kAboutManualText[] = "The manual: man mendle";
}  // namespace

const DialogTemplate& MainDialogTemplate() {
    using K = ControlKind;
    static const DialogTemplate dialog{
        IDD_MENDLE_DIALOG,
        "Mendle",
        "MS Sans Serif",
        8,
        0,
        0,
        284,
        237,
        // A main window that grows, with no default button: Return never quits.
        // The file and activity lines reach the buttons' column, as the
        // connection line does, so that a name and a transfer's figures fit.
        WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME | WS_EX_APPWINDOW,
        {
            {IDOK, K::PushButton, "&Quit", 214, 208, 50, 14, WS_TABSTOP, nullptr},
            {IDC_CHECK_STATS, K::PushButton, "C&heck Stats", 214, 142, 50, 14, WS_TABSTOP, nullptr},
            {IDC_FILE_PATH, K::Edit, "", 95, 38, 77, 14, kEdit, "File:"},
            // The chooser within reach of the mouse, beside the edit it fills.
            {IDC_CHOOSE_FILE, K::PushButton, "...", 173, 38, 14, 14, WS_TABSTOP, "Choose File..."},
            {IDC_FILE_SIZE, K::Static, "Static", 35, 162, 173, 8, 0, nullptr},
            {IDC_CALC_CRC, K::PushButton, "Calc C&RC-32", 214, 178, 50, 14, WS_TABSTOP, nullptr},
            // The checksum's value beside its name, so that it never stands bare under "Idle".
            {IDC_CRC, K::Static, "Static", 65, 194, 77, 8, SS_LEFTNOWORDWRAP, nullptr},
            // The bar as high as a bar is, so that the summary has the whole row under it.
            {IDC_PROGRESS, K::ProgressBar, "Progress1", 17, 210, 186, 12, WS_BORDER | PBS_SMOOTH,
             "CRC-32 Calc / Transfer Progress"},
            {IDC_LOG, K::ListBox, "", 214, 155, 46, 22,
             WS_HIDDEN | WS_BORDER | WS_VSCROLL | LBS_SORT | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, "Log"},
            {IDC_ADDRESS, K::Edit, "", 95, 68, 92, 14, kEdit, "Address:"},
            {IDC_START, K::PushButton, "Server/Client", 214, 104, 50, 14, WS_TABSTOP, nullptr},
            {IDC_CONN_STATUS, K::Static, "Static", 35, 113, 174, 8, 0, nullptr},
            {IDC_FILE_STATUS, K::Static, "Static", 35, 153, 173, 8, 0, nullptr},
            {IDC_CONN_DETAIL, K::Static, "Static", 35, 122, 213, 8, 0, nullptr},
            {IDC_STATIC, K::Static, "&Address:", 95, 57, 28, 8, 0, nullptr},
            {IDC_PORT, K::Edit, "", 199, 68, 40, 14, kEdit, "Port:"},
            {IDC_STATIC, K::Static, "&Port:", 199, 57, 16, 8, 0, nullptr},
            {IDC_BLOCK_SIZE, K::Edit, "", 199, 38, 40, 14, kEdit, "BlockSize (KB)"},
            {IDC_STATIC, K::Static, "&BlockSize (KB)", 199, 27, 56, 8, 0, nullptr},
            {IDC_STATIC, K::Static, "No.of Segments:", 35, 144, 75, 8, 0, nullptr},
            {IDC_SEGMENTS, K::Static, "Static", 91, 144, 117, 8, 0, nullptr},
            {IDC_ACTIVITY, K::Static, kIdleText, 35, 183, 173, 8, 0, nullptr},
            {IDC_BLOCK_SPIN, K::UpDown, "Spin1", 242, 38, 11, 14, UDS_ARROWKEYS, "BlockSize (KB) arrows"},
            {IDC_SERVER, K::RadioButton, "&Server", 27, 41, 37, 10, WS_TABSTOP, nullptr},
            {IDC_CLIENT, K::RadioButton, "&Client", 27, 70, 33, 10, WS_TABSTOP, nullptr},
            {IDC_STATIC, K::Static, "&File:", 97, 27, 14, 8, 0, nullptr},
            {IDC_STATIC, K::GroupBox, "Mode:", 17, 16, 54, 79, 0, nullptr},
            {IDC_STATIC, K::GroupBox, "Setup:", 82, 16, 183, 79, 0, nullptr},
            {IDC_STATIC, K::Static, "Connection Status:", 27, 103, 61, 8, 0, nullptr},
            {IDC_STATIC, K::Static, "File Status:", 27, 134, 36, 8, 0, nullptr},
            {IDC_STATIC, K::Static, "CRC-32 Calc / Transfer Status:", 27, 172, 108, 8, 0, nullptr},
            {IDC_STATIC, K::Static, kCrcLabelText, 35, 194, 28, 8, 0, nullptr},
            {IDC_SUMMARY, K::Static, "Static", 17, 225, 248, 8, 0, nullptr},
        },
        // As the screen reads: the mode first, the setup row by row, then the buttons down the right.
        {IDC_SERVER, IDC_CLIENT, IDC_FILE_PATH, IDC_CHOOSE_FILE, IDC_BLOCK_SIZE, IDC_ADDRESS, IDC_PORT,
         IDC_START, IDC_CHECK_STATS, IDC_CALC_CRC, IDOK}};
    return dialog;
}

const DialogTemplate& AboutDialogTemplate() {
    using K = ControlKind;
    static const DialogTemplate dialog{
        IDD_ABOUTBOX,
        "About Mendle",
        "MS Sans Serif",
        8,
        0,
        0,
        235,
        103,
        DS_MODALFRAME | WS_CAPTION | WS_SYSMENU,
        {
            {IDC_STATIC, K::Icon, "128", 13, 30, 21, 20, 0, "mendle"},
            {IDC_STATIC, K::Static, "Mendle  Version:", 44, 21, 61, 8, 0, nullptr},
            {IDC_VERSION, K::Static, "", 109, 21, 58, 8, 0, nullptr},
            {IDC_STATIC, K::Static, "A remote file fixing utility using CRC-32", 44, 33, 120, 8, 0, nullptr},
            // The version above is the one peers compare; the package's has a line of its own.
            {IDC_STATIC, K::Static, kAboutProtocolText, 44, 45, 184, 8, 0, nullptr},
            {IDC_STATIC, K::Static, kAboutPackageVersionText, 44, 55, 184, 8, 0, nullptr},
            // The project states no licence; where it is published, no address is kept to give here.
            {IDC_STATIC, K::Static, kAboutCopyrightText, 44, 67, 184, 8, 0, nullptr},
            {IDC_STATIC, K::Static, kAboutLicenceText, 44, 77, 184, 8, 0, nullptr},
            {IDC_STATIC, K::Static, kAboutManualText, 44, 89, 184, 8, 0, nullptr},
            {IDOK, K::DefPushButton, "OK", 178, 7, 50, 14, WS_TABSTOP | WS_GROUP, nullptr},
        },
        {}};
    return dialog;
}
