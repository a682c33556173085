// The production table files read back through the table reader the way the
// settings model queries them: every page and control, every rule under the
// values its inputs take, the defaults of the photo function, and every caption
// and list value in the English strings.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orbtest/paths.h"
#include "quillet/quillet.h"

namespace {

// The folder comes from the build as a macro; it is kept as a string because the queries below
// take its c_str().
const std::string kFolder = ORB_TABLE_DIR;

// Builds one condition row per slot, in ascending slot order because the map is sorted. {{5,
// 3572}} becomes the single row {5, 3572, 9000}.
std::vector<tagCSCommonV> conditions(const std::map<int, int32_t>& slots) {
    std::vector<tagCSCommonV> out;
    for (auto& [slot, value] : slots) out.push_back(tagCSCommonV{slot, value, 9000});
    return out;
}

// A value query as the model makes it: the caller's capacity, a negative count
// fails the test.
std::vector<tagCSCommonV> values(const std::string& file, int category, const std::map<int, int32_t>& slots,
                                 int capacity) {
    // The reader writes into a buffer of the full capacity and returns how many rows it filled;
    // the rest is cut off below.
    std::vector<tagCSCommonV> rows(static_cast<size_t>(capacity));
    const std::vector<tagCSCommonV> c = conditions(slots);
    // A query without conditions passes a null pointer together with a count of 0.
    const int n = CSGetCategoryInfoV(file.c_str(), kFolder.c_str(), category, c.empty() ? nullptr : c.data(),
                                     rows.data(), static_cast<int16_t>(c.size()), capacity);
    EXPECT_GE(n, 0) << file << " category " << category;
    // The check above does not stop the test, so a negative count is raised to 0 here; cast to
    // size_t it would ask for an enormous vector.
    rows.resize(static_cast<size_t>(std::max(n, 0)));
    return rows;
}

// The same query for text rows: equal conditions and capacity rules, but the rows carry text and a
// flag.
std::vector<tagResultS> strings(const std::string& file, int category, const std::map<int, int32_t>& slots,
                                int capacity) {
    std::vector<tagResultS> rows(static_cast<size_t>(capacity));
    const std::vector<tagCSCommonV> c = conditions(slots);
    const int n = CSGetCategoryInfoS(file.c_str(), kFolder.c_str(), category, c.empty() ? nullptr : c.data(),
                                     rows.data(), static_cast<int16_t>(c.size()), capacity);
    EXPECT_GE(n, 0) << file << " string category " << category;
    rows.resize(static_cast<size_t>(std::max(n, 0)));
    return rows;
}

// A control's 13 property rows as named fields. list, state and text are not values but categories
// to query next; 3150 there means none, and 3149 means that the category depends on the page.
struct Control {
    int32_t id = 0;
    int32_t type = 0, caption = 0, visible = 0, enable = 0, value = 0, slot = 0;
    int32_t state = 0, list = 0, text = 0, uiidStart = 0, uiidEnd = 0, special = 0, save = 0, async = 0;
};

Control property(const std::string& file, int32_t id) {
    const auto r = values(file, 3022, {{5, id}}, 13);
    Control c;
    c.id = id;
    // The failure is recorded without ending the test, so the control returns early with only its
    // id set; the fixed indexes below need all 13 rows.
    if (r.size() != 13) {
        ADD_FAILURE() << file << ": control " << id << " has " << r.size() << " property rows";
        return c;
    }
    c.type = r[0].value;
    c.caption = r[1].value;
    c.visible = r[2].value;
    c.enable = r[3].value;
    c.value = r[4].value;
    // The fifth row serves twice: its value is the control's value, and its slot is the input slot
    // under which other controls' rules refer to this one.
    c.slot = r[4].slot;
    c.state = r[5].value;
    c.list = r[6].value;
    c.text = r[7].value;
    c.uiidStart = r[8].value;
    c.uiidEnd = r[9].value;
    c.special = r[10].value;
    c.save = r[11].value;
    c.async = r[12].value;
    return c;
}

// The values each input slot takes in these tests.
const std::map<int, std::vector<int32_t>> kSlotValues = {
    {20, {4220, 4221, 4222}},                        // colour
    {23, {4321, 4322, 4323, 4325, 4326, 4331}},      // format
    {24, {4080, 4081}},                              // huge image
    {30, {4120, 4121}},                              // the image corrections fold
    {46, {4160, 4162, 4167, 4168, 4169, 4170, -1}},  // document kind
    {60, {4630, 4631, 4632}},                        // scan method
    {70, {4670, 4671}},                              // locale
    {82, {4800, 4801}},
    {83, {4810, 4811}},
    {84, {4820, 4821}},
    {85, {4830, 4831}},
    {86, {4840, 4841}},
    {93, {4921}},         // platform
    {114, {5120, 5121}},  // send pages held
};

// Each TEST_P below runs once per file, so a rule asserted there has to hold in both.
const char* const kFiles[] = {"VsxUIL01.TBL", "VsxUIL02.TBL"};

class ModelTables : public testing::TestWithParam<const char*> {};

// Every table reference under every combination of its inputs' values.
TEST_P(ModelTables, PagesControlsAndRulesAnswerAsTheModelAsks) {
    const std::string file = GetParam();
    // Category 3000 lists the pages. The pages named below must be among them; their order and
    // further pages are left open.
    const auto init = values(file, 3000, {}, 1024);
    std::vector<int32_t> pages;
    for (const tagCSCommonV& r : init) pages.push_back(r.value);
    for (int32_t p : {3300, 3301, 3302, 3303, 3305, 3306, 3307, 3323, 3325, 3327, 3330, 3333, 3336, 3337, 3341}) {
        EXPECT_NE(std::find(pages.begin(), pages.end(), p), pages.end()) << "page " << p;
    }
    std::set<int32_t> seen;
    for (int32_t page : pages) {
        // Two steps lead to a page's controls: 3001 with the page in slot 3 gives one category
        // number, and that category lists the control ids.
        const auto cat = values(file, 3001, {{3, page}}, 1);
        ASSERT_EQ(cat.size(), 1u) << "page " << page;
        const auto ids = values(file, cat[0].value, {}, 1024);
        EXPECT_FALSE(ids.empty()) << "page " << page;
        for (const tagCSCommonV& row : ids) {
            const Control c = property(file, row.value);
            EXPECT_NE(c.id, 0);
            // The slot of the search items.
            std::set<int> keySlots;
            // The search items name the controls whose values a rule depends on. They are gathered
            // from both categories into one set, so an input named twice is varied once.
            for (int kind : {3024, 3025}) {
                const auto items = values(file, kind, {{5, c.id}}, 20);
                if (items.empty()) continue;
                // A list that is not empty ends with the row 3691. The rows before it come in
                // pairs, a page in slot 3 and then a control in slot 5.
                EXPECT_EQ(items.back().value, 3691) << "control " << c.id;
                // The step of two leaves out the end row: with five rows it reads the pairs 0-1
                // and 2-3 and stops at 4.
                for (size_t i = 0; i + 1 < items.size(); i += 2) {
                    EXPECT_EQ(items[i].slot, 3);
                    EXPECT_EQ(items[i + 1].slot, 5);
                    keySlots.insert(property(file, items[i + 1].value).slot);
                }
            }
            // Slot 93 is added by hand for this control, whose text is queried under that slot in
            // PhotoDefaults too.
            if (c.id == 3593) keySlots.insert(93);
            // Turns a page-dependent reference into the real category by asking 3023 with both
            // control and page. If no row comes back, the failure is recorded and 3150 makes the
            // checks below skip it.
            auto resolve = [&](int32_t ref) {
                if (ref != 3149) return ref;
                const auto other = values(file, 3023, {{5, c.id}, {3, page}}, 1);
                EXPECT_EQ(other.size(), 1u) << "control " << c.id << " on page " << page;
                return other.empty() ? 3150 : other[0].value;
            };
            const int32_t list = resolve(c.list), state = resolve(c.state), text = resolve(c.text);
            // Every combination of the input slots' values.
            std::vector<int> slots(keySlots.begin(), keySlots.end());
            // One index per slot into its values, counted up like the digits of a number.
            std::vector<size_t> pick(slots.size(), 0);
            // The body runs before the indexes advance, so a control without inputs is still
            // checked once, with no conditions.
            for (;;) {
                std::map<int, int32_t> cond;
                for (size_t i = 0; i < slots.size(); ++i) {
                    // A slot missing from kSlotValues stops the test here with the control's id;
                    // otherwise at() on the next line would throw without naming it. A new input
                    // slot in the tables needs an entry there.
                    ASSERT_TRUE(kSlotValues.count(slots[i])) << "control " << c.id << " slot " << slots[i];
                    cond[slots[i]] = kSlotValues.at(slots[i])[pick[i]];
                }
                if (state != 3150) {
                    EXPECT_EQ(values(file, state, cond, 3).size(), 3u) << "state of control " << c.id;
                }
                if (list != 3150) {
                    const auto l = values(file, list, cond, 1024);
                    EXPECT_LT(l.size(), c.id == 3574 ? 100u : 240u);
                    // 9002 marks the default entry. A list may have none, but two would leave the
                    // choice open.
                    EXPECT_LE(std::count_if(l.begin(), l.end(), [](auto& r) { return r.third == 9002; }), 1)
                        << "control " << c.id;
                    // Only this type with this start value has to offer an entry under every
                    // combination; other lists may be empty.
                    if (c.type == 3424 && c.uiidStart == 0x7FFFFFFF) {
                        EXPECT_FALSE(l.empty()) << "pop-up " << c.id << " on page " << page << " has no entries";
                    }
                }
                if (text != 3150) {
                    const auto s = strings(file, text, cond, 32);
                    EXPECT_FALSE(s.empty()) << "control " << c.id;
                }
                // Advances the lowest digit, resetting it to 0 and carrying when it passes its
                // last value. With 3 and 2 values the picks run (0,0), (1,0), (2,0), (0,1), (1,1),
                // (2,1).
                size_t i = 0;
                while (i < pick.size() && ++pick[i] == kSlotValues.at(slots[i]).size()) pick[i++] = 0;
                // A carry out of the last digit means that all combinations are done. With no
                // slots both sides are 0, which ends the loop after its single pass.
                if (i == pick.size()) break;
            }
            seen.insert(c.id);
        }
    }
    EXPECT_TRUE(seen.count(3592) && seen.count(3656) && seen.count(3572));
}

// The list keeps the table's order, which the check of the last resolution relies on; def stays 0
// when no entry is marked.
struct Decided {
    std::vector<int32_t> list;
    int32_t def = 0;
};

// Answers what a control offers on a page under the given inputs. The control must have a list,
// since a reference of 3150 is not handled here.
Decided decide(const std::string& file, int32_t page, int32_t id, const std::map<int, int32_t>& cond) {
    Control c = property(file, id);
    int32_t ref = c.list;
    // at(0) throws when the page has no row for the control, which fails the test instead of
    // reading past the end.
    if (ref == 3149) ref = values(file, 3023, {{5, id}, {3, page}}, 1).at(0).value;
    Decided d;
    for (const tagCSCommonV& r : values(file, ref, cond, 1024)) {
        d.list.push_back(r.value);
        if (r.third == 9002) d.def = r.value;
    }
    return d;
}

// The photo function's defaults, in both locales.
TEST_P(ModelTables, PhotoDefaults) {
    const std::string file = GetParam();
    EXPECT_EQ(decide(file, 3302, 3572, {{60, 4632}}).def, 4160);
    EXPECT_EQ(decide(file, 3302, 3573, {}).def, 4220);
    // This line and the next differ only in slot 70, the locale: 4670 makes 4258 the default and
    // 4671 makes it 4259.
    EXPECT_EQ(decide(file, 3302, 3574, {{46, 4160}, {70, 4670}}).def, 4258);
    EXPECT_EQ(decide(file, 3302, 3574, {{46, 4160}, {70, 4671}}).def, 4259);
    EXPECT_EQ(decide(file, 3302, 3575, {{46, 4160}}).def, 4284);
    EXPECT_EQ(decide(file, 3302, 3576, {{20, 4220}}).def, 4321);
    const auto folder = strings(file, property(file, 3593).text, {{93, 4921}}, 32);
    ASSERT_FALSE(folder.empty());
    EXPECT_STREQ(folder[0].text, "@Picture");
    // For text rows the default mark 9002 is in flag, not in third.
    EXPECT_EQ(strings(file, property(file, 3577).text, {}, 32).at(0).flag, 9002);
    // Black and white drops JPEG; the stitch page never offers 4326 and stops at 600 dpi.
    const auto bw = decide(file, 3302, 3576, {{20, 4222}}).list;
    EXPECT_EQ(std::count(bw.begin(), bw.end(), 4321), 0);
    const auto stitch = decide(file, 3306, 3576, {{20, 4220}}).list;
    EXPECT_EQ(std::count(stitch.begin(), stitch.end(), 4326), 0);
    // Reads the last entry, so it checks where the list ends and not merely that 4286 is in it.
    EXPECT_EQ(decide(file, 3306, 3575, {}).list.back(), 4286);
    // Feeder kinds follow the scan method.
    EXPECT_EQ(decide(file, 3303, 3572, {{60, 4630}}).list, (std::vector<int32_t>{4160, 4162}));
    EXPECT_EQ(decide(file, 3303, 3572, {{60, 4632}}).def, 4167);
}

// Every caption and every list value below 0xF000 has an English string, with
// the placeholders of the ids that take one.
TEST_P(ModelTables, CaptionsAndValuesHaveStrings) {
    const std::string file = GetParam();
    const toml::table en = toml::parse_file(ORB_STRINGS_FILE);
    auto has = [&](int32_t id) { return en.contains(std::to_string(id)); };
    // A set, because the same caption or value turns up on several pages and under several kinds.
    std::set<int32_t> ids;
    for (const tagCSCommonV& p : values(file, 3000, {}, 1024)) {
        const auto cat = values(file, 3001, {{3, p.value}}, 1);
        for (const tagCSCommonV& row : values(file, cat.at(0).value, {}, 1024)) {
            const Control c = property(file, row.value);
            if (c.caption != 0) ids.insert(c.caption);
            // List values are gathered only from controls of type 3424 that have a list; for the
            // others the caption is enough.
            if (c.type != 3424 || c.list == 3150) continue;
            int32_t ref = c.list;
            if (ref == 3149) ref = values(file, 3023, {{5, c.id}, {3, p.value}}, 1).at(0).value;
            for (int32_t kind : {4160, 4162, 4167, 4168, 4169, 4170}) {
                // Slots 60, 70 and 20 stay fixed while the document kind varies. The lists all get
                // the same conditions, without first working out which inputs they use.
                std::map<int, int32_t> cond{{46, kind}, {60, 4632}, {70, 4671}, {20, 4220}};
                // Gives slots 82 to 86 the first of their two values: 82 gets 4800, 83 gets 4810
                // and 86 gets 4840.
                for (int s = 82; s <= 86; ++s) cond[s] = 4800 + (s - 82) * 10;
                for (const tagCSCommonV& v : values(file, ref, cond, 1024)) ids.insert(v.value);
            }
        }
    }
    for (int32_t id : ids) {
        // Zero, negative values and those from 0xF000 up may be in the set, but no string is asked
        // for them.
        if (id > 0 && id <= 0xEFFF) {
            EXPECT_TRUE(has(id)) << "string " << id;
        }
    }
    // These ids are checked by number, whether or not the walk through the tables came across
    // them.
    for (int32_t id : {4054, 3871, 3872, 3873, 3875, 3876, 3877, 3878, 3879, 3880, 3881,
                       3882, 3883, 3906, 3907, 9319, 3891, 3892, 3894, 3910, 3931, 3940}) {
        EXPECT_TRUE(has(id)) << "string " << id;
    }
    // The windows show 9319 in place of the driver function's caption 3875
    // (its button and its page of the preferences): it names that function.
    EXPECT_EQ(en["9319"].value_or(std::string()), en["3875"].value_or(std::string("3875")));
    // The texts are compared whole, so the number, kind and order of the placeholders are fixed
    // along with the characters between them.
    const std::pair<int32_t, const char*> placeholders[] = {{4262, "%s x %s %s"}, {4510, "%d"}, {5251, "%d"}};
    for (auto& [id, text] : placeholders) EXPECT_EQ(en[std::to_string(id)].value_or(std::string()), text);
    // The scanner-switch notice is a sentence around the one list it is given.
    const std::string switched = en["3929"].value_or(std::string());
    // Equal first and last positions rule out a second %s, but they are also equal when there is
    // none; the next check excludes that case.
    EXPECT_EQ(switched.find("%s"), switched.rfind("%s")) << switched;
    EXPECT_NE(switched.find("%s"), std::string::npos) << switched;
    // More than 20 characters rules out a bare placeholder.
    EXPECT_GT(switched.size(), 20u) << switched;
}

// Names each run by the first eight characters, "VsxUIL01" for "VsxUIL01.TBL", because a dot is
// not allowed in a GoogleTest parameter name. The names must differ within those eight characters.
INSTANTIATE_TEST_SUITE_P(Files, ModelTables, testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param).substr(0, 8); });

}  // namespace
