#include "imagecapture/sane/api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/paths.h"
#include "imagecapture/sane/codes.h"

namespace imagecapture::sane {

namespace {

// A status outside those SANE defines (a backend's own number) is an I/O
// error: the caller only ever sees statuses it knows.
SANE_Status known(SANE_Status s) {
    const int v = static_cast<int>(s);
    return v >= SANE_STATUS_GOOD && v <= static_cast<int>(kStatusHwLocked) ? s : SANE_STATUS_IO_ERROR;
}

}  // namespace

void declineAuthorization(SANE_String_Const /*resource*/, SANE_Char* username, SANE_Char* password) {
    if (username != nullptr) username[0] = '\0';
    if (password != nullptr) password[0] = '\0';
}

std::filesystem::path quietBackendLibraries() {
    const char* persistent = std::getenv("SNMP_PERSISTENT_DIR");
    if (persistent != nullptr && *persistent != '\0') return persistent;
    const std::filesystem::path work = foundation::Paths::workFolder();
    if (work.empty()) return {};
    const std::filesystem::path dir = work.parent_path() / "snmp";
    // The folders net-SNMP would make (and announce) at its start.
    for (const auto& p : {dir, dir / "cert_indexes", dir / "mib_indexes"}) {
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return {};
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
    // Only the state folder moves: the system's configuration (Debian's turns
    // off the loading of MIBs, which would be noisier still) stays read.
    ::setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
    return dir;
}

std::shared_ptr<const SaneApi> libsaneApi() {
    static const auto* api = new std::shared_ptr<const SaneApi>([] {
        auto a = std::make_shared<SaneApi>();
        a->init = [](SANE_Int* v, SANE_Auth_Callback cb) { return known(sane_init(v, cb)); };
        a->exit = [] { sane_exit(); };
        a->getDevices = [](const SANE_Device*** l, SANE_Bool local) { return known(sane_get_devices(l, local)); };
        a->open = [](SANE_String_Const n, SANE_Handle* h) { return known(sane_open(n, h)); };
        a->close = [](SANE_Handle h) { sane_close(h); };
        a->getOptionDescriptor = [](SANE_Handle h, SANE_Int o) { return sane_get_option_descriptor(h, o); };
        a->controlOption = [](SANE_Handle h, SANE_Int o, SANE_Action act, void* v, SANE_Int* i) {
            return known(sane_control_option(h, o, act, v, i));
        };
        a->getParameters = [](SANE_Handle h, SANE_Parameters* p) { return known(sane_get_parameters(h, p)); };
        a->start = [](SANE_Handle h) { return known(sane_start(h)); };
        a->read = [](SANE_Handle h, SANE_Byte* d, SANE_Int m, SANE_Int* l) { return known(sane_read(h, d, m, l)); };
        a->cancel = [](SANE_Handle h) { sane_cancel(h); };
        return std::shared_ptr<const SaneApi>(std::move(a));
    }());
    return *api;
}

}  // namespace imagecapture::sane
