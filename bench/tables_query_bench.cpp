// Category queries on a generated table file of about 1,000 categories: a
// 13-row property query (a chain, its leaf and a state table) and a 1,024-entry
// list query (six listed tables). Each query opens, reads and closes the file, as
// the settings model's queries do; one iteration is one query.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillet/quillet.h"
#include "quillet/writer.h"

namespace {

namespace w = quillet::writer;

// As a row key this matches whatever the query gives for that field.
constexpr int32_t kWildcard = -32768;
constexpr int kCategories = 1000;
constexpr int32_t kFirstCategory = 3000;
constexpr int32_t kPropertyCategory = 3022;
constexpr int32_t kListCategory = 3999;
// Also the capacity of the result buffer, so the full list just fits.
constexpr int kListLength = 1024;
constexpr int kControl = 5;
constexpr int kPage = 3;

w::Row row(std::vector<int32_t> keys, std::vector<int32_t> values) {
    return w::Row{std::move(keys), w::integerData(4, values)};
}

// The element count isn't derived from the rows: a caller whose rows don't hold three values has
// to pass their width, as the chain (1) and the index (6) do.
w::TableSpec table(int16_t mode, std::vector<int32_t> map, std::vector<w::Row> rows, int16_t elements = 3) {
    w::TableSpec t;
    t.mode = mode;
    t.map = std::move(map);
    t.rows = std::move(rows);
    t.elementsPerRow = elements;
    return t;
}

// The file: per category a property table keyed on the control (12 rows for
// each of 8 controls) and a state table of mode first; category 3022 reaches its
// properties through a chain on the control; the last category lists six tables
// holding a 1,024-entry list.
std::vector<uint8_t> generate() {
    std::vector<w::FileEntry> entries;
    // The scramble keys come from the id, so a block is only readable under the id it was added
    // with.
    auto add = [&](int32_t id, const w::TableSpec& t) {
        w::Bytes b = w::layoutBlock(t);
        w::scrambleBlock(b, w::keysForId(id));
        entries.push_back(w::FileEntry{8, id, std::move(b)});
    };
    add(1000, table(1, {}, {row({}, {0, 1})}, 2));
    // Built in a lambda because the element type has to be changed after table() has filled in the
    // rest.
    add(1001, [] {
        w::TableSpec t = table(3, {}, {w::Row{{}, w::recordData(1, "Orbellina", 9000)}}, 1);
        t.elementType = 264;
        return t;
    }());
    add(1002, table(3, {}, {row({}, {1, 23, 0})}));

    constexpr int kListTables = 6;
    std::vector<w::Row> index;
    int32_t next = 10000;
    for (int c = 0; c < kCategories; ++c) {
        const int32_t category = kFirstCategory + c;
        std::vector<int32_t> listed;
        if (category == kListCategory) {
            // `done` runs on across the tables while `rows` starts afresh, so 1,024 entries split
            // into five tables of 200 and a sixth of 24.
            for (int t = 0, done = 0; t < kListTables; ++t) {
                std::vector<w::Row> rows;
                for (; done < kListLength && static_cast<int>(rows.size()) < 200; ++done) {
                    rows.push_back(row({kWildcard}, {46, 4000 + done, done == 0 ? 9002 : 9000}));
                }
                listed.push_back(next);
                add(next++, table(3, {kPage}, std::move(rows)));
            }
        } else {
            std::vector<w::Row> props;
            for (int control = 0; control < 8; ++control) {
                for (int p = 0; p < 12; ++p) props.push_back(row({3570 + control}, {p, 3400 + p, 0}));
            }
            const int32_t propsId = next++;
            add(propsId, table(3, {kControl}, std::move(props)));
            if (category == kPropertyCategory) {
                const int32_t chainId = next++;
                std::vector<w::Row> links;
                // All eight control values lead to the same property table, and the category lists
                // the chain in its place, so the query has to take the extra step.
                for (int control = 0; control < 8; ++control) links.push_back(row({3570 + control}, {propsId}));
                add(chainId, table(0, {kControl}, std::move(links), 1));
                listed.push_back(chainId);
            } else {
                listed.push_back(propsId);
            }
            const int32_t stateId = next++;
            // Rows go from the most specific key to the catch-all; as the first match wins, a
            // wildcard row placed higher would hide those below it.
            add(stateId, table(2, {kPage, kControl},
                               {row({8114, 3572}, {0, 4021, 0}), row({kWildcard, 3572}, {0, 4020, 0}),
                                row({kWildcard, kWildcard}, {0, 4000, 0})}));
            listed.push_back(stateId);
        }
        // Index rows have a fixed width: an ordinary category lists two tables and gets four
        // zeros.
        listed.resize(kListTables, 0);
        index.push_back(row({category}, listed));
    }
    add(1003, table(3, {1}, std::move(index), kListTables));
    add(1004, table(3, {1}, {}, kListTables));
    return w::layoutFile(entries);
}

// The generated file in a temporary folder, removed at exit.
struct GeneratedFile {
    std::filesystem::path folder;
    GeneratedFile() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/tables-bench-XXXXXX";
        // mkdtemp rewrites the X's in place, so the path may be taken from the string only after
        // this call.
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        folder = tmpl;
        const std::vector<uint8_t> bytes = generate();
        // The stream is a temporary, closed at the end of this statement and so before any query
        // opens the file.
        std::ofstream(folder / "bench.TBL", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~GeneratedFile() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const std::string& folder() {
    // Made once, on the first call, and shared by both benchmarks and their repeated runs; query()
    // calls this ahead of its loop, so generation isn't timed.
    static const GeneratedFile file;
    static const std::string path = file.folder.string();
    return path;
}

void query(benchmark::State& state, int32_t category, std::vector<tagCSCommonV> conditions, int expected) {
    const std::string& dir = folder();
    std::vector<tagCSCommonV> results(kListLength);
    for (auto _ : state) {
        const int n = CSGetCategoryInfoV("bench.TBL", dir.c_str(), category, conditions.data(), results.data(),
                                         static_cast<int16_t>(conditions.size()), kListLength);
        // A wrong row count ends the run as an error, so a query that fails early can't pass for a
        // fast one.
        if (n != expected) {
            state.SkipWithError(("query gave " + std::to_string(n)).c_str());
            break;
        }
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["rows"] = expected;
}

// Control 3572 is the third of the eight: its 12 property rows plus one state row make 13.
void BM_PropertyQuery(benchmark::State& state) { query(state, kPropertyCategory, {{kControl, 3572, 0}}, 13); }
BENCHMARK(BM_PropertyQuery)->Unit(benchmark::kMicrosecond);

// With no conditions given, the wildcard page keys let all 1,024 rows through.
void BM_ListQuery(benchmark::State& state) { query(state, kListCategory, {}, kListLength); }
BENCHMARK(BM_ListQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
