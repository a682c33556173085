// The temporary folder every test process runs in.
#pragma once

#include <filesystem>

namespace orbtest {

// Root of this process's fresh temporary folder. HOME, every XDG_* variable and
// TMPDIR point below it; it is removed when the test program ends.
const std::filesystem::path& sandboxRoot();

// Folder of the running test program (the build tree's bin/).
std::filesystem::path programFolder();

// A writable folder on another file system than the sandbox (/dev/shm,
// /var/tmp or /tmp, the first that is), for moves across file systems; empty
// when there is none. Whatever a test makes there it removes itself.
std::filesystem::path otherFileSystemFolder();

}  // namespace orbtest
