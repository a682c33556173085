// Shared set-up of the preferences window's tests: the scripted settings page
// with a function list, and a window opened over a parent as the core opens
// it (modeless, its completion recorded).
#pragma once

#include <QAction>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QToolBar>
#include <memory>
#include <string>
#include <vector>

#include "engine_test.h"
#include "settingsui/icon_table.h"
#include "settingsui/preferences_window.h"

namespace settingsui_tests {

class PreferencesTest : public EngineTest {
  protected:
    // The model lists these functions; every page shows `rows`.
    void model(const std::vector<int>& functions, std::vector<Row> rows = {}) {
        fixture(std::move(rows), 3330);
        setFunctions(functions);
    }
    void setFunctions(const std::vector<int>& functions) {
        fx->page->setValue(0x102FFFF, static_cast<int>(functions.size()));
        for (size_t i = 0; i < functions.size(); ++i) fx->page->setValue(0x1020001 + static_cast<int>(i), functions[i]);
    }
    settingsui::Kelvo_DlgPreference* open(int mode = 2) {
        parent = std::make_unique<QWidget>();
        parent->resize(640, 480);
        parent->show();
        auto* w = settingsui::Kelvo_DlgPreference::dlgPreference();
        w->SetUICID(123456);
        w->setCtrlID(3324);
        w->setThis(this);
        w->setFunction([this](void* object, QWidget* p) {
            completions.push_back({object == this, p == parent.get()});
        });
        EXPECT_EQ(w->DoModal(parent.get(), mode), 3);
        dlg = w;
        return w;
    }
    void TearDown() override {
        if (dlg) delete dlg.data();
        parent.reset();
        EngineTest::TearDown();
    }
    // The function list's rows as shown.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (int r = 0; r < dlg->functionList()->ItemsCount(); ++r) out.push_back(dlg->functionList()->itemText(r));
        return out;
    }
    std::vector<int> tabs() const {
        std::vector<int> out;
        for (QAction* a : dlg->toolBar()->actions()) out.push_back(a->data().toInt());
        return out;
    }
    void clickTab(int id) {
        QAction* a = dlg->tabAction(id);
        ASSERT_NE(a, nullptr) << id;
        a->trigger();
    }
    bool closedAndGone() {
        return uitest::pumpUntil([&] { return dlg.isNull(); }, 10000);
    }

    struct Completion {
        bool object, parent;
        bool operator==(const Completion&) const = default;
    };
    std::unique_ptr<QWidget> parent;
    QPointer<settingsui::Kelvo_DlgPreference> dlg;
    std::vector<Completion> completions;
};

}  // namespace settingsui_tests
