#include "survey/survey.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "survey/gantry.h"

namespace survey {
namespace {

namespace fs = std::filesystem;

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Owned by this user or root, and no one else may write to it.
bool trustedOwnerAndMode(const struct stat& st) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

class Module {
  public:
    explicit Module(const fs::path& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Module() {
        if (handle_) ::dlclose(handle_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    template <class Fn>
    Fn symbol(const char* name) const {
        return reinterpret_cast<Fn>(::dlsym(handle_, name));
    }

  private:
    void* handle_;
};

}  // namespace

bool isSafeToLoad(const fs::path& trustRoot, const fs::path& module, std::string* why) {
    const fs::path root = trustRoot.lexically_normal();
    const fs::path file = module.lexically_normal();
    const fs::path rel = file.lexically_relative(root);
    if (!root.is_absolute() || rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") {
        return fail(why, "module outside its trusted folder");
    }
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return fail(why, "no module");
    if (!S_ISREG(st.st_mode)) return fail(why, "module is not a regular file");
    if (!trustedOwnerAndMode(st)) return fail(why, "module owned or writable by another user");

    // Every folder from the trusted root down to the module's folder.
    fs::path folder = root;
    auto last = std::prev(rel.end());
    for (auto it = rel.begin();; ++it) {
        if (::lstat(folder.c_str(), &st) != 0) return fail(why, "missing folder " + folder.string());
        if (!S_ISDIR(st.st_mode)) return fail(why, "not a real folder: " + folder.string());
        if (!trustedOwnerAndMode(st)) return fail(why, "folder owned or writable by another user: " + folder.string());
        if (it == last) break;
        folder /= *it;
    }
    return true;
}

Result handOver(const fs::path& trustRoot, const fs::path& module, std::string_view contents, const std::string& name,
                int option) {
    if (!isSafeToLoad(trustRoot, module)) {
        struct stat st {};
        return ::lstat(module.c_str(), &st) == 0 ? Result::Unsafe : Result::Missing;
    }
    Module lib(module);
    if (!lib.loaded()) return Result::Missing;
    auto isSupported = lib.symbol<Gantry_isSupported_fn>("Gantry_isSupported");
    auto write = lib.symbol<Gantry_writeAppInfoWithContents_fn>("Gantry_writeAppInfoWithContents");
    if (isSupported == nullptr || write == nullptr) return Result::Missing;
    if (isSupported(0) == 0) return Result::NotSupported;
    const std::string text(contents);  // zero-terminated copy for the plug-in
    return write(text.c_str(), text.size(), name.c_str(), option) != 0 ? Result::Delivered : Result::Refused;
}

}  // namespace survey
