// Helpers of the table tests: building table files with the writer.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orbtest/sandbox.h"
#include "quillet/block.h"
#include "quillet/writer.h"

namespace tabletest {

using quillet::writer::Bytes;
using quillet::writer::FileEntry;
using quillet::writer::Row;
using quillet::writer::TableSpec;

inline Bytes scrambled(const TableSpec& spec, int32_t id) {
    Bytes b = quillet::writer::layoutBlock(spec);
    quillet::writer::scrambleBlock(b, quillet::writer::keysForId(id));
    return b;
}

// Rows of three int32 elements keyed on `keys`.
inline Row row(std::vector<int32_t> keys, std::vector<int32_t> values, int type = 4) {
    return Row{std::move(keys), quillet::writer::integerData(type, values)};
}

inline TableSpec table(int16_t mode, std::vector<int32_t> map, std::vector<Row> rows, int16_t type = 4,
                       int16_t elements = 3) {
    TableSpec t;
    t.mode = mode;
    t.map = std::move(map);
    t.rows = std::move(rows);
    t.elementType = type;
    t.elementsPerRow = elements;
    return t;
}

// Format table {e0, type}, a whole table of int32.
inline TableSpec formatTable(int32_t e0 = 0, int32_t type = 1) {
    TableSpec t =
        table(quillet::kModeWhole, {},
              {Row{{}, quillet::writer::integerData(4, {e0})}, Row{{}, quillet::writer::integerData(4, {type})}}, 4, 1);
    return t;
}

// Chain table row: keys, then the next table id.
inline Row link(std::vector<int32_t> keys, int32_t next) { return row(std::move(keys), {next}); }
inline TableSpec chain(std::vector<int32_t> map, std::vector<Row> rows) {
    return table(quillet::kModeChain, std::move(map), std::move(rows), 4, 1);
}

class FileBuilder {
  public:
    FileBuilder& add(int32_t id, const TableSpec& spec, int32_t tag = 8) {
        entries_.push_back(FileEntry{tag, id, scrambled(spec, id)});
        return *this;
    }
    FileBuilder& raw(int32_t id, Bytes block, int32_t tag = 8) {
        entries_.push_back(FileEntry{tag, id, std::move(block)});
        return *this;
    }
    Bytes bytes() const { return quillet::writer::layoutFile(entries_); }
    // Writes the file into the sandbox; returns its folder.
    std::string write(const std::string& name) const { return writeBytes(name, bytes()); }

    static std::string folder() { return (orbtest::sandboxRoot() / "tables").string(); }
    static std::string writeBytes(const std::string& name, const Bytes& b) {
        std::filesystem::create_directories(folder());
        std::ofstream(folder() + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return folder();
    }

  private:
    std::vector<FileEntry> entries_;
};

// An open file that closes itself.
struct File {
    FILE* f;
    explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rb")) {}
    ~File() {
        if (f) std::fclose(f);
    }
};

}  // namespace tabletest
