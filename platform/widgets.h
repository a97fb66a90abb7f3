#pragma once
// Widgets behind the control members (GUI thread only).

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <string>

class ProgressBarWidget : public QProgressBar {
public:
    explicit ProgressBarWidget(QWidget* parent);
    void SetRange16(int lower, int upper);
    int SetStep(int step);
    int SetPos(int pos);
    int StepIt();
    int Pos() const { return m_pos; }
    int Lower() const { return m_lower; }
    int Upper() const { return m_upper; }
    int Step() const { return m_step; }

private:
    void Show();
    int m_lower = 0;
    int m_upper = 100;
    int m_step = 10;
    int m_pos = 0;
};

class UpDownWidget : public QWidget {
public:
    // Asked before each step with (position, delta); returns true to allow it.
    using DeltaHandler = std::function<bool(int pos, int delta)>;

    explicit UpDownWidget(QWidget* parent);
    void SetDeltaHandler(DeltaHandler handler) { m_onDelta = std::move(handler); }
    void SetRange16(int lower, int upper);
    int Lower() const { return m_lower; }
    int Upper() const { return m_upper; }
    int SetPos(int pos);
    int Pos() const { return m_pos; }
    QToolButton* UpButton() const { return m_up; }
    QToolButton* DownButton() const { return m_down; }
    // One step as an arrow press makes it: notification first, then the move.
    void Step(int direction);
    // The Up and Down keys in that edit step the arrows as a press does.
    void TakeArrowKeysFrom(QWidget* edit);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int Accelerated() const;
    void NotifyValue();
    int Clamp(int pos) const;
    QToolButton* m_up;
    QToolButton* m_down;
    DeltaHandler m_onDelta;
    int m_lower = 0;
    int m_upper = 100;
    int m_pos = 0;
    qint64 m_pressStartMs = 0;
    int m_pressDirection = 0;
};

// A static text on one line. A text wider than the line is cut in the middle,
// so that its start and its end (the outcome, after a path) stay visible; the
// whole text is then the tooltip, and always the accessible name.
class StaticTextWidget : public QLabel {
public:
    explicit StaticTextWidget(const QString& text, QWidget* parent);
    void SetWholeText(const QString& text);
    const QString& WholeText() const { return m_whole; }
    bool IsElided() const { return text() != m_whole; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Elide();
    void FollowLayoutDirection();
    QString m_whole;
};

// Keeps entries sorted as a Windows list box does: case does not count.
class SortedListWidget : public QListWidget {
public:
    explicit SortedListWidget(QWidget* parent) : QListWidget(parent) {}
    int AddSorted(const QString& text);
};

// The form's texts are UTF-8.
inline QString ToQt(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string FromQt(const QString& text) {
    return text.toUtf8().toStdString();
}

// The text without its mnemonic marks ("&Port:" is "Port:", "&&" one "&").
QString StripMnemonic(const QString& text);

// The text a control shows, and setting it; for edits, labels and buttons alike.
// A button's or an edit's label's mnemonic mark is not part of its text.
QString WidgetText(const QWidget* widget);
void SetWidgetText(QWidget* widget, const QString& text);

// Called on every change of a control's text made through SetWidgetText, and
// on every move of a progress bar (front ends without a screen listen here).
void SetWidgetTextHook(std::function<void(QWidget*, const QString&)> hook);
void SetProgressHook(std::function<void(ProgressBarWidget*)> hook);
