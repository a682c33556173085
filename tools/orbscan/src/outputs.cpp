#include "outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "foundation/atomic_file.h"

namespace orbscan {
namespace {

// The number of "<stem>_<digits>..." when the name has that form.
std::optional<std::uint32_t> NumberAfterStem(const std::string& name, const std::string& stem, std::size_t* end) {
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '_') {
        return std::nullopt;
    }
    std::size_t i = stem.size() + 1;
    std::uint64_t n = 0;
    const std::size_t digits = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i - digits < 9) n = n * 10 + (name[i++] - '0');
    if (i - digits < 4) return std::nullopt;
    *end = i;
    return static_cast<std::uint32_t>(n);
}

foundation::Error PosixError(int err, const std::string& what) {
    return foundation::Error{foundation::kPosixErrorDomain, err, what + ": " + std::strerror(err)};
}

// Renames without replacing: 0, or the errno (EEXIST when the target exists).
int RenameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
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
        if (*err != EEXIST) return std::nullopt;
    }
    *err = EEXIST;
    return std::nullopt;
}

}  // namespace

std::string DateStem(dispatch::WallTime t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "IMG_%Y%m%d", &tm);
    return buffer;
}

std::string OutputName(const std::string& stem, std::uint32_t index, const std::string& extension) {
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
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::size_t at = 0;
            const std::optional<std::uint32_t> n = NumberAfterStem(name, stem, &at);
            if (n && at < name.size() && name[at] == '.') highest = std::max(highest, *n);
        }
    }
    return highest + 1;
}

std::vector<fs::path> CompleteOutputs(const fs::path& folder, const std::string& stem, std::uint32_t first,
                                      std::uint32_t next, std::uint32_t format) {
    std::vector<fs::path> out;
    const std::string extension = Extension(format);
    if (extension.empty()) return out;
    // The pages of a multi-page PDF go into the document named by the first.
    const std::uint32_t last = format == 4326 ? std::min(next, first + 1) : next;
    for (std::uint32_t i = first; i < last; ++i) {
        const fs::path p = folder / OutputName(stem, i, extension);
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) out.push_back(p);
    }
    return out;
}

std::optional<fs::path> MoveWithoutReplacing(const fs::path& source, const fs::path& folder, const std::string& stem,
                                             std::uint32_t index, const std::string& extension,
                                             foundation::Error* error) {
    int err = 0;
    if (auto placed = PlaceAt(source, folder, stem, index, extension, &err)) return placed;
    if (err != EXDEV) {
        if (error != nullptr) *error = PosixError(err, "cannot move " + source.string());
        return std::nullopt;
    }
    // Another file system: a complete copy beside the targets first.
    std::string bytes;
    foundation::Error e;
    if (!foundation::readFile(source, bytes, SIZE_MAX, &e)) {
        if (error != nullptr) *error = e;
        return std::nullopt;
    }
    const fs::path copy = folder / fmt::format(".{}.orbscan-{}", source.filename().string(), ::getpid());
    foundation::AtomicFile file(copy);
    if (!file.ok() || !file.write(bytes) || !file.commit()) {
        if (error != nullptr) *error = file.error();
        return std::nullopt;
    }
    std::optional<fs::path> placed = PlaceAt(copy, folder, stem, index, extension, &err);
    if (!placed) {
        std::error_code ec;
        fs::remove(copy, ec);
        if (error != nullptr) *error = PosixError(err, "cannot move " + source.string());
        return std::nullopt;
    }
    std::error_code ec;
    fs::remove(source, ec);
    return placed;
}

void RemoveLeftovers(const fs::path& folder, const std::string& stem, std::uint32_t first) {
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::size_t at = 0;
        const std::optional<std::uint32_t> n = NumberAfterStem(it->path().filename().string(), stem, &at);
        if (n && *n >= first) doomed.push_back(it->path());
    }
    for (const fs::path& p : doomed) fs::remove(p, ec);
}

}  // namespace orbscan
