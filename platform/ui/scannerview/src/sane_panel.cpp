// The SANE panel: a generic editor of the device's own options, built from
// their descriptors. Groups become group boxes; booleans check boxes; ranges
// spin boxes; word and string lists combo boxes; free strings and number
// arrays line edits; buttons push buttons. Advanced options show behind a
// toggle; inactive and read-only options are disabled. Every change is written
// on the SANE worker and the whole set is read back, so values the device
// changed (INEXACT) and options that a change turned on or off (RELOAD) show
// as the device has them. Scan reads one page into a TIFF in memory and hands
// it to the view; Close closes the window.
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
#include <QSpinBox>
#include <QVBoxLayout>

#include <sane/sane.h>

#include <climits>
#include <cmath>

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
using imagecapture::sane::SaneBackend;

class SanePanel;

// What the panel shares with its tasks on the SANE worker.
struct SaneModel {
    std::string saneName;
    std::weak_ptr<imagecapture::ICScannerView> view;
    std::unique_ptr<PanelSession> session;  // worker only
    PanelSession* running = nullptr;        // the session while it scans, for cancel
    std::mutex m;                           // guards running
    QPointer<SanePanel> panel;              // main queue only

    void cancel() {
        std::lock_guard<std::mutex> lock(m);
        if (running != nullptr) running->cancel();
    }
};

QString unitSuffix(SANE_Unit unit) {
    switch (unit) {
        case SANE_UNIT_PIXEL: return " px";
        case SANE_UNIT_BIT: return " bit";
        case SANE_UNIT_MM: return " mm";
        case SANE_UNIT_DPI: return " dpi";
        case SANE_UNIT_PERCENT: return " %";
        case SANE_UNIT_MICROSECOND: return " µs";
        default: return "";
    }
}

QString wordText(const OptionDescriptor& d, SANE_Word w) {
    if (d.type == SANE_TYPE_FIXED) return QString::number(SANE_UNFIX(w), 'g', 10);
    return QString::number(w);
}

class SanePanel final : public QWidget {
  public:
    SanePanel(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
              std::weak_ptr<imagecapture::ICScannerView> view)
        : model_(std::make_shared<SaneModel>()) {
        setObjectName("sanePanel");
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
        scan_ = new QPushButton("Scan", this);
        scan_->setObjectName("scan");
        scan_->setEnabled(false);
        buttons->addWidget(close);
        buttons->addWidget(scan_);
        layout->addLayout(buttons);
        connect(advanced_, &QCheckBox::toggled, this, [this] { rebuild(); });
        connect(close, &QPushButton::clicked, this, [this] { closeWindowOf(this); });
        connect(scan_, &QPushButton::clicked, this, [this] { startScan(); });
        open();
    }

    ~SanePanel() override {
        model_->cancel();
        auto model = model_;
        SaneBackend::shared()->runOnWorker([model](const imagecapture::sane::SaneApi*) { model->session.reset(); });
    }

  private:
    // ---- worker tasks ---------------------------------------------------------------------
    // Runs work on the SANE worker; its answer comes back to the panel on the
    // main queue.
    template <class Work, class Answer>
    void onWorker(Work work, Answer answer) {
        auto model = model_;
        const bool queued = SaneBackend::shared()->runOnWorker([model, work, answer](const imagecapture::sane::SaneApi* api) mutable {
            auto result = work(*model, api);
            ui::postToMainThread([model, answer, result = std::move(result)]() mutable {
                if (model->panel) answer(*model->panel, std::move(result));
            });
        });
        if (!queued) status_->setText("The scanner is busy. Close this window and try again later.");
    }

    struct Snapshot {
        SANE_Status status = SANE_STATUS_GOOD;
        std::vector<PanelOption> options;
    };

    void open() {
        onWorker(
            [](SaneModel& m, const imagecapture::sane::SaneApi* api) {
                Snapshot s;
                m.session = std::make_unique<PanelSession>(api, m.saneName);
                s.status = m.session->open();
                if (s.status == SANE_STATUS_GOOD) {
                    s.options = m.session->options();
                } else {
                    m.session.reset();
                }
                return s;
            },
            [](SanePanel& p, Snapshot s) {
                if (s.status != SANE_STATUS_GOOD) {
                    p.status_->setText(QString::fromStdString("The scanner could not be opened: " +
                                                              imagecapture::sane::saneError(s.status).message));
                    return;
                }
                p.options_ = std::move(s.options);
                p.rebuild();
                p.scan_->setEnabled(true);
                p.status_->setText("Ready.");
            });
    }

    // Writes one option and reads every option back.
    void write(std::function<SANE_Status(PanelSession&)> change) {
        onWorker(
            [change](SaneModel& m, const imagecapture::sane::SaneApi*) {
                Snapshot s;
                if (!m.session) {
                    s.status = SANE_STATUS_IO_ERROR;
                    return s;
                }
                s.status = change(*m.session);
                s.options = m.session->options();
                return s;
            },
            [](SanePanel& p, Snapshot s) {
                if (s.status != SANE_STATUS_GOOD) {
                    p.status_->setText(QString::fromStdString("The scanner refused the setting: " +
                                                              imagecapture::sane::saneError(s.status).message));
                } else {
                    p.status_->setText("Ready.");
                }
                if (!s.options.empty()) p.options_ = std::move(s.options);
                p.rebuild();
            });
    }

    void startScan() {
        scan_->setEnabled(false);
        status_->setText("Scanning…");
        onWorker(
            [](SaneModel& m, const imagecapture::sane::SaneApi*) -> std::string {
                if (!m.session) return "the scanner is not open";
                {
                    std::lock_guard<std::mutex> lock(m.m);
                    m.running = m.session.get();
                }
                imagecapture::sane::SanePage page;
                double dpi = 0;
                const long code = m.session->scanPage(&page, &dpi);
                {
                    std::lock_guard<std::mutex> lock(m.m);
                    m.running = nullptr;
                }
                if (code != 0) return imagecapture::sane::saneCodeError(code).message;
                std::string why;
                auto bytes = encodeTiff({page.width, page.height, page.channels, dpi, page.pixels.data()}, &why);
                if (!bytes) return why;
                if (auto view = m.view.lock()) view->deliverPage({}, std::move(*bytes));
                return {};
            },
            [](SanePanel& p, std::string failure) {
                p.scan_->setEnabled(true);
                p.status_->setText(failure.empty() ? QString("Scanned.")
                                                   : QString::fromStdString("The scan failed: " + failure));
            });
    }

    // ---- widgets --------------------------------------------------------------------------
    void rebuild() {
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
        auto ensureRows = [&](const QString& title) {
            auto* box = new QGroupBox(title, form);
            box->setObjectName("group:" + title);
            rows = new QFormLayout(box);
            layout->addWidget(box);
        };
        for (const auto& o : options_) {
            const OptionDescriptor& d = o.descriptor;
            if (d.type == SANE_TYPE_GROUP) {
                rows = nullptr;
                group = QString::fromStdString(d.title);
                continue;
            }
            if ((d.cap & SANE_CAP_ADVANCED) != 0 && !advanced_->isChecked()) continue;
            if (rows == nullptr) ensureRows(group.isEmpty() ? QString("Options") : group);
            QWidget* editor = makeEditor(o, form);
            if (editor == nullptr) continue;
            editor->setObjectName(QString::fromStdString(d.name));
            editor->setToolTip(QString::fromStdString(d.desc));
            editor->setEnabled(d.writable());
            const QString label = QString::fromStdString(d.title.empty() ? d.name : d.title) + unitSuffix(d.unit);
            if (d.type == SANE_TYPE_BUTTON || d.type == SANE_TYPE_BOOL) {
                rows->addRow(editor);
            } else {
                rows->addRow(label, editor);
            }
        }
        layout->addStretch(1);
        scroll_->setWidget(form);
    }

    QWidget* makeEditor(const PanelOption& o, QWidget* parent) {
        const OptionDescriptor& d = o.descriptor;
        const std::string name = d.name;
        if (name.empty()) return nullptr;  // cannot be written by name
        switch (d.type) {
            case SANE_TYPE_BOOL: {
                auto* box = new QCheckBox(QString::fromStdString(d.title.empty() ? d.name : d.title), parent);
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
                if (d.constraint == ConstraintKind::StringList) {
                    auto* combo = new QComboBox(parent);
                    for (const auto& s : d.strings) combo->addItem(QString::fromStdString(s));
                    if (o.hasValue) combo->setCurrentText(QString::fromStdString(o.text));
                    const std::string current = o.text;
                    connect(combo, &QComboBox::activated, this, [this, combo, name, current](int) {
                        const std::string chosen = combo->currentText().toStdString();
                        if (chosen == current) return;
                        write([name, chosen](PanelSession& s) { return s.setText(name, chosen); });
                    });
                    return combo;
                } else {
                    auto* edit = new QLineEdit(QString::fromStdString(o.text), parent);
                    if (d.size > 1) edit->setMaxLength(d.size - 1);
                    const std::string current = o.text;
                    connect(edit, &QLineEdit::editingFinished, this, [this, edit, name, current] {
                        const std::string text = edit->text().toStdString();
                        if (text == current) return;
                        write([name, text](PanelSession& s) { return s.setText(name, text); });
                    });
                    return edit;
                }
            case SANE_TYPE_BUTTON: {
                auto* button = new QPushButton(QString::fromStdString(d.title.empty() ? d.name : d.title), parent);
                connect(button, &QPushButton::clicked, this,
                        [this, name] { write([name](PanelSession& s) { return s.press(name); }); });
                return button;
            }
            default:
                return nullptr;
        }
    }

    QWidget* makeWordList(const PanelOption& o, QWidget* parent) {
        const OptionDescriptor& d = o.descriptor;
        auto* combo = new QComboBox(parent);
        for (SANE_Word w : d.words) combo->addItem(wordText(d, w), w);
        const SANE_Word current = o.words.empty() ? 0 : o.words.front();
        if (o.hasValue) combo->setCurrentIndex(combo->findData(current));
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
            spin->setRange(d.min, d.max);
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
            spin->setRange(d.rangeMin(), d.rangeMax());
            if (d.quant > 0) spin->setSingleStep(SANE_UNFIX(d.quant));
        } else {
            spin->setRange(-32768.0, 32767.9999);
        }
        const SANE_Word current = o.words.empty() ? 0 : o.words.front();
        spin->setValue(SANE_UNFIX(current));
        const std::string name = d.name;
        connect(spin, &QDoubleSpinBox::editingFinished, this, [this, spin, name, current] {
            const SANE_Word v = SANE_FIX(spin->value());
            if (v == current) return;
            write([name, v](PanelSession& s) { return s.setWords(name, {v}); });
        });
        return spin;
    }

    // Number arrays (gamma tables and the like): the values in one line,
    // separated by commas.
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
                // FIXED holds -32768 to 32767.9999.
                if (!ok || !std::isfinite(v) || std::fabs(v) >= (fixed ? 32768.0 : 2e9)) {
                    status_->setText("Each value must be a number.");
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
    QCheckBox* advanced_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* scan_ = nullptr;
};

}  // namespace

QWidget* makeSanePanel(const std::shared_ptr<imagecapture::ICScannerDevice>& device,
                       std::weak_ptr<imagecapture::ICScannerView> view) {
    // SANE devices name their backend in the module path.
    if (!device || device->modulePath().rfind("sane:", 0) != 0) return nullptr;
    return new SanePanel(device, std::move(view));
}

}  // namespace scannerview
