// The SANE panel: a generic editor of the device's own options, built from
// their descriptors. Groups become group boxes; booleans check boxes; ranges
// spin boxes; word and string lists combo boxes; free strings and number
// arrays line edits; buttons push buttons. Advanced options show behind a
// toggle; inactive and read-only options are disabled. Every change is written
// on the SANE worker and the whole set is read back, so values the device
// changed (INEXACT) and options that a change turned on or off (RELOAD) show
// as the device has them. Scan reads one page into a TIFF in memory and hands
// it to the view; Cancel ends it; Close closes the window.
#include <sane/sane.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "imagecapture/sane/backend.h"
#include "imagecapture/sane/codes.h"
#include "imagecapture/sane/panel_session.h"
#include "page_bytes.h"
#include "panels.h"
#include "ui/toolkit.h"

namespace scannerview {

namespace {

using imagecapture::sane::ConstraintKind;
using imagecapture::sane::OptionDescriptor;
using imagecapture::sane::PanelOption;
using imagecapture::sane::PanelSession;
using imagecapture::sane::SaneApi;
using imagecapture::sane::SaneBackend;

// FIXED values span -32768 to 32767.9999.
constexpr double kFixedLimit = 32768.0;

class SanePanel;

// What the panel shares with its tasks on the SANE worker.
struct SaneModel {
    std::shared_ptr<SaneBackend> backend;
    std::string saneName;
    std::weak_ptr<imagecapture::ICScannerView> view;
    std::unique_ptr<PanelSession> session;  // worker only
    std::mutex m;                           // guards running and cancelWanted
    PanelSession* running = nullptr;        // the session while it scans, for cancel
    bool cancelWanted = false;              // Cancel was pressed for the scan asked for last
    QPointer<SanePanel> panel;              // main queue only

    ~SaneModel() {
        // The session is closed on the worker when the panel goes. It is left
        // here only when the backend had ended, and sane_exit closed its
        // handle then: it must not be closed again.
        if (session) session->abandon();
    }

    // A cancel is kept from the moment Scan is pressed: one that comes
    // before the worker has started the scan ends it at once.
    void scanAsked() {
        std::lock_guard<std::mutex> lock(m);
        cancelWanted = false;
    }
    void cancel() {
        std::lock_guard<std::mutex> lock(m);
        cancelWanted = true;
        if (running == nullptr) return;
        running->cancel();
        // A backend that never gives the worker back must not hold up the
        // device layer's requests behind it.
        backend->watchCancelledTask();
    }
    // On the worker: false when the scan was cancelled before it began.
    bool beginScan(PanelSession* s) {
        std::lock_guard<std::mutex> lock(m);
        if (cancelWanted) return false;
        s->clearCancel();
        running = s;
        return true;
    }
    void endScan() {
        std::lock_guard<std::mutex> lock(m);
        running = nullptr;
    }
};

QString unitSuffix(SANE_Unit unit) {
    switch (unit) {
        case SANE_UNIT_PIXEL:
            return " (px)";
        case SANE_UNIT_BIT:
            return " (bit)";
        case SANE_UNIT_MM:
            return " (mm)";
        case SANE_UNIT_DPI:
            return " (dpi)";
        case SANE_UNIT_PERCENT:
            return " (%)";
        case SANE_UNIT_MICROSECOND:
            return " (µs)";
        default:
            return "";
    }
}

QString titleOf(const OptionDescriptor& d) { return QString::fromStdString(d.title.empty() ? d.name : d.title); }

QString wordText(const OptionDescriptor& d, SANE_Word w) {
    // FIXED to the four decimals the spin boxes show: -32.7, not -32.69999695.
    if (d.type == SANE_TYPE_FIXED) return QString::number(std::round(SANE_UNFIX(w) * 1e4) / 1e4, 'g', 12);
    return QString::number(w);
}

class SanePanel final : public QWidget {
  public:
    SanePanel(const std::shared_ptr<imagecapture::ICScannerDevice>& device, std::shared_ptr<SaneBackend> backend,
              std::weak_ptr<imagecapture::ICScannerView> view)
        : model_(std::make_shared<SaneModel>()) {
        setObjectName("sanePanel");
        model_->backend = std::move(backend);
        model_->saneName = device->locationDescription();
        model_->view = std::move(view);
        model_->panel = this;
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(QString::fromStdString(device->name()), this));
        advanced_ = new QCheckBox("Show advanced options", this);
        advanced_->setObjectName("advanced");
        layout->addWidget(advanced_);
        scroll_ = new QScrollArea(this);
        scroll_->setWidgetResizable(true);
        layout->addWidget(scroll_, 1);
        status_ = new QLabel("Connecting to the scanner…", this);
        status_->setObjectName("status");
        status_->setWordWrap(true);
        layout->addWidget(status_);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* close = new QPushButton("Close", this);
        close->setObjectName("close");
        cancel_ = new QPushButton("Cancel", this);
        cancel_->setObjectName("cancel");
        scan_ = new QPushButton("Scan", this);
        scan_->setObjectName("scan");
        buttons->addWidget(close);
        buttons->addWidget(cancel_);
        buttons->addWidget(scan_);
        layout->addLayout(buttons);
        setScanning(false);
        connect(advanced_, &QCheckBox::toggled, this, [this] { rebuild(); });
        connect(close, &QPushButton::clicked, this, [this] { closeWindowOf(this); });
        connect(scan_, &QPushButton::clicked, this, [this] { startScan(); });
        connect(cancel_, &QPushButton::clicked, this, [this] {
            status_->setText("Cancelling…");
            model_->cancel();
        });
        open();
    }

    ~SanePanel() override {
        // A running scan ends; the session closes on the worker, after what
        // is queued there.
        model_->cancel();
        auto model = model_;
        model->backend->runOnWorker([model](const SaneApi*) { model->session.reset(); });
    }

  private:
    // ---- worker tasks ---------------------------------------------------------------------
    // Runs work on the SANE worker; its answer comes back to the panel on the
    // main queue, if the panel is still there. False when nothing was queued.
    template <class Work, class Answer>
    bool onWorker(Work work, Answer answer) {
        if (model_->backend->stuck()) {
            // The worker is blocked in a call that may never return.
            status_->setText("The scanner is busy. Close this window and try again later.");
            return false;
        }
        auto model = model_;
        const bool queued = model->backend->runOnWorker([model, work, answer](const SaneApi* api) mutable {
            auto result = work(model, api);
            ui::postToMainThread([model, answer, result = std::move(result)]() mutable {
                if (model->panel) answer(*model->panel, std::move(result));
            });
        });
        if (!queued) lost();
        return queued;
    }

    struct Snapshot {
        SANE_Status status = SANE_STATUS_GOOD;
        std::vector<PanelOption> options;
    };

    void open() {
        onWorker(
            [](const std::shared_ptr<SaneModel>& m, const SaneApi* api) {
                Snapshot s;
                m->session = std::make_unique<PanelSession>(api, m->saneName);
                s.status = m->session->open();
                if (s.status == SANE_STATUS_GOOD) {
                    s.options = m->session->options();
                } else {
                    m->session.reset();
                }
                return s;
            },
            [](SanePanel& p, Snapshot s) {
                if (s.status != SANE_STATUS_GOOD) {
                    p.status_->setText(QString::fromStdString("The scanner could not be opened: " +
                                                              imagecapture::sane::saneError(s.status).message));
                    return;
                }
                p.open_ = true;
                p.options_ = std::move(s.options);
                p.rebuild();
                p.setScanning(false);
                p.status_->setText("Ready.");
            });
    }

    void lost() {
        open_ = false;
        setScanning(false);
        status_->setText("The scanner is no longer available.");
    }

    // Writes one option and reads every option back.
    void write(std::function<SANE_Status(PanelSession&)> change) {
        const bool queued = onWorker(
            [change](const std::shared_ptr<SaneModel>& m, const SaneApi*) {
                Snapshot s;
                if (!m->session) {
                    s.status = SANE_STATUS_IO_ERROR;
                    return s;
                }
                s.status = change(*m->session);
                s.options = m->session->options();
                return s;
            },
            [](SanePanel& p, Snapshot s) {
                p.status_->setText(s.status == SANE_STATUS_GOOD
                                       ? QString("Ready.")
                                       : QString::fromStdString("The scanner refused the setting: " +
                                                                imagecapture::sane::saneError(s.status).message));
                if (!s.options.empty()) p.options_ = std::move(s.options);
                p.rebuild();
            });
        // Nothing was written: show the values the device still has.
        if (!queued) rebuild();
    }

    void setScanning(bool on) {
        scanning_ = on;
        scan_->setEnabled(open_ && !on);
        cancel_->setEnabled(on);
        scroll_->setEnabled(!on);  // settings wait until the page is in
    }

    struct ScanOutcome {
        bool cancelled = false;
        std::string failure;  // empty when the page went to the view
    };

    void startScan() {
        if (!open_ || scanning_) return;
        setScanning(true);
        status_->setText("Scanning…");
        model_->scanAsked();
        const bool queued = onWorker(
            [](const std::shared_ptr<SaneModel>& m, const SaneApi*) {
                ScanOutcome out;
                if (!m->session) {
                    out.failure = imagecapture::sane::saneCodeError(imagecapture::sane::kSaneIOError).message;
                    return out;
                }
                if (!m->beginScan(m->session.get())) {
                    out.cancelled = true;
                    return out;
                }
                imagecapture::sane::SanePage page;
                double dpi = 0;
                std::weak_ptr<SaneModel> weak = m;
                const long code = m->session->scanPage(&page, &dpi, [weak](int percent) {
                    ui::postToMainThread([weak, percent] {
                        auto model = weak.lock();
                        if (model && model->panel) model->panel->showProgress(percent);
                    });
                });
                m->endScan();
                if (code == imagecapture::sane::kSaneCancelled) {
                    out.cancelled = true;
                } else if (code != 0) {
                    out.failure = imagecapture::sane::saneCodeError(code).message;
                } else if (auto bytes = encodeTiff({page.width, page.height, page.channels, dpi, page.pixels.data()},
                                                   &out.failure)) {
                    if (auto view = m->view.lock()) view->deliverPage({}, std::move(*bytes));
                }
                return out;
            },
            [](SanePanel& p, ScanOutcome out) {
                p.setScanning(false);
                if (out.cancelled) {
                    p.status_->setText("The scan was cancelled.");
                } else if (!out.failure.empty()) {
                    p.status_->setText(QString::fromStdString("The scan failed: " + out.failure));
                } else {
                    p.status_->setText("Scanned.");
                }
            });
        if (!queued) setScanning(false);
    }

    void showProgress(int percent) {
        if (scanning_ && status_->text() != "Cancelling…") status_->setText(QString("Scanning… %1%").arg(percent));
    }

    // ---- widgets --------------------------------------------------------------------------
    void rebuild() {
        // Where the user was: the scroll position and the focused editor.
        const int scrolled = scroll_->verticalScrollBar()->value();
        QString focused;
        if (QWidget* f = QApplication::focusWidget(); f != nullptr && scroll_->isAncestorOf(f)) {
            for (QWidget* w = f; w != nullptr && focused.isEmpty(); w = w->parentWidget()) {
                if (w->property("saneOption").toBool()) focused = w->objectName();
            }
        }
        // The old widgets go first, quietly: losing focus must not write again.
        if (QWidget* old = scroll_->takeWidget()) {
            for (QWidget* w : old->findChildren<QWidget*>()) w->blockSignals(true);
            old->deleteLater();
        }
        auto* form = new QWidget;
        form->setObjectName("options");
        auto* layout = new QVBoxLayout(form);
        QFormLayout* rows = nullptr;
        QString group;
        for (const auto& o : options_) {
            const OptionDescriptor& d = o.descriptor;
            if (d.type == SANE_TYPE_GROUP) {
                rows = nullptr;
                group = QString::fromStdString(d.title);
                continue;
            }
            if ((d.cap & SANE_CAP_ADVANCED) != 0 && !advanced_->isChecked()) continue;
            QWidget* editor = makeEditor(o, form);
            if (editor == nullptr) continue;
            if (rows == nullptr) {
                // A group shows once it has an option to show.
                const QString title = group.isEmpty() ? QString("Options") : group;
                auto* box = new QGroupBox(title, form);
                box->setObjectName("group:" + title);
                rows = new QFormLayout(box);
                layout->addWidget(box);
            }
            editor->setObjectName(QString::fromStdString(d.name));
            editor->setProperty("saneOption", true);
            editor->setToolTip(QString::fromStdString(d.desc));
            editor->setEnabled(d.writable());
            if (d.type == SANE_TYPE_BUTTON || d.type == SANE_TYPE_BOOL) {
                rows->addRow(editor);
            } else {
                auto* label = new QLabel(titleOf(d) + unitSuffix(d.unit), form);
                label->setBuddy(editor);
                label->setEnabled(d.writable());
                rows->addRow(label, editor);
            }
        }
        layout->addStretch(1);
        scroll_->setWidget(form);
        if (!focused.isEmpty()) {
            if (auto* again = form->findChild<QWidget*>(focused); again != nullptr && again->isEnabled()) {
                again->setFocus();
            }
        }
        // The new form is laid out before the scroll bar can go back.
        QPointer<QScrollArea> scroll = scroll_;
        QTimer::singleShot(0, this, [scroll, scrolled] {
            if (scroll) scroll->verticalScrollBar()->setValue(scrolled);
        });
    }

    QWidget* makeEditor(const PanelOption& o, QWidget* parent) {
        const OptionDescriptor& d = o.descriptor;
        const std::string name = d.name;
        if (name.empty()) return nullptr;  // cannot be written by name
        switch (d.type) {
            case SANE_TYPE_BOOL: {
                auto* box = new QCheckBox(titleOf(d), parent);
                box->setChecked(o.hasValue && !o.words.empty() && o.words.front() != SANE_FALSE);
                connect(box, &QCheckBox::toggled, this, [this, name](bool on) {
                    write([name, on](PanelSession& s) { return s.setWords(name, {on ? SANE_TRUE : SANE_FALSE}); });
                });
                return box;
            }
            case SANE_TYPE_INT:
            case SANE_TYPE_FIXED:
                if (d.elements() > 1) return makeArrayEditor(o, parent);
                if (d.constraint == ConstraintKind::WordList) return makeWordList(o, parent);
                return d.type == SANE_TYPE_INT ? makeIntSpin(o, parent) : makeFixedSpin(o, parent);
            case SANE_TYPE_STRING:
                return d.constraint == ConstraintKind::StringList ? makeStringList(o, parent)
                                                                  : makeStringEdit(o, parent);
            case SANE_TYPE_BUTTON: {
                auto* button = new QPushButton(titleOf(d), parent);
                connect(button, &QPushButton::clicked, this,
                        [this, name] { write([name](PanelSession& s) { return s.press(name); }); });
                return button;
            }
            default:
                return nullptr;
        }
    }

    QWidget* makeStringList(const PanelOption& o, QWidget* parent) {
        auto* combo = new QComboBox(parent);
        for (const auto& s : o.descriptor.strings) combo->addItem(QString::fromStdString(s));
        combo->setCurrentIndex(o.hasValue ? combo->findText(QString::fromStdString(o.text)) : -1);
        const std::string name = o.descriptor.name;
        const std::string current = o.text;
        connect(combo, &QComboBox::activated, this, [this, combo, name, current](int) {
            const std::string chosen = combo->currentText().toStdString();
            if (chosen == current) return;
            write([name, chosen](PanelSession& s) { return s.setText(name, chosen); });
        });
        return combo;
    }

    QWidget* makeStringEdit(const PanelOption& o, QWidget* parent) {
        auto* edit = new QLineEdit(QString::fromStdString(o.text), parent);
        if (o.descriptor.size > 1) edit->setMaxLength(o.descriptor.size - 1);
        const std::string name = o.descriptor.name;
        const std::string current = o.text;
        connect(edit, &QLineEdit::editingFinished, this, [this, edit, name, current] {
            const std::string text = edit->text().toStdString();
            if (text == current) return;
            write([name, text](PanelSession& s) { return s.setText(name, text); });
        });
        return edit;
    }

    QWidget* makeWordList(const PanelOption& o, QWidget* parent) {
        const OptionDescriptor& d = o.descriptor;
        auto* combo = new QComboBox(parent);
        for (SANE_Word w : d.words) combo->addItem(wordText(d, w), w);
        const SANE_Word current = o.words.empty() ? 0 : o.words.front();
        combo->setCurrentIndex(o.hasValue ? combo->findData(current) : -1);
        const std::string name = d.name;
        connect(combo, &QComboBox::activated, this, [this, combo, name, current](int) {
            const SANE_Word chosen = combo->currentData().toInt();
            if (chosen == current) return;
            write([name, chosen](PanelSession& s) { return s.setWords(name, {chosen}); });
        });
        return combo;
    }

    QWidget* makeIntSpin(const PanelOption& o, QWidget* parent) {
        const OptionDescriptor& d = o.descriptor;
        auto* spin = new QSpinBox(parent);
        if (d.constraint == ConstraintKind::Range) {
            spin->setRange(d.min, std::max(d.min, d.max));
            if (d.quant > 0) spin->setSingleStep(d.quant);
        } else {
            spin->setRange(INT_MIN, INT_MAX);
        }
        const SANE_Word current = o.words.empty() ? 0 : o.words.front();
        spin->setValue(current);
        const std::string name = d.name;
        connect(spin, &QSpinBox::editingFinished, this, [this, spin, name, current] {
            const SANE_Word v = spin->value();
            if (v == current) return;
            write([name, v](PanelSession& s) { return s.setWords(name, {v}); });
        });
        return spin;
    }

    QWidget* makeFixedSpin(const PanelOption& o, QWidget* parent) {
        const OptionDescriptor& d = o.descriptor;
        auto* spin = new QDoubleSpinBox(parent);
        spin->setDecimals(4);
        if (d.constraint == ConstraintKind::Range) {
            spin->setRange(d.rangeMin(), std::max(d.rangeMin(), d.rangeMax()));
            if (d.quant > 0) spin->setSingleStep(SANE_UNFIX(d.quant));
        } else {
            spin->setRange(-kFixedLimit, kFixedLimit - 0.0001);
        }
        spin->setValue(SANE_UNFIX(o.words.empty() ? 0 : o.words.front()));
        // Compared as shown: four decimals do not hold every FIXED value, and
        // leaving an untouched box must not write a rounded one.
        const double shown = spin->value();
        const std::string name = d.name;
        connect(spin, &QDoubleSpinBox::editingFinished, this, [this, spin, name, shown] {
            if (spin->value() == shown) return;
            const SANE_Word v = SANE_FIX(spin->value());
            write([name, v](PanelSession& s) { return s.setWords(name, {v}); });
        });
        return spin;
    }

    // Number arrays (gamma tables and the like): the values in one line,
    // separated by commas; a short list is filled up with its last value.
    QWidget* makeArrayEditor(const PanelOption& o, QWidget* parent) {
        const OptionDescriptor& d = o.descriptor;
        QStringList parts;
        for (SANE_Word w : o.words) parts << wordText(d, w);
        auto* edit = new QLineEdit(parts.join(", "), parent);
        const std::string name = d.name;
        const bool fixed = d.type == SANE_TYPE_FIXED;
        const QString current = edit->text();
        connect(edit, &QLineEdit::editingFinished, this, [this, edit, name, fixed, current] {
            if (edit->text() == current) return;
            std::vector<SANE_Word> values;
            for (const QString& part : edit->text().split(',', Qt::SkipEmptyParts)) {
                bool ok = false;
                const double v = part.trimmed().toDouble(&ok);
                const double limit = fixed ? kFixedLimit : double(INT_MAX);
                if (!ok || !std::isfinite(v) || v < -limit || v >= limit) {
                    status_->setText("Each value must be a number, separated by commas.");
                    return;
                }
                values.push_back(fixed ? SANE_FIX(v) : static_cast<SANE_Word>(std::lround(v)));
            }
            if (values.empty()) return;
            write([name, values](PanelSession& s) { return s.setWords(name, values); });
        });
        return edit;
    }

    std::shared_ptr<SaneModel> model_;
    std::vector<PanelOption> options_;
    bool open_ = false;
    bool scanning_ = false;
    QCheckBox* advanced_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* scan_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace

QWidget* makeSanePanel(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
                       std::weak_ptr<imagecapture::ICScannerView> view) {
    // SANE devices name their backend in the module path; the panel works
    // through the backend that lists the device.
    if (!device || device->modulePath().rfind("sane:", 0) != 0) return nullptr;
    auto backend = SaneBackend::shared();
    const auto listed = backend->devices();
    if (std::find(listed.begin(), listed.end(), device) == listed.end()) return nullptr;
    return new SanePanel(device, std::move(backend), std::move(view));
}

}  // namespace scannerview
