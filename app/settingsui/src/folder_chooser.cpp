/*
 * Lets the user pick a folder without blocking the caller. SelectFolder returns at once, and the
 * completion gets its answer later: code 1 with the path, or code 2 with an empty path. Accepting,
 * cancelling, closing the window and destroying the dialog all lead to one shared Answer, which
 * passes on only the first of them.
 */
#include "settingsui/folder_chooser.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QPointer>
#include <memory>

namespace settingsui {

namespace {

constexpr const char* kChooserProperty = "orbFolderChooser";

// Answers once: the first of accept, reject, the parent's close and the
// dialog's end wins.
struct Answer {
    std::function<void(int, const std::string&)> fn;
    void operator()(int code, const std::string& path) {
        if (!fn) return;
        // Emptied before the call, so a callback that closes the window or dialog and comes back
        // here finds nothing left to run. The explicit null is needed because a moved-from
        // std::function has an unspecified state.
        auto f = std::move(fn);
        fn = nullptr;
        f(code, path);
    }
};

// Rejects the dialog when its window closes first.
class CloseWatcher : public QObject {
  public:
    // The watcher is a child of the dialog, so it is deleted and stops filtering together with it.
    CloseWatcher(QWidget* window, QFileDialog* dialog) : QObject(dialog), dialog_(dialog) {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Close && dialog_ && dialog_->isVisible()) dialog_->reject();
        // False lets the window go on handling its own close event.
        return false;
    }

  private:
    QPointer<QFileDialog> dialog_;
};

}  // namespace

QString Kelvo_SelectFolderObject::startingFolder(const std::string& path) {
    QString dir = QString::fromStdString(path);
    // Climbs to the nearest existing folder: for /home/a/gone/x with only /home/a present, it
    // returns /home/a. An empty or relative path ends at the home folder.
    while (!dir.isEmpty()) {
        QFileInfo info(dir);
        if (info.isAbsolute() && info.isDir()) return info.absoluteFilePath();
        const QString up = info.absolutePath();
        if (!info.isAbsolute() || up == dir || up.isEmpty()) break;
        dir = up;
    }
    return QDir::homePath();
}

QFileDialog* Kelvo_SelectFolderObject::dialogOf(QWidget* window) {
    if (!window) return nullptr;
    for (auto* d : window->findChildren<QFileDialog*>())
        if (d->property(kChooserProperty).toBool() && d->isVisible()) return d;
    return nullptr;
}

void Kelvo_SelectFolderObject::SelectFolder(QWidget* parent, const std::string& startFolder,
                                            std::function<void(int, const std::string&)> completion) {
    QWidget* window = parent ? parent->window() : nullptr;
    auto* dialog = new QFileDialog(window);
    dialog->setProperty(kChooserProperty, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setDirectory(startingFolder(startFolder));
    // Shared by both connections below, so whichever fires second finds the function already used.
    auto answer = std::make_shared<Answer>(Answer{std::move(completion)});
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int result) {
        if (result == QDialog::Accepted) {
            const QStringList files = dialog->selectedFiles();
            (*answer)(1, files.isEmpty() ? std::string() : files.first().toStdString());
        } else {
            (*answer)(2, {});
        }
    });
    // A dialog that goes with its window without finishing answers Cancel.
    QObject::connect(dialog, &QObject::destroyed, [answer] { (*answer)(2, {}); });
    if (window) new CloseWatcher(window, dialog);
    // Modal to the window, but it does not wait for the user.
    dialog->open();
}

}  // namespace settingsui
