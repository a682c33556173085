// The network scanner selection: the pull tree (one scanner per model), the
// push list, their saves and the agent switch, and the Bonjour browser's
// reports.
#include <QCheckBox>
#include <thread>

#include "dialog_fakes.h"
#include "settingsui/checkbox_list.h"

namespace {

using settingspage::Row;
using Tree = settingsui::Kelvo_CustomTreeView;

// Puts the two network windows, 8115 with its pull tree and 8116 with its push list, on top of an
// in-memory store. A test adds devices to the store, opens a window with the models the settings
// page shall know, checks rows by index and ends with Exit. The results are then read from the
// stored flags, the save counter and the values sent to the agent. The agent's value can come
// after Exit has returned, so tests pump the event loop until it is there.
class FakeNetwork final : public dialogs::NetworkSelection {
  public:
    // Deep copies both ways, as the device layer's file is.
    std::optional<Kelvo_ICANWSelect> Read() override {
        std::lock_guard<std::mutex> l(m);
        // nwDevices holds shared pointers, so a plain copy would let the window change the stored
        // devices before it saves. The way through the dictionary form gives it devices of its
        // own.
        const foundation::Value v = stored.dictionaryRepresentation();
        return Kelvo_ICANWSelect::initWithDictionary(&v);
    }
    void Save(const Kelvo_ICANWSelect& s) override {
        std::lock_guard<std::mutex> l(m);
        const foundation::Value v = s.dictionaryRepresentation();
        stored = Kelvo_ICANWSelect::initWithDictionary(&v);
        // Counted so that a refused exit (still 0) can be told from one that saved.
        ++saves;
    }
    void SetNWScanAgent(int value) override {
        std::lock_guard<std::mutex> l(m);
        // Appended, not overwritten, so that a comparison with a one-element vector also fails on
        // a second call.
        agent.push_back(value);
    }
    void SetBonjourDelegate(std::function<void(int)> fn) override {
        std::lock_guard<std::mutex> l(m);
        // An empty function takes the delegate away; the last test looks for that after the exit.
        report = std::move(fn);
    }
    void add(const std::string& model, const std::string& name, bool pull, bool push) {
        std::lock_guard<std::mutex> l(m);
        auto d = std::make_shared<Kelvo_ICADevice>();
        d->modelName = model;
        d->bonjourName = name;
        d->nwPull = pull;
        d->nwPush = push;
        d->interface = 2;
        // The device list is optional and starts absent, so the first add has to create it.
        if (!stored.nwDevices) stored.nwDevices.emplace();
        stored.nwDevices->push_back(d);
    }
    // Hands out the stored object itself, or null for an unknown name; at least one device must
    // have been added. Save replaces the whole store, so look the device up again after an exit
    // instead of keeping an older pointer.
    std::shared_ptr<Kelvo_ICADevice> device(const std::string& name) {
        std::lock_guard<std::mutex> l(m);
        for (auto& d : *stored.nwDevices)
            if (d->bonjourName == name) return d;
        return nullptr;
    }
    std::vector<int> agents() {
        std::lock_guard<std::mutex> l(m);
        return agent;
    }
    std::mutex m;
    Kelvo_ICANWSelect stored;
    int saves = 0;
    std::vector<int> agent;
    std::function<void(int)> report;
};

class NetworkTest : public dialogtest::DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        network = std::make_shared<FakeNetwork>();
        // Has to be in place before open() makes the window.
        services.network = network;
    }
    // The settings model's network devices: model -> number.
    void open(int dialogId, const std::vector<std::pair<std::string, int>>& models) {
        install({});  // the list, the agent box and the buttons are the built-in layout's
        // The count goes under 0x200FFFF and the entries start at index 1: {"M", 5070} alone gives
        // a count of 1, the name "M Network" under 0x2000001 and 5070 under 0x1060001. The devices
        // carry the bare model name "M", without the suffix.
        fx->page->setValue(0x200FFFF, static_cast<int>(models.size()));
        for (size_t i = 0; i < models.size(); ++i) {
            fx->page->setString(0x2000001 + static_cast<int>(i), models[i].first + " Network");
            fx->page->setValue(0x1060001 + static_cast<int>(i), models[i].second);
        }
        w = make(dialogId);
        EXPECT_EQ(w->DoModal(nullptr, core::kShowModeless), 3);
    }
    using Shown = std::vector<std::pair<std::string, int>>;
    // The shown rows as text and type. In the expectations 1 is a model's heading, 10 and 11 are a
    // pull row off and on, 20 and 21 a push row off and on.
    Shown rows() const {
        Shown out;
        for (const auto& r : w->Tree()->m_array()) out.emplace_back(r->m_string, r->m_nType);
        return out;
    }
    // The index counts headings and the "none" rows too. On a push row that is already on, the
    // same call turns it off.
    void choose(int row) {
        QAbstractItemModel* m = w->Tree()->model();
        ASSERT_TRUE(m->setData(m->index(row, 0), Qt::Checked, Qt::CheckStateRole));
    }
    std::string none() const { return fx->texts->ReadStringData(0, 9316); }
    std::shared_ptr<FakeNetwork> network;
};

TEST_F(NetworkTest, TwoUnpulledScannersOfAModelShowItsHeadingWithNoScannerChosen) {
    network->add("M", "m-1", false, false);
    network->add("M", "m-2", false, false);
    network->add("Unknown", "u-1", false, false);  // not a network model of the settings model
    open(8115, {{"M", 5070}});
    // Neither scanner is pulled, so the "none" row carries the mark (11). u-1 has no row because
    // its model was not given to open().
    EXPECT_EQ(rows(), (Shown{{"M", 1}, {none(), 11}, {"m-1", 10}, {"m-2", 10}}));
}

TEST_F(NetworkTest, AChoiceClearsOnlyItsOwnGroup) {
    network->add("A", "a-1", true, false);
    network->add("A", "a-2", false, false);
    network->add("B", "b-1", false, false);
    network->add("B", "b-2", true, false);
    open(8115, {{"A", 0}, {"B", 0}});
    EXPECT_EQ(
        rows(),
        (Shown{{"A", 1}, {none(), 10}, {"a-1", 11}, {"a-2", 10}, {"B", 1}, {none(), 10}, {"b-1", 10}, {"b-2", 11}}));
    choose(3);  // a-2
    EXPECT_EQ(
        rows(),
        (Shown{{"A", 1}, {none(), 10}, {"a-1", 10}, {"a-2", 11}, {"B", 1}, {none(), 10}, {"b-1", 10}, {"b-2", 11}}));
    ASSERT_TRUE(w->Exit(1));
    // The old choice of group A is cleared in the store, while b-2 keeps its pull through the same
    // save.
    EXPECT_FALSE(network->device("a-1")->nwPull);
    EXPECT_TRUE(network->device("a-2")->nwPull);
    EXPECT_TRUE(network->device("b-2")->nwPull);
}

TEST_F(NetworkTest, TheFirstPullOfAPushModelTurnsItsPushAndTheAgentOn) {
    network->add("M", "m-1", false, false);
    network->add("Plain", "p-1", false, false);
    // Only M has the number 5070; Plain has 0, and its pull leaves push alone.
    open(8115, {{"M", 5070}, {"Plain", 0}});
    choose(2);  // m-1
    // Rows 0 to 2 are M, none and m-1, rows 3 to 5 are Plain, none and p-1.
    choose(5);  // p-1
    ASSERT_TRUE(w->Exit(1));
    EXPECT_TRUE(network->device("m-1")->nwPull);
    EXPECT_TRUE(network->device("m-1")->nwPush);
    EXPECT_TRUE(network->device("p-1")->nwPull);
    EXPECT_FALSE(network->device("p-1")->nwPush);
    ASSERT_TRUE(uitest::pumpUntil([&] { return !network->agents().empty(); }));
    EXPECT_EQ(network->agents(), std::vector<int>{4080});
}

TEST_F(NetworkTest, AnEmptyPullAsksAndTheSecondAnswerKeepsTheWindow) {
    network->add("M", "m-1", false, false);
    open(8115, {{"M", 0}});
    // Answer 2 to the question refuses the exit: nothing is saved and the same window can be left
    // again below.
    fx->messages->answer = 2;
    EXPECT_FALSE(w->Exit(2));  // saved on Cancel too
    EXPECT_EQ(boxes(), std::vector<std::string>{"ErrorMessageBox 0x98d00"});
    EXPECT_EQ(network->saves, 0);
    fx->messages->answer = 1;
    EXPECT_TRUE(w->Exit(2));
    EXPECT_EQ(network->saves, 1);
    ASSERT_TRUE(uitest::pumpUntil([&] { return !network->agents().empty(); }));
    // No device pushes here, and the agent gets 4081 instead of the 4080 of the push tests.
    EXPECT_EQ(network->agents(), std::vector<int>{4081});
}

TEST_F(NetworkTest, AllPushRowsOffWithPushOnKeepsTheAgentOn) {
    network->add("M", "m-1", false, true);
    network->add("M", "m-2", false, false);
    // Set in the store before the window opens, since the window works on its own copy.
    network->stored.nwAllPush = true;
    open(8116, {{"M", 5070}});
    EXPECT_EQ(rows(), (Shown{{"m-1", 21}, {"m-2", 20}}));
    choose(0);  // m-1 off
    ASSERT_TRUE(w->Exit(1));
    EXPECT_FALSE(network->device("m-1")->nwPush);
    EXPECT_TRUE(network->stored.nwAllPush);
    ASSERT_TRUE(uitest::pumpUntil([&] { return !network->agents().empty(); }));
    // No row is on any more, but nwAllPush still is, and that decides for 4080.
    EXPECT_EQ(network->agents(), std::vector<int>{4080});
}

TEST_F(NetworkTest, BonjourReportsSaveOrRebuildOnTheGuiThread) {
    network->add("M", "m-1", false, false);
    open(8115, {{"M", 0}});
    ASSERT_TRUE(static_cast<bool>(network->report));
    choose(2);
    // 1: a device is about to go: the choice is saved without asking.
    std::thread([&] { network->report(1); }).join();
    // The test runs on the GUI thread and was held in join(), so the report had to return without
    // waiting for the GUI. The save itself happens while the loop is pumped here.
    ASSERT_TRUE(uitest::pumpUntil([&] { return network->saves == 1; }));
    EXPECT_TRUE(network->device("m-1")->nwPull);
    // 0: the list changed: the tree is built afresh.
    network->add("M", "m-2", false, false);
    std::thread([&] { network->report(0); }).join();
    // Heading, "none", m-1 and the new m-2 make four rows.
    ASSERT_TRUE(uitest::pumpUntil([&] { return rows().size() == 4; }));
    EXPECT_TRUE(boxes().empty());
    ASSERT_TRUE(w->Exit(1));
    EXPECT_FALSE(static_cast<bool>(network->report));  // no reports after the exit
}

}  // namespace
