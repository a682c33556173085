/*
 * Gathers dialog rows into named tables and looks up the ids they carry in a map of strings and a
 * folder of images. The tables come from the built-in row sets or from a TOML file; both take the
 * same form, so the check does not care which it gets. Strings must be loaded first, and an empty
 * text counts the same as a missing one. Faults are counted and written out, and the check goes on
 * to the end.
 */
#include "layout_check.h"

#include <toml++/toml.h>

#include <iostream>
#include <set>

namespace lint {

std::vector<NamedRows> BuiltInLayouts() {
    std::vector<NamedRows> out;
    for (layouts::RowSet& set : layouts::EveryRowSet())
        out.push_back({std::string(layouts::Info(set.kind).name), std::move(set.rows)});
    return out;
}

// error must not be null; it is set whenever the result is empty. A file whose rows array has no
// entries is not a failure: it gives one table without rows.
std::vector<NamedRows> ReadRowTable(const std::filesystem::path& file, std::string* error) {
    NamedRows table;
    try {
        const toml::table root = toml::parse_file(file.string());
        table.name = root["name"].value_or(file.filename().string());
        const toml::array* rows = root["rows"].as_array();
        if (!rows) {
            *error = "no rows";
            return {};
        }
        for (const toml::node& node : *rows) {
            const toml::array* r = node.as_array();
            if (!r || r->size() != 5 || !(*r)[4].is_array()) {
                *error = "a row is not [control id, string id, type, value, [options]]";
                return {};
            }
            layouts::OwnedRow row;
            // A cell that can't be read as an integer becomes 0, which for the string id means
            // that there is no text to check.
            row.ctrlId = static_cast<int32_t>((*r)[0].value_or(int64_t{0}));
            row.stringId = static_cast<int32_t>((*r)[1].value_or(int64_t{0}));
            row.type = static_cast<int32_t>((*r)[2].value_or(int64_t{0}));
            row.value = static_cast<int32_t>((*r)[3].value_or(int64_t{0}));
            for (const toml::node& o : *(*r)[4].as_array())
                row.options.push_back(static_cast<int32_t>(o.value_or(int64_t{0})));
            table.rows.push_back(std::move(row));
        }
    } catch (const toml::parse_error& e) {
        *error = std::string(e.description());
        return {};
    }
    return {table};
}

int CheckLayoutNames(const std::vector<NamedRows>& tables, const std::map<uint32_t, std::string>& strings,
                     const std::filesystem::path& images) {
    std::set<std::string> reported;
    int faults = 0;
    // The same fault is counted once per layout: an entry without text in three menus of one
    // layout adds 1, and another layout with that entry adds 1 more.
    auto fault = [&](const std::string& table, const std::string& what) {
        if (!reported.insert(table + ": " + what).second) return;
        ++faults;
        std::cerr << "model-lint: layout " << table << ": " << what << "\n";
    };
    auto text = [&](int32_t id) -> const std::string* {
        const auto it = strings.find(static_cast<uint32_t>(id));
        return it == strings.end() || it->second.empty() ? nullptr : &it->second;
    };
    for (const NamedRows& table : tables) {
        for (const layouts::OwnedRow& row : table.rows) {
            if (row.stringId != 0 && !text(row.stringId))
                fault(table.name, "string " + std::to_string(row.stringId) + " has no English text");
            if (row.type == layouts::kPopUp) {
                for (int32_t id : row.options) {
                    if (!text(id)) fault(table.name, "menu entry " + std::to_string(id) + " has no English text");
                }
            }
            if (const int32_t picture = layouts::PictureStringId(row)) {
                // The string's text is the file's base name: "Tray" needs Tray.svg directly in
                // images. A name with a slash is a fault without a look at the disk, as it would
                // lead to another folder.
                const std::string* name = text(picture);
                if (!name) {
                    fault(table.name, "picture string " + std::to_string(picture) + " has no English text");
                } else if (name->find('/') != std::string::npos ||
                           !std::filesystem::is_regular_file(images / (*name + ".svg"))) {
                    fault(table.name,
                          "picture \"" + *name + "\" (string " + std::to_string(picture) + ") has no image");
                }
            }
        }
    }
    return faults;
}

}  // namespace lint
