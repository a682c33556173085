// The authoring forms of the settings model's tables: pages ([[page]]), controls
// ([control.<name>]) and their list, state and strings rules ([[rule]]), and the
// model's fixed lists ([model]). They compile into the low-level tables and
// categories that the settings model queries, with the checks that keep the
// model's decisions sound.
#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "model.h"

namespace tblc {
namespace {

// Categories and marks the settings model reads.
constexpr int32_t kInitList = 3000, kPageList = 3001, kProps = 3022, kOtherList = 3023;
// Categories 3024 to 3027 are built by emitInputs and emitDependents from the rules' 'by' lists.
// The two pairs run in opposite directions: 3024 and 3025 lead from a control to its inputs, 3026
// and 3027 to the controls that must be decided again.
constexpr int32_t kListInputs = 3024, kStateInputs = 3025, kDependents = 3026, kPageDependents = 3027;
constexpr int32_t kPerDocument = 3028, kSavePath = 3143, kInsurance = 3145, kAppFhw = 3146, kAppNone = 3147;
constexpr int32_t kAppPrinter = 3148, kTransfer = 3169;
// Page and rule categories are numbered by position: the second page gets 20001, the third rule
// 21002. The two ranges stay apart while there are at most 1000 pages.
constexpr int32_t kFirstPageCategory = 20000, kFirstRuleCategory = 21000;
// kNoTable and kOtherTable take the place of a rule category in a control's property record: no
// rule at all, or a rule that differs by page and is looked up in category 3023. kEndMark closes
// the lists of inputs and dependents, whose length varies.
constexpr int32_t kNoTable = 3150, kOtherTable = 3149, kEndMark = 3691;
// Page values that input() gives for "this" and "scanpage". emitInputs writes them into the rows
// unchanged, so whatever reads the rows has to turn them into a real page.
constexpr int32_t kThisPage = 3328, kScanPage = 3329;
// Must be compared with uiidStart before the UIID's bits are examined, because its own bits would
// otherwise be read as an array UIID with flags.
constexpr int32_t kNoUiid = 0x7FFFFFFF;
constexpr int32_t kConstant = 4056, kSaveWhole = 4141;
// Limit on the product of (known values + 1) over a rule's inputs. Three inputs with 15 known
// values each give 16 * 16 * 16 = 4096, which is still accepted.
constexpr int kMaxCombinations = 4096;

// Control types by name.
const std::pair<std::string_view, int32_t> kTypes[] = {
    {"break", 3400},       {"indent", 3401},     {"advance", 3402},     {"label", 3403},        {"wrap_label", 3404},
    {"right_label", 3405}, {"line", 3406},       {"image", 3407},       {"box", 3408},          {"boxend", 3409},
    {"text", 3410},        {"blockend", 3411},   {"column_step", 3414}, {"columns", 3415},      {"button", 3416},
    {"push", 3417},        {"arrow", 3418},      {"check", 3419},       {"radio", 3420},        {"disclosure", 3421},
    {"segments", 3423},    {"popup", 3424},      {"combo", 3425},       {"readonly", 3426},     {"number", 3427},
    {"stepper", 3431},     {"slider", 3432},     {"strip", 3433},       {"icon_table", 3434},   {"big_label", 3443},
    {"wide_label", 3444},  {"big_button", 3445}, {"help", 3446},        {"image_button", 3447}, {"block", 3451},
    {"progress", 3498},    {"check_list", 3499},
};

// Types that only lay out a page or label it.
bool layoutType(int32_t t) { return (t >= 3400 && t <= 3415) || t == 3443 || t == 3444 || t == 3451; }

// Controls with these ids must keep the value 4056: checkControls tests the control's own value,
// and checkRules the value a state rule's case would give it.
bool commandId(int32_t id) {
    return (id >= 3631 && id <= 3637) || id == 3648 || id == 3649 || (id >= 0x50027 && id <= 0x5003E);
}

// Push pages: the pages a device's push functions add.
bool pushPage(int32_t page) {
    // The answer depends on the id alone. It is the default of a page's 'push' key, and checkRules
    // uses it to decide where placeholders may appear without consulting that key.
    return page == 3344 || page == 3319 || page == 3334 || page == 3316 || page == 3317 || page == 3339;
}

// List entries that checkRules accepts only where every page the rule applies to is a push page.
// Entry 4163 has a wider rule of its own there.
bool placeholder(int32_t v) { return v == 4225 || v == 4265 || v == 4297 || v == 4332; }

// UIID kinds (array UIIDs carry their element in the low 16 bits).
bool arrayUiid(uint32_t u) { return (u & 0xFF000000u) != 0; }
// The integer flag is bit 24 in an array UIID and bit 16 in any other. So 0x01000005 is an integer
// array, 0x02000005 an array of strings, and 0x00010005 a single integer.
bool integerUiid(uint32_t u) { return arrayUiid(u) ? (u & 0x01000000u) != 0 : (u & 0x00010000u) != 0; }
// A two-bit field, at bits 26-27 of an array UIID and bits 18-19 of any other. For 0x00050001 the
// shift by 18 leaves 1, and since bit 16 is set too, checkControls refuses that value.
uint32_t saveSelector(uint32_t u) { return arrayUiid(u) ? (u >> 26) & 3u : (u >> 18) & 3u; }

// The longest result, "0x" with eight digits and the terminator, takes 11 of the 16 bytes.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// Reads the authoring forms of one source into the model's Authoring record. It checks only what a
// form can show by itself, plus names and slots. Control names in pages, rules and [model] stay as
// text, because the control may be defined later or in another source; Compiler resolves them.
// Most errors are recorded and reading continues with a default, so one run can report many.
class Author {
  public:
    // a_ is the model's own record, so Authors made for several sources on one model add to the
    // same lists, which is what lets 'replace' reach an earlier source. Declared names and slots
    // are looked up while reading, so m.names and m.slots must be filled beforehand.
    Author(Model& m, Diagnostics& d, std::string file) : m_(m), a_(m.authoring), d_(d), file_(std::move(file)) {}

    // Nothing read here looks from a page or a rule to a control, so the order of the four parts
    // affects only which location mark() keeps.
    void read(const toml::table& root) {
        if (const toml::node* n = root.get("page")) {
            const toml::array* arr = n->as_array();
            if (arr == nullptr) {
                error(*n, "", "'page' must be an array of tables ([[page]])");
            } else {
                for (const toml::node& p : *arr) {
                    if (const toml::table* t = p.as_table()) readPage(*t);
                }
            }
        }
        if (const toml::node* n = root.get("control")) {
            if (const toml::table* t = n->as_table()) {
                // toml++ keeps a table's keys sorted, so the controls of one source are added in
                // name order, not in the order they were written. Pages and rules are arrays and
                // keep their written order.
                for (auto&& [key, node] : *t) {
                    if (const toml::table* c = node.as_table()) {
                        readControl(std::string(key.str()), *c);
                    } else {
                        error(node, "", "control '" + std::string(key.str()) + "' must be a table");
                    }
                }
            } else {
                error(*n, "", "'control' must be a table of controls ([control.<name>])");
            }
        }
        if (const toml::node* n = root.get("rule")) {
            const toml::array* arr = n->as_array();
            if (arr == nullptr) {
                error(*n, "", "'rule' must be an array of tables ([[rule]])");
            } else {
                for (const toml::node& r : *arr) {
                    if (const toml::table* t = r.as_table()) readRule(*t);
                }
            }
        }
        if (const toml::node* n = root.get("model")) {
            if (const toml::table* t = n->as_table()) readModel(*t);
        }
    }

  private:
    Loc loc(const toml::node& n) const { return Loc{file_, static_cast<int>(n.source().begin.line)}; }
    void error(const toml::node& n, const std::string& where, const std::string& message) {
        d_.error(loc(n), where, message);
    }
    // Sets the flag without which compileAuthoring does nothing. The first location seen is kept
    // for generated tables and categories that have no better line of their own to point to.
    void mark(const toml::node& n) {
        if (!a_.any) a_.loc = loc(n);
        a_.any = true;
    }

    // Reports each key outside the allowed list, so that a misspelled key is an error instead of a
    // silent default. Reading continues afterwards.
    void known(const toml::table& t, std::initializer_list<std::string_view> allowed, const std::string& where) {
        for (auto&& [key, node] : t) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end()) {
                error(node, where, "unknown key '" + std::string(key.str()) + "'");
            }
        }
    }

    // An empty result means the error has already been reported; callers only choose what to
    // continue with. A string is looked up among the model's declared names.
    std::optional<int32_t> number(const toml::node& n, const std::string& where) {
        if (n.is_integer()) {
            const int64_t v = n.as_integer()->get();
            // The range runs from the lowest signed to the highest unsigned 32-bit value, so an id
            // may be written either way. 0xFFFFFFFF arrives as 4294967295 and is stored as -1, the
            // same as a written -1.
            if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<uint32_t>::max()) {
                return static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF));
            }
            error(n, where, "value " + std::to_string(v) + " is outside 32 bits");
            return std::nullopt;
        }
        if (n.is_string()) {
            auto it = m_.names.find(n.as_string()->get());
            if (it != m_.names.end()) return it->second;
            error(n, where, "unknown name '" + n.as_string()->get() + "'");
            return std::nullopt;
        }
        error(n, where, "expected an integer or a name");
        return std::nullopt;
    }

    // A single value counts as a list of one, so 'when' can hold 5 or [5, 6]. Elements that fail
    // are reported and left out, so the result can be shorter than the array.
    std::vector<int32_t> numbers(const toml::node& n, const std::string& where) {
        std::vector<int32_t> out;
        if (const toml::array* arr = n.as_array()) {
            for (const toml::node& e : *arr) {
                if (auto v = number(e, where)) out.push_back(*v);
            }
        } else if (auto v = number(n, where)) {
            out.push_back(*v);
        }
        return out;
    }

    // A string is looked up among the slot names only, not among the model's general names. A
    // string that is no slot name falls through both tests to the error.
    std::optional<int> slotOf(const toml::node& n, const std::string& where) {
        if (n.is_string()) {
            auto it = m_.slots.find(n.as_string()->get());
            if (it != m_.slots.end()) return it->second;
        }
        if (n.is_integer() && n.as_integer()->get() >= 0 && n.as_integer()->get() < kSlots) {
            return static_cast<int>(n.as_integer()->get());
        }
        error(n, where, "a slot is a slot name or a number 0-299");
        return std::nullopt;
    }

    // A missing key gives the fallback without a message; a value that is not a boolean gives the
    // fallback with an error.
    bool flag(const toml::table& t, const char* key, bool fallback, const std::string& where) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return fallback;
        if (auto b = n->value<bool>()) return *b;
        error(*n, where, std::string("'") + key + "' must be true or false");
        return fallback;
    }

    void readPage(const toml::table& t) {
        mark(t);
        AuthorPage p;
        p.loc = loc(t);
        std::string where = "page";
        known(t, {"id", "controls", "build", "push", "replace"}, where);
        if (const toml::node* n = t.get("id")) {
            // An id that cannot be read becomes 0 and the page is still stored, so the rest of its
            // keys are checked as well. The recorded error stops Compiler before it emits
            // anything.
            p.id = number(*n, where).value_or(0);
        } else {
            error(t, where, "a page needs an 'id'");
        }
        where = "page " + std::to_string(p.id);
        p.build = flag(t, "build", true, where);
        // The default is derived from the id, so the id has to be read before this.
        p.push = flag(t, "push", pushPage(p.id), where);
        if (const toml::node* n = t.get("controls")) {
            if (const toml::array* arr = n->as_array()) {
                for (const toml::node& c : *arr) {
                    if (c.is_string()) {
                        p.controls.push_back(c.as_string()->get());
                        // controls and controlLocs run in parallel: Compiler uses the same index
                        // for both, so an entry must be added to both or to neither.
                        p.controlLocs.push_back(loc(c));
                    } else {
                        error(c, where, "controls are named by their [control.<name>]");
                    }
                }
            } else {
                error(*n, where, "'controls' must be an array of control names");
            }
        }
        const bool replace = flag(t, "replace", false, where);
        // A replacement takes over the earlier page's position, so the category numbers that
        // emitPages counts from the order of pages do not shift. Without 'replace' the earlier
        // definition stays and the new one is reported.
        auto it = std::find_if(a_.pages.begin(), a_.pages.end(), [&](const AuthorPage& o) { return o.id == p.id; });
        if (it == a_.pages.end()) {
            if (replace) error(t, where, "replace = true, but there is no earlier definition");
            a_.pages.push_back(std::move(p));
        } else if (!replace) {
            error(t, where,
                  "defined again (first at " + it->loc.file + ":" + std::to_string(it->loc.line) +
                      "); say replace = true to replace it");
        } else {
            *it = std::move(p);
        }
    }

    // A control is identified by its name. Two names sharing one id get through here and are
    // refused by indexControls.
    void readControl(const std::string& name, const toml::table& t) {
        mark(t);
        AuthorControl c;
        c.loc = loc(t);
        c.name = name;
        const std::string where = "control '" + name + "'";
        known(t,
              {"id", "type", "caption", "slot", "value", "visible", "enable", "uiid", "special", "save", "async",
               "values", "replace"},
              where);
        if (const toml::node* n = t.get("id")) {
            c.id = number(*n, where).value_or(0);
        } else {
            error(t, where, "a control needs an 'id'");
        }
        if (const toml::node* n = t.get("type")) {
            if (n->is_string()) {
                const std::string s = n->as_string()->get();
                // Type names come from kTypes and not from the model's names. A type without a
                // name there can be given as a number.
                auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](auto& p) { return p.first == s; });
                if (it != std::end(kTypes)) {
                    c.type = it->second;
                } else {
                    error(*n, where, "unknown control type '" + s + "'");
                }
            } else {
                c.type = number(*n, where).value_or(0);
            }
        } else {
            error(t, where, "a control needs a 'type'");
        }
        // Leaves the field at its default when the key is absent or its value fails, so the
        // defaults of AuthorControl decide what an omitted key means.
        auto num = [&](const char* key, int32_t& out) {
            if (const toml::node* n = t.get(key)) out = number(*n, where).value_or(out);
        };
        num("caption", c.caption);
        num("value", c.value);
        num("special", c.special);
        num("save", c.save);
        num("async", c.async);
        // Slot 0 means the control has no slot. checkRules then refuses it as the input of a rule.
        if (const toml::node* n = t.get("slot")) c.slot = slotOf(*n, where).value_or(0);
        // Lets true and false stand for the two condition codes passed in: visible = false stores
        // 4001, enable = true stores 4020.
        auto shown = [&](const char* key, int32_t& out, int32_t on, int32_t off) {
            const toml::node* n = t.get(key);
            if (n == nullptr) return;
            if (auto b = n->value<bool>()) {
                out = *b ? on : off;
            } else {
                out = number(*n, where).value_or(out);
            }
        };
        shown("visible", c.visible, 4000, 4001);
        shown("enable", c.enable, 4020, 4021);
        if (const toml::node* n = t.get("uiid")) {
            const std::vector<int32_t> u = numbers(*n, where);
            if (u.size() == 1) {
                c.uiidStart = u[0];
                // One value gives a range that ends 0xFFFD further on: a start of 0x02000001 ends
                // at 0x0200FFFE. The sum is unsigned so that a start near the top of the range
                // cannot overflow a signed integer.
                c.uiidEnd = static_cast<int32_t>(static_cast<uint32_t>(u[0]) + 0xFFFDu);
            } else if (u.size() == 2) {
                c.uiidStart = u[0];
                c.uiidEnd = u[1];
            } else {
                error(*n, where, "'uiid' is a start or [start, end]");
            }
        }
        if (const toml::node* n = t.get("values")) {
            // Kept apart from the list itself, so that a declared but empty list still counts as
            // declared: domain() then does not derive values from the control's list rules or
            // type.
            c.hasValues = true;
            c.values = numbers(*n, where);
        }
        const bool replace = flag(t, "replace", false, where);
        // As with pages, a replacement keeps the earlier control's position, and with it the order
        // of the generated property rows.
        auto it = std::find_if(a_.controls.begin(), a_.controls.end(),
                               [&](const AuthorControl& o) { return o.name == name; });
        if (it == a_.controls.end()) {
            if (replace) error(t, where, "replace = true, but there is no earlier definition");
            a_.controls.push_back(std::move(c));
        } else if (!replace) {
            error(t, where,
                  "defined again (first at " + it->loc.file + ":" + std::to_string(it->loc.line) +
                      "); say replace = true to replace it");
        } else {
            *it = std::move(c);
        }
    }

    // Splits at the first colon. "slot:12" gives slot 12 and an empty control name; "3311:size"
    // gives page 3311 and control "size", whose slot checkRules fills in later. The empty control
    // name is how the later steps tell the two forms apart.
    std::optional<AuthorInput> input(const toml::node& n, const std::string& where) {
        if (!n.is_string()) {
            error(n, where, "an input is \"page:control\" or \"slot:<slot>\"");
            return std::nullopt;
        }
        AuthorInput in;
        in.loc = loc(n);
        in.text = n.as_string()->get();
        const size_t colon = in.text.find(':');
        if (colon == std::string::npos) {
            error(n, where, "input '" + in.text + "' is not \"page:control\" or \"slot:<slot>\"");
            return std::nullopt;
        }
        const std::string page = in.text.substr(0, colon);
        const std::string rest = in.text.substr(colon + 1);
        if (page == "slot") {
            auto it = m_.slots.find(rest);
            if (it != m_.slots.end()) {
                in.slot = it->second;
            } else if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos && rest.size() < 4 &&
                       std::stoi(rest) < kSlots) {
                // The tests before this allow one to three digits only, so std::stoi cannot go out
                // of range. A slot name is tried first and wins over a number.
                in.slot = std::stoi(rest);
            } else {
                error(n, where, "'" + rest + "' is not a slot name or a slot 0-299");
                return std::nullopt;
            }
            // The key is the text after the colon, the name by which the 'when' tables refer to
            // this input: "slot:12" is addressed as 12.
            in.key = rest;
            return in;
        }
        in.control = rest;
        in.key = rest;
        if (page == "this") {
            in.page = kThisPage;
        } else if (page == "scanpage") {
            // The words "this" and "scanpage" are tested before the model's names, so a declared
            // name spelled the same way is not reached here.
            in.page = kScanPage;
        } else if (!page.empty() && page.find_first_not_of("0123456789") == std::string::npos && page.size() < 10) {
            // At most nine digits, so the largest value, 999999999, fits an int32_t and std::stoi
            // cannot throw.
            in.page = std::stoi(page);
        } else if (auto it = m_.names.find(page); it != m_.names.end()) {
            in.page = it->second;
        } else {
            error(n, where, "unknown page '" + page + "' (a page id, a name, \"this\" or \"scanpage\")");
            return std::nullopt;
        }
        return in;
    }

    // Without a valid kind, a control name or an array of cases, the rule is reported and dropped.
    // Other errors leave it in place so that its remaining parts are still checked.
    void readRule(const toml::table& t) {
        mark(t);
        AuthorRule r;
        r.loc = loc(t);
        std::string where = "rule";
        known(t, {"kind", "control", "by", "per_page", "combine", "cases", "replace"}, where);
        const auto kind = t.get("kind") ? t.get("kind")->value<std::string>() : std::nullopt;
        if (kind == "list") {
            r.kind = RuleKind::List;
        } else if (kind == "state") {
            r.kind = RuleKind::State;
        } else if (kind == "strings") {
            r.kind = RuleKind::Strings;
        } else {
            error(t, where, "a rule needs kind = \"list\", \"state\" or \"strings\"");
            return;
        }
        if (const toml::node* n = t.get("control"); n && n->is_string()) {
            r.control = n->as_string()->get();
        } else {
            error(t, where, "a rule needs 'control', the name of its control");
            return;
        }
        where = *kind + " rule of control '" + r.control + "'";
        // The inputs must be read before the cases, because readCase compares each 'when' key with
        // r.by. The kind must be known by then too, as it decides which keys a case may have.
        if (const toml::node* n = t.get("by")) {
            if (const toml::array* arr = n->as_array()) {
                for (const toml::node& i : *arr) {
                    if (auto in = input(i, where)) r.by.push_back(*in);
                }
            } else {
                error(*n, where, "'by' must be an array of inputs");
            }
        }
        // An empty list means the rule applies to every page that holds the control.
        if (const toml::node* n = t.get("per_page")) r.perPage = numbers(*n, where);
        if (const toml::node* n = t.get("combine")) {
            const auto v = n->value<std::string>();
            if (v == "all" || v == "first") {
                r.combine = *v == "all";
            } else {
                error(*n, where, "combine is \"first\" (the first matching case, the default) or \"all\"");
            }
        }
        const toml::node* cn = t.get("cases");
        const toml::array* cases = cn ? cn->as_array() : nullptr;
        if (cases == nullptr) {
            error(t, where, "a rule needs 'cases', an array of tables");
            return;
        }
        for (const toml::node& c : *cases) {
            const toml::table* ct = c.as_table();
            if (ct == nullptr) {
                error(c, where, "each case must be a table");
                continue;
            }
            readCase(*ct, r, where);
        }
        const bool replace = flag(t, "replace", false, where);
        // An earlier rule is matched by kind, control and page list, and the page lists must agree
        // in order too: [3311, 3314] does not replace [3314, 3311]. Unlike a replaced page, the
        // new rule goes to the end of the list, so rule categories can shift. Two rules for the
        // same place without 'replace' are not reported here but in assignRefs.
        if (replace) {
            const auto before = a_.rules.size();
            a_.rules.erase(std::remove_if(a_.rules.begin(), a_.rules.end(),
                                          [&](const AuthorRule& o) {
                                              return o.kind == r.kind && o.control == r.control &&
                                                     o.perPage == r.perPage;
                                          }),
                           a_.rules.end());
            if (a_.rules.size() == before) error(t, where, "replace = true, but there is no earlier rule to replace");
        }
        a_.rules.push_back(std::move(r));
    }

    // Adds one case to the rule. The order of cases matters: with combine = "first", expand()
    // gives a set of input values to the earliest case that matches.
    void readCase(const toml::table& ct, AuthorRule& r, const std::string& where) {
        AuthorCase c;
        c.loc = loc(ct);
        if (r.kind == RuleKind::State) {
            known(ct, {"when", "visible", "enable", "value"}, where);
        } else {
            known(ct, {"when", "items", "default"}, where);
        }
        if (const toml::node* w = ct.get("when")) {
            if (const toml::table* wt = w->as_table()) {
                for (auto&& [key, node] : *wt) {
                    const std::string k(key.str());
                    // The key must be one of the rule's inputs, because expand() looks values up
                    // by input key and would never see any other.
                    if (std::none_of(r.by.begin(), r.by.end(), [&](const AuthorInput& i) { return i.key == k; })) {
                        error(node, where, "'" + k + "' is not one of the rule's inputs");
                        continue;
                    }
                    // The values listed for one input are alternatives, while all the inputs named
                    // in a case must match together. An input left out of 'when' matches whatever
                    // its value is.
                    c.when[k] = numbers(node, where);
                }
            } else {
                error(*w, where, "'when' must be a table of input = value(s)");
            }
        }
        if (r.kind == RuleKind::State) {
            // Stores into an optional, so that an attribute the case does not mention stays empty
            // and emitRule falls back to the control's own setting.
            auto shown = [&](const char* key, std::optional<int32_t>& out, int32_t on, int32_t off) {
                const toml::node* n = ct.get(key);
                if (n == nullptr) return;
                if (auto b = n->value<bool>()) {
                    out = *b ? on : off;
                } else {
                    out = number(*n, where);
                }
            };
            shown("visible", c.visible, 4000, 4001);
            shown("enable", c.enable, 4020, 4021);
            if (const toml::node* n = ct.get("value")) c.value = number(*n, where);
        } else if (r.kind == RuleKind::List) {
            if (const toml::node* n = ct.get("items")) c.items = numbers(*n, where);
            if (const toml::node* n = ct.get("default")) {
                c.def = number(*n, where);
                // emitRule marks the default by comparing each item with it, so a default outside
                // the items would leave the list with no marked entry.
                if (c.def && std::find(c.items.begin(), c.items.end(), *c.def) == c.items.end()) {
                    error(*n, where, "the default " + std::to_string(*c.def) + " is not one of the items");
                }
            }
        } else {
            if (const toml::node* n = ct.get("items")) {
                if (const toml::array* arr = n->as_array()) {
                    for (const toml::node& s : *arr) {
                        if (s.is_string() && validUtf8(s.as_string()->get()) && s.as_string()->get().size() < 256) {
                            c.texts.push_back(s.as_string()->get());
                        } else {
                            error(s, where, "a string item is UTF-8 text of at most 255 bytes");
                        }
                    }
                }
            }
            if (const toml::node* n = ct.get("default")) {
                if (n->is_string()) c.textDefault = n->as_string()->get();
                // Compared with the texts accepted above, so a default that repeats a rejected
                // item is reported as well.
                if (!c.textDefault || std::find(c.texts.begin(), c.texts.end(), *c.textDefault) == c.texts.end()) {
                    error(*n, where, "the default is not one of the items");
                }
            }
        }
        r.cases.push_back(std::move(c));
    }

    // Each key that is present replaces what an earlier source set; the lists are cleared first,
    // not extended. Keys that are absent leave the earlier values as they are.
    void readModel(const toml::table& t) {
        mark(t);
        const std::string where = "[model]";
        known(t, {"per_document", "insurance", "app_fhw", "app_none", "app_printer"}, where);
        if (const toml::node* n = t.get("per_document")) {
            a_.perDocument.clear();
            a_.perDocumentLoc = loc(*n);
            if (const toml::array* arr = n->as_array()) {
                for (const toml::node& c : *arr) {
                    if (c.is_string()) a_.perDocument.push_back(c.as_string()->get());
                }
            }
        }
        // The key of each entry is a control name and the value its text. The names are resolved
        // by Compiler, and indexControls reports unknown ones at the location kept here.
        if (const toml::node* n = t.get("insurance")) {
            a_.insurance.clear();
            if (const toml::table* it = n->as_table()) {
                for (auto&& [key, node] : *it) {
                    if (node.is_string())
                        a_.insurance.push_back({loc(node), std::string(key.str()), node.as_string()->get()});
                }
            }
        }
        auto text = [&](const char* key, std::string& out) {
            if (const toml::node* n = t.get(key)) {
                if (n->is_string()) out = n->as_string()->get();
            }
        };
        text("app_fhw", a_.appFhw);
        text("app_none", a_.appNone);
        text("app_printer", a_.appPrinter);
    }

    Model& m_;
    Authoring& a_;
    Diagnostics& d_;
    std::string file_;
};

// ---- compilation ----

struct Entry {
    // One key per input, in the order of the rule's 'by' list, which is also the order of the
    // generated table's key slots.
    std::vector<Key> keys;
    std::vector<int> cases;  // the cases whose rows it gives, in order
};

// Turns the collected Authoring record into generated tables and categories in the model. It
// resolves names and checks the whole set first, then emits. The emitters use byName_, pagesOf_,
// refs_, the inputs' slots and the rules' categories, all filled by the earlier steps, so the
// order in run() must be kept.
class Compiler {
  public:
    Compiler(Model& m, Diagnostics& d) : m_(m), a_(m.authoring), d_(d) {}

    // The diagnostics are shared with reading, so an error from any source also stops the work at
    // the first test. Nothing is emitted from a set that failed a check, though the emitters can
    // still report errors: a category already defined, too many value combinations, or a chain
    // where a leaf table is needed.
    void run() {
        indexControls();
        if (d_.any()) return;
        checkControls();
        checkRules();
        checkGraph();
        if (d_.any()) return;
        assignRefs();
        if (d_.any()) return;
        // The emitters hold references to tables while they add others: room
        // for every table they make (a few fixed ones, one per page and rule).
        m_.tables.reserve(m_.tables.size() + a_.pages.size() + a_.rules.size() + 32);
        // The emitters make 13 fixed tables in all, well within the 32 reserved. A change that
        // adds more has to stay inside that number, or references such as 'props' in
        // emitProperties would dangle when the vector grows.
        emitPages();
        emitProperties();
        emitInputs();
        emitDependents();
        emitFixed();
        for (size_t i = 0; i < a_.rules.size(); ++i) emitRule(a_.rules[i]);
        checkLeaves();
    }

  private:
    // Builds the location part of a message, such as "page 3311, control 12000 'size'". Page 0 and
    // a null control are left out.
    std::string where(int32_t page, const AuthorControl* c) const {
        std::string out;
        if (page != 0) out = "page " + std::to_string(page);
        if (c != nullptr)
            out += (out.empty() ? "" : ", ") + std::string("control ") + std::to_string(c->id) + " '" + c->name + "'";
        return out;
    }

    // Null for an unknown name. Slot inputs have an empty control name, and the loops over inputs
    // rely on the null answer to pass over them. The pointer stays valid because the list of
    // controls is not changed during compilation.
    const AuthorControl* control(const std::string& name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : &a_.controls[it->second];
    }

    // Pages holding each control, and the control names; one record per id.
    void indexControls() {
        std::map<int32_t, const AuthorControl*> ids;
        for (size_t i = 0; i < a_.controls.size(); ++i) {
            const AuthorControl& c = a_.controls[i];
            byName_[c.name] = i;
            // The property table is keyed by control id and its category is declared with 13 rows,
            // one record. A second control with the same id would put 26 rows under one key.
            if (auto it = ids.find(c.id); it != ids.end() && it->second->name != c.name) {
                d_.error(c.loc, where(0, &c),
                         "control id " + std::to_string(c.id) + " already has a property record, control '" +
                             it->second->name + "' at " + it->second->loc.file + ":" +
                             std::to_string(it->second->loc.line));
            }
            ids[c.id] = &c;
        }
        for (const AuthorPage& p : a_.pages) {
            for (size_t i = 0; i < p.controls.size(); ++i) {
                const AuthorControl* c = control(p.controls[i]);
                if (c == nullptr) {
                    d_.error(p.controlLocs[i], where(p.id, nullptr), "unknown control '" + p.controls[i] + "'");
                    continue;
                }
                // Counts the name among the entries before this one, so the first use is accepted
                // and the repeat is reported at its own location.
                if (!layoutType(c->type) &&
                    std::count(p.controls.begin(), p.controls.begin() + static_cast<std::ptrdiff_t>(i), p.controls[i]) >
                        0) {
                    d_.error(p.controlLocs[i], where(p.id, c), "appears twice; only layout controls may repeat");
                }
                // A page is listed once even when a layout control appears on it several times.
                // checkRules and assignRefs use this list as the pages a control can be decided
                // on.
                auto& pages = pagesOf_[c->name];
                if (std::find(pages.begin(), pages.end(), p.id) == pages.end()) pages.push_back(p.id);
            }
        }
        for (const std::string& name : a_.perDocument) {
            if (control(name) == nullptr) d_.error(a_.perDocumentLoc, "[model]", "unknown control '" + name + "'");
        }
        for (const AuthorApp& app : a_.insurance) {
            if (control(app.control) == nullptr) d_.error(app.loc, "[model]", "unknown control '" + app.control + "'");
        }
    }

    void checkControls() {
        for (const AuthorControl& c : a_.controls) {
            const std::string w = where(0, &c);
            if (c.id <= 0 || c.id < 100) {
                d_.error(c.loc, w, "control id " + std::to_string(c.id) + " is not a control id (coded or zero)");
            }
            if (c.id >= 8000 && c.id <= 9699) {
                d_.error(c.loc, w, "control id " + std::to_string(c.id) + " is a dialog-local id (8000-9699)");
            }
            // Besides 11000 and above, ids from 3500 to 3799 are accepted for layout controls.
            if (layoutType(c.type) && c.id < 11000 && (c.id < 3500 || c.id > 3799)) {
                d_.error(c.loc, w, "layout controls and caption labels take ids from 11000 up");
            }
            if (c.uiidStart != kNoUiid) {
                // Compared as unsigned, since a UIID with its top bit set is negative as an
                // int32_t and would fall below every lower bound.
                const auto u = static_cast<uint32_t>(c.uiidStart);
                if (u >= 0x100F0001u && u <= 0x1F6FFFFEu) {
                    d_.error(c.loc, w,
                             "UIID " + hex(u) + " lies among the virtual control UIIDs (0x100F0001-0x1F6FFFFE)");
                }
                if (integerUiid(u) && saveSelector(u) == 1) {
                    d_.error(c.loc, w,
                             "integer UIID " + hex(u) + " has save selector 1 (the common file keeps strings only)");
                }
            }
            const auto u = static_cast<uint32_t>(c.uiidStart);
            // True for an array UIID without the integer flag: 0x02000001 may carry a special run,
            // 0x01000001 may not, and neither may a control without a UIID.
            const bool stringElements = c.uiidStart != kNoUiid && arrayUiid(u) && !integerUiid(u);
            if (c.special != kConstant && !stringElements) {
                d_.error(c.loc, w,
                         "special run " + std::to_string(c.special) +
                             " needs a string-element UIID range (it is appended at every open)");
            }
            if (commandId(c.id) && c.value != kConstant) {
                d_.error(c.loc, w, "a command control keeps the constant value 4056");
            }
            if (c.slot == 1) d_.error(c.loc, w, "slot 1 holds the category");
        }
    }

    // Besides checking, this gives each input that names a control that control's slot. emitRule
    // uses those slots as table keys, so this must run before any rule is emitted.
    void checkRules() {
        for (AuthorRule& r : a_.rules) {
            const AuthorControl* c = control(r.control);
            if (c == nullptr) {
                d_.error(r.loc, "rule", "unknown control '" + r.control + "'");
                continue;
            }
            const std::string w = where(r.perPage.size() == 1 ? r.perPage[0] : 0, c);
            std::set<int> slots;
            std::set<std::string> keys;
            for (AuthorInput& in : r.by) {
                if (!in.control.empty()) {
                    const AuthorControl* src = control(in.control);
                    if (src == nullptr) {
                        d_.error(in.loc, w, "input '" + in.text + "': unknown control '" + in.control + "'");
                        continue;
                    }
                    in.slot = src->slot;
                    if (in.slot == 0) {
                        d_.error(in.loc, w, "input '" + in.text + "': control '" + src->name + "' has no slot");
                        continue;
                    }
                }
                // The slots become the key slots of the rule's table, so each may occur only once.
                // This also catches a "slot:" input that names the slot of a control already used
                // as an input.
                if (!slots.insert(in.slot).second) {
                    d_.error(in.loc, w, "input '" + in.text + "' uses slot " + std::to_string(in.slot) + " twice");
                }
                // 'when' addresses an input by its key, so two inputs with one key could not be
                // told apart: "3311:size" and "this:size" both answer to size.
                if (!keys.insert(in.key).second) d_.error(in.loc, w, "input '" + in.text + "' is named twice");
            }
            const auto& pages = pagesOf_[r.control];
            for (int32_t p : r.perPage) {
                if (std::find(pages.begin(), pages.end(), p) == pages.end()) {
                    d_.error(r.loc, where(p, c), "per_page names a page that does not hold the control");
                }
            }
            // The pages the rule can take effect on: those it names, or every page that holds the
            // control. The placeholder checks below go by this list.
            std::vector<int32_t> onPages = r.perPage.empty() ? pages : r.perPage;
            for (const AuthorCase& k : r.cases) {
                if (r.kind == RuleKind::List) {
                    // The count must stay below the limit, so 239 entries are the most a list may
                    // have, and 99 for control 3574. Each case is measured by itself.
                    const size_t limit = c->id == 3574 ? 100 : 240;
                    if (k.items.size() >= limit) {
                        d_.error(k.loc, w,
                                 std::to_string(k.items.size()) + " list entries; the model reads fewer than " +
                                     std::to_string(limit));
                    }
                    for (int32_t v : k.items) {
                        // Every page must be a push page for a placeholder to be accepted. With no
                        // pages at all std::all_of is true, so a control that is on no page raises
                        // no error here.
                        const bool onlyPush = std::all_of(onPages.begin(), onPages.end(), pushPage);
                        if (placeholder(v) && !onlyPush) {
                            d_.error(k.loc, w,
                                     "placeholder " + std::to_string(v) + " appears on a page that is not a push page");
                        }
                        if (v == 4163 && !std::all_of(onPages.begin(), onPages.end(), [](int32_t p) {
                                return pushPage(p) || p == 3311 || p == 3314;
                            })) {
                            d_.error(k.loc, w,
                                     "placeholder 4163 appears on a page other than a push page, 3311 or 3314");
                        }
                    }
                }
                if (r.kind == RuleKind::State && commandId(c->id) && k.value && *k.value != kConstant) {
                    d_.error(k.loc, w, "a command control keeps the constant value 4056");
                }
            }
            // A control that has both a UIID and a list rule stores its decided list under that
            // UIID. Its save attribute must therefore be 4141, and the list may not have any
            // inputs, slot inputs included.
            if (r.kind == RuleKind::List && c->uiidStart != kNoUiid) {
                if (c->save != kSaveWhole) {
                    d_.error(r.loc, w, "its decided list goes to its UIID, so its save attribute must be 4141");
                }
                if (!r.by.empty()) {
                    d_.error(r.loc, w, "its decided list goes to its UIID, so it may depend on no other control");
                }
            }
        }
    }

    // Every decision pass must progress: the inputs may not form a cycle.
    void checkGraph() {
        std::map<int32_t, std::vector<const AuthorRule*>> rulesOf;
        std::map<int32_t, std::set<int32_t>> edges;  // control -> its inputs
        for (const AuthorRule& r : a_.rules) {
            const AuthorControl* c = control(r.control);
            if (c == nullptr) continue;
            for (const AuthorInput& in : r.by) {
                // Edges are gathered by control id over all kinds of rules and all pages. Two
                // controls that decide each other on different pages therefore count as a cycle,
                // and so does a control that is its own input. Slot inputs name no control and add
                // no edge.
                if (const AuthorControl* src = control(in.control)) edges[c->id].insert(src->id);
            }
            rulesOf[c->id].push_back(&r);
        }
        std::map<int32_t, int> state;  // 1 on the path, 2 done
        std::vector<int32_t> path;
        // Depth-first search: meeting a control that is still on the current path closes a cycle.
        // With the path 12001, 12002, 12003 and a step back to 12002, the message reads "12002 ->
        // 12003 -> 12002".
        std::function<bool(int32_t)> visit = [&](int32_t id) {
            if (state[id] == 2) return true;
            if (state[id] == 1) {
                std::string cycle;
                for (auto it = std::find(path.begin(), path.end(), id); it != path.end(); ++it) {
                    cycle += std::to_string(*it) + " -> ";
                }
                // The list cannot be empty: a control on a cycle has at least one input, and that
                // input came from one of its rules.
                const AuthorRule* r = rulesOf[id].front();
                d_.error(r->loc, where(0, control(r->control)),
                         "its inputs form a cycle: " + cycle + std::to_string(id));
                return false;
            }
            state[id] = 1;
            path.push_back(id);
            // Looking up a control without inputs adds an empty entry to 'edges' while it is being
            // walked. That is allowed because std::map keeps iterators and references valid on
            // insertion; a hash map or a vector could not be put in its place here.
            for (int32_t next : edges[id]) {
                if (!visit(next)) return false;
            }
            path.pop_back();
            state[id] = 2;
            return true;
        };
        for (auto& [id, e] : edges) {
            // Stops after the first cycle, since 'path' and 'state' are left as they were when it
            // was found.
            if (!visit(id)) return;
        }
    }

    // Rule categories, and each control's three table references.
    void assignRefs() {
        int32_t next = kFirstRuleCategory;
        // Numbers the rules first, because the references below, and later the names of the rule
        // tables, are made from these categories.
        for (AuthorRule& r : a_.rules) r.category = next++;
        for (const AuthorControl& c : a_.controls) {
            Refs& refs = refs_[c.name];
            for (RuleKind kind : {RuleKind::List, RuleKind::State, RuleKind::Strings}) {
                const AuthorRule* general = nullptr;
                std::map<int32_t, const AuthorRule*> perPage;
                for (const AuthorRule& r : a_.rules) {
                    if (r.control != c.name || r.kind != kind) continue;
                    if (r.perPage.empty()) {
                        if (general != nullptr) {
                            d_.error(r.loc, where(0, &c),
                                     "has two rules of one kind for every page (first at " + general->loc.file + ":" +
                                         std::to_string(general->loc.line) + ")");
                        }
                        general = &r;
                    }
                    for (int32_t p : r.perPage) {
                        if (perPage.count(p)) d_.error(r.loc, where(p, &c), "has two rules of one kind for this page");
                        perPage[p] = &r;
                    }
                }
                int32_t& ref = kind == RuleKind::List ? refs.list : kind == RuleKind::State ? refs.state : refs.strings;
                // With no per_page rule of this kind the reference names the one general rule
                // directly, or kNoTable when there is none.
                if (perPage.empty()) {
                    ref = general ? general->category : kNoTable;
                    continue;
                }
                // The other-list table is keyed by control and page and gives one row, which
                // cannot serve two references. So only one of the list, state and strings rules of
                // a control may differ by page.
                if (!refs.other.empty()) {
                    d_.error(perPage.begin()->second->loc, where(0, &c),
                             "per_page rules of two kinds: the page's other-list row names one table only");
                    continue;
                }
                // Each page that holds the control gets its own row: the rule made for that page,
                // else the general one. On pages 3311 and 3314, with rule 21004 for 3311 and a
                // general rule 21002, the rows are (3311, 21004) and (3314, 21002). A page with
                // neither is an error, because its lookup would find no row.
                ref = kOtherTable;
                for (int32_t p : pagesOf_[c.name]) {
                    auto it = perPage.find(p);
                    const AuthorRule* r = it != perPage.end() ? it->second : general;
                    if (r == nullptr) {
                        d_.error(perPage.begin()->second->loc, where(p, &c),
                                 "its reference 3149 has no other-list row for this page: give a rule for it");
                        continue;
                    }
                    refs.other.emplace_back(p, r->category);
                }
            }
        }
    }

    // Adds an empty generated table and returns it to be filled. The reference survives later
    // calls only because run() reserved the room. 'keys' lists the slots to match, and each row
    // must give its key values in the same order.
    Table& table(const std::string& name, Mode mode, Type type, std::vector<int> keys) {
        Table t;
        t.loc = a_.loc;
        t.name = name;
        t.mode = mode;
        t.type = type;
        t.keys = std::move(keys);
        t.generated = true;
        m_.tables.push_back(std::move(t));
        return m_.tables.back();
    }

    Category& category(int32_t id, bool strings, const std::vector<std::string>& tables) {
        for (const Category& c : m_.categories) {
            // Numeric and string categories are separate, so the same id may occur once in each. A
            // clash is reported at the definition already in the model.
            if (c.id == id && c.strings == strings) {
                d_.error(c.loc, c.label(), "the authoring forms make this category; remove this definition");
            }
        }
        Category c;
        c.loc = a_.loc;
        c.id = id;
        c.strings = strings;
        for (const std::string& t : tables) {
            Ref r;
            r.loc = a_.loc;
            r.name = t;
            c.tables.push_back(r);
        }
        m_.categories.push_back(std::move(c));
        // Holds only until the next category() call, which may move the vector. Callers finish
        // setting rows, capacity and the end mark before they make another category.
        return m_.categories.back();
    }

    // Makes a row with exact keys, no wildcards. The callers pass data as slot, value and flag,
    // where slot 3 carries a page id or page category and slot 5 a control id.
    static TableRow row(std::vector<int32_t> keys, std::vector<int32_t> data, const Loc& loc) {
        TableRow r;
        r.loc = loc;
        for (int32_t k : keys) r.when.push_back(Key{false, k});
        r.data = std::move(data);
        return r;
    }

    void emitPages() {
        // Lists only the pages with build = true. The others still get their control list below,
        // so they can be looked up by id.
        Table& init = table("@start-up pages", Mode::Whole, Type::Int32, {});
        for (const AuthorPage& p : a_.pages) {
            if (p.build) init.rows.push_back(row({}, {3, p.id, 0}, p.loc));
        }
        category(kInitList, false, {init.name}).capacity = 1024;
        // A page's controls are found in two steps: category 3001, keyed by the page in slot 3,
        // gives the page's own category number, and that category lists the controls in page
        // order. The second page, for example, leads to 20001.
        Table& lists = table("@page lists", Mode::All, Type::Int32, {3});
        int32_t next = kFirstPageCategory;
        std::vector<std::pair<int32_t, std::string>> pageTables;
        for (const AuthorPage& p : a_.pages) {
            const int32_t cat = next++;
            lists.rows.push_back(row({p.id}, {3, cat, 0}, p.loc));
            Table& t = table("@page " + std::to_string(p.id), Mode::Whole, Type::Int32, {});
            for (size_t i = 0; i < p.controls.size(); ++i) {
                if (const AuthorControl* c = control(p.controls[i]))
                    t.rows.push_back(row({}, {5, c->id, 0}, p.controlLocs[i]));
            }
            pageTables.emplace_back(cat, t.name);
        }
        Category& pl = category(kPageList, false, {lists.name});
        pl.rows = 1;
        pl.capacity = 1;
        // Done after 3001 is complete, because these calls may move the categories and 'pl' would
        // no longer be valid.
        for (auto& [cat, name] : pageTables) category(cat, false, {name}).capacity = 1024;
    }

    void emitProperties() {
        Table& props = table("@control properties", Mode::All, Type::Int32, {5});
        Table& other = table("@other lists", Mode::All, Type::Int32, {5, 3});
        for (const AuthorControl& c : a_.controls) {
            const Refs& r = refs_[c.name];
            // A property record is 13 rows under one control id, and a row does not say which
            // property it holds: position is the only thing that tells them apart. Adding or
            // moving a field changes the record's layout, and the array size, the loop and the
            // category's rows and capacity must change together.
            const int32_t fields[13] = {c.type,    c.caption,   c.visible, c.enable,  c.value, r.state, r.list,
                                        r.strings, c.uiidStart, c.uiidEnd, c.special, c.save,  c.async};
            // Only the fifth field, the value, carries the control's slot; the other rows have
            // slot 0.
            for (int i = 0; i < 13; ++i) props.rows.push_back(row({c.id}, {i == 4 ? c.slot : 0, fields[i], 0}, c.loc));
            // The keys follow the table's key slots, control first and then page.
            for (auto& [page, cat] : r.other) other.rows.push_back(row({c.id, page}, {0, cat, 0}, c.loc));
        }
        Category& p = category(kProps, false, {props.name});
        p.rows = 13;
        p.capacity = 13;
        Category& o = category(kOtherList, false, {other.name});
        o.rows = 1;
        o.capacity = 1;
    }

    // Search items of each control: (3, page), (5, control) pairs, then the end mark.
    void emitInputs() {
        Table& list = table("@list inputs", Mode::All, Type::Int32, {5});
        Table& state = table("@state inputs", Mode::All, Type::Int32, {5});
        for (const AuthorControl& c : a_.controls) {
            for (bool isState : {false, true}) {
                std::vector<std::pair<int32_t, int32_t>> items;
                // Collects the inputs from all the control's rules on this side, the per_page ones
                // included, and keeps each pair of page and control once. List and strings rules
                // share the list table. Slot inputs have no control to look for and are skipped.
                for (const AuthorRule& r : a_.rules) {
                    if (r.control != c.name || (r.kind == RuleKind::State) != isState) continue;
                    for (const AuthorInput& in : r.by) {
                        const AuthorControl* src = control(in.control);
                        if (src == nullptr) continue;
                        const std::pair<int32_t, int32_t> item{in.page, src->id};
                        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
                    }
                }
                // A control without such inputs gets no rows at all, not even an end mark.
                if (items.empty()) continue;
                Table& t = isState ? state : list;
                // Each input is two rows that must stay next to each other and in this order. An
                // input on control 12000 of page 3311 gives (3, 3311) and (5, 12000), and the mark
                // (0, 3691) ends the list.
                for (auto& [page, ctl] : items) {
                    t.rows.push_back(row({c.id}, {3, page, 0}, c.loc));
                    t.rows.push_back(row({c.id}, {5, ctl, 0}, c.loc));
                }
                t.rows.push_back(row({c.id}, {0, kEndMark, 0}, c.loc));
            }
        }
        for (int32_t id : {kListInputs, kStateInputs}) {
            Category& cat = category(id, false, {id == kListInputs ? list.name : state.name});
            // At two rows per input and one for the mark, nine inputs take 19 rows, and ten would
            // take 21.
            cat.capacity = 20;
            cat.endsWith = kEndMark;
        }
    }

    // 3026: the controls decided from each control; 3027: per page, the controls
    // to decide again when it opens.
    void emitDependents() {
        // The inverse of the rules' 'by' lists, one step deep: a control that depends on another
        // dependent is found by following that one's own list. 'order' keeps the sources as the
        // rules first name them, where the map alone would sort them by id.
        std::map<int32_t, std::vector<int32_t>> deps;
        std::vector<int32_t> order;
        for (const AuthorRule& r : a_.rules) {
            const AuthorControl* c = control(r.control);
            if (c == nullptr) continue;
            for (const AuthorInput& in : r.by) {
                const AuthorControl* src = control(in.control);
                if (src == nullptr) continue;
                if (!deps.count(src->id)) order.push_back(src->id);
                auto& d = deps[src->id];
                if (std::find(d.begin(), d.end(), c->id) == d.end()) d.push_back(c->id);
            }
        }
        Table& t = table("@dependents", Mode::All, Type::Int32, {5});
        for (int32_t id : order) {
            for (int32_t d : deps[id]) t.rows.push_back(row({id}, {5, d, 0}, a_.loc));
            t.rows.push_back(row({id}, {0, kEndMark, 0}, a_.loc));
        }
        Category& c = category(kDependents, false, {t.name});
        c.capacity = 1024;
        c.endsWith = kEndMark;

        std::set<std::string> perDoc(a_.perDocument.begin(), a_.perDocument.end());
        Table& open = table("@page dependents", Mode::All, Type::Int32, {3});
        for (const AuthorPage& p : a_.pages) {
            std::vector<int32_t> ids;
            for (const std::string& name : p.controls) {
                const AuthorControl* c = control(name);
                if (c == nullptr || std::find(ids.begin(), ids.end(), c->id) != ids.end()) continue;
                // A control is decided again on opening a page if it is a per-document control or
                // if a rule in force on that page has an input from another page. Inputs on the
                // same page do not count, nor do slot inputs. An input from "scanpage" counts as
                // another page, because its page value is 3329 and not the page's id.
                bool elsewhere = perDoc.count(name) > 0;
                for (const AuthorRule& r : a_.rules) {
                    if (r.control != name) continue;
                    // A rule limited to other pages has no effect on this one, so its inputs are
                    // not considered.
                    if (!r.perPage.empty() && std::find(r.perPage.begin(), r.perPage.end(), p.id) == r.perPage.end()) {
                        continue;
                    }
                    for (const AuthorInput& in : r.by) {
                        if (!in.control.empty() && in.page != kThisPage && in.page != p.id) elsewhere = true;
                    }
                }
                if (elsewhere) ids.push_back(c->id);
            }
            // As with the inputs, a page with nothing to decide again gets neither rows nor an end
            // mark.
            if (ids.empty()) continue;
            for (int32_t id : ids) open.rows.push_back(row({p.id}, {5, id, 0}, p.loc));
            open.rows.push_back(row({p.id}, {0, kEndMark, 0}, p.loc));
        }
        Category& oc = category(kPageDependents, false, {open.name});
        oc.capacity = 1024;
        oc.endsWith = kEndMark;
    }

    void emitFixed() {
        Table& pd = table("@per-document controls", Mode::Whole, Type::Int32, {});
        for (const std::string& name : a_.perDocument) {
            if (const AuthorControl* c = control(name)) pd.rows.push_back(row({}, {5, c->id, 0}, a_.perDocumentLoc));
        }
        category(kPerDocument, false, {pd.name}).capacity = 1024;

        // Keyed by control, so a lookup gives only the text entered for that control.
        Table& ins = table("@insurance applications", Mode::All, Type::Record, {5});
        for (const AuthorApp& app : a_.insurance) {
            if (const AuthorControl* c = control(app.control)) {
                TableRow r;
                r.loc = app.loc;
                r.when.push_back(Key{false, c->id});
                r.text = app.text;
                r.flag = kListEntry;
                ins.rows.push_back(std::move(r));
            }
        }
        category(kInsurance, true, {ins.name}).capacity = 32;
        const std::pair<int32_t, const std::string*> apps[] = {
            {kAppFhw, &a_.appFhw}, {kAppNone, &a_.appNone}, {kAppPrinter, &a_.appPrinter}};
        for (auto& [id, text] : apps) {
            Table& t = table("@application " + std::to_string(id), Mode::Whole, Type::Record, {});
            // An empty text gives a table without rows, but its category is still made, so the id
            // exists in either case.
            if (!text->empty()) {
                TableRow r;
                r.loc = a_.loc;
                r.text = *text;
                r.flag = kListEntry;
                t.rows.push_back(std::move(r));
            }
            category(id, true, {t.name}).capacity = 32;
        }
        // Made without tables, so the category exists and has no rows.
        category(kSavePath, true, {}).capacity = 32;
        // The transfer-type rows belong to the push functions' tables; the
        // category exists so that its query answers 0 rows rather than fails.
        if (std::none_of(m_.categories.begin(), m_.categories.end(),
                         [](const Category& c) { return c.id == kTransfer && !c.strings; })) {
            // Skipped when a source defines this category itself, since category() would otherwise
            // report the two as a clash.
            category(kTransfer, false, {}).capacity = 1024;
        }
    }

    // The values an input can take: declared, from its list rules, or by type;
    // always with -1 (absent) and a marker for any other value.
    std::vector<int32_t> domain(const AuthorInput& in, const AuthorRule& r) const {
        std::vector<int32_t> out;
        auto add = [&](int32_t v) {
            if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
        };
        const AuthorControl* c = in.control.empty() ? nullptr : control(in.control);
        // Declared values take the place of the derived ones. Otherwise the values are all the
        // items of the control's list rules, on any page, plus the two states of a check, radio or
        // disclosure control. If that gives nothing, the control's own value is used. A slot input
        // has no control, so its values come only from the cases below.
        if (c != nullptr && c->hasValues) {
            for (int32_t v : c->values) add(v);
        } else if (c != nullptr) {
            for (const AuthorRule& o : a_.rules) {
                if (o.control != c->name || o.kind != RuleKind::List) continue;
                for (const AuthorCase& k : o.cases) {
                    for (int32_t v : k.items) add(v);
                }
            }
            if (c->type == 3419) add(4080), add(4081);
            if (c->type == 3420) add(4100), add(4101);
            if (c->type == 3421) add(4120), add(4121);
            if (out.empty()) add(c->value);
        }
        // Values named in the rule's own cases are added even when they were not declared or
        // derived. Without them a case for such a value would match no combination and lose its
        // rows.
        for (const AuthorCase& k : r.cases) {
            auto it = k.when.find(in.key);
            if (it == k.when.end()) continue;
            for (int32_t v : it->second) add(v);
        }
        add(-1);
        return out;
    }

    // The rule's cases as rows that exclude each other: the first case that
    // matches a condition set gives its rows (every matching case, in order, with
    // combine = "all"); a key is "*" where every value
    // leads to the same case.
    std::vector<Entry> expand(const AuthorRule& r, const std::string& w) {
        // Works in four steps: try each combination of input values, merge inputs whose value
        // makes no difference, drop what a table key cannot express, and sort. With no inputs the
        // loop runs once and gives a single entry without keys.
        const size_t n = r.by.size();
        std::vector<std::vector<int32_t>> domains;
        int64_t combos = 1;
        for (const AuthorInput& in : r.by) {
            domains.push_back(domain(in, r));
            // The extra one is the marker for any other value. A check control with 4080, 4081 and
            // -1 counts as 4, two of them as 16. Testing after each input also keeps the product
            // from overflowing.
            combos *= static_cast<int64_t>(domains.back().size() + 1);
            if (combos > kMaxCombinations) {
                d_.error(r.loc, w, "its inputs take too many value combinations (over 4096); split the rule");
                return {};
            }
        }
        // Index domains[j].size() stands for any other value: a wildcard key with
        // value 0 while expanding; merged wildcards carry value 1.
        std::vector<Entry> entries;
        std::vector<size_t> pick(n, 0);
        for (;;) {
            Entry e;
            for (size_t j = 0; j < n; ++j) {
                const bool other = pick[j] == domains[j].size();
                e.keys.push_back(Key{other, other ? 0 : domains[j][pick[j]]});
            }
            // With combine = "first" the loop ends at the first match; with "all" it goes on and
            // collects each matching case in order.
            for (size_t k = 0; k < r.cases.size() && (r.combine || e.cases.empty()); ++k) {
                bool ok = true;
                for (size_t j = 0; j < n && ok; ++j) {
                    auto it = r.cases[k].when.find(r.by[j].key);
                    if (it == r.cases[k].when.end()) continue;
                    // The wildcard test is needed because the marker for any other value is stored
                    // with value 0, which would otherwise match a case that lists 0.
                    ok = !e.keys[j].wildcard &&
                         std::find(it->second.begin(), it->second.end(), e.keys[j].value) != it->second.end();
                }
                if (ok) e.cases.push_back(static_cast<int>(k));
            }
            // A combination that no case matches gives no entry and so no rows.
            if (!e.cases.empty()) entries.push_back(e);
            // Advances the choices like an odometer, the first input fastest: a position that runs
            // past its marker returns to 0 and carries into the next. When the carry leaves the
            // last input, all combinations have been tried.
            size_t j = 0;
            while (j < n && ++pick[j] == domains[j].size() + 1) pick[j++] = 0;
            if (j == n) break;
        }
        // Merge each input where all its values (the other ones included) agree.
        for (size_t j = 0; j < n; ++j) {
            // Groups the entries that are alike in all but input j: the same other keys and the
            // same cases. Each input is merged on the result of the one before, so the groups are
            // built afresh every time.
            std::map<std::vector<std::pair<bool, int32_t>>, std::vector<size_t>> groups;
            for (size_t i = 0; i < entries.size(); ++i) {
                std::vector<std::pair<bool, int32_t>> rest;
                for (size_t x = 0; x < n; ++x) {
                    if (x != j) rest.emplace_back(entries[i].keys[x].wildcard, entries[i].keys[x].value);
                }
                for (int k : entries[i].cases) rest.emplace_back(false, k);
                groups[rest].push_back(i);
            }
            std::vector<bool> drop(entries.size(), false);
            for (auto& [rest, members] : groups) {
                // Merging is correct only if the group holds each known value and the marker. Take
                // an input with 4080, 4081 and -1, a first case for 4081 and a second without
                // 'when': the second case has 4080, -1 and the marker, three of four, so nothing
                // merges. With the second case alone all four agree and become one "*".
                if (members.size() != domains[j].size() + 1) continue;
                // The value 1 sets a merged key apart from the marker's 0, both when later inputs
                // are grouped and when leftover markers are dropped below.
                entries[members.front()].keys[j] = Key{true, 1};  // merged
                for (size_t m = 1; m < members.size(); ++m) drop[members[m]] = true;
            }
            std::vector<Entry> kept;
            for (size_t i = 0; i < entries.size(); ++i) {
                if (!drop[i]) kept.push_back(entries[i]);
            }
            entries = std::move(kept);
        }
        // Rows for values outside the known ones that no "*" covers are dropped:
        // a key cannot say "any other value".
        std::vector<Entry> out;
        for (size_t i = 0; i < entries.size(); ++i) {
            bool concrete = true;
            for (size_t j = 0; j < n; ++j) {
                // A wildcard made by merging is real; one left from "other" is not.
                if (entries[i].keys[j].wildcard && entries[i].keys[j].value != 1) concrete = false;
            }
            if (concrete) out.push_back(entries[i]);
        }
        // Puts entries with fewer "*" keys first; ties keep their order. The entries exclude each
        // other, so the order does not decide which of them matches.
        std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
            auto stars = [](const Entry& e) {
                return std::count_if(e.keys.begin(), e.keys.end(), [](const Key& k) { return k.wildcard; });
            };
            return stars(a) < stars(b);
        });
        return out;
    }

    void emitRule(AuthorRule& r) {
        const AuthorControl* c = control(r.control);
        if (c == nullptr) return;
        const std::string w = where(r.perPage.size() == 1 ? r.perPage[0] : 0, c);
        std::vector<int> keys;
        // The key slots follow the 'by' order, as the keys in each Entry do; changing one order
        // without the other would match values against the wrong slot.
        for (const AuthorInput& in : r.by) keys.push_back(in.slot);
        const std::string name = "@rule " + std::to_string(r.category) + " of " + c->name;
        Table& t = table(name, Mode::All, r.kind == RuleKind::Strings ? Type::Record : Type::Int32, keys);
        const Loc tableLoc = r.loc;
        t.loc = tableLoc;
        // After an error in here the list is empty and the table stays without rows; the error
        // itself is already recorded.
        std::vector<Entry> entries = expand(r, w);
        for (const Entry& e : entries) {
            // With combine = "all" several cases can share the same keys, and their rows follow
            // one another in case order.
            for (int caseIndex : e.cases) {
                const AuthorCase& k = r.cases[static_cast<size_t>(caseIndex)];
                auto base = [&]() {
                    TableRow row;
                    row.loc = k.loc;
                    row.when = e.keys;
                    for (Key& key : row.when) {
                        // Clears the 1 that expand() used to recognise merged keys, so the table's
                        // wildcard keys all carry 0.
                        if (key.wildcard) key.value = 0;
                    }
                    return row;
                };
                if (r.kind == RuleKind::List) {
                    for (int32_t v : k.items) {
                        TableRow row = base();
                        // The row puts the item into the control's own slot; the flag marks the
                        // default among the entries.
                        row.data = {c->slot, v, k.def && *k.def == v ? kDefaultEntry : kListEntry};
                        t.rows.push_back(std::move(row));
                    }
                } else if (r.kind == RuleKind::Strings) {
                    for (const std::string& s : k.texts) {
                        TableRow row = base();
                        row.text = s;
                        row.flag = k.textDefault && *k.textDefault == s ? kDefaultEntry : kListEntry;
                        t.rows.push_back(std::move(row));
                    }
                } else {
                    // A state result is three rows in a fixed order: visible, enable, value. What
                    // the case leaves out comes from the control itself, so a case that only sets
                    // visible still writes all three.
                    for (int32_t v :
                         {k.visible.value_or(c->visible), k.enable.value_or(c->enable), k.value.value_or(c->value)}) {
                        TableRow row = base();
                        row.data = {c->slot, v, 0};
                        t.rows.push_back(std::move(row));
                    }
                }
            }
        }
        // The category takes the location of the rule, so later messages about it point there
        // instead of at the first authoring form.
        Category& cat = category(r.category, r.kind == RuleKind::Strings, {name});
        cat.loc = r.loc;
        if (r.kind == RuleKind::List) cat.capacity = 1024;
        if (r.kind == RuleKind::Strings) cat.capacity = 32;
        if (r.kind == RuleKind::State) {
            cat.capacity = 3;
            cat.rows = 3;
        }
    }

    // The categories the model queries read leaf tables only.
    void checkLeaves() {
        // Runs last so that it sees the generated categories as well as those written in the
        // sources. The last condition takes in all page and rule categories, since both are
        // numbered from 20000 up.
        for (const Category& c : m_.categories) {
            const bool model = (c.id >= 3000 && c.id <= 3028) || (c.id >= 3143 && c.id <= 3148) || c.id == 3169 ||
                               c.id >= kFirstPageCategory;
            if (!model) continue;
            for (const Ref& ref : c.tables) {
                for (const Table& t : m_.tables) {
                    // A category may refer to a table by name or by explicit id; the id is
                    // compared only when the name is empty.
                    const bool same = ref.name.empty() ? t.explicitId == ref.id : t.name == ref.name;
                    if (same && t.mode == Mode::Chain) {
                        d_.error(c.loc, c.label(),
                                 "lists the chain " + t.label() + "; the model's categories read leaf tables only");
                    }
                }
            }
        }
    }

    struct Refs {
        // Starting at kNoTable means a kind without rules, or one that assignRefs gave up on after
        // an error, refers to no table.
        int32_t list = kNoTable, state = kNoTable, strings = kNoTable;
        std::vector<std::pair<int32_t, int32_t>> other;  // (page, category) rows of 3023
    };

    Model& m_;
    Authoring& a_;
    Diagnostics& d_;
    // Position in a_.controls by name, not a copy, so the list must not be reordered while this is
    // in use.
    std::map<std::string, size_t> byName_;
    std::map<std::string, std::vector<int32_t>> pagesOf_;
    std::map<std::string, Refs> refs_;
};

}  // namespace

// tomlRoot must point to a toml::table, as the cast is not checked. To be called for each source,
// in order and before compileAuthoring, since a later source can replace what an earlier one
// defined.
void readAuthoring(const void* tomlRoot, const std::string& file, Model& model, Diagnostics& diag) {
    Author(model, diag, file).read(*static_cast<const toml::table*>(tomlRoot));
}

// Without any authoring form the model is left as it is, so sources written only with low-level
// tables gain no generated categories. Meant to run once per model: a second run would find its
// own categories already defined and report them.
void compileAuthoring(Model& model, Diagnostics& diag) {
    if (!model.authoring.any) return;
    Compiler(model, diag).run();
}

}  // namespace tblc
