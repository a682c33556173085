// Alerts and local loops of the Qt toolkit: an alert is a small QDialog of
// its own (icon, text, buttons) so that a help button can call back without
// closing it; Escape and the window's close button give the alert's escape
// answer.
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/modal.h"
#include "ui/qt/qt_toolkit.h"

namespace ui::qt {

namespace {

// The buttons, Escape and the window's close button go through finish(), and a dialog destroyed
// before that answers from its destructor, so the callback gets one answer and never a second.
class AlertDialog final : public QDialog {
  public:
    AlertDialog(const AlertSpec& spec, QWidget* parent, std::function<void(int)> done)
        : QDialog(parent), done_(std::move(done)), escape_(spec.escapeAnswer) {
        setObjectName("OrbellinaAlert");
        setProperty("orbAlertStyle", static_cast<int>(spec.style));
        setWindowTitle(QString::fromStdString(spec.title.empty() ? std::string("Orbellina") : spec.title));
        setAttribute(Qt::WA_DeleteOnClose);
        setModal(true);
        auto* layout = new QVBoxLayout(this);
        auto* top = new QHBoxLayout;
        auto* icon = new QLabel(this);
        // A style that is neither Critical nor Warning gets the information icon.
        const QStyle::StandardPixmap pixmap = spec.style == AlertStyle::Critical  ? QStyle::SP_MessageBoxCritical
                                              : spec.style == AlertStyle::Warning ? QStyle::SP_MessageBoxWarning
                                                                                  : QStyle::SP_MessageBoxInformation;
        icon->setPixmap(style()->standardIcon(pixmap).pixmap(48, 48));
        top->addWidget(icon, 0, Qt::AlignTop);
        auto* text = new QLabel(QString::fromStdString(spec.text), this);
        text->setObjectName("text");
        // With plain text Qt does not guess at markup: a message that contains angle brackets is
        // shown as written.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (spec.detail.empty()) {
            top->addWidget(text, 1);
        } else {
            auto* texts = new QVBoxLayout;
            texts->addWidget(text);
            auto* detail = new QLabel(QString::fromStdString(spec.detail), this);
            detail->setObjectName("detail");
            detail->setTextFormat(Qt::PlainText);
            detail->setWordWrap(true);
            detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
            detail->setForegroundRole(QPalette::PlaceholderText);
            // The detail is set at 85 percent of the label's own size, so 10 points become 8.5.
            QFont small = detail->font();
            small.setPointSizeF(small.pointSizeF() * 0.85);
            detail->setFont(small);
            texts->addWidget(detail);
            texts->addStretch(1);
            top->addLayout(texts, 1);
        }
        layout->addLayout(top);
        auto* row = new QHBoxLayout;
        if (!spec.helpButton.empty()) {
            auto* help = new QPushButton(QString::fromStdString(spec.helpButton), this);
            help->setObjectName("help");
            // Push buttons in a QDialog are auto-default unless told otherwise; without this the
            // help button would take the Enter key while it has the focus.
            help->setAutoDefault(false);
            // Copied, because spec is a reference that may be gone by the time the button is
            // clicked.
            std::function<void()> onHelp = spec.onHelp;
            connect(help, &QPushButton::clicked, this, [onHelp] {
                if (onHelp) onHelp();
            });
            row->addWidget(help);
        }
        row->addStretch(1);
        // The first button is the default and stands rightmost, as desktops place it.
        for (int i = static_cast<int>(spec.buttons.size()) - 1; i >= 0; --i) {
            auto* b = new QPushButton(QString::fromStdString(spec.buttons[static_cast<std::size_t>(i)]), this);
            b->setObjectName(QString("button%1").arg(i + 1));
            if (i == 0) b->setDefault(true);
            // Answers count from 1 in the order of spec.buttons, whatever the order on screen.
            const int answer = i + 1;
            connect(b, &QPushButton::clicked, this, [this, answer] { finish(answer); });
            row->addWidget(b);
        }
        layout->addLayout(row);
    }
    // A dialog that goes away unanswered, for instance with its parent widget, still reports the
    // escape answer, so whoever waits for it is not left waiting.
    ~AlertDialog() override {
        if (done_) done_(escape_);
    }

    void reject() override { finish(escape_); }

  private:
    // The callback is moved out and done_ cleared before the call, so that a second click, a
    // reject() or the destructor running meanwhile finds nothing left to answer. QDialog::done
    // then hides the dialog, and WA_DeleteOnClose has it deleted.
    void finish(int answer) {
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        done(answer);
        QDialog::done(answer);
    }

    std::function<void(int)> done_;
    int escape_;
};

class QtModalRunner final : public ModalRunner {
  public:
    // Returns at once; the answer comes later through done. Nobody keeps the pointer: the dialog
    // deletes itself on closing or goes with its parent.
    void openAlert(const AlertSpec& spec, Window* parent, std::function<void(int)> done) override {
        QWidget* parentWidget = parent != nullptr ? widgetOf(*parent) : nullptr;
        // A box without a window of its own stands in front of the window
        // that holds the input (a modal dialog), not behind it.
        if (parentWidget == nullptr) parentWidget = QApplication::activeModalWidget();
        auto* dialog = new AlertDialog(spec, parentWidget, std::move(done));
        dialog->open();
    }
    // The condition is tested before each wait, so a loop already finished handles no events. Each
    // pass sleeps until events arrive, which means that whatever makes finished() true must come
    // from an event of this thread. The queued quit of the main loop wakes it too.
    void runLocalLoop(const std::function<bool()>& finished) override {
        QEventLoop loop;
        while (!finished() && !mainLoopEnding())
            loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    }
};

}  // namespace

void installModalRunner() { setModalRunner(std::make_shared<QtModalRunner>()); }

}  // namespace ui::qt
