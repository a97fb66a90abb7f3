#pragma once
// Control members: thin handles on the widgets of an open dialog. Every
// operation may be called from any thread; it runs on the GUI thread and has
// finished when it returns. On a handle not attached to a widget (the dialog
// is not open) operations do nothing and queries give 0 or empty.

#include <cstdint>
#include <string>

#include "gui_bridge.h"

class CDialog;
class QWidget;

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    void EnableWindow(bool enable = true);
    bool IsWindowEnabled() const;
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    void SetFocus();
    int GetDlgCtrlID() const { return m_nID; }
    bool IsAttached() const { return m_hWnd != nullptr; }

    // GUI thread only.
    QWidget* Widget() const {
        gui_bridge::AssertGuiThread();
        return m_hWnd;
    }
    void Attach(QWidget* widget, int id);
    void Detach();

protected:
    QWidget* m_hWnd = nullptr;
    int m_nID = 0;
};

class CButton : public CWnd {
public:
    int GetCheck() const;  // 1 checked, 0 not
};

class CEdit : public CWnd {
public:
    // A hint shown greyed while the edit is empty; it is no part of the text.
    void SetCueBanner(const std::string& hint);
    std::string GetCueBanner() const;
};

class CStatic : public CWnd {};

// A list kept in the order a Windows list box sorts: without regard to case.
class CListBox : public CWnd {
public:
    int AddString(const std::string& text);  // index of the new entry
    int GetCount() const;
    std::string GetText(int index) const;
};

// A bar with 16-bit bounds, a step and a position; a step past the upper
// bound starts over from the lower bound.
class CProgressCtrl : public CWnd {
public:
    void SetRange(int lower, int upper);
    int SetStep(int step);
    int SetPos(int pos);
    int StepIt();
    int GetPos() const;
};

// Two arrows with a 16-bit position clamped to a range (no wrap). Before each
// step the dialog gets UDN_DELTAPOS; the step happens when the handler allows it.
class CSpinButtonCtrl : public CWnd {
public:
    void SetRange(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int pos);  // previous position
    // Position in the low 16 bits; the high 16 bits hold 1 because the control
    // has no buddy window to read from.
    uint32_t GetPos() const;
};
