// Reading TOML sources into the model: every key is known, every number is in
// range, names are resolved. Later sources add to earlier ones.
#include <toml++/toml.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "model.h"

namespace tblc {
namespace {

// Keys outside this list are refused in readDefinitions, so a new top-level form must be added
// here as well as to the code that reads it. Reader itself does not read "page", "control", "rule"
// or "model"; they are listed so that the check lets them through, and readSources hands the same
// root on to readAuthoring.
constexpr std::string_view kTopKeys[] = {"format", "clear", "slots", "names",   "category", "table", "tree",
                                         "binary", "main",  "page",  "control", "rule",     "model"};

// Reads one source into the model that all sources share. readDefinitions must have run for every
// source before readContent runs for the first, because the content forms look up slot and value
// names while they read. Problems go to the diagnostics and reading continues with a default such
// as 0 or an empty text, so one run can report many errors; the model is therefore usable only
// when no error was recorded. References to tables and trees are stored as written and are not
// looked up here.
class Reader {
  public:
    Reader(Model& model, Diagnostics& diag, std::string file) : m_(model), diag_(diag), file_(std::move(file)) {}

    // Pass 1: what the other forms refer to (format, slot and value names).
    void readDefinitions(const toml::table& root) {
        // The check sits in the first pass only, so an unknown key is reported once per source and
        // not again by readContent.
        for (auto&& [key, node] : root) {
            const std::string_view k = key.str();
            if (std::find(std::begin(kTopKeys), std::end(kTopKeys), k) == std::end(kTopKeys)) {
                error(node, "", "unknown key '" + std::string(k) + "'");
            }
        }
        if (const toml::node* n = root.get("format")) {
            // A negative type makes every category query fail.
            if (auto v = ranged(*n, "", "format", 0, std::numeric_limits<int32_t>::max())) {
                // Several sources may state the format as long as they agree. A differing value is
                // refused and the earlier one stays.
                if (m_.format && *m_.format != *v) {
                    error(*n, "",
                          "format " + std::to_string(*v) + " differs from the earlier " + std::to_string(*m_.format));
                } else {
                    m_.format = static_cast<int32_t>(*v);
                    m_.formatLoc = loc(*n);
                }
            }
        }
        if (const toml::node* n = root.get("clear")) {
            // The flags are joined with "or": once one source says clear = true, a later clear =
            // false does not undo it.
            if (auto b = boolean(*n, "", "clear")) m_.clear = m_.clear || *b;
        }
        if (const toml::node* n = root.get("slots")) {
            if (const toml::table* t = tableOf(*n, "[slots]")) {
                for (auto&& [key, value] : *t) {
                    // number also takes a name, but this source's [names] are read further down,
                    // so a name used here is found only if an earlier source defined it. The same
                    // holds for 'format' above.
                    const auto v = number(value, "[slots]", "slot");
                    if (!v) continue;
                    if (*v < 0 || *v >= kSlots) {
                        error(value, "[slots]", "slot " + std::to_string(*v) + " is outside 0-299");
                        continue;
                    }
                    define(m_.slots, std::string(key.str()), static_cast<int>(*v), value, "[slots]");
                }
            }
        }
        if (const toml::node* n = root.get("names")) {
            if (const toml::table* t = tableOf(*n, "[names]")) {
                for (auto&& [key, value] : *t) {
                    const auto v = number(value, "[names]", "value");
                    if (!v) continue;
                    // TOML integers have 64 bits, so the range is tested before the cast below;
                    // otherwise 4294967297 would quietly become 1.
                    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
                        error(value, "[names]", "value " + std::to_string(*v) + " is outside 32 bits");
                        continue;
                    }
                    define(m_.names, std::string(key.str()), static_cast<int32_t>(*v), value, "[names]");
                }
            }
        }
    }

    // Pass 2: the tables, categories, trees, binaries and main tables.
    void readContent(const toml::table& root) {
        // The readers below put their results in separate parts of the model and leave references
        // unresolved, so a category may name a table from a later source. The order of these calls
        // decides only the order in which errors appear.
        forEachTable(root, "table", [&](const toml::table& t) { readTable(t); });
        forEachTable(root, "category", [&](const toml::table& t) { readCategory(t); });
        forEachTable(root, "tree", [&](const toml::table& t) { readTree(t); });
        forEachTable(root, "binary", [&](const toml::table& t) { readBinary(t); });
        if (const toml::node* n = root.get("main")) {
            if (const toml::table* t = tableOf(*n, "[main]")) readMain(*t);
        }
    }

  private:
    // Each model element keeps such a location, so that later errors can still point at a line of
    // the source after the parsed TOML is gone.
    Loc loc(const toml::node& n) const { return Loc{file_, static_cast<int>(n.source().begin.line)}; }
    void error(const toml::node& n, std::string where, std::string message) {
        diag_.error(loc(n), std::move(where), std::move(message));
    }

    template <class Map, class V>
    void define(Map& map, const std::string& name, V value, const toml::node& n, const char* where) {
        // Repeating a name with the same value is allowed, so sources can share a set of
        // definitions. With 5 in one source and 6 in a later one, the second is refused and 5
        // stays, so names already in use never change their value.
        auto it = map.find(name);
        if (it != map.end() && it->second != value) {
            error(
                n, where,
                "'" + name + "' is " + std::to_string(value) + " here but " + std::to_string(it->second) + " earlier");
            return;
        }
        map[name] = value;
    }

    template <class F>
    void forEachTable(const toml::table& root, const char* key, F&& read) {
        // A missing key is fine, since each form is optional. A single-bracket header such as
        // [table] parses as a table and not as an array, and gets the error that shows the
        // double-bracket form.
        const toml::node* n = root.get(key);
        if (n == nullptr) return;
        const toml::array* a = n->as_array();
        if (a == nullptr) {
            error(*n, "", std::string("'") + key + "' must be an array of tables ([[" + key + "]])");
            return;
        }
        for (const toml::node& item : *a) {
            // A bad element is reported and skipped; the elements after it are still read.
            if (const toml::table* t = item.as_table()) {
                read(*t);
            } else {
                error(item, "", std::string("each '") + key + "' must be a table");
            }
        }
    }

    const toml::table* tableOf(const toml::node& n, const std::string& where) {
        const toml::table* t = n.as_table();
        if (t == nullptr) error(n, where, "must be a table");
        return t;
    }

    const toml::array* arrayOf(const toml::node& n, const std::string& where, const char* what) {
        const toml::array* a = n.as_array();
        if (a == nullptr) error(n, where, std::string("'") + what + "' must be an array");
        return a;
    }

    // Reports keys that the form does not know. False when there was one.
    bool knownKeys(const toml::table& t, std::initializer_list<std::string_view> allowed, const std::string& where) {
        // The loop does not stop at the first unknown key, so all of them are reported together.
        // readTreeNode is the one caller that gives up on false; the others ignore the result and
        // read the keys they know.
        bool ok = true;
        for (auto&& [key, node] : t) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end()) {
                error(node, where, "unknown key '" + std::string(key.str()) + "'");
                ok = false;
            }
        }
        return ok;
    }

    std::optional<bool> boolean(const toml::node& n, const std::string& where, const char* what) {
        if (auto b = n.value<bool>()) return *b;
        error(n, where, std::string("'") + what + "' must be true or false");
        return std::nullopt;
    }

    // An integer, or the name of a value from [names].
    std::optional<int64_t> number(const toml::node& n, const std::string& where, const char* what) {
        // The result keeps 64 bits, so callers that store it in a smaller type have to check the
        // range first, which ranged and int32 do for them.
        if (n.is_integer()) return n.as_integer()->get();
        // A string is looked up and never parsed as digits: "12" in quotes means the name 12, not
        // the number. Floats and booleans are refused.
        if (n.is_string()) {
            const std::string name = n.as_string()->get();
            auto it = m_.names.find(name);
            if (it != m_.names.end()) return it->second;
            error(n, where, "unknown name '" + name + "'");
            return std::nullopt;
        }
        error(n, where, std::string("'") + what + "' must be an integer or a name");
        return std::nullopt;
    }

    std::optional<int64_t> ranged(const toml::node& n, const std::string& where, const char* what, int64_t lo,
                                  int64_t hi) {
        // An empty result means that the error has already been reported, here or in number, so
        // callers just choose a fallback and add no message. Both limits are inclusive, and they
        // apply to named values too: a name that stands for 200 is refused where 127 is the
        // highest value.
        auto v = number(n, where, what);
        if (v && (*v < lo || *v > hi)) {
            error(n, where,
                  std::string(what) + " " + std::to_string(*v) + " is outside " + std::to_string(lo) + " to " +
                      std::to_string(hi));
            return std::nullopt;
        }
        return v;
    }

    std::optional<int32_t> int32(const toml::node& n, const std::string& where, const char* what) {
        auto v = ranged(n, where, what, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
        return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
    }

    // A slot: a name from [slots] or a number 0-299.
    std::optional<int> slot(const toml::node& n, const std::string& where) {
        // Slot names have their own map: a name from [names] is not accepted as a slot, even if
        // its value lies in 0-299. Values found in the map need no range check, because
        // readDefinitions made it before storing them.
        if (n.is_string()) {
            const std::string name = n.as_string()->get();
            auto it = m_.slots.find(name);
            if (it != m_.slots.end()) return it->second;
            error(n, where, "unknown slot '" + name + "'");
            return std::nullopt;
        }
        if (n.is_integer()) {
            const int64_t v = n.as_integer()->get();
            if (v >= 0 && v < kSlots) return static_cast<int>(v);
            error(n, where, "slot " + std::to_string(v) + " is outside 0-299");
            return std::nullopt;
        }
        error(n, where, "a slot must be a slot name or a number");
        return std::nullopt;
    }

    std::optional<std::string> text(const toml::node& n, const std::string& where, const char* what) {
        if (!n.is_string()) {
            error(n, where, std::string("'") + what + "' must be a string");
            return std::nullopt;
        }
        std::string s = n.as_string()->get();
        if (!validUtf8(s)) {
            error(n, where, "text is not UTF-8");
        } else if (s.find('\0') != std::string::npos) {
            error(n, where, "text contains a NUL character");
        } else if (s.size() > 255) {
            // The limit counts bytes, not characters: 255 bytes pass, while 128 letters of two
            // bytes each make 256 and are refused.
            error(n, where, "text of " + std::to_string(s.size()) + " bytes is over 255 bytes");
        } else {
            return s;
        }
        return std::nullopt;
    }

    // Only the form is checked. Whether the target exists cannot be known yet, since it may be
    // defined further down or in a later source. A string is taken as the name of a table or tree
    // and is not looked up in [names].
    std::optional<Ref> ref(const toml::node& n, const std::string& where, const char* what) {
        Ref r;
        r.loc = loc(n);
        if (n.is_string()) {
            r.name = n.as_string()->get();
            return r;
        }
        if (n.is_integer()) {
            if (auto v = int32(n, where, what)) {
                r.id = *v;
                return r;
            }
            return std::nullopt;
        }
        error(n, where, std::string("'") + what + "' must be a name or an id");
        return std::nullopt;
    }

    // Replaces the element that `same` finds, or appends; a second definition
    // without replace = true, or replace = true without a first, is refused.
    // `same` holds copies of the item's identity: the item itself is moved in.
    template <class T, class Same>
    void store(std::vector<T>& list, T item, bool replace, Same&& same, const toml::table& t,
               const std::string& where) {
        // A replacement is assigned in place, so it keeps the list position of the definition it
        // replaces. A refused second definition is dropped and the first stays.
        auto it = std::find_if(list.begin(), list.end(), same);
        if (it == list.end()) {
            // The item is still appended after this error, so reading goes on as if it were a
            // first definition; the recorded error makes the compilation fail anyway.
            if (replace) error(t, where, "replace = true, but there is no earlier definition");
            list.push_back(std::move(item));
        } else if (!replace) {
            error(t, where,
                  "defined again (first at " + it->loc.file + ":" + std::to_string(it->loc.line) +
                      "); say replace = true to replace it");
        } else {
            *it = std::move(item);
        }
    }

    // A missing flag and a malformed one both count as false. The malformed one is reported, and a
    // second definition then also gets the "defined again" error.
    bool replaceFlag(const toml::table& t, const std::string& where) {
        if (const toml::node* n = t.get("replace")) return boolean(*n, where, "replace").value_or(false);
        return false;
    }

    // ---- tables ----

    std::optional<Key> keyValue(const toml::node& n, const std::string& where) {
        // The wildcard is recognised before any lookup, so an entry called "*" in [names] can
        // never be reached as a key.
        if (n.is_string() && n.as_string()->get() == "*") return Key{true, 0};
        auto v = int32(n, where, "key");
        if (!v) return std::nullopt;
        // The number equals kWildcard, so a literal key with this value could not be told from
        // "match anything". The test comes after the lookup and therefore also catches a name that
        // stands for -32768.
        if (*v == kWildcard) {
            error(n, where, "key -32768 is the wildcard: write \"*\"");
            return std::nullopt;
        }
        return Key{false, *v};
    }

    void readWhen(const toml::table& row, size_t keyCount, bool whole, TableRow& out, const std::string& where) {
        const toml::node* n = row.get("when");
        if (n == nullptr) {
            // A table without key columns needs no 'when', so its absence is an error only when
            // keyCount is above 0.
            if (keyCount > 0) error(row, where, "a row needs 'when' with " + std::to_string(keyCount) + " keys");
            return;
        }
        if (whole) {
            error(*n, where, "rows of a whole table have no 'when'");
            return;
        }
        const toml::array* a = arrayOf(*n, where, "when");
        if (a == nullptr) return;
        // Keys belong to the table's key columns by position, so the counts must agree exactly.
        // With two columns, [1, "*"] gives the key 1 and a wildcard, while [1] is refused; a
        // column that does not matter has to be written as "*".
        if (a->size() != keyCount) {
            error(*n, where,
                  "'when' has " + std::to_string(a->size()) + " keys, the table has " + std::to_string(keyCount));
            return;
        }
        for (const toml::node& k : *a) {
            // A bad key is left out, which makes out.when shorter than the key columns. That
            // happens only together with a recorded error, so a model without errors has one key
            // per column in each row that came through here with a 'when'.
            if (auto key = keyValue(k, where)) out.when.push_back(*key);
        }
    }

    static bool t8(Type type) { return type == Type::Int8; }

    std::optional<int32_t> element(const toml::node& n, Type type, const std::string& where) {
        switch (type) {
            case Type::Int8:
            case Type::Int16: {
                // The lower limit follows from the upper one: 127 gives -127 - 1 = -128 for int8,
                // and 32767 gives -32768 for int16.
                const int64_t hi = t8(type) ? 127 : 32767;
                auto v = ranged(n, where, t8(type) ? "int8 value" : "int16 value", -hi - 1, hi);
                return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
            }
            // Callers pass integer types only, so this branch serves Int32.
            default:
                return int32(n, where, "value");
        }
    }

    // The table's mode, type and key columns decide which keys a row may have and how many
    // conditions it needs, so readTable must have set them before it calls this. The row is
    // appended even after an error, which keeps the reading simple; the recorded error stops the
    // compilation later.
    void readRow(const toml::table& r, Table& t, const std::string& where) {
        TableRow row;
        row.loc = loc(r);
        const bool whole = t.mode == Mode::Whole;
        // Chain comes first because a chain table keeps the type Int32 and would otherwise be read
        // as a value table, with 'data' demanded instead of 'next'.
        if (t.mode == Mode::Chain) {
            knownKeys(r, {"when", "next"}, where);
            readWhen(r, t.keys.size(), false, row, where);
            if (const toml::node* n = r.get("next")) {
                row.next = ref(*n, where, "next");
            } else {
                error(r, where, "a chain row needs 'next'");
            }
        } else if (isInteger(t.type)) {
            knownKeys(r, {"when", "data"}, where);
            readWhen(r, t.keys.size(), whole, row, where);
            const toml::node* n = r.get("data");
            const toml::array* a = n ? arrayOf(*n, where, "data") : nullptr;
            if (n == nullptr) error(r, where, "a row needs 'data'");
            if (a != nullptr && a->size() != 3) {
                error(*n, where, "a value row has 3 elements, not " + std::to_string(a->size()));
            } else if (a != nullptr) {
                for (const toml::node& e : *a) {
                    // Each element is checked against the table's own type: 200 is fine in an
                    // int16 row and refused in an int8 row. A refused element is left out, so the
                    // row has fewer than 3 values only when an error was recorded.
                    if (const auto v = element(e, t.type, where)) row.data.push_back(*v);
                }
            }
        } else {
            const bool record = t.type == Type::Record;
            if (record) {
                knownKeys(r, {"when", "key", "text", "flag"}, where);
            } else {
                knownKeys(r, {"when", "text"}, where);
            }
            readWhen(r, t.keys.size(), whole, row, where);
            if (const toml::node* n = r.get("text")) {
                row.text = text(*n, where, "text").value_or("");
            } else {
                error(r, where, "a row needs 'text'");
            }
            if (record) {
                // 'key' and 'flag' may be left out and are then 0, unlike 'text', which each text
                // or record row must have.
                if (const toml::node* n = r.get("key")) row.key = int32(*n, where, "key").value_or(0);
                if (const toml::node* n = r.get("flag")) row.flag = int32(*n, where, "flag").value_or(0);
            }
        }
        t.rows.push_back(std::move(row));
    }

    // items = { slot = S, values = [...], default = V, when = [...] }: rows
    // (S, value, 9000), the default one with 9002.
    void readItems(const toml::table& it, Table& t, const std::string& where) {
        knownKeys(it, {"slot", "values", "default", "when"}, where);
        const toml::node* s = it.get("slot");
        const toml::node* vs = it.get("values");
        if (s == nullptr || vs == nullptr) {
            error(it, where, "'items' needs 'slot' and 'values'");
            return;
        }
        const auto sl = slot(*s, where);
        const toml::array* a = arrayOf(*vs, where, "values");
        std::optional<int32_t> def;
        // The default goes through the same check as the values, so it can be given as a name and
        // still match a value written as a number.
        if (const toml::node* d = it.get("default")) def = element(*d, t.type, where);
        if (!sl || a == nullptr) return;
        TableRow when;
        // The conditions are read once and copied into each row below, so a mistake in 'when' is
        // reported once and not for each value.
        readWhen(it, t.keys.size(), t.mode == Mode::Whole, when, where);
        bool defaultFound = false;
        for (const toml::node& v : *a) {
            const auto value = element(v, t.type, where);
            if (!value) continue;
            TableRow row = when;
            // The copied row gets the position of its own value, so a later error points at that
            // value and not at the whole 'items' form.
            row.loc = loc(v);
            const bool isDefault = def && *def == *value;
            defaultFound = defaultFound || isDefault;
            // With slot = 7, values = [1, 2] and default = 2, the rows are (7, 1, 9000) and (7, 2,
            // 9002). They follow the order of 'values', and the default stays in its place in the
            // list.
            row.data = {*sl, *value, isDefault ? kDefaultEntry : kListEntry};
            t.rows.push_back(std::move(row));
        }
        // def is set only when the 'default' key exists and was read without error, so the node is
        // present here and a malformed default is not reported a second time.
        if (def && !defaultFound) error(*it.get("default"), where, "the default is not one of the values");
    }

    // The order of the steps matters, whatever the order of the keys in the source. Name and id
    // come first because they form the label used in the messages, then mode, because type, keys
    // and fallback are checked against it. Rows and items come after all of these, since readRow
    // and readItems depend on them. Rows from 'items' therefore always follow those from 'rows'.
    void readTable(const toml::table& src) {
        Table t;
        t.loc = loc(src);
        if (const toml::node* n = src.get("name")) {
            if (n->is_string() && !n->as_string()->get().empty()) {
                t.name = n->as_string()->get();
            } else {
                error(*n, "", "a table name must be a non-empty string");
            }
        }
        if (const toml::node* n = src.get("id")) t.explicitId = int32(*n, t.label(), "id");
        const std::string where = t.label();
        knownKeys(src, {"name", "id", "mode", "keys", "type", "fallback", "rows", "items", "replace"}, where);
        if (t.name.empty() && !t.explicitId) error(src, where, "a table needs a name or an id");

        if (const toml::node* n = src.get("mode")) {
            static const std::pair<std::string_view, Mode> kModes[] = {
                {"all", Mode::All}, {"first", Mode::First}, {"whole", Mode::Whole}, {"chain", Mode::Chain}};
            // For a value that is no string, such as a number, s stays empty and the search finds
            // nothing, so it gets the same error as an unknown word. 'type' below works the same
            // way.
            const auto s = n->value<std::string>();
            auto it = std::find_if(std::begin(kModes), std::end(kModes), [&](auto& p) { return s && p.first == *s; });
            if (it == std::end(kModes)) {
                error(*n, where, "mode must be \"all\", \"first\", \"whole\" or \"chain\"");
            } else {
                t.mode = it->second;
            }
        }
        if (const toml::node* n = src.get("type")) {
            static const std::pair<std::string_view, Type> kTypes[] = {{"int8", Type::Int8},
                                                                       {"int16", Type::Int16},
                                                                       {"int32", Type::Int32},
                                                                       {"text", Type::Text},
                                                                       {"record", Type::Record}};
            const auto s = n->value<std::string>();
            auto it = std::find_if(std::begin(kTypes), std::end(kTypes), [&](auto& p) { return s && p.first == *s; });
            // A refused type leaves Int32 in place, and the rows are then read as value rows. One
            // misspelled type can thus bring further errors about the rows.
            if (it == std::end(kTypes)) {
                error(*n, where, "type must be \"int8\", \"int16\", \"int32\", \"text\" or \"record\"");
            } else if (t.mode == Mode::Chain && it->second != Type::Int32) {
                error(*n, where, "a chain table's rows hold the next table's id: leave out 'type'");
            } else {
                t.type = it->second;
            }
        }
        if (const toml::node* n = src.get("keys")) {
            if (const toml::array* a = arrayOf(*n, where, "keys")) {
                if (t.mode == Mode::Whole && !a->empty()) error(*n, where, "a whole table has no key columns");
                // 16 columns pass; with 17, none is read. The table then counts as having no key
                // columns, so its rows may be reported for their 'when' as well.
                if (a->size() > kMaxKeys) {
                    error(*n, where, std::to_string(a->size()) + " key columns are more than 16");
                } else {
                    for (const toml::node& k : *a) {
                        // The order of the slots is kept, because a row's conditions match the
                        // columns by position. An unknown slot is left out, so the key counts of
                        // the rows can be reported as a consequence.
                        if (auto s = slot(k, where)) t.keys.push_back(*s);
                    }
                }
            }
        }
        if (const toml::node* n = src.get("fallback")) {
            t.fallback = boolean(*n, where, "fallback").value_or(false);
            if (t.fallback && t.mode != Mode::First) error(*n, where, "'fallback' is for tables of mode \"first\"");
        }
        if (const toml::node* n = src.get("rows")) {
            if (const toml::array* a = arrayOf(*n, where, "rows")) {
                for (const toml::node& r : *a) {
                    if (const toml::table* rt = r.as_table()) {
                        readRow(*rt, t, where);
                    } else {
                        error(r, where, "each row must be a table");
                    }
                }
            }
        }
        if (const toml::node* n = src.get("items")) {
            // The test for Chain is needed besides the type, because a chain table has the type
            // Int32 and would pass as a value table.
            if (!isInteger(t.type) || t.mode == Mode::Chain) {
                error(*n, where, "'items' is for value tables");
            } else if (const toml::table* it = n->as_table()) {
                readItems(*it, t, where);
            } else if (const toml::array* a = n->as_array()) {
                for (const toml::node& i : *a) {
                    if (const toml::table* it2 = i.as_table()) {
                        readItems(*it2, t, where);
                    } else {
                        error(i, where, "each 'items' must be a table");
                    }
                }
            } else {
                error(*n, where, "'items' must be a table or an array of tables");
            }
        }
        // The count is taken after both 'rows' and 'items', so the limit covers their sum: 32767
        // rows pass and 32768 are refused.
        if (t.rows.size() > kMaxRows) {
            error(src, where, std::to_string(t.rows.size()) + " rows are more than 32767");
        }
        const bool replace = replaceFlag(src, where);
        // A named table is recognised by its name alone, so a replacement may carry a different
        // id. An unnamed table matches only an unnamed one with the same id; a named table that
        // happens to have this id is left alone.
        auto same = [name = t.name, id = t.explicitId](const Table& o) {
            return name.empty() ? o.name.empty() && o.explicitId == id : o.name == name;
        };
        store(m_.tables, std::move(t), replace, same, src, where);
    }

    // ---- categories ----

    void readCategory(const toml::table& src) {
        Category c;
        c.loc = loc(src);
        std::string where = "category";
        const toml::node* idNode = src.get("id");
        if (idNode == nullptr) {
            error(src, where, "a category needs an 'id'");
        } else if (auto v = int32(*idNode, where, "id")) {
            c.id = *v;
        }
        const toml::node* kind = src.get("kind");
        const auto k = kind ? kind->value<std::string>() : std::nullopt;
        if (k && (*k == "value" || *k == "string")) {
            c.strings = *k == "string";
        } else {
            // When 'kind' is missing there is no node to point at, so the error takes the position
            // of the whole category. The cast gives both branches of the conditional one type.
            error(kind ? *kind : static_cast<const toml::node&>(src), where,
                  "a category needs kind = \"value\" or \"string\"");
        }
        where = c.label();
        knownKeys(src, {"id", "kind", "capacity", "rows", "ends_with", "tables", "replace"}, where);
        if (const toml::node* n = src.get("capacity")) {
            // The field stays empty when the key is missing or out of range, so later steps can
            // tell "not stated" from a stated 0. The same goes for 'rows'.
            c.capacity = ranged(*n, where, "capacity", 0, std::numeric_limits<int32_t>::max());
        }
        if (const toml::node* n = src.get("rows")) c.rows = ranged(*n, where, "rows", 0, kMaxRows);
        if (const toml::node* n = src.get("ends_with")) {
            if (c.strings) {
                error(*n, where, "'ends_with' is for value categories");
            } else {
                c.endsWith = int32(*n, where, "ends_with");
            }
        }
        if (const toml::node* n = src.get("tables")) {
            if (const toml::array* a = arrayOf(*n, where, "tables")) {
                for (const toml::node& r : *a) {
                    // The tables keep the order in which they are written. A bad element is
                    // skipped and the others still count.
                    if (auto rr = ref(r, where, "tables")) c.tables.push_back(*rr);
                }
            }
        } else {
            error(src, where, "a category needs 'tables'");
        }
        const bool replace = replaceFlag(src, where);
        // Both id and kind make up the identity, so a value category and a string category with
        // the same id can stand side by side without replace = true.
        auto same = [id = c.id, strings = c.strings](const Category& o) { return o.id == id && o.strings == strings; };
        store(m_.categories, std::move(c), replace, same, src, where);
    }

    // ---- trees ----

    bool readTreeNode(const toml::table& src, TreeNode& node, int depth, const std::string& where,
                      std::initializer_list<std::string_view> allowed) {
        if (!knownKeys(src, allowed, where)) return false;
        if (const toml::node* n = src.get("scramble")) node.scramble = boolean(*n, where, "scramble").value_or(false);
        if (const toml::node* n = src.get("lzw")) node.lzw = boolean(*n, where, "lzw").value_or(false);
        // The flags must be known before the entries are read, because readTreeEntry checks array
        // widths against delta. They belong to this node alone; a sub-tree starts with all three
        // off.
        if (const toml::node* n = src.get("delta")) node.delta = boolean(*n, where, "delta").value_or(false);
        const toml::node* n = src.get("entries");
        // A node without 'entries' is valid and stays empty.
        if (n == nullptr) return true;
        const toml::array* a = arrayOf(*n, where, "entries");
        if (a == nullptr) return false;
        for (const toml::node& e : *a) {
            const toml::table* et = e.as_table();
            if (et == nullptr) {
                error(e, where, "each entry must be a table");
                continue;
            }
            readTreeEntry(*et, node, depth, where);
        }
        return true;
    }

    void readTreeEntry(const toml::table& et, TreeNode& node, int depth, const std::string& where) {
        TreeItem item;
        item.loc = loc(et);
        const char* kinds[] = {"array", "bytes", "tree", "empty"};
        int found = 0;
        // Each comparison adds 0 or 1. An entry with both 'array' and 'empty' gives 2, one with
        // none of the four gives 0, and both are refused.
        for (const char* k : kinds) found += et.get(k) != nullptr;
        if (found != 1) {
            error(et, where, "an entry holds exactly one of 'array', 'bytes', 'tree' or 'empty'");
            return;
        }
        if (const toml::node* n = et.get("array")) {
            item.kind = TreeItem::Array;
            knownKeys(et, {"array", "width"}, where);
            if (const toml::node* w = et.get("width")) {
                // A refused width falls back to 1, so the values are then checked as single bytes
                // and larger ones can be reported too.
                item.width = static_cast<int>(ranged(*w, where, "width", 1, 8).value_or(1));
            }
            const toml::array* a = arrayOf(*n, where, "array");
            if (a == nullptr) return;
            const int bits = 8 * item.width;
            // The range takes in both the signed and the unsigned reading of an element: width 1
            // gives -(1 << 7) = -128 up to (1 << 8) - 1 = 255. Width 8 is handled apart because
            // shifting a 64-bit value by 64 is undefined; there the limits are those of int64_t,
            // the type in which the values are held.
            const int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
            const int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << bits) - 1;
            for (const toml::node& v : *a) {
                if (auto x = ranged(v, where, "array value", lo, hi)) item.values.push_back(*x);
            }
            if (node.delta && item.width != 1 && item.width != 2 && item.width != 4) {
                error(*n, where, "a delta-coded tree holds arrays of 1, 2 or 4-byte elements only");
            }
            if (item.values.size() > 0x3FFFFFF) error(*n, where, "an array holds at most 67108863 elements");
        } else if (const toml::node* b = et.get("bytes")) {
            item.kind = TreeItem::Bytes;
            knownKeys(et, {"bytes"}, where);
            if (b->is_string()) {
                // The string's bytes are taken as they are, without the checks in text, so a NUL
                // or more than 255 bytes is fine here. TOML strings are UTF-8, so other byte
                // sequences need the array form.
                const std::string s = b->as_string()->get();
                item.bytes.assign(s.begin(), s.end());
            } else if (const toml::array* a = b->as_array()) {
                for (const toml::node& v : *a) {
                    if (auto x = ranged(v, where, "byte", 0, 255)) item.bytes.push_back(static_cast<uint8_t>(*x));
                }
            } else {
                error(*b, where, "'bytes' must be a string or an array of bytes");
            }
            if (item.bytes.size() > 0xFFFFFF) error(*b, where, "a byte string holds at most 16777215 bytes");
        } else if (const toml::node* s = et.get("tree")) {
            item.kind = TreeItem::SubTree;
            knownKeys(et, {"tree"}, where);
            // The root has depth 0, so sub-trees at depths 1 to 16 pass and one at 17 is refused.
            // The test comes before the recursive call and so limits its depth as well.
            if (depth + 1 > kMaxTreeDepth) {
                error(*s, where, "sub-trees nest deeper than 16");
                return;
            }
            const toml::table* st = s->as_table();
            if (st == nullptr) {
                error(*s, where, "'tree' must be a table");
                return;
            }
            // TreeNode holds its items by value, so an item cannot hold a TreeNode directly and
            // points to it instead. Copies of the item share this one sub-node; changing it
            // through one copy changes it for the others.
            item.sub = std::make_shared<TreeNode>();
            readTreeNode(*st, *item.sub, depth + 1, where, {"scramble", "lzw", "delta", "entries"});
        } else if (const toml::node* e = et.get("empty")) {
            item.kind = TreeItem::Empty;
            knownKeys(et, {"empty"}, where);
            // The comparison also holds for an empty optional, so empty = false and a value that
            // cannot be read as a boolean both get this error.
            if (e->value<bool>() != true) error(*e, where, "write an entry without data as empty = true");
        }
        // Entries that failed with an early return above are not added. Others are added even if
        // one of their values was refused.
        node.entries.push_back(std::move(item));
    }

    void readTree(const toml::table& src) {
        Tree t;
        t.loc = loc(src);
        if (const toml::node* n = src.get("name")) {
            if (n->is_string() && !n->as_string()->get().empty()) {
                t.name = n->as_string()->get();
            } else {
                error(*n, "", "a tree name must be a non-empty string");
            }
        }
        if (const toml::node* n = src.get("id")) t.explicitId = int32(*n, t.label(), "id");
        const std::string where = t.label();
        if (t.name.empty() && !t.explicitId) error(src, where, "a tree needs a name or an id");
        if (const toml::node* n = src.get("under")) {
            const auto v = number(*n, where, "under");
            // Only these two numbers are valid, so a range check would not do: 10 lies between
            // them and is refused. Without the key, or after an error, the default 12 from the
            // model stays.
            if (v && *v != 8 && *v != 12) {
                error(*n, where, "a tree is listed under 8 or 12");
            } else if (v) {
                t.under = static_cast<int32_t>(*v);
            }
        }
        // The tree's own TOML table is also its root node, so one call reads the flags and entries
        // and checks all keys, including those handled outside readTreeNode. Depth starts at 0
        // here.
        readTreeNode(src, t.root, 0, where, {"name", "id", "under", "scramble", "lzw", "delta", "entries", "replace"});
        const bool replace = replaceFlag(src, where);
        // As with tables, a name identifies the tree, and the id counts only between trees without
        // a name.
        auto same = [name = t.name, id = t.explicitId](const Tree& o) {
            return name.empty() ? o.name.empty() && o.explicitId == id : o.name == name;
        };
        store(m_.trees, std::move(t), replace, same, src, where);
    }

    void readBinary(const toml::table& src) {
        Binary b;
        b.loc = loc(src);
        std::string where = "binary";
        if (const toml::node* n = src.get("id")) {
            b.id = int32(*n, where, "id").value_or(0);
        } else {
            error(src, where, "a binary needs an 'id'");
        }
        where = b.label();
        knownKeys(src, {"id", "when", "tree", "replace"}, where);
        if (const toml::node* n = src.get("when")) {
            if (const toml::table* w = tableOf(*n, where)) {
                // The conditions are a TOML table, whose keys are always strings, so slot() with
                // its integer form cannot be used. Slot numbers arrive as text and are parsed
                // below.
                for (auto&& [key, value] : *w) {
                    std::optional<int> s;
                    const std::string k(key.str());
                    auto it = m_.slots.find(k);
                    // A slot name wins over a number: if [slots] defines "12" as 40, the key 12
                    // means slot 40. Otherwise up to three digits are accepted, which keeps
                    // std::stoi from overflowing: "299" is the highest slot, while "300", "-5" and
                    // "1000" are refused.
                    if (it != m_.slots.end()) {
                        s = it->second;
                    } else if (!k.empty() && k.find_first_not_of("0123456789") == std::string::npos && k.size() < 4 &&
                               std::stoi(k) < kSlots) {
                        s = std::stoi(k);
                    } else {
                        error(value, where, "'" + k + "' is not a slot name or a slot 0-299");
                    }
                    // The test looks at the resolved slot, so slot 1 is refused whether it is
                    // written as a number or by name.
                    if (s && *s == 1) error(value, where, "slot 1 holds the binary's id");
                    const auto v = keyValue(value, where);
                    if (s && v) {
                        // A slot that is not mentioned places no condition, so a wildcard would
                        // say nothing and is refused instead of stored.
                        if (v->wildcard) {
                            error(value, where, "leave out a condition that matches any value");
                        } else {
                            b.when[*s] = v->value;
                        }
                    }
                }
            }
        }
        if (const toml::node* n = src.get("tree")) {
            if (auto r = ref(*n, where, "tree")) b.tree = *r;
        } else {
            error(src, where, "a binary needs a 'tree'");
        }
        const bool replace = replaceFlag(src, where);
        // The conditions are part of the identity: id 5 with slot 3 = 1 and id 5 with slot 3 = 2
        // are two binaries. To replace one, a source must repeat its exact conditions. Resolved
        // slots and values are compared, so it does not matter whether they were written as names
        // or numbers.
        auto same = [id = b.id, when = b.when](const Binary& o) { return o.id == id && o.when == when; };
        store(m_.binaries, std::move(b), replace, same, src, where);
    }

    void readMain(const toml::table& src) {
        const std::string where = "[main]";
        knownKeys(src, {"strings", "values", "replace"}, where);
        MainTables main;
        main.loc = loc(src);
        if (const toml::node* n = src.get("strings")) {
            // The list is created before its content is read, so strings = [] gives a present but
            // empty list, which differs from leaving the key out. 'values' is treated the same
            // way.
            main.strings.emplace();
            if (const toml::array* a = arrayOf(*n, where, "strings")) {
                for (const toml::node& e : *a) {
                    const toml::table* t = e.as_table();
                    if (t == nullptr) {
                        error(e, where, "each string is a table { key, text, flag }");
                        continue;
                    }
                    knownKeys(*t, {"key", "text", "flag"}, where);
                    MainString s;
                    s.loc = loc(e);
                    if (const toml::node* k = t->get("key")) s.key = int32(*k, where, "key").value_or(0);
                    if (const toml::node* x = t->get("text")) {
                        s.text = text(*x, where, "text").value_or("");
                    } else {
                        error(e, where, "a string needs 'text'");
                    }
                    if (const toml::node* f = t->get("flag")) s.flag = int32(*f, where, "flag").value_or(0);
                    main.strings->push_back(std::move(s));
                }
            }
        }
        if (const toml::node* n = src.get("values")) {
            main.values.emplace();
            if (const toml::array* a = arrayOf(*n, where, "values")) {
                for (const toml::node& e : *a) {
                    const toml::array* v = e.as_array();
                    if (v == nullptr || v->size() != 3) {
                        // A refused row skips both lists below. They must grow together, because
                        // the location at an index belongs to the value row at the same index.
                        error(e, where, "each value row is an array of 3 values");
                        continue;
                    }
                    std::vector<int32_t> row;
                    // A bad value becomes 0 instead of being left out, so each stored row keeps
                    // its 3 columns.
                    for (const toml::node& x : *v) row.push_back(int32(x, where, "value").value_or(0));
                    main.values->push_back(std::move(row));
                    main.valueLocs.push_back(loc(e));
                }
            }
        }
        const bool replace = replaceFlag(src, where);
        // The model holds at most one [main], in an optional and not in a list, so the rules of
        // store are repeated here. A second one without replace = true is dropped and the first
        // stays.
        if (m_.main && !replace) {
            error(src, where,
                  "defined again (first at " + m_.main->loc.file + ":" + std::to_string(m_.main->loc.line) +
                      "); say replace = true to replace it");
            return;
        }
        if (!m_.main && replace) error(src, where, "replace = true, but there is no earlier definition");
        // The whole form is replaced, not merged: if the earlier [main] had strings and the new
        // one has only values, the strings are gone.
        m_.main = std::move(main);
    }

    // Both references are shared by the readers of all sources, which is how later sources see
    // earlier definitions. The model and the diagnostics must outlive the reader.
    Model& m_;
    Diagnostics& diag_;
    std::string file_;
};

}  // namespace

// Walks the string one character at a time. The lead byte tells how many bytes follow and gives
// the top bits of the code point, and each following byte adds six more. For C3 A9, one byte
// follows and the code point is 3 << 6 | 0x29 = 0xE9. An empty string is valid.
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        int more = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte of the character is at i + more and must lie inside the string, so a
        // character cut off at the end is refused before anything beyond it is read.
        if (i + static_cast<size_t>(more) >= s.size()) return false;
        for (int k = 1; k <= more; ++k) {
            const auto d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the number of following bytes and catches code points written longer
        // than needed: C0 80 decodes to 0, below 0x80. The upper limit is needed because lead
        // bytes F5 to F7 pass the mask above, and the last test refuses surrogates.
        if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

void readSources(const std::vector<Source>& sources, Model& model, Diagnostics& diag) {
    // The pointers refer to elements of 'sources', which stays unchanged for the whole call. They
    // carry the file name along with each parsed root.
    std::vector<std::pair<const Source*, toml::table>> parsed;
    for (const Source& s : sources) {
        try {
            parsed.emplace_back(&s, toml::parse(s.text, s.name));
        } catch (const toml::parse_error& e) {
            // A source with a syntax error is reported and left out, while the others are still
            // read. Names that only it defines then show up as unknown in the others.
            diag.error(Loc{s.name, static_cast<int>(e.source().begin.line)}, "", std::string(e.description()));
        }
    }
    // This loop has to finish for all sources before the next one starts. It lets the first source
    // use a slot or value name that only the last one defines.
    for (auto& [source, root] : parsed) Reader(model, diag, source->name).readDefinitions(root);
    for (auto& [source, root] : parsed) {
        Reader(model, diag, source->name).readContent(root);
        // The root is passed as an untyped pointer, which lets model.h do without the TOML
        // library. The compiler cannot check the type, so this must remain the address of a
        // toml::table.
        readAuthoring(&root, source->name, model, diag);
    }
    // After an error the model may hold defaults and shortened rows, so the authoring forms are
    // compiled only when nothing was reported. The test covers everything in diag, including parse
    // errors.
    if (!diag.any()) compileAuthoring(model, diag);
}

}  // namespace tblc
