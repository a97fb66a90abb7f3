#include "dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStringList>
#include <QStyle>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "accessibility.h"
#include "dialog_integer.h"
#include "dialog_window.h"
#include "gui_bridge.h"
#include "message_box.h"
#include "message_box_qt.h"
#include "resources_qt.h"
#include "widgets.h"
#include "win_app.h"

namespace {

// Windows' MulDiv: a * b / c rounded to the nearest, halves away from zero.
int MulDiv(int a, int b, int c) {
    long long product = static_cast<long long>(a) * b;
    long long half = c / 2;
    long long q = product >= 0 ? (product + half) / c : (product - half) / c;
    return static_cast<int>(q);
}

std::vector<CDialog*> g_openDialogs;  // GUI thread only

// The desktop's font size, in letters of the template's proportions where
// they are installed: the template's font, else for "MS Sans Serif" Liberation
// Sans (Arial's metrics), which keeps every text of the dialogs whole where
// the usual fallback (DejaVu Sans) is wider for the same average letter; else
// the desktop's own. The dialog units are this font's letters, so every
// control keeps its place beside the others at any size.
QFont DialogFont(const char* templateFont) {
    QFont font = QApplication::font();
    QStringList families{QString::fromLatin1(templateFont)};
    if (families.front() == QLatin1String("MS Sans Serif")) families << QStringLiteral("Liberation Sans");
    families << font.families() << font.family();
    font.setFamilies(families);
    return font;
}

// Tells the dialog when the desktop's font changes (Qt says so to the
// application alone, and a window with a font of its own hears nothing).
class DesktopFontWatcher : public QObject {
public:
    DesktopFontWatcher(DialogWindow* window, std::function<void()> changed)
        : QObject(window), m_changed(std::move(changed)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ApplicationFontChange && watched == QCoreApplication::instance())
            m_changed();
        return false;
    }

private:
    std::function<void()> m_changed;
};

void InstallHooks() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    InstallAccessibility();
    SetWidgetTextHook([](QWidget* widget, const QString& text) {
        std::string utf8 = FromQt(text);
        for (CDialog* dialog : g_openDialogs) dialog->NotifyTextChanged(widget, utf8);
    });
    SetProgressHook([](ProgressBarWidget* bar) {
        for (CDialog* dialog : g_openDialogs)
            dialog->NotifyProgress(bar, bar->Lower(), bar->Upper(), bar->Pos());
    });
}

}  // namespace

// --- DialogWindow ---------------------------------------------------------

DialogWindow::DialogWindow(CDialog* owner, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), m_owner(owner), m_scroll(new QScrollArea(this)), m_surface(new QWidget) {
    // No frame and no margin: the surface's coordinates are the client area's.
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(false);
    m_scroll->setWidget(m_surface);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto* shiftF10 = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    QObject::connect(shiftF10, &QShortcut::activated, this, [this] {
        if (m_owner) m_owner->ShowSystemMenu(mapToGlobal(QPoint(width() / 2, height() / 2)));
    });
}

void DialogWindow::keyPressEvent(QKeyEvent* event) {
    // F1 reaches the dialog from whichever control has the focus.
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier && m_owner) {
        gui_bridge::OwnCodeScope own;
        m_owner->OnHelpKey();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DialogWindow::SetSurfaceSize(QSize size, int controlsRight) {
    m_surfaceSize = size;
    m_controlsRight = std::min(controlsRight, size.width());
    m_surface->resize(std::max(size.width(), width()), size.height());
}

void DialogWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    m_scroll->setGeometry(rect());
    // Wider than the template, the surface takes the room; narrower, it scrolls.
    const bool tooLow = height() < m_surfaceSize.height();
    const int room = width() - (tooLow ? m_scroll->verticalScrollBar()->sizeHint().width() : 0);
    const int surfaceWidth = std::max(m_controlsRight, room);
    m_surface->resize(surfaceWidth, m_surfaceSize.height());
    if (m_owner) m_owner->LayOutForWidth(surfaceWidth);
}

void DialogWindow::ComputeBaseUnits() {
    QFontMetrics metrics(font());
    m_lettersWidth = metrics.horizontalAdvance(QString::fromLatin1(kLetters, kLetterCount));
    m_baseY = metrics.height();
}

QRect DialogWindow::MapDialogRect(int x, int y, int cx, int cy) const {
    // The average letter width stays a fraction (letters width / 52): rounded to
    // a whole pixel it would take up to a twelfth off every width, while the
    // texts keep theirs.
    int left = MulDiv(x, m_lettersWidth, 4 * kLetterCount);
    int top = MulDiv(y, m_baseY, 8);
    int right = MulDiv(x + cx, m_lettersWidth, 4 * kLetterCount);
    int bottom = MulDiv(y + cy, m_baseY, 8);
    return QRect(left, top, right - left, bottom - top);
}

bool DialogWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // Enter presses the button it is pressed on; in an edit it presses
            // nothing, so that finishing a typed value never ends the dialog.
            if (qobject_cast<QLineEdit*>(watched) != nullptr) return true;
            if (auto* button = qobject_cast<QPushButton*>(watched)) {
                if (button->isEnabled()) button->click();
                return true;
            }
        }
    }
    if (event->type() == QEvent::Resize) {
        if (auto* edit = qobject_cast<QLineEdit*>(watched)) ShowWholeTextWhenCut(edit);
    }
    return QDialog::eventFilter(watched, event);
}

void DialogWindow::reject() {
    // Esc: the dialog's cancel command, unless the dialog takes the key otherwise.
    if (m_owner) {
        gui_bridge::OwnCodeScope own;
        m_owner->OnEscapeKey();
    }
}

void ShowWholeTextWhenCut(QLineEdit* edit) {
    // The frame and the text margins take a few pixels of the edit's width.
    const int room = edit->contentsRect().width() - 8;
    const bool cut = edit->fontMetrics().horizontalAdvance(edit->text()) > room;
    const QString tip = cut ? edit->text() : edit->accessibleDescription();
    if (edit->toolTip() != tip) edit->setToolTip(tip);
}

void DialogWindow::closeEvent(QCloseEvent* event) {
    // The close box is the system menu's Close command.
    event->ignore();
    if (m_owner) {
        gui_bridge::OwnCodeScope own;
        m_owner->OnSysCommand(SC_CLOSE, 0);
    }
}

void DialogWindow::contextMenuEvent(QContextMenuEvent* event) {
    if (m_owner) m_owner->ShowSystemMenu(event->globalPos());
}

void DialogWindow::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    if (m_owner) {
        gui_bridge::OwnCodeScope own;
        m_owner->OnPaint();
    }
}

// --- CDialog --------------------------------------------------------------

CDialog::CDialog(const DialogTemplate& dialogTemplate, CWnd* parent)
    : m_template(dialogTemplate), m_pParent(parent) {
    m_nID = dialogTemplate.id;
}

CDialog::~CDialog() {
    if (m_window) {
        m_window->Forget();
        delete m_window;
    }
}

void CDialog::MeasureFromFont(bool place) {
    const DialogTemplate& t = m_template;
    const QFont font = DialogFont(t.fontName);
    m_window->setFont(font);
    // And on every control: under a style sheet a control takes the
    // application's font, not its dialog's, and its text would outgrow the
    // units measured here. A sheet's own font for a control still counts.
    for (const Placed& p : m_placed) p.widget->setFont(font);
    m_window->ComputeBaseUnits();
    QRect client = m_window->MapDialogRect(0, 0, t.cx, t.cy);
    m_baseWidth = client.width();
    int controlsRight = 0;
    for (const DialogControlTemplate& c : t.controls) {
        if ((c.style & WS_HIDDEN) == 0) controlsRight = std::max(controlsRight, c.x + c.cx);
    }
    m_window->SetSurfaceSize(client.size(), m_window->MapDialogRect(0, 0, controlsRight + 2, 0).width());
    FitToScreen(client.size(), place);
}

void CDialog::FollowDesktopFont() {
    gui_bridge::AssertGuiThread();
    if (!m_window || m_placed.size() != m_template.controls.size()) return;
    MeasureFromFont(false);
    for (size_t i = 0; i < m_placed.size(); ++i) {
        const DialogControlTemplate& c = m_template.controls[i];
        QRect r = m_window->MapDialogRect(c.x, c.y, c.cx, c.cy);
        if (c.kind == ControlKind::Icon) r.setSize(QSize(32, 32));
        Placed& p = m_placed[i];
        p.x = r.x();
        p.y = r.y();
        p.cx = r.width();
        p.cy = r.height();
    }
    LayOutForWidth(m_window->Surface()->width());
}

void CDialog::CreateControls() {
    const DialogTemplate& t = m_template;
    m_placed.clear();
    MeasureFromFont(true);
    m_window->setWindowTitle(QString::fromLatin1(t.caption));
    QWidget* surface = m_window->Surface();

    std::vector<QWidget*> tabStops;
    for (const DialogControlTemplate& c : t.controls) {
        QString text = QString::fromLatin1(c.text ? c.text : "");
        QWidget* widget = nullptr;
        const int id = c.id;
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::DefPushButton: {
                auto* button = new QPushButton(text, surface);
                button->installEventFilter(m_window);
                button->setAutoDefault(false);
                button->setDefault(c.kind == ControlKind::DefPushButton);
                QObject::connect(button, &QPushButton::clicked, m_window,
                                 [this, id] { DispatchCommand(id, BN_CLICKED); });
                widget = button;
                break;
            }
            case ControlKind::RadioButton: {
                auto* radio = new QRadioButton(text, surface);
                QObject::connect(radio, &QRadioButton::clicked, m_window,
                                 [this, id] { DispatchCommand(id, BN_CLICKED); });
                // A screen reader's Toggle checks the radio without a click: it is
                // the click all the same. A click's own check (between its press
                // and its release) is left to the click.
                auto pressing = std::make_shared<bool>(false);
                QObject::connect(radio, &QRadioButton::pressed, m_window, [pressing] { *pressing = true; });
                QObject::connect(radio, &QRadioButton::released, m_window, [pressing] { *pressing = false; });
                QObject::connect(radio, &QRadioButton::toggled, m_window, [this, id, pressing](bool checked) {
                    if (checked && !*pressing) DispatchCommand(id, BN_CLICKED);
                });
                widget = radio;
                break;
            }
            case ControlKind::Edit: {
                auto* edit = new QLineEdit(text, surface);
                edit->installEventFilter(m_window);
                edit->setFrame((c.style & WS_BORDER) != 0);
                QObject::connect(edit, &QLineEdit::textChanged, m_window, [this, id, edit] {
                    ShowWholeTextWhenCut(edit);
                    DispatchEditChanged(id);
                });
                widget = edit;
                break;
            }
            case ControlKind::Static: {
                widget = new StaticTextWidget(text, surface);
                break;
            }
            case ControlKind::GroupBox: {
                auto* group = new QGroupBox(text, surface);
                // Frames lie beneath every control, so that whatever a style sheet
                // paints for them stays under the radios and edits they hold (the
                // accessibility tree then names them first); they never take a click.
                group->lower();
                group->setAttribute(Qt::WA_TransparentForMouseEvents);
                group->setFocusPolicy(Qt::NoFocus);
                widget = group;
                break;
            }
            case ControlKind::ProgressBar: {
                auto* bar = new ProgressBarWidget(surface);
                widget = bar;
                break;
            }
            case ControlKind::ListBox: {
                auto* list = new SortedListWidget(surface);
                list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                widget = list;
                break;
            }
            case ControlKind::UpDown: {
                auto* spin = new UpDownWidget(surface);
                spin->SetDeltaHandler(
                    [this, id](int pos, int delta) { return DispatchDeltaPos(id, pos, delta); });
                widget = spin;
                break;
            }
            case ControlKind::Icon: {
                auto* label = new QLabel(surface);
                QIcon icon = IconFromHandle(LoadIconResource(std::atoi(c.text)));
                label->setPixmap(icon.pixmap(32, 32));
                widget = label;
                break;
            }
        }
        widget->setFont(m_window->font());
        QRect r = m_window->MapDialogRect(c.x, c.y, c.cx, c.cy);
        if (c.kind == ControlKind::Icon) r.setSize(QSize(32, 32));
        widget->setGeometry(r);
        Growth growth = Growth::Stays;
        if (m_stretchColumn >= 0 && c.x >= m_stretchColumn) {
            growth = Growth::Moves;
        } else if (m_stretchColumn >= 0 && c.x + c.cx > m_stretchColumn) {
            growth = Growth::Widens;
        }
        m_placed.push_back(Placed{widget, r.x(), r.y(), r.width(), r.height(), growth,
                                  c.kind == ControlKind::Static && id == IDC_STATIC,
                                  c.kind == ControlKind::GroupBox});
        if (auto* statik = dynamic_cast<StaticTextWidget*>(widget))
            statik->SetWholeText(text);  // to its width
        if (c.accessibleName != nullptr) {
            widget->setAccessibleName(QString::fromLatin1(c.accessibleName));
        }
        if (c.kind != ControlKind::GroupBox && c.kind != ControlKind::Static && c.kind != ControlKind::Icon) {
            widget->setFocusPolicy((c.style & WS_TABSTOP) != 0 ? Qt::StrongFocus : Qt::ClickFocus);
            if (c.kind == ControlKind::UpDown || c.kind == ControlKind::ProgressBar) {
                widget->setFocusPolicy(Qt::NoFocus);
            }
        }
        if ((c.style & WS_TABSTOP) != 0) tabStops.push_back(widget);
        widget->setVisible((c.style & WS_HIDDEN) == 0);
        if (id != IDC_STATIC) m_controls[id] = widget;
    }
    if (!t.tabOrder.empty()) {
        tabStops.clear();
        for (int id : t.tabOrder) {
            if (QWidget* widget = ControlWidget(id)) tabStops.push_back(widget);
        }
    }
    for (size_t i = 1; i < tabStops.size(); ++i) {
        QWidget::setTabOrder(tabStops[i - 1], tabStops[i]);
    }
    PairLabelsAndArrows();
    LayOutForWidth(m_window->Surface()->width());
}

void CDialog::FitToScreen(QSize client, bool place) {
    const QWidget* over = m_window->parentWidget();
    QScreen* screen = over != nullptr ? over->screen() : QGuiApplication::primaryScreen();
    const bool resizes = (m_template.style & WS_THICKFRAME) != 0;
    if (screen == nullptr) {
        if (resizes) {
            m_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            m_window->setMinimumSize(client);
            m_window->setMaximumHeight(client.height());
            m_window->resize(client);
        } else {
            m_window->setFixedSize(client);
        }
        return;
    }
    // Room for the frame the desktop puts around the window: its title bar
    // above, its borders at the sides and below.
    const QRect available = screen->availableGeometry();
    const int titleBar = m_window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, m_window);
    const int border = 2 * m_window->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, m_window);
    const QSize room(available.width() - 2 * border, available.height() - titleBar - border);
    QSize size = client.boundedTo(room);
    // Too low for the screen: the scroll bar's width beside the surface, where there is room.
    if (size.height() < client.height()) {
        const int bar = m_window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_window);
        size.setWidth(std::min(size.width() + bar, room.width()));
    }
    if (resizes) {
        // A screen too small for the dialog: smaller, and the surface scrolls.
        // It grows sideways only: its rows have nothing to give more height to
        // (a scroll bar's height below where the screen is too narrow for it).
        const int bar = m_window->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_window);
        const int highest = client.height() + (size.width() < client.width() ? bar : 0);
        m_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        m_window->setMinimumSize(client.boundedTo(size));
        m_window->setMaximumHeight(std::max(highest, size.height()));
        m_window->resize(size);
    } else {
        m_window->setFixedSize(size);
    }
    // A window of its own opens where its title bar is on the screen; one over
    // another opens over it (where the platform puts it).
    if (over == nullptr && place) {
        const int x = available.x() + std::max(0, (available.width() - size.width() - 2 * border) / 2);
        const int y =
            available.y() + std::max(0, (available.height() - size.height() - titleBar - border) / 2);
        m_window->move(x, y);
    }
}

void CDialog::LayOutForWidth(int width) {
    gui_bridge::AssertGuiThread();
    int extra = std::max(0, width - m_baseWidth);
    // Beyond its limit the form stands in the middle, so that on a wide
    // window the buttons stay beside the lines they act on.
    int margin = 0;
    if (m_stretchLimit >= 0 && m_window != nullptr) {
        const int most = m_window->MapDialogRect(0, 0, m_stretchLimit, 0).width();
        if (extra > most) {
            margin = (extra - most) / 2;
            extra = most;
        }
    }
    // Right to left (Qt's -reverse, or the language's direction) the template
    // is read in a mirror: the first column on the right.
    const bool mirrored = m_window != nullptr && m_window->layoutDirection() == Qt::RightToLeft;
    const auto placedAt = [&](const Placed& p) {
        QRect r(p.x, p.y, p.cx, p.cy);
        if (p.growth == Growth::Widens) r.setWidth(p.cx + extra);
        if (p.growth == Growth::Moves) r.moveLeft(p.x + extra);
        return r.translated(margin, 0);
    };
    for (const Placed& p : m_placed) {
        QRect r = placedAt(p);
        if (p.heading) r.setWidth(HeadingWidth(p, r, width, placedAt));
        if (mirrored) r.moveLeft(width - r.x() - r.width());
        if (p.widget->geometry() != r) p.widget->setGeometry(r);
    }
}

int CDialog::HeadingWidth(const Placed& heading, const QRect& at, int width,
                          const std::function<QRect(const Placed&)>& placedAt) const {
    // A heading takes the width its text needs in the face it is drawn in (a
    // style sheet may set the font or a padding), into the room beside it that
    // no other control takes; it never narrows below the template's width.
    auto* label = dynamic_cast<StaticTextWidget*>(heading.widget);
    if (label == nullptr) return at.width();
    const int chrome = label->width() - label->contentsRect().width();
    const int need = label->fontMetrics().horizontalAdvance(StripMnemonic(label->WholeText())) + chrome + 1;
    if (need <= at.width()) return at.width();
    int limit = width;
    for (const Placed& other : m_placed) {
        if (&other == &heading || other.frame || !other.widget->isVisibleTo(m_window)) continue;
        const QRect r = placedAt(other);
        if (r.top() < at.bottom() + 1 && r.bottom() + 1 > at.top() && r.left() > at.left())
            limit = std::min(limit, r.left());
    }
    return std::max(at.width(), std::min(need, limit - at.left()));
}

void CDialog::PairLabelsAndArrows() {
    std::vector<QLineEdit*> edits;
    std::vector<const DialogControlTemplate*> editTemplates;
    for (const DialogControlTemplate& c : m_template.controls) {
        if (c.kind != ControlKind::Edit) continue;
        edits.push_back(qobject_cast<QLineEdit*>(ControlWidget(c.id)));
        editTemplates.push_back(&c);
    }
    // A label with a mnemonic names the edit whose accessible name is its text:
    // the mnemonic's key moves the focus there.
    // (Our widget classes have no meta-object of their own: found by dynamic_cast.)
    for (QLabel* plain : m_window->findChildren<QLabel*>()) {
        auto* label = dynamic_cast<StaticTextWidget*>(plain);
        if (label == nullptr) continue;
        const QString& whole = label->WholeText();
        if (!whole.contains(QLatin1Char('&'))) continue;
        for (size_t i = 0; i < edits.size(); ++i) {
            const char* name = editTemplates[i]->accessibleName;
            if (name != nullptr && StripMnemonic(whole) == QString::fromLatin1(name)) {
                label->setBuddy(edits[i]);
                label->SetWholeText(whole);  // shown again with its mnemonic
            }
        }
    }
    // Up-down arrows that answer the arrow keys do so in the edit they stand
    // beside (the same row, right after it), which holds the focus for them.
    for (const DialogControlTemplate& c : m_template.controls) {
        if (c.kind != ControlKind::UpDown || (c.style & UDS_ARROWKEYS) == 0) continue;
        auto* spin = dynamic_cast<UpDownWidget*>(ControlWidget(c.id));
        QLineEdit* beside = nullptr;
        int nearest = INT_MAX;
        for (size_t i = 0; i < edits.size(); ++i) {
            const DialogControlTemplate& e = *editTemplates[i];
            const int gap = c.x - (e.x + e.cx);
            if (e.y == c.y && e.cy == c.cy && gap >= 0 && gap < nearest) {
                nearest = gap;
                beside = edits[i];
            }
        }
        if (spin != nullptr && beside != nullptr) spin->TakeArrowKeysFrom(beside);
    }
}

intptr_t CDialog::DoModal() {
    gui_bridge::AssertGuiThread();
    QWidget* parentWidget = nullptr;
    if (m_pParent != nullptr && m_pParent->Widget() != nullptr) {
        parentWidget = m_pParent->Widget()->window();
    } else if (!g_openDialogs.empty()) {
        parentWidget = g_openDialogs.back()->m_window;
    }
    // A main window is one the desktop can minimize and maximize, and no
    // other window waits on it; every other dialog is modal.
    const bool mainWindow = parentWidget == nullptr && (m_template.style & WS_MINIMIZEBOX) != 0;
    Qt::WindowFlags flags = (parentWidget ? Qt::Dialog : Qt::Window) | Qt::CustomizeWindowHint |
                            Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (mainWindow) flags |= Qt::WindowMinMaxButtonsHint;
    m_window = new DialogWindow(this, parentWidget, flags);
    new DesktopFontWatcher(m_window, [window = m_window] {
        if (CDialog* owner = window->Owner()) owner->FollowDesktopFont();
    });
    m_hWnd = m_window;
    m_window->setObjectName(QStringLiteral("dialog%1").arg(m_template.id));
    m_ending = false;
    m_result = 0;
    InstallHooks();
    g_openDialogs.push_back(this);
    CreateControls();
    PushBoxParent(m_window);

    bool focusFirst = true;
    {
        gui_bridge::OwnCodeScope own;
        focusFirst = OnInitDialog();
    }
    if (!m_ending) {
        m_window->setWindowModality(mainWindow ? Qt::NonModal : Qt::ApplicationModal);
        // Without a screen the window works the same but is never drawn.
        if (!RunningWithoutScreen()) m_window->show();
        if (focusFirst) {
            // The first control in the order Tab takes.
            std::vector<int> order = m_template.tabOrder;
            if (order.empty()) {
                for (const DialogControlTemplate& c : m_template.controls) {
                    if ((c.style & WS_TABSTOP) != 0) order.push_back(c.id);
                }
            }
            for (int id : order) {
                QWidget* w = ControlWidget(id);
                if (w != nullptr && w->isEnabled() && w->isVisibleTo(m_window)) {
                    w->setFocus(Qt::TabFocusReason);
                    break;
                }
            }
        }
        QEventLoop loop;
        QObject::connect(m_window, &QDialog::finished, &loop, [&loop] { loop.quit(); });
        if (!m_ending) loop.exec();
    }

    PopBoxParent(m_window);
    g_openDialogs.erase(std::remove(g_openDialogs.begin(), g_openDialogs.end(), this), g_openDialogs.end());
    m_window->hide();
    DetachMembers();
    m_window->Forget();
    m_window->deleteLater();
    m_window = nullptr;
    m_hWnd = nullptr;
    m_controls.clear();
    return m_result;
}

void CDialog::EndDialog(int result) {
    gui_bridge::Call([&] {
        m_result = result;
        m_ending = true;
        if (!m_window) return;
        // Boxes opened over this dialog go with it; their callers carry on.
        for (QMessageBox* box : OpenMessageBoxes()) {
            if (box->parentWidget() == m_window) box->done(QMessageBox::Ok);
        }
        m_window->QDialog::done(result);
    });
}

void CDialog::ShowSystemMenu(const QPoint& globalPos) {
    gui_bridge::AssertGuiThread();
    if (!m_window) return;
    CMenu* menu = GetSystemMenu(false);
    QMenu popup(m_window);
    popup.setObjectName(QStringLiteral("systemMenu"));
    for (const CMenu::Item& item : menu->Items()) {
        if ((item.flags & MF_SEPARATOR) != 0) {
            popup.addSeparator();
            continue;
        }
        QAction* action = popup.addAction(ToQt(item.text));
        unsigned id = item.id;
        QObject::connect(action, &QAction::triggered, m_window, [this, id] {
            gui_bridge::OwnCodeScope own;
            OnSysCommand(id, 0);
        });
    }
    popup.exec(globalPos);
}

void CDialog::SetIcon(HICON icon, bool big) {
    gui_bridge::Call([&] {
        (big ? m_bigIcon : m_smallIcon) = icon;
        if (m_window) m_window->setWindowIcon(IconFromHandle(m_bigIcon ? m_bigIcon : m_smallIcon));
    });
}

// --- Data exchange --------------------------------------------------------

void CDataExchange::Fail(const std::string& message) {
    m_bFailed = true;
    AfxMessageBox(message, MB_OK | MB_ICONWARNING);
    // The box may have outlived the dialog.
    QWidget* widget = m_pDlgWnd->ControlWidget(m_idLastControl);
    if (widget != nullptr) {
        widget->window()->activateWindow();
        widget->setFocus(Qt::OtherFocusReason);
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->selectAll();
    }
}

namespace {
QWidget* PrepareControl(CDataExchange* pDX, int id) {
    pDX->m_idLastControl = id;
    return pDX->m_pDlgWnd->ControlWidget(id);
}

void PushText(QWidget* widget, const QString& text) {
    if (widget != nullptr && WidgetText(widget) != text) SetWidgetText(widget, text);
}

template <typename Int>
void ExchangeInteger(CDataExchange* pDX, int id, Int& value, long minValue, long maxValue) {
    if (pDX->m_bFailed) return;
    QWidget* widget = PrepareControl(pDX, id);
    if (!pDX->m_bSaveAndValidate) {
        PushText(widget, QString::number(value));
        return;
    }
    long parsed = 0;
    std::string text = FromQt(WidgetText(widget));
    if (!ParseDialogInteger(text, parsed) || parsed < minValue || parsed > maxValue) {
        pDX->Fail(IntegerPrompt());
        return;
    }
    value = static_cast<Int>(parsed);
}
}  // namespace

void DDX_Text(CDataExchange* pDX, int id, std::string& value) {
    if (pDX->m_bFailed) return;
    QWidget* widget = PrepareControl(pDX, id);
    if (pDX->m_bSaveAndValidate) {
        value = FromQt(WidgetText(widget));
    } else {
        PushText(widget, ToQt(value));
    }
}

void DDX_Text(CDataExchange* pDX, int id, int16_t& value) {
    ExchangeInteger(pDX, id, value, INT16_MIN, INT16_MAX);
}

void DDX_Text(CDataExchange* pDX, int id, int32_t& value) {
    ExchangeInteger(pDX, id, value, INT32_MIN, INT32_MAX);
}

// --- Screen readers ---------------------------------------------------------

void CDialog::SetLabelledBy(int id, const std::string& heading) {
    gui_bridge::AssertGuiThread();
    QWidget* line = ControlWidget(id);
    if (line == nullptr) return;
    const QString wanted = ToQt(heading);
    const std::vector<DialogControlTemplate>& controls = m_template.controls;
    for (size_t i = 0; i < controls.size() && i < m_placed.size(); ++i) {
        const DialogControlTemplate& c = controls[i];
        if (c.kind == ControlKind::Static && c.text != nullptr &&
            StripMnemonic(QString::fromLatin1(c.text)) == wanted) {
            ::SetLabelledBy(line, m_placed[i].widget);
        }
    }
}

WindowPlacement CDialog::GetWindowPlacement() const {
    gui_bridge::AssertGuiThread();
    WindowPlacement placement;
    if (!m_window) return placement;
    const bool maximized = m_window->isMaximized();
    // A maximized window's own size is the one it goes back to.
    const QRect normal = maximized ? m_window->normalGeometry() : m_window->geometry();
    placement.x = normal.x();
    placement.y = normal.y();
    placement.width = normal.width();
    placement.height = normal.height();
    placement.maximized = maximized;
    return placement;
}

void CDialog::SetWindowPlacement(const WindowPlacement& placement) {
    gui_bridge::AssertGuiThread();
    if (!m_window || (m_template.style & WS_THICKFRAME) == 0 || placement.width <= 0 || placement.height <= 0)
        return;
    QSize size = QSize(placement.width, placement.height).expandedTo(m_window->minimumSize());
    QScreen* screen = QGuiApplication::screenAt(QPoint(placement.x, placement.y));
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        // The title bar above the client area on the screen, and the whole window where it fits.
        const QRect available = screen->availableGeometry();
        const int titleBar = m_window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, m_window);
        const QRect room = available.adjusted(0, titleBar, 0, 0);
        size = size.boundedTo(room.size()).expandedTo(m_window->minimumSize());
        const int x =
            std::clamp(placement.x, room.left(), std::max(room.left(), room.right() + 1 - size.width()));
        const int y =
            std::clamp(placement.y, room.top(), std::max(room.top(), room.bottom() + 1 - size.height()));
        m_window->setGeometry(x, y, size.width(), size.height());
    } else {
        m_window->resize(size);
    }
    if (placement.maximized) m_window->setWindowState(m_window->windowState() | Qt::WindowMaximized);
}

void CDialog::SetDlgItemToolTip(int id, const std::string& text) {
    gui_bridge::AssertGuiThread();
    QWidget* widget = ControlWidget(id);
    if (widget == nullptr) return;
    widget->setAccessibleDescription(ToQt(text));
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        ShowWholeTextWhenCut(edit);
    } else {
        widget->setToolTip(ToQt(text));
    }
}

void CDialog::AddCommandKeys(const std::string& keys, int id) {
    gui_bridge::AssertGuiThread();
    if (!m_window) return;
    auto* shortcut = new QShortcut(QKeySequence(ToQt(keys)), m_window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, m_window,
                     [this, id] { DispatchCommand(id, BN_CLICKED); });
}

void CDialog::NotifyAlert(int id) {
    gui_bridge::AssertGuiThread();
    if (QWidget* widget = ControlWidget(id)) AnnounceAlert(widget);
}

// --- Working the dialog without a screen -----------------------------------

void CDialog::SetDlgItemText(int id, const std::string& text) {
    gui_bridge::AssertGuiThread();
    if (QWidget* widget = ControlWidget(id)) SetWidgetText(widget, ToQt(text));
}

void CDialog::ClickDlgItem(int id) {
    gui_bridge::AssertGuiThread();
    if (auto* button = qobject_cast<QAbstractButton*>(ControlWidget(id))) {
        if (button->isEnabled()) button->click();
    }
}

std::string CDialog::GetDlgItemText(int id) const {
    gui_bridge::AssertGuiThread();
    QWidget* widget = ControlWidget(id);
    return widget ? FromQt(WidgetText(widget)) : std::string();
}

bool CDialog::IsDlgItemEnabled(int id) const {
    gui_bridge::AssertGuiThread();
    QWidget* widget = ControlWidget(id);
    return widget != nullptr && widget->isEnabled();
}

void CDialog::NotifyTextChanged(QWidget* widget, const std::string& text) {
    gui_bridge::AssertGuiThread();
    if (!m_textObserver) return;
    for (const auto& [id, control] : m_controls) {
        if (control == widget) {
            m_textObserver(id, text);
            return;
        }
    }
}

void CDialog::NotifyProgress(QWidget* widget, int lower, int upper, int pos) {
    gui_bridge::AssertGuiThread();
    for (const auto& [id, control] : m_controls) {
        if (control == widget) {
            if (m_progressObserver) m_progressObserver(id, lower, upper, pos);
            gui_bridge::OwnCodeScope own;
            OnProgressMoved(id, lower, upper, pos);
            return;
        }
    }
}
