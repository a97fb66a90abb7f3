#pragma once
// Numbers of the program's resources and controls.

constexpr int IDD_ABOUTBOX = 100;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDD_MENDLE_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;

constexpr int IDC_CHECK_STATS = 1002;
constexpr int IDC_FILE_PATH = 1003;
constexpr int IDC_FILE_SIZE = 1005;
constexpr int IDC_CALC_CRC = 1006;
constexpr int IDC_CRC = 1007;
constexpr int IDC_PROGRESS = 1008;
constexpr int IDC_LOG = 1009;
constexpr int IDC_SERVER = 1010;
constexpr int IDC_CLIENT = 1011;
constexpr int IDC_ADDRESS = 1013;
constexpr int IDC_START = 1014;
constexpr int IDC_CONN_STATUS = 1016;
constexpr int IDC_FILE_STATUS = 1017;
constexpr int IDC_CONN_DETAIL = 1018;
constexpr int IDC_PORT = 1019;
constexpr int IDC_BLOCK_SIZE = 1022;
constexpr int IDC_SEGMENTS = 1023;
constexpr int IDC_ACTIVITY = 1024;
constexpr int IDC_BLOCK_SPIN = 1026;
constexpr int IDC_VERSION = 1038;
// The button beside the file edit that opens the file chooser.
constexpr int IDC_CHOOSE_FILE = 1040;
// Under the bar: what a completed exchange moved and how long it took.
constexpr int IDC_SUMMARY = 1041;

// The About item of the system menu.
constexpr unsigned IDM_ABOUTBOX = 0x0010;
