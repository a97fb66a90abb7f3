#include "file_target.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QShortcut>
#include <QUrl>

#include <optional>

#include "dialog.h"
#include "dialog_window.h"
#include "gui_bridge.h"

namespace {

// The first item of a drop, when it is a file on this machine.
std::optional<QString> LocalFileOf(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = mime->urls();
    if (urls.isEmpty()) return std::nullopt;
    QUrl url = urls.first();
    if (!url.isLocalFile()) return std::nullopt;
    // A file on another host would come back as "//host/path".
    if (!url.host().isEmpty() && url.host() != QLatin1String("localhost")) return std::nullopt;
    url.setHost(QString());
    QString path = url.toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

// The file manager keeps its file: a copy (or a link), never a move.
std::optional<Qt::DropAction> KeepingAction(Qt::DropActions possible) {
    if (possible.testFlag(Qt::CopyAction)) return Qt::CopyAction;
    if (possible.testFlag(Qt::LinkAction)) return Qt::LinkAction;
    return std::nullopt;
}

class FileTarget : public QObject {
public:
    FileTarget(DialogWindow* window, QLineEdit* edit) : QObject(window), m_window(window), m_edit(edit) {
        window->setAcceptDrops(true);
        window->installEventFilter(this);
        // An edit would take the text of any drop itself, where the dialog takes
        // only files: drags over the edits go to the dialog.
        for (QLineEdit* any : window->findChildren<QLineEdit*>()) any->setAcceptDrops(false);
        edit->installEventFilter(this);
        auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), window);
        open->setContext(Qt::WindowShortcut);
        QObject::connect(open, &QShortcut::activated, this, [this] { Choose(); });
    }

    // Queued: the chooser opens once the button's click has been handled.
    void ChooseOnClick(QAbstractButton* button) {
        QObject::connect(
            button, &QAbstractButton::clicked, this, [this] { Choose(); }, Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_window) {
            switch (event->type()) {
                case QEvent::DragEnter:
                case QEvent::DragMove: {
                    auto* drag = static_cast<QDragMoveEvent*>(event);
                    auto action = Taking(drag);
                    if (action) {
                        drag->setDropAction(*action);
                        drag->accept();
                    } else {
                        drag->ignore();
                    }
                    return true;
                }
                case QEvent::Drop: {
                    auto* drop = static_cast<QDropEvent*>(event);
                    auto action = Taking(drop);
                    std::optional<QString> path = LocalFileOf(drop->mimeData());
                    if (action && path) {
                        drop->setDropAction(*action);
                        drop->accept();
                        Type(*path);
                    } else {
                        drop->ignore();
                    }
                    return true;
                }
                default: break;
            }
        } else if (watched == m_edit && event->type() == QEvent::ContextMenu && m_edit->isEnabled()) {
            ShowEditMenu(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::optional<Qt::DropAction> Taking(const QDropEvent* event) const {
        if (!m_edit->isEnabled() || !LocalFileOf(event->mimeData())) return std::nullopt;
        return KeepingAction(event->possibleActions());
    }

    // The edit's usual items, then the chooser.
    void ShowEditMenu(const QPoint& globalPos) {
        QMenu* menu = m_edit->createStandardContextMenu();
        menu->setObjectName(QStringLiteral("fileEditMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addSeparator();
        QAction* choose = menu->addAction(QStringLiteral("Choose File..."));
        // Queued: the chooser opens once the menu has gone.
        QObject::connect(
            choose, &QAction::triggered, this, [this] { Choose(); }, Qt::QueuedConnection);
        menu->popup(globalPos);
    }

    void Choose() {
        if (!m_edit->isEnabled()) return;
        const QString named = m_edit->text();
        const QFileInfo file(named);
        QString folder = file.absolutePath();
        if (named.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();

        // On the heap and watched: the dialog, and this target with it, may go
        // while the chooser is open, and takes the chooser along.
        QPointer<QFileDialog> chooser = new QFileDialog(m_window, QStringLiteral("Choose File"), folder);
        chooser->setObjectName(QStringLiteral("fileChooser"));
        chooser->setAcceptMode(QFileDialog::AcceptOpen);
        chooser->setFileMode(QFileDialog::ExistingFile);
        if (!named.isEmpty() && file.isFile()) chooser->selectFile(file.absoluteFilePath());
        // The chooser goes with the dialog if that ends meanwhile.
        QObject::connect(m_window, &QDialog::finished, chooser, &QDialog::reject);
        QPointer<FileTarget> self = this;
        QPointer<QLineEdit> edit = m_edit;
        const int result = chooser->exec();
        if (chooser.isNull()) return;
        const QStringList chosen = chooser->selectedFiles();
        chooser->deleteLater();
        if (result != QDialog::Accepted || self.isNull() || edit.isNull() || !edit->isEnabled()) return;
        if (!chosen.isEmpty()) Type(chosen.first());
    }

    // Replaces the edit's text as typing over a full selection would: the edit
    // reports the change and can undo it.
    void Type(const QString& path) {
        m_edit->selectAll();
        m_edit->insert(path);
    }

    DialogWindow* m_window;
    QLineEdit* m_edit;
};

}  // namespace

void AcceptFilesInto(CDialog& dialog, int editId, int chooseButtonId) {
    gui_bridge::AssertGuiThread();
    auto* edit = qobject_cast<QLineEdit*>(dialog.ControlWidget(editId));
    if (dialog.Window() == nullptr || edit == nullptr) return;
    auto* target = new FileTarget(dialog.Window(), edit);
    if (auto* button = qobject_cast<QAbstractButton*>(dialog.ControlWidget(chooseButtonId))) {
        target->ChooseOnClick(button);
    }
}
