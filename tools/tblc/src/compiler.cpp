/*
 * Turns table sources into the bytes of a table file, or into a list of errors. compileFiles()
 * reads the paths and hands their texts to compile(), which fills one model, checks it and writes
 * it. Checking and writing happen only while no error has been reported, so a result gets either
 * bytes or errors.
 */
#include "tblc/compiler.h"

#include <fstream>
#include <sstream>

#include "model.h"

namespace tblc {

std::string Diagnostic::text() const {
    std::string out = file + ":" + std::to_string(line) + ": ";
    if (!where.empty()) out += where + ": ";
    return out + message;
}

Result compile(const std::vector<Source>& sources, const Options& options) {
    Result result;
    Diagnostics diag;
    Model model;
    model.formatLoc = Loc{sources.empty() ? std::string("tblc") : sources.front().name, 1};
    if (sources.empty()) diag.error(model.formatLoc, "", "no sources");
    readSources(sources, model, diag);
    if (!diag.any()) checkModel(model, diag);
    if (diag.any()) {
        result.errors = std::move(diag.errors);
        return result;
    }
    result.bytes = emitFile(model, options.clear || model.clear);
    return result;
}

Result compileFiles(const std::vector<std::string>& paths, const Options& options) {
    std::vector<Source> sources;
    Result unreadable;
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            unreadable.errors.push_back(Diagnostic{path, 0, "", "cannot be read"});
            continue;
        }
        std::ostringstream text;
        text << in.rdbuf();
        sources.push_back(Source{path, text.str()});
    }
    // The loop collects all unreadable paths first; a single one is enough to compile nothing.
    if (!unreadable.ok()) return unreadable;
    return compile(sources, options);
}

}  // namespace tblc
