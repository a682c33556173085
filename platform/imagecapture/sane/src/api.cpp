#include "imagecapture/sane/api.h"

#include <cstring>

namespace imagecapture::sane {

void declineAuthorization(SANE_String_Const /*resource*/, SANE_Char* username, SANE_Char* password) {
    if (username != nullptr) username[0] = '\0';
    if (password != nullptr) password[0] = '\0';
}

std::shared_ptr<const SaneApi> libsaneApi() {
    static const auto* api = new std::shared_ptr<const SaneApi>([] {
        auto a = std::make_shared<SaneApi>();
        a->init = [](SANE_Int* v, SANE_Auth_Callback cb) { return sane_init(v, cb); };
        a->exit = [] { sane_exit(); };
        a->getDevices = [](const SANE_Device*** l, SANE_Bool local) { return sane_get_devices(l, local); };
        a->open = [](SANE_String_Const n, SANE_Handle* h) { return sane_open(n, h); };
        a->close = [](SANE_Handle h) { sane_close(h); };
        a->getOptionDescriptor = [](SANE_Handle h, SANE_Int o) { return sane_get_option_descriptor(h, o); };
        a->controlOption = [](SANE_Handle h, SANE_Int o, SANE_Action act, void* v, SANE_Int* i) {
            return sane_control_option(h, o, act, v, i);
        };
        a->getParameters = [](SANE_Handle h, SANE_Parameters* p) { return sane_get_parameters(h, p); };
        a->start = [](SANE_Handle h) { return sane_start(h); };
        a->read = [](SANE_Handle h, SANE_Byte* d, SANE_Int m, SANE_Int* l) { return sane_read(h, d, m, l); };
        a->cancel = [](SANE_Handle h) { sane_cancel(h); };
        return std::shared_ptr<const SaneApi>(std::move(a));
    }());
    return *api;
}

}  // namespace imagecapture::sane
