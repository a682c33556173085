/*
 * Names numbered output files, finds a free number, and moves finished files into a folder without
 * ever replacing one already there. The file system holds the only state, so a number from
 * FirstFreeIndex is just a starting point: the move itself claims the name and goes on to the next
 * number when another file has it. A move across file systems goes through a hidden copy named
 * after the running process, and RemoveDeadTemporaries relies on that name format to find copies
 * whose maker has ended. Recover uses the same move to gather kept files in a new time-stamped
 * folder.
 */
#include "outputs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/atomic_file.h"
#include "foundation/process.h"
#include "model_road.h"

namespace orbscan {
namespace {

// The number of "<stem>_<digits>..." when the name has that form.
std::optional<std::uint32_t> NumberAfterStem(const std::string& name, const std::string& stem, std::size_t* end) {
    // The length test comes first so that name[stem.size()] and at least one character after it
    // exist.
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '_') {
        return std::nullopt;
    }
    std::size_t i = stem.size() + 1;
    std::uint64_t n = 0;
    // With stem "IMG_20250301", the name "IMG_20250301_0012.jpg" starts its digits at 13, gives 12
    // and sets *end to 17, the dot. At most nine digits are read, so the value fits 32 bits; a
    // tenth digit is left at *end, where the callers expect a dot and reject the name.
    const std::size_t digits = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i - digits < 9) n = n * 10 + (name[i++] - '0');
    // OutputName pads to four digits, so a shorter number is not one of its names.
    if (i - digits < 4) return std::nullopt;
    *end = i;
    return static_cast<std::uint32_t>(n);
}

foundation::Error PosixError(int err, const std::string& what) {
    return foundation::Error{foundation::kPosixErrorDomain, err, what + ": " + std::strerror(err)};
}

// Renames without replacing: 0, or the errno (EEXIST when the target exists).
int RenameNoReplace(const fs::path& from, const fs::path& to) {
    // The kernel checks and renames in one step, so two runs cannot both take the same free name.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes lead to the link fallback. EEXIST and EXDEV must reach the callers
    // unchanged: the first means try the next number, the second means copy instead.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Renames `from` to the first free "<stem>_<n>.<extension>" of the folder.
std::optional<fs::path> PlaceAt(const fs::path& from, const fs::path& folder, const std::string& stem,
                                std::uint32_t index, const std::string& extension, int* err) {
    for (std::uint32_t n = index; n < index + 100000; ++n) {
        const fs::path target = folder / OutputName(stem, n, extension);
        *err = RenameNoReplace(from, target);
        if (*err == 0) return target;
        // Only a taken name is worth another number; any other error would come back for each one.
        // From index 7 with 0007 and 0008 taken, the file becomes 0009.
        if (*err != EEXIST) return std::nullopt;
    }
    *err = EEXIST;
    return std::nullopt;
}

}  // namespace

std::string DateStem(dispatch::WallTime t) { return StampedStem("IMG", false, t); }

std::string OutputName(const std::string& stem, std::uint32_t index, const std::string& extension) {
    // Four is a minimum width: 12 becomes "0012", while 12345 keeps its five digits.
    return fmt::format("{}_{:04}.{}", stem, index, extension);
}

std::string Extension(std::uint32_t format) {
    switch (format) {
        case 4320:
        case 4321:
            return "jpg";
        case 4322:
        case 4330:
            return "tif";
        case 4323:
            return "png";
        case 4325:
        case 4326:
            return "pdf";
        default:
            return {};
    }
}

std::uint32_t FirstFreeIndex(const std::string& stem, const std::vector<fs::path>& folders) {
    std::uint32_t highest = 0;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        // With the error code overload, a missing or unreadable folder ends the loop at once and
        // counts as empty instead of throwing.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::size_t at = 0;
            const std::optional<std::uint32_t> n = NumberAfterStem(name, stem, &at);
            // The extension is not compared, so "_0004.pdf" also reserves 4 for a jpg. Names with
            // anything between the digits and the dot do not count.
            if (n && at < name.size() && name[at] == '.') highest = std::max(highest, *n);
        }
    }
    // Gaps are not filled: 0001, 0002 and 0005 give 6, so new files sort after the old ones.
    return highest + 1;
}

std::vector<fs::path> CompleteOutputs(const fs::path& folder, const std::string& stem, std::uint32_t first,
                                      std::uint32_t next, std::uint32_t format) {
    std::vector<fs::path> out;
    const std::string extension = Extension(format);
    if (extension.empty()) return out;
    // The pages of a multi-page PDF go into the document named by the first.
    const std::uint32_t last = format == 4326 ? std::min(next, first + 1) : next;
    // With first 5 and next 8 this visits 5, 6 and 7, but only 5 for format 4326. When next equals
    // first, nothing is visited.
    for (std::uint32_t i = first; i < last; ++i) {
        const fs::path p = folder / OutputName(stem, i, extension);
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) out.push_back(p);
    }
    return out;
}

namespace {

// ".<name>.orbscan-<pid>-<start>": the copy of this process, named so that a
// later run can tell whether its maker still runs.
std::string TemporaryName(const std::string& name) {
    // The pid alone is not enough, because the system reuses pids; the start value tells a later
    // process with the same pid apart.
    const foundation::ProcessOwner self = foundation::currentOwner();
    return fmt::format(".{}.orbscan-{}-{}", name, self.pid, self.start);
}

// Streams `source` into a new file `target` through an atomic write.
bool CopyWhole(const fs::path& source, const fs::path& target, foundation::Error* error) {
    // O_NOFOLLOW makes the open fail when the source is itself a symbolic link, rather than
    // copying what it points to.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        if (error != nullptr) *error = PosixError(errno, "cannot read " + source.string());
        return false;
    }
    foundation::AtomicFile file(target);
    bool ok = file.ok();
    std::string buffer(1 << 20, '\0');
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        // A signal that interrupts the read before any data arrives is no failure, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error != nullptr) *error = PosixError(errno, "cannot read " + source.string());
            ::close(in);
            return false;
        }
        if (n == 0) break;
        ok = file.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(in);
    // The commit runs only after every write has succeeded and the end of the source was reached.
    if (!ok || !file.commit()) {
        if (error != nullptr) *error = file.error();
        return false;
    }
    return true;
}

// "<stem>_<n>.<extension>" split; false for other names.
bool SplitOutputName(const std::string& name, std::string* stem, std::uint32_t* index, std::string* extension) {
    const std::size_t dot = name.rfind('.');
    const std::size_t underscore = name.rfind('_', dot);
    if (dot == std::string::npos || underscore == std::string::npos || underscore == 0 || name[0] == '.') return false;
    *stem = name.substr(0, underscore);
    std::size_t at = 0;
    const std::optional<std::uint32_t> n = NumberAfterStem(name, *stem, &at);
    // The digits must run right up to the last dot, so "scan_0012a.jpg" and "scan_0012.x.jpg" are
    // refused.
    if (!n || at != dot) return false;
    *index = *n;
    *extension = name.substr(dot + 1);
    return *extension == "jpg" || *extension == "tif" || *extension == "png" || *extension == "pdf";
}

}  // namespace

std::optional<fs::path> MoveWithoutReplacing(const fs::path& source, const fs::path& folder, const std::string& stem,
                                             std::uint32_t index, const std::string& extension,
                                             foundation::Error* error) {
    int err = 0;
    if (auto placed = PlaceAt(source, folder, stem, index, extension, &err)) return placed;
    // EXDEV is the one failure a copy can get round, since neither a rename nor a hard link
    // crosses file systems.
    if (err != EXDEV) {
        if (error != nullptr) *error = PosixError(err, "cannot move " + source.string() + " into " + folder.string());
        return std::nullopt;
    }
    // Another file system: a complete copy beside the targets first.
    const fs::path copy = folder / TemporaryName(source.filename().string());
    if (!CopyWhole(source, copy, error)) return std::nullopt;
    // The copy already lies in the destination folder, so this rename stays on one file system and
    // a final name never shows a half-written file.
    std::optional<fs::path> placed = PlaceAt(copy, folder, stem, index, extension, &err);
    std::error_code ec;
    if (!placed) {
        fs::remove(copy, ec);
        if (error != nullptr) *error = PosixError(err, "cannot move " + source.string() + " into " + folder.string());
        return std::nullopt;
    }
    // The source goes last, once the copy has its final name; any earlier failure leaves it in
    // place.
    fs::remove(source, ec);
    return placed;
}

void RemoveDeadTemporaries(const fs::path& folder) {
    std::error_code ec;
    // Paths are collected first and removed after the walk, so the folder is not changed while it
    // is being read.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The last mark is the one TemporaryName added; the file's own name may contain the same
        // text.
        const std::size_t mark = name.rfind(".orbscan-");
        if (name.empty() || name[0] != '.' || mark == std::string::npos) continue;
        // "<pid>-<start>", then the atomic write's ".XXXXXX" when unfinished.
        std::string owner = name.substr(mark + 9);
        if (const std::size_t dot = owner.find('.'); dot != std::string::npos) owner.resize(dot);
        // parseOwner is given the two numbers with a space between:
        // ".a.jpg.orbscan-4711-98.Xy12Zq" yields "4711 98".
        std::replace(owner.begin(), owner.end(), '-', ' ');
        const std::optional<foundation::ProcessOwner> o = foundation::parseOwner(owner);
        std::error_code typeError;
        // A name whose owner cannot be parsed is left alone, as is anything but a regular file.
        if (o && !foundation::isAlive(*o) && it->is_regular_file(typeError)) doomed.push_back(it->path());
    }
    for (const fs::path& p : doomed) fs::remove(p, ec);
}

fs::path Recover(const std::vector<pardew::KeptFile>& files, const fs::path& base, dispatch::WallTime t,
                 foundation::Error* error) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::error_code ec;
    fs::create_directories(base, ec);
    fs::path folder;
    for (int n = 1; n < 1000 && folder.empty(); ++n) {
        const fs::path candidate = base / (n == 1 ? std::string(stamp) : fmt::format("{}-{}", stamp, n));
        // mkdir both tests and claims the name, so two recoveries in the same second get separate
        // folders, the second with "-2". Mode 0700 keeps the recovered files to their owner.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            folder = candidate;
        } else if (errno != EEXIST) {
            if (error != nullptr) *error = PosixError(errno, "cannot create " + candidate.string());
            return {};
        }
    }
    if (folder.empty()) {
        if (error != nullptr) *error = PosixError(EEXIST, "cannot create a folder in " + base.string());
        return {};
    }
    // One failure does not stop the loop: the remaining files are still moved, and *error holds
    // the last failure.
    bool all = true;
    for (const pardew::KeptFile& file : files) {
        std::string stem, extension;
        std::uint32_t index = 0;
        if (!SplitOutputName(file.name, &stem, &index, &extension)) {
            stem = file.name;
            index = 1;
        }
        if (!MoveWithoutReplacing(file.path, folder, stem, index, extension, error)) all = false;
    }
    return all ? folder : fs::path();
}

bool CanWriteInto(const fs::path& folder, foundation::Error* error) {
    // mkstemp overwrites the X characters in place, so the string must be writable and afterwards
    // holds the real name to unlink.
    std::string probe = (folder / fmt::format(".orbscan-probe-{}.XXXXXX", ::getpid())).string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        if (error != nullptr) *error = PosixError(errno, "cannot write in " + folder.string());
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

}  // namespace orbscan
