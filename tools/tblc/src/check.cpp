// Checks of the whole model: ids, references, chains, and what each category
// gives for every condition set. Long listed tables are split here.
#include <algorithm>
#include <map>
#include <set>

#include "model.h"

namespace tblc {
namespace {

std::string at(const Loc& l) { return l.file + ":" + std::to_string(l.line); }

// These ids belong to the tables emitFile() writes itself, so neither an explicit nor an allocated
// id may fall there.
bool reserved(int32_t id) { return id >= 1000 && id <= 1005; }

// True when one set of slot values can satisfy both conditions: for every slot
// they both name, they name the same value.
bool compatible(const std::vector<std::pair<int, int32_t>>& a, const std::vector<std::pair<int, int32_t>>& b) {
    // One map takes both lists, and a later value for a slot must agree with the first. {5=1} and
    // {6=2} are compatible because one set can hold both; {5=1} and {5=2} are not.
    std::map<int, int32_t> need;
    for (const auto* list : {&a, &b}) {
        for (const auto& [slot, value] : *list) {
            auto [it, fresh] = need.emplace(slot, value);
            if (!fresh && it->second != value) return false;
        }
    }
    return true;
}

// Wildcards constrain nothing, so they are dropped: with keys on slots 4 and 7, a row (*, 9)
// yields only (7, 9).
std::vector<std::pair<int, int32_t>> conditionsOf(const Table& t, const TableRow& r) {
    std::vector<std::pair<int, int32_t>> out;
    for (size_t j = 0; j < r.when.size() && j < t.keys.size(); ++j) {
        if (!r.when[j].wildcard) out.emplace_back(t.keys[j], r.when[j].value);
    }
    return out;
}

// `slots` is indexed by slot number, not by key position, so it must reach past the largest slot
// in t.keys, and r.when needs an entry for every key. In a table without keys, every row matches.
bool matches(const Table& t, const TableRow& r, const std::vector<int32_t>& slots) {
    for (size_t j = 0; j < t.keys.size(); ++j) {
        if (!r.when[j].wildcard && r.when[j].value != slots[t.keys[j]]) return false;
    }
    return true;
}

// Checks one model and changes it on the way: it fills in ids and resolved references, adds
// generated tables and splits long ones. An instance serves one run(), since a second would append
// the listed ids again.
class Checker {
  public:
    Checker(Model& m, Diagnostics& d) : m_(m), d_(d) {}

    // Each stage relies on those before it, hence the returns between them: references resolve to
    // ids, and the chain walks need resolved references. Stages between two returns all run, so
    // one pass can report several independent errors.
    void run() {
        if (!m_.format) d_.error(m_.formatLoc, "", "no 'format': the format table needs the format type");
        checkRowCounts();
        assignIds();
        if (d_.any()) return;
        resolve();
        if (d_.any()) return;
        checkTables();
        checkChains();
        checkBinaries();
        // A cyclic chain has to stop the run here: evaluate() follows next ids until it meets a
        // table that is not a chain, and would never end on a cycle.
        if (d_.any()) return;
        for (Category& c : m_.categories) checkCategoryKinds(c);
        if (d_.any()) return;
        addEmptyLeaves();
        for (Category& c : m_.categories) evaluate(c);
        if (d_.any()) return;
        split();
    }

  private:
    // The tables the compiler makes hold at most 32767 rows too.
    void checkRowCounts() {
        for (bool strings : {false, true}) {
            const auto n = std::count_if(m_.categories.begin(), m_.categories.end(),
                                         [&](const Category& c) { return c.strings == strings; });
            if (n > kMaxRows) {
                d_.error(m_.categories.back().loc, "",
                         std::to_string(n) + (strings ? " string" : " value") + " categories are more than 32767");
            }
        }
        // 16383 binaries make 32766 rows, which fits; one more makes 32768, which does not.
        if (m_.binaries.size() > kMaxRows / 2) {
            d_.error(m_.binaries.back().loc, "",
                     std::to_string(m_.binaries.size()) + " binaries are more than 16383 (two rows each)");
        }
        if (m_.main && m_.main->strings && m_.main->strings->size() > kMaxRows) {
            d_.error(m_.main->loc, "[main]", std::to_string(m_.main->strings->size()) + " strings are more than 32767");
        }
        if (m_.main && m_.main->values && m_.main->values->size() > kMaxRows) {
            d_.error(m_.main->loc, "[main]", std::to_string(m_.main->values->size()) + " values are more than 32767");
        }
    }

    // ---- ids ----

    void assignIds() {
        std::map<int32_t, Loc> used;
        // An absent id passes and is allocated later. A rejected id is not recorded, so messages
        // about duplicates keep pointing at the first use. Tables and trees share one map because
        // both become blocks of the same file, ordered by id.
        auto claim = [&](std::optional<int32_t> id, const Loc& loc, const std::string& label) {
            if (!id) return;
            if (*id < 1) {
                d_.error(loc, label, "ids are 1 or more");
            } else if (reserved(*id)) {
                d_.error(loc, label, "id " + std::to_string(*id) + " is reserved (1000-1005)");
            } else if (auto it = used.find(*id); it != used.end()) {
                d_.error(loc, label, "id " + std::to_string(*id) + " is already used at " + at(it->second));
            } else {
                used.emplace(*id, loc);
            }
        };
        for (const Table& t : m_.tables) claim(t.explicitId, t.loc, t.label());
        for (const Tree& t : m_.trees) claim(t.explicitId, t.loc, t.label());
        for (Table& t : m_.tables) t.id = t.explicitId.value_or(0);
        for (Tree& t : m_.trees) t.id = t.explicitId.value_or(0);
        // allocate() consults used_, so all explicit ids must be in it before the first
        // allocation; otherwise an allocated id could equal an explicit one.
        used_ = used;

        // Named ones without an id, in the order of their names.
        std::vector<Table*> tables;
        for (Table& t : m_.tables) {
            if (!t.explicitId) tables.push_back(&t);
        }
        // Sorting by name makes allocated ids independent of the order in which the tables are
        // declared.
        std::sort(tables.begin(), tables.end(), [](const Table* a, const Table* b) { return a->name < b->name; });
        for (Table* t : tables) t->id = allocate(t->loc);
        std::vector<Tree*> trees;
        for (Tree& t : m_.trees) {
            if (!t.explicitId) trees.push_back(&t);
        }
        std::sort(trees.begin(), trees.end(), [](const Tree* a, const Tree* b) { return a->name < b->name; });
        for (Tree* t : trees) t->id = allocate(t->loc);
    }

    int32_t allocate(const Loc& loc) {
        while (used_.count(next_) || reserved(next_)) ++next_;
        used_.emplace(next_, loc);
        return next_++;
    }

    // ---- references ----

    Table* table(const Ref& r) {
        // A reference with a name is looked up by name, any other by id. The scan reads the tables
        // directly because byId_ is not filled until resolve() ends.
        for (Table& t : m_.tables) {
            if (r.name.empty() ? t.id == r.id : t.name == r.name) return &t;
        }
        return nullptr;
    }

    Table* tableById(int32_t id) {
        auto it = byId_.find(id);
        return it == byId_.end() ? nullptr : &m_.tables[it->second];
    }

    // Positions are stored rather than pointers, so entries stay right when the table list grows.
    // A table added since the last call is not found until the next one.
    void index() {
        byId_.clear();
        for (size_t i = 0; i < m_.tables.size(); ++i) byId_[m_.tables[i].id] = i;
    }

    void resolve() {
        for (Table& t : m_.tables) {
            for (TableRow& r : t.rows) {
                if (!r.next) continue;
                if (const Table* n = table(*r.next)) {
                    r.nextId = n->id;
                } else {
                    d_.error(r.loc, t.label(), "next table " + r.next->text() + " is not defined");
                }
            }
        }
        for (Category& c : m_.categories) {
            for (const Ref& r : c.tables) {
                if (const Table* t = table(r)) {
                    // Order matters: evaluate() and split() treat the order of this list as the
                    // order of the category's rows.
                    c.listed.push_back(t->id);
                } else {
                    d_.error(r.loc, c.label(), "listed table " + r.text() + " is not defined");
                }
            }
        }
        for (Binary& b : m_.binaries) {
            auto it = std::find_if(m_.trees.begin(), m_.trees.end(), [&](const Tree& t) {
                return b.tree.name.empty() ? t.id == b.tree.id : t.name == b.tree.name;
            });
            if (it == m_.trees.end()) {
                d_.error(b.tree.loc, b.label(), "tree " + b.tree.text() + " is not defined");
            } else {
                b.treeId = it->id;
                b.under = it->under;
            }
        }
        index();
    }

    // ---- tables and chains ----

    void checkTables() {
        for (const Table& t : m_.tables) {
            if (t.fallback) {
                // all_of holds for an empty key list, so a table without keys passes once it has a
                // row; a table without rows fails.
                const bool ok = !t.rows.empty() && std::all_of(t.rows.back().when.begin(), t.rows.back().when.end(),
                                                               [](const Key& k) { return k.wildcard; });
                if (!ok) d_.error(t.loc, t.label(), "a fallback table's last row must have \"*\" for every key");
            }
            if (t.mode != Mode::Chain) continue;
            // No two rows of a chain may match one condition set.
            for (size_t i = 0; i < t.rows.size(); ++i) {
                for (size_t j = i + 1; j < t.rows.size(); ++j) {
                    // Rows (5, *) and (*, 3) clash, as the values 5 and 3 together satisfy both.
                    // Disjoint rows give each condition set at most one next table.
                    if (compatible(conditionsOf(t, t.rows[i]), conditionsOf(t, t.rows[j]))) {
                        d_.error(t.rows[j].loc, t.label(),
                                 "ambiguous chain: this row and the row at " + at(t.rows[i].loc) +
                                     " can match the same conditions");
                        i = t.rows.size();
                        break;
                    }
                }
            }
        }
    }

    // Longest run of chain tables from `t`; -1 after reporting a cycle.
    int chainDepth(const Table& t, std::vector<int32_t>& path, std::map<int32_t, int>& memo) {
        // Only chain tables count: a chain leading to a chain that leads to a plain table has
        // depth 2.
        if (t.mode != Mode::Chain) return 0;
        if (auto it = memo.find(t.id); it != memo.end()) return it->second;
        // `path` holds just the tables on the current descent, so two rows leading to one target
        // are no cycle, but meeting a table that is still open is.
        if (std::find(path.begin(), path.end(), t.id) != path.end()) {
            std::string cycle;
            for (auto it = std::find(path.begin(), path.end(), t.id); it != path.end(); ++it) {
                cycle += tableById(*it)->label() + " -> ";
            }
            d_.error(t.loc, t.label(), "cyclic chain: " + cycle + t.label());
            return -1;
        }
        path.push_back(t.id);
        int deepest = 0;
        for (const TableRow& r : t.rows) {
            const Table* n = tableById(r.nextId);
            const int d = n ? chainDepth(*n, path, memo) : 0;
            if (d < 0) {
                path.pop_back();
                return -1;
            }
            deepest = std::max(deepest, d);
        }
        path.pop_back();
        memo[t.id] = deepest + 1;
        return deepest + 1;
    }

    void checkChains() {
        // All starting tables share the memo, so a common target is walked once, while each start
        // gets an empty path. The first cycle or overlong chain ends the check, as later starts
        // could run into the same one.
        std::map<int32_t, int> memo;
        for (const Table& t : m_.tables) {
            std::vector<int32_t> path;
            const int depth = chainDepth(t, path, memo);
            if (depth < 0) return;
            if (depth > kMaxChainLinks) {
                d_.error(t.loc, t.label(), "chains run " + std::to_string(depth) + " tables deep, more than 32");
                return;
            }
        }
    }

    void checkBinaries() {
        for (size_t i = 0; i < m_.binaries.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                const Binary& a = m_.binaries[j];
                const Binary& b = m_.binaries[i];
                if (a.id != b.id) continue;
                // Binaries may share an id if their conditions exclude each other. Slot 5 = 1 and
                // slot 5 = 2 can stand side by side; slot 5 = 1 and slot 6 = 2 cannot, since one
                // set may hold both.
                const std::vector<std::pair<int, int32_t>> ca(a.when.begin(), a.when.end());
                const std::vector<std::pair<int, int32_t>> cb(b.when.begin(), b.when.end());
                if (compatible(ca, cb)) {
                    d_.error(b.loc, b.label(), "can match the same conditions as the binary at " + at(a.loc));
                }
            }
        }
    }

    // Every table a listed table leads to through chains (itself included).
    void reach(const Table& t, std::vector<const Table*>& out) {
        // `out` doubles as the visited list. It ends the walk at shared targets and lets a caller
        // gather the union over several listed tables by passing the same list.
        if (std::find(out.begin(), out.end(), &t) != out.end()) return;
        out.push_back(&t);
        if (t.mode != Mode::Chain) return;
        for (const TableRow& r : t.rows) {
            if (const Table* n = tableById(r.nextId)) reach(*n, out);
        }
    }

    // ---- categories ----

    void checkCategoryKinds(Category& c) {
        if (c.listed.size() > kMaxListed) {
            d_.error(c.loc, c.label(), std::to_string(c.listed.size()) + " listed tables are more than 127");
        }
        for (int32_t id : c.listed) {
            std::vector<const Table*> all;
            reach(*tableById(id), all);
            for (const Table* t : all) {
                // A chain's own rows only name next tables, so the kind is judged at the tables it
                // leads to.
                if (t->mode == Mode::Chain) continue;
                const bool ok = c.strings ? !isInteger(t->type) : isInteger(t->type);
                if (!ok) {
                    d_.error(c.loc, c.label(),
                             "lists " + tableById(id)->label() + (t->id != id ? ", which leads to " + t->label() : "") +
                                 ", a table of " + (c.strings ? "values" : "strings"));
                }
            }
        }
    }

    // A category listing no tables gets one empty table of its kind, so that its
    // index row does not start with 0.
    void addEmptyLeaves() {
        for (Category& c : m_.categories) {
            if (!c.listed.empty()) continue;
            Table t;
            t.loc = c.loc;
            t.mode = Mode::All;
            t.type = c.strings ? Type::Record : Type::Int32;
            t.generated = true;
            t.id = allocate(c.loc);
            c.listed.push_back(t.id);
            m_.tables.push_back(std::move(t));
        }
        // The new tables are not in byId_ yet, and evaluate() dereferences what tableById()
        // returns for them.
        index();
    }

    struct SlotValues {
        int slot;
        std::vector<int32_t> values;  // distinct key values, then one other value
    };

    static std::string describe(const std::vector<SlotValues>& slots, const std::vector<size_t>& pick) {
        if (slots.empty()) return "for every condition set";
        std::string out = "when ";
        for (size_t i = 0; i < slots.size(); ++i) {
            if (i > 0) out += ", ";
            out += "slot " + std::to_string(slots[i].slot) + " = ";
            out += pick[i] + 1 == slots[i].values.size() ? "any other value" : std::to_string(slots[i].values[pick[i]]);
        }
        return out;
    }

    // Runs the category's query for every condition set built from the distinct
    // key values of each slot its tables read, plus one other value per slot.
    void evaluate(Category& c) {
        // Keys compare for equality, so all values that no row names behave alike and one of them
        // can answer for the rest. Three named values in one slot and one in another give 4 * 2 =
        // 8 sets to run.
        std::vector<const Table*> listed;
        std::vector<const Table*> all;
        for (int32_t id : c.listed) {
            listed.push_back(tableById(id));
            reach(*listed.back(), all);
        }
        std::map<int, std::set<int32_t>> distinct;
        for (const Table* t : all) {
            for (size_t j = 0; j < t->keys.size(); ++j) {
                if (t->keys[j] == 1) continue;  // holds the category
                std::set<int32_t>& s = distinct[t->keys[j]];
                for (const TableRow& r : t->rows) {
                    if (!r.when[j].wildcard) s.insert(r.when[j].value);
                }
            }
        }
        std::vector<SlotValues> slots;
        int64_t sets = 1;
        for (auto& [slot, values] : distinct) {
            SlotValues sv{slot, std::vector<int32_t>(values.begin(), values.end())};
            // Counts down to a number no row names for this slot: with -1 and -2 taken it becomes
            // -3.
            int32_t other = -1;
            while (values.count(other)) --other;
            sv.values.push_back(other);
            sets *= static_cast<int64_t>(sv.values.size());
            // Tested after each factor, so the product is cut off long before int64_t could
            // overflow. The return leaves most_ unfilled for this category, but the error ends the
            // run before split() reads it.
            if (sets > kMaxConditionSets) {
                d_.error(c.loc, c.label(),
                         "its tables are too large to check (over 1000000 condition sets); split them into "
                         "tables keyed on fewer slots or values");
                return;
            }
            slots.push_back(std::move(sv));
        }

        // Slots that no reachable table reads stay at -1 and are never compared. Slot 1 holds the
        // category id for the whole walk.
        std::vector<int32_t> values(kSlots, -1);
        values[1] = c.id;
        std::vector<size_t> pick(slots.size(), 0);
        // Results are keyed by the category's address, so m_.categories must not grow or be
        // reordered before split() has read them.
        std::vector<int64_t>& most = most_[&c];
        most.assign(listed.size(), 0);
        std::vector<std::string>& mostWhen = mostWhen_[&c];
        mostWhen.assign(listed.size(), "");
        // One flag per rule keeps a single mistake from being reported again for each of up to a
        // million sets.
        bool reportedCapacity = false, reportedRows = false, reportedEnd = false;
        for (;;) {
            for (size_t i = 0; i < slots.size(); ++i) values[slots[i].slot] = slots[i].values[pick[i]];

            int64_t total = 0;
            const TableRow* last = nullptr;
            bool failed = false;
            for (size_t i = 0; i < listed.size() && !failed; ++i) {
                const Table* t = listed[i];
                while (t->mode == Mode::Chain && !failed) {
                    const TableRow* hit = nullptr;
                    for (const TableRow& r : t->rows) {
                        // checkTables() rejects overlapping chain rows, so at most one row matches
                        // and scanning on past it changes nothing.
                        if (matches(*t, r, values)) hit = &r;
                    }
                    if (hit == nullptr) {
                        failed = true;  // the query fails for this set; nothing to count
                    } else {
                        t = tableById(hit->nextId);
                    }
                }
                if (failed) break;
                int64_t n = 0;
                for (const TableRow& r : t->rows) {
                    // Whole mode gives all its rows whatever the slots hold, and First mode stops
                    // after one match; otherwise every matching row counts.
                    if (t->mode != Mode::Whole && !matches(*t, r, values)) continue;
                    ++n;
                    // After the last listed table this is the final row the category gives, the
                    // one endsWith is tested against.
                    last = &r;
                    if (t->mode == Mode::First) break;
                }
                if (n > most[i]) {
                    most[i] = n;
                    mostWhen[i] = describe(slots, pick);
                }
                total += n;
            }
            if (!failed) {
                if (c.capacity && total > *c.capacity && !reportedCapacity) {
                    d_.error(c.loc, c.label(),
                             "gives " + std::to_string(total) + " rows, more than its capacity " +
                                 std::to_string(*c.capacity) + ", " + describe(slots, pick));
                    reportedCapacity = true;
                }
                // A set that gives no rows passes; the fixed count applies only when there is a
                // result.
                if (c.rows && total > 0 && total != *c.rows && !reportedRows) {
                    d_.error(c.loc, c.label(),
                             "gives " + std::to_string(total) + " rows, not " + std::to_string(*c.rows) + ", " +
                                 describe(slots, pick));
                    reportedRows = true;
                }
                if (c.endsWith && total > 0 && last->data[1] != *c.endsWith && !reportedEnd) {
                    d_.error(c.loc, c.label(),
                             "its last value is " + std::to_string(last->data[1]) + ", not the end mark " +
                                 std::to_string(*c.endsWith) + ", " + describe(slots, pick));
                    reportedEnd = true;
                }
            }

            // Steps `pick` like an odometer, first slot fastest. With 3 and 2 values it goes
            // (0,0), (1,0), (2,0), (0,1) and so on; once the last slot wraps too, i reaches the
            // end and the walk stops. Without slots there is a single pass.
            size_t i = 0;
            while (i < pick.size() && ++pick[i] == slots[i].values.size()) pick[i++] = 0;
            if (i == pick.size()) break;
        }
    }

    // Splits every listed table that gives more than 200 rows into consecutive
    // tables of at most 200 rows; the categories list the parts in order.
    void split() {
        // A chain row holds a single next id, so it could lead to just one part of a split table.
        std::set<int32_t> chainTargets;
        for (const Table& t : m_.tables) {
            for (const TableRow& r : t.rows) {
                if (r.next) chainTargets.insert(r.nextId);
            }
        }
        std::map<int32_t, std::vector<int32_t>> parts;  // table id -> ids of its parts
        for (Category& c : m_.categories) {
            const std::vector<int64_t>& most = most_[&c];
            for (size_t i = 0; i < c.listed.size(); ++i) {
                // One category over the limit is enough to split a table, and parts.count() keeps
                // a table shared by several categories from being entered twice.
                if (most[i] <= kMaxRowsPerListed || parts.count(c.listed[i])) continue;
                const Table& t = *tableById(c.listed[i]);
                const std::string msg = "gives " + std::to_string(most[i]) + " rows " + mostWhen_[&c][i] +
                                        ", more than the 200 one listed table may give";
                if (t.mode == Mode::Chain) {
                    d_.error(t.loc, t.label(), msg + "; a chain's table cannot be split");
                } else if (chainTargets.count(t.id)) {
                    d_.error(t.loc, t.label(), msg + "; it is also a chain's target, so it cannot be split");
                } else {
                    // The first part keeps the table's own id; the new ids follow in row order.
                    parts[t.id] = {t.id};
                }
            }
        }
        if (d_.any()) return;
        for (auto& [id, ids] : parts) {
            Table& whole = *tableById(id);
            std::vector<TableRow> rows = std::move(whole.rows);
            // 450 rows become parts of 200, 200 and 50. Cutting by rows held rather than rows
            // matched bounds every part, whatever the conditions.
            whole.rows.assign(rows.begin(), rows.begin() + kMaxRowsPerListed);
            for (size_t from = kMaxRowsPerListed; from < rows.size(); from += kMaxRowsPerListed) {
                Table part;
                // Looked up anew on each pass, since the push_back below may move the tables and
                // leave an earlier reference dangling.
                const Table& w = *tableById(id);
                part.loc = w.loc;
                part.name = w.name.empty() ? "" : w.name + " (part " + std::to_string(ids.size() + 1) + ")";
                part.mode = w.mode;
                part.type = w.type;
                part.keys = w.keys;
                part.generated = true;
                part.id = allocate(w.loc);
                const size_t to = std::min(rows.size(), from + kMaxRowsPerListed);
                part.rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                 rows.begin() + static_cast<std::ptrdiff_t>(to));
                ids.push_back(part.id);
                m_.tables.push_back(std::move(part));
                index();
            }
        }
        for (Category& c : m_.categories) {
            std::vector<int32_t> listed;
            // The parts replace the whole table at its position in every category that lists it,
            // including those that stay under the limit, because the original id now holds only
            // the first 200 rows.
            for (int32_t id : c.listed) {
                auto it = parts.find(id);
                if (it == parts.end()) {
                    listed.push_back(id);
                } else {
                    listed.insert(listed.end(), it->second.begin(), it->second.end());
                }
            }
            c.listed = std::move(listed);
            // Checked again because parts lengthen the list: 126 tables, one of them cut into
            // three, become 128.
            if (c.listed.size() > kMaxListed) {
                d_.error(c.loc, c.label(),
                         "lists " + std::to_string(c.listed.size()) +
                             " tables once its long tables are split, more than 127");
            }
        }
    }

    Model& m_;
    Diagnostics& d_;
    std::map<int32_t, Loc> used_;
    int32_t next_ = kFirstAllocatedId;
    std::map<int32_t, size_t> byId_;
    // Most rows each listed table gives under one condition set, by position in the category's
    // list; mostWhen_ describes the set that first gave that many.
    std::map<const Category*, std::vector<int64_t>> most_;
    std::map<const Category*, std::vector<std::string>> mostWhen_;
};

}  // namespace

void checkModel(Model& model, Diagnostics& diag) { Checker(model, diag).run(); }

}  // namespace tblc
