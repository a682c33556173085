/* A SANE backend that lists no device and takes three seconds to say so,
 * whether it is asked for local devices only or for all: a backend as slow as
 * a network backend's discovery, for startup_bench. libsane's dll backend
 * loads it as "slowlook" (libsane-slowlook.so.1 on LD_LIBRARY_PATH, its name
 * in dll.conf). The delay is SLOWLOOK_SECONDS when set. */
#include <sane/sane.h>
#include <stdlib.h>
#include <time.h>

static const SANE_Device* no_devices[] = {NULL};

SANE_Status sane_slowlook_init(SANE_Int* version_code, SANE_Auth_Callback authorize) {
    (void)authorize;
    if (version_code != NULL) *version_code = SANE_VERSION_CODE(1, 0, 0);
    return SANE_STATUS_GOOD;
}

void sane_slowlook_exit(void) {}

SANE_Status sane_slowlook_get_devices(const SANE_Device*** device_list, SANE_Bool local_only) {
    (void)local_only;
    const char* text = getenv("SLOWLOOK_SECONDS");
    const double seconds = text != NULL ? atof(text) : 3.0;
    if (seconds > 0) {
        struct timespec wait = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
        while (nanosleep(&wait, &wait) != 0) {
        }
    }
    *device_list = no_devices;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_slowlook_open(SANE_String_Const name, SANE_Handle* handle) {
    (void)name;
    (void)handle;
    return SANE_STATUS_INVAL;
}

void sane_slowlook_close(SANE_Handle handle) { (void)handle; }

const SANE_Option_Descriptor* sane_slowlook_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
    (void)handle;
    (void)option;
    return NULL;
}

SANE_Status sane_slowlook_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                         SANE_Int* info) {
    (void)handle;
    (void)option;
    (void)action;
    (void)value;
    (void)info;
    return SANE_STATUS_INVAL;
}

SANE_Status sane_slowlook_get_parameters(SANE_Handle handle, SANE_Parameters* params) {
    (void)handle;
    (void)params;
    return SANE_STATUS_INVAL;
}

SANE_Status sane_slowlook_start(SANE_Handle handle) {
    (void)handle;
    return SANE_STATUS_INVAL;
}

SANE_Status sane_slowlook_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length, SANE_Int* length) {
    (void)handle;
    (void)data;
    (void)max_length;
    if (length != NULL) *length = 0;
    return SANE_STATUS_INVAL;
}

void sane_slowlook_cancel(SANE_Handle handle) { (void)handle; }

SANE_Status sane_slowlook_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
    (void)handle;
    (void)non_blocking;
    return SANE_STATUS_UNSUPPORTED;
}

SANE_Status sane_slowlook_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
    (void)handle;
    (void)fd;
    return SANE_STATUS_UNSUPPORTED;
}
