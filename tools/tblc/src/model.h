// What the sources describe, after names are resolved: the compiler's model of
// one table file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tblc/compiler.h"

namespace tblc {

constexpr int kSlots = 300;
constexpr int kMaxKeys = 16;
constexpr int kMaxRows = 32767;
constexpr int kMaxRowsPerListed = 200;
constexpr int kMaxListed = 127;
constexpr int kMaxChainLinks = 32;
constexpr int kMaxTreeDepth = 16;
constexpr int64_t kMaxConditionSets = 1000000;
constexpr int32_t kWildcard = -32768;
constexpr int32_t kFirstAllocatedId = 2000;
constexpr int32_t kListEntry = 9000;
constexpr int32_t kDefaultEntry = 9002;

struct Loc {
    std::string file;
    int line = 0;
};

// A reference to a table or tree, by name or by id.
struct Ref {
    Loc loc;
    std::string name;  // empty: by id
    int32_t id = 0;
    std::string text() const { return name.empty() ? std::to_string(id) : "'" + name + "'"; }
};

enum class Mode : int16_t { Chain = 0, Whole = 1, First = 2, All = 3 };
enum class Type : int16_t { Int8 = 1, Int16 = 2, Int32 = 4, Text = 256, Record = 264 };

inline bool isInteger(Type t) { return t == Type::Int8 || t == Type::Int16 || t == Type::Int32; }

struct Key {
    bool wildcard = false;
    int32_t value = 0;
};

struct TableRow {
    Loc loc;
    std::vector<Key> when;
    std::vector<int32_t> data;  // integer rows: 3 values
    std::string text;           // text and record rows
    int32_t key = 0;            // record rows
    int32_t flag = 0;           // record rows
    std::optional<Ref> next;    // chain rows
    int32_t nextId = 0;         // chain rows, resolved
};

struct Table {
    Loc loc;
    std::string name;
    std::optional<int32_t> explicitId;
    int32_t id = 0;  // final id
    Mode mode = Mode::All;
    Type type = Type::Int32;
    std::vector<int> keys;  // slot of each key column
    bool fallback = false;
    std::vector<TableRow> rows;
    bool generated = false;  // made by the compiler (a split part or an empty leaf)
    std::string label() const {
        return name.empty() ? "table " + std::to_string(explicitId.value_or(id)) : "table '" + name + "'";
    }
};

struct Category {
    Loc loc;
    int32_t id = 0;
    bool strings = false;
    std::optional<int64_t> capacity;
    std::optional<int64_t> rows;
    std::optional<int32_t> endsWith;
    std::vector<Ref> tables;
    std::vector<int32_t> listed;  // resolved ids, in order, after splitting
    std::string label() const { return "category " + std::to_string(id) + (strings ? " (string)" : " (value)"); }
};

struct TreeNode;

struct TreeItem {
    enum Kind { Array, Bytes, SubTree, Empty } kind = Array;
    Loc loc;
    int width = 1;
    std::vector<int64_t> values;  // arrays
    std::vector<uint8_t> bytes;   // byte strings
    std::shared_ptr<TreeNode> sub;
};

struct TreeNode {
    bool scramble = false;
    bool lzw = false;
    bool delta = false;
    std::vector<TreeItem> entries;
};

struct Tree {
    Loc loc;
    std::string name;
    std::optional<int32_t> explicitId;
    int32_t id = 0;
    int32_t under = 12;
    TreeNode root;
    std::string label() const {
        return name.empty() ? "tree " + std::to_string(explicitId.value_or(id)) : "tree '" + name + "'";
    }
};

struct Binary {
    Loc loc;
    int32_t id = 0;
    std::map<int, int32_t> when;  // slot -> value
    Ref tree;
    int32_t treeId = 0;  // resolved
    int32_t under = 12;  // the tree's list
    std::string label() const { return "binary " + std::to_string(id); }
};

struct MainString {
    Loc loc;
    int32_t key = 0;
    std::string text;
    int32_t flag = 0;
};

struct MainTables {
    Loc loc;
    std::optional<std::vector<MainString>> strings;
    std::optional<std::vector<std::vector<int32_t>>> values;
    std::vector<Loc> valueLocs;
};

// The authoring forms: pages, controls and their rules, compiled into the
// settings model's low-level tables (see authoring.cpp).
struct AuthorControl {
    Loc loc;
    std::string name;
    int32_t id = 0;
    int32_t type = 0;
    int32_t caption = 0;
    int32_t slot = 0;
    int32_t value = 0;
    int32_t visible = 4000;
    int32_t enable = 4020;
    int32_t uiidStart = 0x7FFFFFFF;
    int32_t uiidEnd = 0x7FFFFFFF;
    int32_t special = 4056;
    int32_t save = 0;
    int32_t async = 0;
    bool hasValues = false;
    std::vector<int32_t> values;  // the values it can take, when declared
};

struct AuthorInput {
    Loc loc;
    std::string text;     // as written: "page:control" or "slot:name"
    std::string key;      // the name its cases use in 'when'
    int32_t page = 0;     // 3328 this page, 3329 the scan page, a page id; 0 for a bare slot
    std::string control;  // control name; empty for a bare slot
    int slot = 0;
};

struct AuthorCase {
    Loc loc;
    std::map<std::string, std::vector<int32_t>> when;  // input key -> accepted values
    std::vector<int32_t> items;                        // list rules
    std::vector<std::string> texts;                    // strings rules
    std::optional<int32_t> def;
    std::optional<std::string> textDefault;
    std::optional<int32_t> visible, enable, value;  // state rules
};

enum class RuleKind { List, State, Strings };

struct AuthorRule {
    Loc loc;
    RuleKind kind = RuleKind::List;
    std::string control;
    std::vector<AuthorInput> by;
    std::vector<int32_t> perPage;  // empty: every page holding the control
    bool combine = false;          // every matching case gives its rows, not only the first
    std::vector<AuthorCase> cases;
    int32_t category = 0;
};

struct AuthorPage {
    Loc loc;
    int32_t id = 0;
    bool build = true;  // listed in the start-up page list (3000)
    bool push = false;  // a push page
    std::vector<std::string> controls;
    std::vector<Loc> controlLocs;
};

struct AuthorApp {
    Loc loc;
    std::string control;
    std::string text;
};

struct Authoring {
    bool any = false;
    Loc loc;
    std::vector<AuthorPage> pages;
    std::vector<AuthorControl> controls;  // in order of definition
    std::vector<AuthorRule> rules;
    std::vector<std::string> perDocument;
    Loc perDocumentLoc;
    std::vector<AuthorApp> insurance;
    std::string appFhw, appNone, appPrinter;
};

struct Model {
    Authoring authoring;
    std::optional<int32_t> format;
    Loc formatLoc;
    bool clear = false;
    std::map<std::string, int> slots;
    std::map<std::string, int32_t> names;
    std::vector<Table> tables;
    std::vector<Category> categories;
    std::vector<Tree> trees;
    std::vector<Binary> binaries;
    std::optional<MainTables> main;
};

// Collects the refusals of one compilation.
class Diagnostics {
  public:
    void error(const Loc& loc, std::string where, std::string message) {
        errors.push_back(Diagnostic{loc.file, loc.line, std::move(where), std::move(message)});
    }
    bool any() const { return !errors.empty(); }
    std::vector<Diagnostic> errors;
};

// Reads the sources into the model (names resolved, forms checked).
void readSources(const std::vector<Source>& sources, Model& model, Diagnostics& diag);

// Reads the authoring forms of one parsed source (called for each source in order).
void readAuthoring(const void* tomlRoot, const std::string& file, Model& model, Diagnostics& diag);

// Compiles the authoring forms into tables and categories, with their checks.
void compileAuthoring(Model& model, Diagnostics& diag);

// Gives every table and tree its id, splits long listed tables and checks what
// the tables give for every condition set.
void checkModel(Model& model, Diagnostics& diag);

// The table file of a checked model.
std::vector<uint8_t> emitFile(const Model& model, bool clear);

}  // namespace tblc
