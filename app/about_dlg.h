#pragma once
#include <string>

#include "dialog.h"

// The About box: the program's version text in control 1038.
class CAboutDlg : public CDialog {
public:
    CAboutDlg();
    ~CAboutDlg() override;
    void DoDataExchange(CDataExchange* pDX) override;

    std::string m_strVersion;
};
