// Prints what this build of Orbellina is and where it keeps its files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/paths.h"
#include "foundation/process.h"

namespace fs = std::filesystem;
using foundation::Paths;

namespace {

// The empty test comes first so that a path nobody could determine prints as "unknown" rather than
// "missing". The error_code overloads keep the filesystem calls from throwing; a path that cannot
// be examined makes both calls return false and so also prints as "missing".
const char* presence(const fs::path& p) {
    std::error_code ec;
    if (p.empty()) return "unknown";
    if (fs::is_directory(p, ec)) return "exists";
    return fs::exists(p, ec) ? "exists, not a folder" : "missing";
}

void printFolder(const char* label, const fs::path& p) {
    std::printf("  %-22s %s (%s)\n", label, p.c_str(), presence(p));
}

// Shared libraries and plug-ins in a folder, by file name (links to them not repeated).
std::vector<std::string> librariesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that is missing or unreadable gives an end iterator at once, so the result is an
    // empty list. The increment call resets ec on each round, so an error left by the entry checks
    // below does not end the walk.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_symlink(ec)) continue;
        // The search looks anywhere in the name, so versioned names such as libx.so.2 count too.
        const bool library = it->is_regular_file(ec) && name.find(".so") != std::string::npos;
        // The size test keeps the subtraction from wrapping round: "ab.plugin" has 9 characters
        // and is compared from position 2. Plug-ins may be folders, so no file type is asked for.
        const bool plugin = name.size() > 7 && name.compare(name.size() - 7, 7, ".plugin") == 0;
        if (library || plugin) names.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the output stable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int main() {
    std::printf("Orbellina %s\n", ORB_VERSION);
    std::printf("Installed at %s\n", Paths::installPrefix().c_str());

    std::printf("Folders:\n");
    printFolder("home", Paths::home());
    printFolder("user preferences", Paths::userPreferences());
    printFolder("preferences folder", Paths::preferencesFolder());
    printFolder("application support", Paths::userApplicationSupport());
    printFolder("agent container", Paths::container(foundation::kAgentBundleId));
    printFolder("installer folder", Paths::installerVessaFolder());
    printFolder("shared folder", Paths::sharedUsersFolder());
    printFolder("pictures", Paths::picturesFolder());
    printFolder("documents", Paths::documentsFolder());
    printFolder("desktop", Paths::desktopFolder());
    printFolder("resources", Paths::resourcesFolder());
    printFolder("plug-ins", Paths::pluginsFolder());
    // These two lookups can refuse, so they are called through pointers with an error to fill in.
    // The error is declared inside the loop, so one refusal's message cannot show up under the
    // other label.
    for (const auto& [label, folder] :
         {std::pair{"runtime folder", &Paths::runtimeFolder}, std::pair{"work folder", &Paths::workFolder}}) {
        foundation::Error error;
        const fs::path path = folder(&error);
        if (path.empty()) {
            std::printf("  %-22s refused: %s\n", label, error.message.c_str());
        } else {
            printFolder(label, path);
        }
    }

    std::printf("Built:\n");
    const fs::path prefix = Paths::installPrefix();
    for (const std::string& name : librariesIn(prefix / "lib")) std::printf("  %s\n", name.c_str());
    for (const std::string& name : librariesIn(Paths::pluginsFolder())) std::printf("  orbellina/%s\n", name.c_str());

    std::printf("Scanning is not available yet: it arrives with the headless scan road.\n");
    // Missing or refused folders are only reported in the text; they do not change the exit
    // status.
    return 0;
}
