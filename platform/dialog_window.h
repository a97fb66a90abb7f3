#pragma once
// The Qt window of an open CDialog (GUI thread only).

#include <QDialog>

class CDialog;

class DialogWindow : public QDialog {
public:
    DialogWindow(CDialog* owner, QWidget* parent, Qt::WindowFlags flags);
    void Forget() { m_owner = nullptr; }

    // Dialog units to pixels, from the dialog font's base units.
    QRect MapDialogRect(int x, int y, int cx, int cy) const;
    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }
    void ComputeBaseUnits();

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    CDialog* m_owner;
    int m_baseX = 6;
    int m_baseY = 13;
};
