// model-lint's check of the built-in dialog layouts: every string id a row
// names has an English text, and every picture a row names has its image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "layouts/layouts.h"

namespace lint {

struct NamedRows {
    std::string name;
    std::vector<layouts::OwnedRow> rows;
};

// Every row set of the built-in layouts, named by layout.
std::vector<NamedRows> BuiltInLayouts();

// A fixture row table: TOML with a `name` and `rows`, each row an array
// [control id, string id, type, value, [options]]. Empty on a bad file.
std::vector<NamedRows> ReadRowTable(const std::filesystem::path& file, std::string* error);

// The number of faults found; each is written to stderr.
int CheckLayoutNames(const std::vector<NamedRows>& tables, const std::map<uint32_t, std::string>& strings,
                     const std::filesystem::path& images);

}  // namespace lint
