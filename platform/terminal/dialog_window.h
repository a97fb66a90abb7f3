#pragma once
// The terminal's window of an open CDialog: its controls, owned here, in
// template order (GUI thread only).

#include <memory>
#include <vector>

#include "widgets.h"

class DialogWindow : public QWidget {
public:
    explicit DialogWindow(CDialog* owner) : QWidget(owner, 0, ControlKind::Static, {}) {}
    std::vector<std::unique_ptr<QWidget>> m_controls;
};
