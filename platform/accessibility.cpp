#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QDialog>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <algorithm>

#include "dialog_window.h"
#include "gui_bridge.h"
#include "widgets.h"

namespace {

std::function<void(QAccessibleEvent*)> g_alertHook;  // GUI thread

// Line -> the headings that name it. Entries go with the line.
QHash<const QObject*, QList<QPointer<QWidget>>>& Headings() {
    static QHash<const QObject*, QList<QPointer<QWidget>>> headings;
    return headings;
}

// Screen readers see the arrows as a spin button with the position as its value.
class UpDownAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit UpDownAccessible(UpDownWidget* widget) : QAccessibleWidget(widget, QAccessible::SpinBox) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return Spin()->Pos(); }
    void setCurrentValue(const QVariant& value) override { Spin()->SetPos(value.toInt()); }
    QVariant maximumValue() const override { return std::max(Spin()->Lower(), Spin()->Upper()); }
    QVariant minimumValue() const override { return std::min(Spin()->Lower(), Spin()->Upper()); }
    QVariant minimumStepSize() const override { return 1; }

private:
    UpDownWidget* Spin() const { return static_cast<UpDownWidget*>(widget()); }
};

// A static text: its whole text as its name (also when the line shows it cut),
// and the headings it has, both ways: a status line is labelled by its
// heading, the heading is the label for each of its lines.
class StaticTextAccessible : public QAccessibleWidget {
public:
    explicit StaticTextAccessible(StaticTextWidget* widget)
        : QAccessibleWidget(widget, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? StripMnemonic(static_cast<StaticTextWidget*>(widget())->WholeText())
                                  : name;
        }
        return QAccessibleWidget::text(t);
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        auto related = QAccessibleWidget::relations(match);
        const auto& headings = Headings();
        if ((match & QAccessible::Label) != 0) {
            for (const QPointer<QWidget>& heading : headings.value(widget())) {
                if (heading)
                    related.append({QAccessible::queryAccessibleInterface(heading), QAccessible::Label});
            }
        }
        if ((match & QAccessible::Labelled) != 0) {
            // A heading with a mnemonic names its edit, as Qt's own labels do.
            if (QWidget* buddy = static_cast<StaticTextWidget*>(widget())->buddy())
                related.append({QAccessible::queryAccessibleInterface(buddy), QAccessible::Labelled});
            for (auto it = headings.cbegin(); it != headings.cend(); ++it) {
                if (!it.value().contains(widget())) continue;
                auto* line = qobject_cast<QWidget*>(const_cast<QObject*>(it.key()));
                if (line != nullptr)
                    related.append({QAccessible::queryAccessibleInterface(line), QAccessible::Labelled});
            }
        }
        return related;
    }
};

// Qt 6.4's AT-SPI bridge passes no alert on. What readers do speak is a
// notification appearing: each window keeps one, out of sight (a pixel with
// nothing drawn), that takes the alert's text and shows again for it.
const QLatin1String kAnnouncerName("announcer");

QWidget* AnnouncerOf(QWidget* window) {
    for (QObject* child : window->children()) {
        if (child->isWidgetType() && child->objectName() == kAnnouncerName)
            return static_cast<QWidget*>(child);
    }
    auto* announcer = new QWidget(window);
    announcer->setObjectName(kAnnouncerName);
    announcer->setFocusPolicy(Qt::NoFocus);
    announcer->setAttribute(Qt::WA_TransparentForMouseEvents);
    announcer->setGeometry(0, 0, 1, 1);
    announcer->hide();
    return announcer;
}

QAccessibleInterface* AccessibleFactory(const QString&, QObject* object) {
    if (object->isWidgetType() && object->objectName() == kAnnouncerName)
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    if (auto* spin = dynamic_cast<UpDownWidget*>(object)) return new UpDownAccessible(spin);
    if (auto* statik = dynamic_cast<StaticTextWidget*>(object)) return new StaticTextAccessible(statik);
    // A main window is a frame to a screen reader, not a dialog waiting for an answer.
    // Told by its flags, which it has from its first moment: a reader that asks
    // while the window is still being made gets the same answer.
    if (auto* dialog = qobject_cast<QDialog*>(object); dialog && IsMainWindow(dialog))
        return new QAccessibleWidget(dialog, QAccessible::Window);
    return nullptr;
}

}  // namespace

void InstallAccessibility() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    QAccessible::installFactory(AccessibleFactory);
}

void SetLabelledBy(QWidget* line, QWidget* heading) {
    gui_bridge::AssertGuiThread();
    auto& headings = Headings();
    if (!headings.contains(line)) {
        QObject::connect(line, &QObject::destroyed, [](QObject* gone) { Headings().remove(gone); });
    }
    if (!headings[line].contains(heading)) headings[line].append(heading);
}

void AnnounceAlert(QWidget* widget) {
    gui_bridge::AssertGuiThread();
    QTimer::singleShot(0, widget, [widget] {
        QAccessibleEvent event(widget, QAccessible::Alert);
        if (g_alertHook) g_alertHook(&event);
        QAccessible::updateAccessibility(&event);
        QAccessibleInterface* line = QAccessible::queryAccessibleInterface(widget);
        QWidget* announcer = AnnouncerOf(widget->window());
        announcer->hide();
        announcer->setAccessibleName(line != nullptr ? line->text(QAccessible::Name) : QString());
        if (widget->window()->isVisible()) announcer->show();
    });
}

void SetAlertHook(std::function<void(QAccessibleEvent*)> hook) {
    gui_bridge::AssertGuiThread();
    g_alertHook = std::move(hook);
}
