// The SANE calls the backend makes, as a table of functions: libsane's, or a
// scripted stand-in in tests that plays what sane-backends' test device cannot
// (warm-up, busy devices, vanishing devices, reads that never return, odd
// option descriptors).
#pragma once

#include <sane/sane.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace imagecapture::sane {

struct SaneApi {
    std::function<SANE_Status(SANE_Int* version, SANE_Auth_Callback authorize)> init;
    std::function<void()> exit;
    std::function<SANE_Status(const SANE_Device*** list, SANE_Bool localOnly)> getDevices;
    std::function<SANE_Status(SANE_String_Const name, SANE_Handle* handle)> open;
    std::function<void(SANE_Handle handle)> close;
    std::function<const SANE_Option_Descriptor*(SANE_Handle handle, SANE_Int option)> getOptionDescriptor;
    std::function<SANE_Status(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value, SANE_Int* info)>
        controlOption;
    std::function<SANE_Status(SANE_Handle handle, SANE_Parameters* params)> getParameters;
    std::function<SANE_Status(SANE_Handle handle)> start;
    std::function<SANE_Status(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length)> read;
    // May be called from any thread while another call runs.
    std::function<void(SANE_Handle handle)> cancel;
};

// libsane's functions.
std::shared_ptr<const SaneApi> libsaneApi();

// Keeps backends' libraries from writing to the user's terminal: net-SNMP
// (loaded by network backends at sane_init) announces every state folder it
// makes ("Created directory: /var/lib/snmp/cert_indexes"). Unless the user set
// it, SNMP_PERSISTENT_DIR points at a private folder ("snmp" beside the
// private work folder) made beforehand with what the library would make.
// SANE's own errors are untouched. Answers the folder, or empty when none
// could be made.
// It changes the process environment, which is safe only while no other thread
// runs (a variable added reallocates the block a concurrent getenv reads): a
// program that loads SANE calls it at the start of main. Starting SANE later
// leaves the environment alone.
std::filesystem::path quietBackendLibraries();

// The authorisation callback given to sane_init: it declines every request
// (empty user name and password), so a protected device answers ACCESS_DENIED.
void declineAuthorization(SANE_String_Const resource, SANE_Char* username, SANE_Char* password);

}  // namespace imagecapture::sane
