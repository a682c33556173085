#include "survey/survey.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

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

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// Opens one name without following a link (O_PATH: a FIFO does not block and
// no read access is needed) and checks what was opened. `folder` says whether
// a folder or a regular file is wanted.
Descriptor openTrusted(int at, const char* name, bool folder, const std::string& shown, std::string* why) {
    Descriptor fd(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        fail(why, (folder ? "missing folder " : "no module ") + shown);
        return Descriptor();
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        fail(why, (folder ? "not a real folder: " : "module is not a regular file: ") + shown);
        return Descriptor();
    }
    if (!trustedOwnerAndMode(st)) {
        fail(why,
             (folder ? "folder owned or writable by another user: " : "module owned or writable by another user: ") +
                 shown);
        return Descriptor();
    }
    return fd;
}

// The module, reached from the trusted root one name at a time and checked on
// the descriptors that were opened: what is loaded is what was checked, even
// when a name on the way is replaced meanwhile.
Descriptor openCheckedModule(const fs::path& trustRoot, const fs::path& module, std::string* why) {
    const fs::path root = trustRoot.lexically_normal();
    const fs::path rel = module.lexically_normal().lexically_relative(root);
    if (!root.is_absolute() || rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") {
        fail(why, "module outside its trusted folder");
        return Descriptor();
    }
    Descriptor current = openTrusted(AT_FDCWD, root.c_str(), true, root.string(), why);
    fs::path shown = root;
    const auto last = std::prev(rel.end());
    for (auto it = rel.begin(); current.valid(); ++it) {
        shown /= *it;
        if (it == last) return openTrusted(current.get(), it->c_str(), false, shown.string(), why);
        current = openTrusted(current.get(), it->c_str(), true, shown.string(), why);
    }
    return Descriptor();
}

class Module {
  public:
    explicit Module(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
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
    return openCheckedModule(trustRoot, module, why).valid();
}

Result handOver(const fs::path& trustRoot, const fs::path& module, std::string_view contents, const std::string& name,
                int option) {
    const Descriptor checked = openCheckedModule(trustRoot, module, nullptr);
    if (!checked.valid()) {
        struct stat st {};
        return ::lstat(module.c_str(), &st) == 0 ? Result::Unsafe : Result::Missing;
    }
    // Loaded through the checked descriptor, not the path.
    Module lib("/proc/self/fd/" + std::to_string(checked.get()));
    if (!lib.loaded()) return Result::Missing;
    auto isSupported = lib.symbol<Gantry_isSupported_fn>("Gantry_isSupported");
    auto write = lib.symbol<Gantry_writeAppInfoWithContents_fn>("Gantry_writeAppInfoWithContents");
    if (isSupported == nullptr || write == nullptr) return Result::Missing;
    if (isSupported(0) == 0) return Result::NotSupported;
    const std::string text(contents);  // zero-terminated copy for the plug-in
    return write(text.c_str(), text.size(), name.c_str(), option) != 0 ? Result::Delivered : Result::Refused;
}

}  // namespace survey
