// The table compiler: TOML sources in, one table file out. Used by the tblc
// program and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tblc {

// One source: a name for messages (usually its path) and its text.
struct Source {
    std::string name;
    std::string text;
};

struct Options {
    bool clear = false;  // write every block with keys 0 (readable in a hex dump)
};

// A refusal: where it is and what is wrong.
struct Diagnostic {
    std::string file;
    int line = 0;
    std::string where;  // "table 'x'", "category 3022", ... or empty
    std::string message;
    // "file:line: where: message"
    std::string text() const;
};

struct Result {
    std::vector<uint8_t> bytes;  // the table file; empty when refused
    std::vector<Diagnostic> errors;
    bool ok() const { return errors.empty(); }
};

// Compiles the sources in order: later sources add to earlier ones.
Result compile(const std::vector<Source>& sources, const Options& options = {});

// Reads the files and compiles them; an unreadable file is an error.
Result compileFiles(const std::vector<std::string>& paths, const Options& options = {});

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(std::string_view s);

}  // namespace tblc
