// tblc: compiles table sources (TOML) into one table file.
//   tblc [--clear] -o OUT.TBL SOURCE...
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tblc/compiler.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tblc [--clear] -o OUT.TBL SOURCE...\n"
                 "  Later sources add to earlier ones. --clear writes every block with keys 0.\n");
    return 2;
}

}  // namespace

// Exit codes: 0 for success or help, 1 when compiling or writing fails, 2 for a bad command line.
// Nothing is written until every source has compiled without an error, so a failed run leaves an
// existing OUT.TBL as it was.
int main(int argc, char** argv) {
    std::string out;
    tblc::Options options;
    std::vector<std::string> sources;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A final "-o" with no value fails the second test, falls through to the check for a
        // leading '-' and ends in the usage text. If -o is given twice, the last one wins.
        if (a == "-o" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--clear") {
            options.clear = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            sources.push_back(a);
        }
    }
    if (out.empty() || sources.empty()) return usage();

    const tblc::Result r = tblc::compileFiles(sources, options);
    for (const tblc::Diagnostic& d : r.errors) std::fprintf(stderr, "%s\n", d.text().c_str());
    if (!r.ok()) return 1;

    // Write beside the target and rename, so a failed write leaves no partial file.
    const std::string tmp = out + ".tmp";
    {
        // The enclosing block ends the stream's lifetime, so the file is closed before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
        if (!f.good()) {
            std::fprintf(stderr, "%s: cannot be written\n", tmp.c_str());
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot be written: %s\n", out.c_str(), std::strerror(errno));
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
