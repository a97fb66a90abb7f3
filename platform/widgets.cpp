#include "widgets.h"

#include <QDateTime>
#include <QAbstractButton>
#include <QAccessible>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <cstdint>

#include "gui_bridge.h"

namespace {
std::function<void(QWidget*, const QString&)> g_textHook;
std::function<void(ProgressBarWidget*)> g_progressHook;

int Word(int value) {
    return value & 0xFFFF;
}
int Short(int value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
}
}  // namespace

ProgressBarWidget::ProgressBarWidget(QWidget* parent) : QProgressBar(parent) {
    setFormat(QStringLiteral("%p %"));
    setAlignment(Qt::AlignCenter);
    Show();
}

void ProgressBarWidget::SetRange16(int lower, int upper) {
    gui_bridge::AssertGuiThread();
    m_lower = Word(lower);
    m_upper = Word(upper);
    m_pos = std::clamp(m_pos, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
    Show();
}

int ProgressBarWidget::SetStep(int step) {
    gui_bridge::AssertGuiThread();
    int old = m_step;
    m_step = step;
    return old;
}

int ProgressBarWidget::SetPos(int pos) {
    gui_bridge::AssertGuiThread();
    int old = m_pos;
    m_pos = std::clamp(pos, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
    Show();
    return old;
}

int ProgressBarWidget::StepIt() {
    gui_bridge::AssertGuiThread();
    int old = m_pos;
    int next = m_pos + m_step;
    if (next > m_upper || next < m_lower) {
        int span = m_upper - m_lower;
        next = span > 0 ? m_lower + (next - m_lower) % span : m_lower;
        if (next < m_lower) {
            next += span;
        }
    }
    m_pos = next;
    Show();
    return old;
}

void ProgressBarWidget::Show() {
    if (g_progressHook) g_progressHook(this);
    // An empty range would make Qt show a busy bar; show it as an empty one.
    if (m_upper <= m_lower) {
        setRange(0, 1);
        setValue(0);
        setTextVisible(false);
        return;
    }
    setRange(m_lower, m_upper);
    const QString before = text();
    setValue(m_pos);
    // Qt paints a move smaller than a hundredth of the range only when the
    // bar's length changes, so its percent could trail the one it now has.
    if (text() != before) update();
    // The percent once the bar has moved: an idle bar reads as nothing done, not as "0 %".
    setTextVisible(m_pos > m_lower);
}

UpDownWidget::UpDownWidget(QWidget* parent)
    : QWidget(parent), m_up(new QToolButton(this)), m_down(new QToolButton(this)) {
    for (QToolButton* button : {m_up, m_down}) {
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRaise(false);
    }
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    m_up->setAccessibleName(QStringLiteral("Up"));
    m_down->setAccessibleName(QStringLiteral("Down"));
    // pressed() repeats while an arrow is held down.
    QObject::connect(m_up, &QToolButton::pressed, this, [this] { Step(+1); });
    QObject::connect(m_down, &QToolButton::pressed, this, [this] { Step(-1); });
    QObject::connect(m_up, &QToolButton::released, this, [this] {
        if (!m_up->isDown()) m_pressDirection = 0;
    });
    QObject::connect(m_down, &QToolButton::released, this, [this] {
        if (!m_down->isDown()) m_pressDirection = 0;
    });
}

void UpDownWidget::SetRange16(int lower, int upper) {
    gui_bridge::AssertGuiThread();
    m_lower = Short(lower);
    m_upper = Short(upper);
}

int UpDownWidget::Clamp(int pos) const {
    return std::clamp(pos, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
}

int UpDownWidget::SetPos(int pos) {
    gui_bridge::AssertGuiThread();
    int old = m_pos;
    m_pos = Clamp(Short(pos));
    NotifyValue();
    return old;
}

void UpDownWidget::NotifyValue() {
    if (!QAccessible::isActive()) return;
    QAccessibleValueChangeEvent event(this, m_pos);
    QAccessible::updateAccessibility(&event);
}

int UpDownWidget::Accelerated() const {
    // Held arrows speed up: 1 per step at first, 5 after 2 s, 20 after 5 s.
    qint64 held = QDateTime::currentMSecsSinceEpoch() - m_pressStartMs;
    if (held >= 5000) return 20;
    if (held >= 2000) return 5;
    return 1;
}

void UpDownWidget::Step(int direction) {
    bool repeating = (direction > 0 ? m_up : m_down)->isDown() && m_pressDirection == direction;
    if (!repeating) {
        m_pressStartMs = QDateTime::currentMSecsSinceEpoch();
        m_pressDirection = direction;
    }
    int delta = direction * Accelerated();
    if (m_lower > m_upper) {
        delta = -delta;  // a reversed range counts the other way
    }
    if (m_onDelta && !m_onDelta(m_pos, delta)) {
        return;
    }
    m_pos = Clamp(m_pos + delta);
    NotifyValue();
}

void UpDownWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    int half = height() / 2;
    m_up->setGeometry(0, 0, width(), half);
    m_down->setGeometry(0, half, width(), height() - half);
}

void UpDownWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Up) {
        m_pressDirection = 0;
        Step(+1);
    } else if (event->key() == Qt::Key_Down) {
        m_pressDirection = 0;
        Step(-1);
    } else {
        QWidget::keyPressEvent(event);
    }
}

StaticTextWidget::StaticTextWidget(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    FollowLayoutDirection();
    setWordWrap(false);
    SetWholeText(text);
}

void StaticTextWidget::FollowLayoutDirection() {
    // A label aligns by its text's own direction, so a Latin value would stay
    // on the left of its mirrored place, far from its caption: the window's
    // direction decides instead.
    const Qt::Alignment side = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    setAlignment(side | Qt::AlignAbsolute | Qt::AlignTop);
}

void StaticTextWidget::SetWholeText(const QString& text) {
    m_whole = text;
    Elide();
}

void StaticTextWidget::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Elide();
}

void StaticTextWidget::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) Elide();
    if (event->type() == QEvent::LayoutDirectionChange) FollowLayoutDirection();
}

namespace {

// The text cut in the middle to fit width. The end is kept in whole words
// (parts after a blank or a slash) up to three fifths of the line, so that
// the outcome after a path stays readable; the start takes the rest.
QString ElideMiddleKeepingTheEnd(const QFontMetrics& metrics, const QString& text, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const int room = width - metrics.horizontalAdvance(QChar(0x2026));
    qsizetype tailStart = -1;
    for (qsizetype i = text.size() - 1; i > 0; --i) {
        if (text[i] != QLatin1Char(' ') && text[i] != QLatin1Char('/')) continue;
        if (metrics.horizontalAdvance(text.mid(i)) * 5 > room * 3) break;
        tailStart = i;
    }
    if (tailStart < 0) return metrics.elidedText(text, Qt::ElideMiddle, width);
    const QString tail = text.mid(tailStart);
    const QString head =
        metrics.elidedText(text.left(tailStart), Qt::ElideRight, width - metrics.horizontalAdvance(tail));
    const QString shown = head + tail;
    return metrics.horizontalAdvance(shown) <= width ? shown
                                                     : metrics.elidedText(text, Qt::ElideMiddle, width);
}

// A line of parts ("Transferred 1197 of 2926 – 41 %, 18.7 MB of 45.7 MB, 3.2
// MB/s, 8 s left") keeps its first parts whole and drops the last ones: what
// comes first says what the rest is about. A line without parts, or whose
// first part alone does not fit, is cut as above.
QString ElideWholeParts(const QFontMetrics& metrics, const QString& text, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString ellipsis(QChar(0x2026));
    const QString separators[] = {QStringLiteral(", "), QStringLiteral(" \u2013 ")};
    qsizetype best = -1;
    for (qsizetype at = 0; at < text.size(); ++at) {
        for (const QString& separator : separators) {
            if (!QStringView(text).mid(at).startsWith(separator)) continue;
            if (metrics.horizontalAdvance(text.left(at) + ellipsis) <= width) best = at;
        }
    }
    if (best <= 0) return ElideMiddleKeepingTheEnd(metrics, text, width);
    return text.left(best) + ellipsis;
}

// A text that holds a path ("File /srv/images/damaged.img opened Sucessfully",
// "/srv/images/damaged.img: No such file or directory") is cut in its folders:
// what comes before the path, the file's name and what follows it stay, and as
// many folders next to the name as there is room for. When even the name and
// what follows do not fit, the end of the text goes. No path: cut as above.
QString ElideKeepingTheFileName(const QFontMetrics& metrics, const QString& text, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const qsizetype firstSlash = text.indexOf(QLatin1Char('/'));
    // The name ends at the first blank or colon after the last slash of the path's word.
    qsizetype wordEnd = text.indexOf(QLatin1Char(' '), firstSlash < 0 ? 0 : firstSlash);
    if (wordEnd < 0) wordEnd = text.size();
    const qsizetype lastSlash = firstSlash < 0 ? -1 : text.lastIndexOf(QLatin1Char('/'), wordEnd - 1);
    if (firstSlash < 0 || lastSlash <= firstSlash) return ElideWholeParts(metrics, text, width);
    const QString ellipsis(QChar(0x2026));
    QString head = text.left(firstSlash);
    QString tail = text.mid(lastSlash);
    const auto fits = [&](const QString& h, const QString& t) {
        return metrics.horizontalAdvance(h + ellipsis + t) <= width;
    };
    if (!fits(head, tail)) {
        return metrics.elidedText(head + ellipsis + tail, Qt::ElideRight, width);
    }
    // Folders next to the name first, then those after the root, each whole.
    qsizetype tailStart = lastSlash;
    qsizetype headEnd = firstSlash;
    for (bool grew = true; grew;) {
        grew = false;
        const qsizetype previous = text.lastIndexOf(QLatin1Char('/'), tailStart - 1);
        if (previous > headEnd && fits(head, text.mid(previous))) {
            tailStart = previous;
            tail = text.mid(tailStart);
            grew = true;
            continue;
        }
        const qsizetype next = text.indexOf(QLatin1Char('/'), headEnd + 1);
        if (next > headEnd && next < tailStart && fits(text.left(next + 1), tail)) {
            headEnd = next;
            head = text.left(next + 1);
            grew = true;
        }
    }
    if (headEnd + 1 >= tailStart) return text;
    return head + ellipsis + tail;
}

}  // namespace

void StaticTextWidget::Elide() {
    // A label that names an edit carries its mnemonic and always fits.
    QString shown = m_whole;
    if (buddy() == nullptr) shown = ElideKeepingTheFileName(fontMetrics(), m_whole, contentsRect().width());
    if (shown != text()) setText(shown);
    const bool elided = shown != m_whole;
    setToolTip(elided ? m_whole : QString());
    setAccessibleName(buddy() == nullptr ? m_whole : StripMnemonic(m_whole));
}

void UpDownWidget::TakeArrowKeysFrom(QWidget* edit) {
    edit->installEventFilter(this);
}

bool UpDownWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool up = key->key() == Qt::Key_Up;
        if ((up || key->key() == Qt::Key_Down) && isEnabled()) {
            m_pressDirection = 0;
            Step(up ? +1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

int SortedListWidget::AddSorted(const QString& text) {
    gui_bridge::AssertGuiThread();
    int index = 0;
    while (index < count() && QString::compare(item(index)->text(), text, Qt::CaseInsensitive) <= 0) {
        ++index;
    }
    insertItem(index, text);
    return index;
}

QString StripMnemonic(const QString& text) {
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        plain.append(text[i]);
    }
    return plain;
}

QString WidgetText(const QWidget* widget) {
    gui_bridge::AssertGuiThread();
    if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    if (auto* statik = dynamic_cast<const StaticTextWidget*>(widget)) {
        return statik->buddy() ? StripMnemonic(statik->WholeText()) : statik->WholeText();
    }
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return StripMnemonic(button->text());
    if (auto* group = qobject_cast<const QGroupBox*>(widget)) return group->title();
    return widget ? widget->windowTitle() : QString();
}

void SetWidgetTextHook(std::function<void(QWidget*, const QString&)> hook) {
    g_textHook = std::move(hook);
}

void SetProgressHook(std::function<void(ProgressBarWidget*)> hook) {
    g_progressHook = std::move(hook);
}

void SetWidgetText(QWidget* widget, const QString& text) {
    gui_bridge::AssertGuiThread();
    if (g_textHook && WidgetText(widget) != text) g_textHook(widget, text);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(text);
    } else if (auto* statik = dynamic_cast<StaticTextWidget*>(widget)) {
        statik->SetWholeText(text);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        group->setTitle(text);
    } else if (widget) {
        widget->setWindowTitle(text);
    }
}
