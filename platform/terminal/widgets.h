#pragma once
// The terminal's controls: the state each Qt widget of the window holds, as
// plain data, with nothing drawn. The shared headers name a control's handle
// QWidget; in this backend that is the record below (GUI thread only).

#include <string>
#include <vector>

#include "dialog_template.h"

class CDialog;

class QWidget {
public:
    QWidget(CDialog* owner, int id, ControlKind kind, std::string text)
        : m_owner(owner), m_id(id), m_kind(kind), m_text(std::move(text)) {}
    virtual ~QWidget() = default;
    QWidget(const QWidget&) = delete;
    QWidget& operator=(const QWidget&) = delete;

    int Id() const { return m_id; }
    ControlKind Kind() const { return m_kind; }
    bool IsEdit() const { return m_kind == ControlKind::Edit; }
    bool IsButton() const {
        return m_kind == ControlKind::PushButton || m_kind == ControlKind::DefPushButton ||
               m_kind == ControlKind::RadioButton;
    }

    const std::string& Text() const { return m_text; }
    // As the window's SetWidgetText: the dialog's observer hears of a change,
    // and an edit reports it to the dialog as its text-changed signal would.
    void SetText(const std::string& text);

    bool m_enabled = true;
    bool m_visible = true;
    bool m_checked = false;              // buttons and radios
    std::vector<std::string> m_entries;  // list box, sorted without regard to case
    int m_lower = 0, m_upper = 100;      // progress bar (16-bit) and up-down (signed 16-bit)
    int m_step = 10, m_pos = 0;

    // List box: inserts in the order a Windows list box sorts; the entry's index.
    int AddSorted(const std::string& text);
    // Progress bar, as ProgressBarWidget keeps it (16-bit bounds, a step past
    // the upper bound starts over from the lower one).
    void SetBarRange(int lower, int upper);
    int SetBarPos(int pos);
    int StepBar();
    // Up-down: a signed 16-bit position clamped to its range.
    void SetSpinRange(int lower, int upper);
    int SetSpinPos(int pos);

private:
    void BarMoved();
    CDialog* m_owner;
    int m_id;
    ControlKind m_kind;
    std::string m_text;
};
