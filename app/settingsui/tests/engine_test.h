// Shared set-up of the engine's tests: the offscreen application, a parent
// widget, a list on it, and the fakes behind the seams.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QWidget>
#include <memory>

#include "settings_page/fakes.h"
#include "settingsui/metrics.h"
#include "settingsui/ui_items.h"
#include "uitest/qt_app.h"

namespace settingsui_tests {

using settingspage::Row;

inline void useFont(double points) {
    QFont f = QApplication::font();
    f.setFamily("DejaVu Sans");
    f.setPointSizeF(points);
    QApplication::setFont(f);
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uitest::app();
        useFont(13);
        settingsui::installMetrics(std::make_shared<settingsui::StubMetrics>());
        window = std::make_unique<QWidget>();
        window->resize(700, 500);
        content = new QWidget(window.get());
        content->resize(700, 500);
    }
    void TearDown() override {
        list.reset();
        window.reset();
        fx.reset();
        settingsui::installMetrics(nullptr);
    }
    // Installs the fakes with these rows and builds the list.
    void build(std::vector<Row> rows, int page = 3323) {
        if (!fx)
            fx = std::make_unique<settingspage::Fixture>(std::move(rows), page);
        else
            fx->page->setRows(std::move(rows)), fx->page->setValue(0x10002, page);
        fx->texts->loadEnglish();
        list = std::make_unique<settingsui::CUIItems>();
        list->Init(content);
        list->SetUICID(123456);
        list->SetParentSize(600, 400);
        list->UpdateUI(true);
    }
    void fixture(std::vector<Row> rows = {}, int page = 3323) {
        list.reset();
        fx.reset();  // the old fixture uninstalls its fakes
        fx = std::make_unique<settingspage::Fixture>(std::move(rows), page);
        fx->texts->loadEnglish();
    }
    settingsui::CUIItemCore& item(int id) {
        auto* r = list->Find(id);
        EXPECT_NE(r, nullptr) << id;
        return *r;
    }
    // Waits until a click's work and its queued events are done.
    bool settle() {
        return uitest::pumpUntil([&] { return !list || !list->IsBusy(); }, 10000);
    }

    std::unique_ptr<settingspage::Fixture> fx;
    std::unique_ptr<QWidget> window;
    QWidget* content = nullptr;
    std::unique_ptr<settingsui::CUIItems> list;
};

}  // namespace settingsui_tests
