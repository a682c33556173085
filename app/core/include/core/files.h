// File names, folders, free space and the bookmarks of chosen folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace core {

// Format codes.
inline constexpr int kFormatJPEG = 4320;
inline constexpr int kFormatJPEGExif = 4321;
inline constexpr int kFormatTIFF = 4322;
inline constexpr int kFormatPNG = 4323;
inline constexpr int kFormatBMP = 4324;
inline constexpr int kFormatPDF = 4325;
inline constexpr int kFormatMultiPDF = 4326;
inline constexpr int kFormatLargeTIFF = 4330;
inline constexpr int kFormatAuto = 4331;
inline constexpr int kFormatRaw = 4333;

int GetFileFormatbyExtension(const std::string& path);
std::optional<std::string> GetExtension(int format);

// "@Picture", "@Document", "@KtxFolder", "@TmnFolder", "@TmnEXFolder" (any
// case) give their folders; another "@" word nullopt; other paths unchanged.
std::optional<std::string> ExpandDirectory(const std::string& path);
// Today (process clock, Gregorian, never localised).
std::string AddDateFolder(const std::string& folder, bool on);
std::string StringAddTimeStamp(const std::string& name, bool skip);
std::string GetOutputPath(const std::string& name, int format, int context);
std::string RenameFilenameForSaveFile(const std::string& path);
// Highest n of the folder's "<prefix>_<digits>[.ext]" entries (prefix
// without case), saturated at 10^9; 0 when none.
int FindMaxFileNumber(const std::string& folder, const std::string& prefix, bool useParent);
void CreateDeepDirectory(const std::string& path);

bool IsFile(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsExec(const std::string& path);
bool IsVisibleFileName(const std::string& name);
bool IsValidFileName(const std::string& name);
bool IsHalfCharactor(const std::string& text);
bool IsWritable(const std::string& path);
int GetCurrentProcessId();

// Free space of the path's file system in MiB is at least megabytes.
bool CheckDiskspace(const std::string& path, double megabytes);
// The free-space query (tests): answers free bytes, nullopt on failure.
using FreeSpaceQuery = std::function<std::optional<uint64_t>(const std::string& path)>;
void SetFreeSpaceQuery(FreeSpaceQuery query);  // null: the file system's own answer

// Bookmarks: without a sandbox a folder's bookmark is the folder itself.
// "BookMark.dat" in the preferences folder keeps path -> path bytes.
std::optional<std::string> LoadSecurityScopeBookmarks(const std::string& folder, int context);
bool SaveSecurityScopeBookmarks(const std::vector<std::string>& paths, int context);
void StartAccessingSecurityScopedResource(const std::string& folder);
void StopAccessingSecurityScopedResource(const std::string& folder);
bool IsEnableAccess(const std::string& path, bool useParent);

}  // namespace core
