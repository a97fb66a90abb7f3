#pragma once
#include "progress_meter.h"
#include "wnd.h"

// The meter's bar is the dialog's progress control (GUI thread: the meters
// that step it run there, fed the figures of the work).
class DialogProgressBar final : public ProgressBar {
public:
    explicit DialogProgressBar(CProgressCtrl& control) : m_control(control) {}
    void SetRange(int lower, int upper) override { m_control.SetRange(lower, upper); }
    void SetStep(int step) override { m_control.SetStep(step); }
    void SetPos(int pos) override { m_control.SetPos(pos); }
    void StepIt() override { m_control.StepIt(); }
    int GetPos() override { return m_control.GetPos(); }

private:
    CProgressCtrl& m_control;
};
