#pragma once
// The Qt window of an open CDialog (GUI thread only).

#include <QDialog>

class CDialog;
class QLineEdit;
class QScrollArea;

// A window of its own that the desktop can minimize, not a dialog over another.
inline bool IsMainWindow(const QWidget* window) {
    return window->parentWidget() == nullptr && (window->windowFlags() & Qt::WindowMinimizeButtonHint) != 0;
}

// An edit whose text is wider than it shows the whole text as its tooltip.
void ShowWholeTextWhenCut(QLineEdit* edit);

class DialogWindow : public QDialog {
public:
    DialogWindow(CDialog* owner, QWidget* parent, Qt::WindowFlags flags);
    void Forget() { m_owner = nullptr; }
    CDialog* Owner() const { return m_owner; }

    // Dialog units to pixels, from the dialog font's base units: the average
    // width of the letters A..Za..z and the font's height.
    QRect MapDialogRect(int x, int y, int cx, int cy) const;
    void ComputeBaseUnits();

    void reject() override;

    // What the controls stand on: the whole client area, or, where the screen
    // is smaller than the dialog, a surface of its size that scrolls.
    QWidget* Surface() const { return m_surface; }
    // The surface as the template sizes it: its width grows with the window,
    // and shrinks with it no further than the controls' right edge (the
    // template's margin beyond them may go out of sight).
    void SetSurfaceSize(QSize size, int controlsRight);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Enter on the window's buttons and edits.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    CDialog* m_owner;
    QScrollArea* m_scroll;
    QWidget* m_surface;
    QSize m_surfaceSize;
    int m_controlsRight = 0;
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static constexpr int kLetterCount = sizeof kLetters - 1;
    int m_lettersWidth = 6 * kLetterCount;  // width of kLetters in pixels
    int m_baseY = 13;
};
