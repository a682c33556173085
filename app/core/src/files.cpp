/*
 * Builds output paths for scanned files and answers questions about files, folders and disk space.
 * GetOutputPath joins a stored folder choice, expanded by ExpandDirectory, with an optional date
 * folder, the name and an extension, while RenameFilenameForSaveFile and FindMaxFileNumber look at
 * the disk for names already in use. The bookmark functions record folders in a plist, and
 * starting or stopping access to a folder does nothing here. The disk space query can be replaced
 * at run time, so a mutex guards it.
 */
#include "core/files.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

#include "core/model_bridge.h"
#include "dispatch/clock.h"
#include "foundation/paths.h"
#include "foundation/plist.h"
#include "foundation/system.h"
#include "orb_ids.h"

namespace fs = std::filesystem;

namespace core {

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can give for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::tm today() {
    const std::time_t t = std::chrono::system_clock::to_time_t(dispatch::wallNow());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string dateText(const char* format) {
    const std::tm tm = today();
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);  // digits only: no locale in it
    return buf;
}

std::string resolved(const fs::path& p) {
    // canonical follows symbolic links but fails on a path that does not exist; such a path is
    // just tidied as text.
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return (ec ? p.lexically_normal() : r).string();
}

std::mutex& spaceMutex() {
    static std::mutex m;
    return m;
}
FreeSpaceQuery& spaceQuery() {
    static FreeSpaceQuery q;
    return q;
}

fs::path bookmarkFile() { return foundation::Paths::preferencesFolder() / "BookMark.dat"; }

}  // namespace

int GetFileFormatbyExtension(const std::string& path) {
    // The whole extension has to match after lower-casing, so ".TIF" is kFormatTIFF while ".tiff"
    // and ".jpeg" fall through to kFormatRaw.
    const std::string ext = lower(fs::path(path).extension().string());
    if (ext == ".tif") return kFormatTIFF;
    if (ext == ".jpg") return kFormatJPEG;
    if (ext == ".png") return kFormatPNG;
    if (ext == ".bmp") return kFormatBMP;
    if (ext == ".pdf") return kFormatPDF;
    return kFormatRaw;
}

std::optional<std::string> GetExtension(int format) {
    // Several formats share an extension, so the way back loses detail: kFormatLargeTIFF gives
    // ".tif", which GetFileFormatbyExtension reads as kFormatTIFF.
    switch (format) {
        case kFormatJPEG:
        case kFormatJPEGExif:
            return ".jpg";
        case kFormatTIFF:
        case kFormatLargeTIFF:
        case kFormatAuto:
            return ".tif";
        case kFormatPNG:
            return ".png";
        case kFormatPDF:
        case kFormatMultiPDF:
            return ".pdf";
        default:
            return std::nullopt;
    }
}

std::optional<std::string> ExpandDirectory(const std::string& path) {
    // Ordinary paths, and the empty one, pass through unchanged. Words starting with '@' are
    // matched without regard to case, and an unknown word gives nullopt rather than a path.
    if (path.empty() || path.front() != '@') return path;
    const std::string word = lower(path);
    const fs::path pictures = resolved(foundation::Paths::picturesFolder());
    if (word == "@picture") return pictures.string();
    if (word == "@document") return foundation::Paths::documentsFolder().lexically_normal().string();
    if (word == "@ktxfolder") return (pictures / "Kettleby").string();
    if (word == "@tmnfolder") return (pictures / "Tollomer").string();
    if (word == "@tmnexfolder") return (pictures / "Tollomer Ex").string();
    return std::nullopt;
}

std::string AddDateFolder(const std::string& folder, bool on) {
    if (!on) return folder;
    return (fs::path(folder) / dateText("%Y_%m_%d")).string();
}

std::string StringAddTimeStamp(const std::string& name, bool skip) {
    return skip ? name : name + "_" + dateText("%Y%m%d");
}

std::string GetOutputPath(const std::string& name, int format, int context) {
    // Two lookups: the value under 0x6020000 is itself the id of the string that holds the folder.
    std::string folderKey = m_UIControll.GetString(context, m_UIControll.GetValue(context, 0x6020000));
    if (folderKey.empty()) folderKey = "@Picture";
    const bool dated = m_UIControll.GetValue(context, 0x50020) != ids::value::kOff;
    std::optional<std::string> folder = ExpandDirectory(folderKey);
    // An unknown '@' word ends up in the pictures folder. "@Picture" has an expansion, so folder
    // can be dereferenced below.
    if (!folder || folder->empty()) folder = ExpandDirectory("@Picture");
    std::string path = (fs::path(AddDateFolder(*folder, dated)) / name).string();
    // A negative format leaves the name without an extension, as does a format that GetExtension
    // does not know.
    if (format >= 0) {
        if (auto ext = GetExtension(format)) path += *ext;
    }
    return path;
}

std::string RenameFilenameForSaveFile(const std::string& path) {
    if (!IsFile(path)) return path;
    const fs::path p(path);
    const std::string stem = (p.parent_path() / p.stem()).string();
    const std::string ext = p.extension().string();
    // Numbering starts at 0: if /p/a.tif exists, the first candidate is /p/a(0).tif, then
    // /p/a(1).tif. The free name is checked but not reserved, so the later write must itself
    // refuse to overwrite. With a million names taken, the original path comes back.
    for (int i = 0; i < 1000000; ++i) {
        const std::string candidate = stem + "(" + std::to_string(i) + ")" + ext;
        if (!IsFile(candidate)) return candidate;
    }
    return path;
}

int FindMaxFileNumber(const std::string& folder, const std::string& prefix, bool useParent) {
    constexpr long long kCap = 1000000000;  // 10^9: no name overflows an int
    const std::string access = useParent ? fs::path(folder).parent_path().string() : folder;
    StartAccessingSecurityScopedResource(access);
    const std::string base = lower(fs::path(prefix).filename().string());
    const std::string marker = base + "_";
    long long best = 0;
    std::error_code ec;
    // A folder that cannot be opened gives 0, and an error midway ends the scan with the best
    // number so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = lower(it->path().filename().string());
        // Names no longer than the prefix have no room for a number. Both sides are lower case, so
        // "Scan_7.tif" matches the prefix "scan".
        if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
        // Without the extension and every "<prefix>_".
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
        // With prefix "scan", "scan_0007.tif" is cut to "scan_0007", then to "0007", and counts as
        // 7. "scan0007.tif" holds no "scan_", keeps its letters and is skipped by the digit test.
        // marker ends in "_" and so is not empty, which lets this loop finish.
        for (std::size_t at = name.find(marker); at != std::string::npos; at = name.find(marker))
            name.erase(at, marker.size());
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            continue;
        long long value = 0;
        for (char c : name) {
            value = value * 10 + (c - '0');
            // Stopping at the cap keeps long digit runs from overflowing value and lets the result
            // fit the int returned.
            if (value >= kCap) {
                value = kCap;
                break;
            }
        }
        best = std::max(best, value);
    }
    StopAccessingSecurityScopedResource(access);
    return static_cast<int>(best);
}

void CreateDeepDirectory(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    // The error is dropped, so a caller that needs the folder has to test for it afterwards.
    fs::create_directories(path, ec);
}

bool IsFile(const std::string& path) {
    std::error_code ec;
    // True for whatever occupies the name, directories and dangling links included, which is what
    // the search for a free name needs.
    return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

bool IsDirectory(const std::string& path) {
    std::error_code ec;
    // Relative paths and '@' words are refused before the disk is asked.
    return !path.empty() && path.front() == '/' && fs::is_directory(path, ec);
}

bool IsExec(const std::string& path) {
    std::error_code ec;
    // Directories are ruled out first because their execute bit means search permission, which
    // access would report as executable.
    if (path.empty() || path.front() != '/' || fs::is_directory(path, ec) || !fs::exists(path, ec)) return false;
    // A .desktop entry describes a program and needs no execute bit of its own.
    return fs::path(path).extension() == ".desktop" || ::access(path.c_str(), X_OK) == 0;
}

bool IsVisibleFileName(const std::string& name) { return name.empty() || name.front() != '.'; }
bool IsValidFileName(const std::string& name) { return !name.empty() && name.find(':') == std::string::npos; }
bool IsHalfCharactor(const std::string&) { return true; }
bool IsWritable(const std::string& path) { return !path.empty() && ::access(path.c_str(), W_OK) == 0; }
int GetCurrentProcessId() { return static_cast<int>(::getpid()); }

void SetFreeSpaceQuery(FreeSpaceQuery query) {
    std::lock_guard<std::mutex> lock(spaceMutex());
    spaceQuery() = std::move(query);
}

bool CheckDiskspace(const std::string& path, double megabytes) {
    FreeSpaceQuery query;
    {
        std::lock_guard<std::mutex> lock(spaceMutex());
        // Copied under the lock and called outside it, so a slow query does not block
        // SetFreeSpaceQuery and may even call it without deadlock.
        query = spaceQuery();
    }
    std::optional<uint64_t> bytes;
    if (query) {
        bytes = query(path);
    } else {
        bytes = foundation::freeSpace(path);
    }
    // Unknown free space counts as too little.
    if (!bytes) return false;
    // A megabyte is 1024 * 1024 bytes here, and an exact fit passes: 5242880 bytes satisfy a
    // request for 5.
    return static_cast<double>(*bytes) / 1024.0 / 1024.0 >= megabytes;
}

std::optional<std::string> LoadSecurityScopeBookmarks(const std::string& folder, int) {
    const std::optional<foundation::Value> dict = foundation::plist::readFile(bookmarkFile().string());
    if (!dict || !dict->asDictionary()) return std::nullopt;
    const foundation::Value* entry = dict->find(folder);
    if (entry == nullptr) return std::nullopt;
    // The stored data is not read; an entry's presence is enough, and the folder itself is the
    // answer.
    return folder;
}

bool SaveSecurityScopeBookmarks(const std::vector<std::string>& paths, int) {
    foundation::Value dict{foundation::Value::Dictionary{}};
    // Starts from the stored dictionary so that earlier folders survive the rewrite; if it cannot
    // be read, a new one is begun.
    if (auto existing = foundation::plist::readFile(bookmarkFile().string()); existing && existing->asDictionary())
        dict = *existing;
    for (const std::string& p : paths) {
        // '@' words are not real paths, and a folder already recorded keeps its entry.
        if (p.empty() || p.front() == '@' || dict.find(p) != nullptr) continue;
        dict.set(p, foundation::Value(foundation::Value::Data(p.begin(), p.end())));
    }
    std::error_code ec;
    fs::create_directories(bookmarkFile().parent_path(), ec);
    return foundation::plist::writeFile(bookmarkFile().string(), dict);
}

void StartAccessingSecurityScopedResource(const std::string&) {}
void StopAccessingSecurityScopedResource(const std::string&) {}

bool IsEnableAccess(const std::string& path, bool useParent) {
    const std::string target = useParent ? fs::path(path).parent_path().string() : path;
    // A bare name such as "a.tif" has an empty parent, so the name itself is tested instead.
    return IsWritable(target.empty() ? path : target);
}

}  // namespace core
