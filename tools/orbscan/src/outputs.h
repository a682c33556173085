// The output files of an orbscan run: their names, the first free number, and
// their move into the destination folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/error.h"
#include "pardew/run_leftovers.h"

namespace orbscan {

namespace fs = std::filesystem;

// "IMG_yyyyMMdd" for the local date of t.
std::string DateStem(dispatch::WallTime t);

// One above the highest number n of a file "<stem>_<n>.<extension>" (n of at
// least four digits) in any of the folders; 1 when there is none.
std::uint32_t FirstFreeIndex(const std::string& stem, const std::vector<fs::path>& folders);

// "<stem>_%04u.<extension>".
std::string OutputName(const std::string& stem, std::uint32_t index, const std::string& extension);

// The extension of the files of an output format (4320-4331); empty for others.
std::string Extension(std::uint32_t format);

// The complete outputs of a run in `folder`: for pages first .. next - 1 the
// files that exist; for a multi-page PDF (4326) the one document, which holds
// them all.
std::vector<fs::path> CompleteOutputs(const fs::path& folder, const std::string& stem, std::uint32_t first,
                                      std::uint32_t next, std::uint32_t format);

// Moves `source` into `folder` as "<stem>_<n>.<extension>", n from `index` up
// to the first free name: never over an existing file. Across file systems the
// file is streamed into an atomic write named after this process (see
// RemoveDeadTemporaries), then the source is removed. The final path, or
// nullopt with *error.
std::optional<fs::path> MoveWithoutReplacing(const fs::path& source, const fs::path& folder, const std::string& stem,
                                             std::uint32_t index, const std::string& extension,
                                             foundation::Error* error);

// Removes the hidden copies ".<name>.orbscan-<pid>-<start>..." that a run
// ended by a kill left in `folder`; those of live runs stay.
void RemoveDeadTemporaries(const fs::path& folder);

// Moves each file into a new folder "<base>/<yyyyMMdd-HHmmss>" (a suffix when
// it exists) under the name it is kept by (never over another); the folder,
// or an empty path with *error when a file could not be kept there.
fs::path Recover(const std::vector<pardew::KeptFile>& files, const fs::path& base, dispatch::WallTime t,
                 foundation::Error* error);

// True when a file can be made in `folder` (tried, not judged from its mode:
// a read-only mount or an access rule can refuse what the mode allows).
bool CanWriteInto(const fs::path& folder, foundation::Error* error);

}  // namespace orbscan
