#pragma once
// The form of a peer session that a test runs on a thread of its own.

#include <cstdint>
#include <string>

#include "exchange_session.h"

// The peer side's form: nothing to show.
class QuietUi : public ServerSessionUi {
public:
    void SizesAgreed(int64_t) override {}
    void Activity(const std::string&) override {}
    void LogText(const std::string&) override {}
    void LogNumber(int64_t) override {}
    ProgressBar& Bar() override { return m_bar; }
    void FileAnnounced(int64_t, int32_t) override {}

private:
    class NoBar : public ProgressBar {
        void SetRange(int, int) override {}
        void SetStep(int) override {}
        void SetPos(int) override {}
        void StepIt() override {}
        int GetPos() override { return 0; }
    } m_bar;
};
