#pragma once
// Dialogs described as data: every control with its number, kind, text and
// rectangle in dialog units, in template order (the tab order unless the
// template gives its own).

#include <cstdint>
#include <vector>

enum class ControlKind {
    PushButton,
    DefPushButton,
    Edit,
    Static,  // text whose content the form exchanges or that labels something
    GroupBox,
    RadioButton,
    ProgressBar,
    ListBox,
    UpDown,
    Icon,  // text holds the icon's resource number in decimal
};

// Control styles the layer honours.
constexpr uint32_t WS_TABSTOP = 0x00010000u;
constexpr uint32_t WS_GROUP = 0x00020000u;
constexpr uint32_t WS_HIDDEN = 0x00040000u;  // created not visible
constexpr uint32_t WS_BORDER = 0x00800000u;
constexpr uint32_t WS_VSCROLL = 0x00200000u;
constexpr uint32_t ES_AUTOHSCROLL = 0x0080u;
constexpr uint32_t SS_LEFTNOWORDWRAP = 0x000Cu;
constexpr uint32_t PBS_SMOOTH = 0x01u;
constexpr uint32_t LBS_NOTIFY = 0x0001u;
constexpr uint32_t LBS_SORT = 0x0002u;
constexpr uint32_t LBS_NOINTEGRALHEIGHT = 0x0100u;
constexpr uint32_t UDS_ARROWKEYS = 0x0020u;

// Dialog styles.
constexpr uint32_t DS_MODALFRAME = 0x80u;
constexpr uint32_t WS_CAPTION = 0x00C00000u;
constexpr uint32_t WS_SYSMENU = 0x00080000u;
// A main window: minimize and maximize boxes, a frame that resizes, and no
// modality (a dialog without them is modal and keeps its size).
constexpr uint32_t WS_MINIMIZEBOX = 0x00020000u;
constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000u;
constexpr uint32_t WS_THICKFRAME = 0x00040000u;
// Extended styles share this field; ours lies clear of the frame's bits.
constexpr uint32_t WS_EX_APPWINDOW = 0x08000000u;

struct DialogControlTemplate {
    int id;
    ControlKind kind;
    const char* text;
    int x, y, cx, cy;
    uint32_t style;
    const char* accessibleName;  // for controls that show no text of their own; may be null
};

struct DialogTemplate {
    int id;
    const char* caption;
    const char* fontName;
    int fontPoints;
    int x, y, cx, cy;
    uint32_t style;
    std::vector<DialogControlTemplate> controls;
    // The order Tab takes through the controls, by number; empty: template order.
    std::vector<int> tabOrder;
};
