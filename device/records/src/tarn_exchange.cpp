/*
 * Sends one notify request through the plug-in and waits for its reply. It returns 1 on success, 0
 * if an argument is null or the plug-in cannot be loaded, and a negative number for a later
 * failure; response is written only on success.
 */
#include <cstring>

#include "lorrow/tarn_notify.h"
#include "lorrow/vsxmpu2_if.h"

int sendTarnNotifyCommand(const char* address, const tagTarnNotifyCMDRequest* request,
                          tagTarnNotifyCMDResponse* response) {
    if (request == nullptr || response == nullptr || address == nullptr) return 0;
    const auto bytes = encodeTarnNotifyRequest(*request);
    CVSXMPU2IF plugin;
    if (plugin.Initialize() != 0) return 0;
    // Stays -1 when opening the port or one of the settings fails.
    int result = -1;
    if (plugin.Call_puOpen() == 0) {
        if (plugin.Call_puSetIF() == 0 && plugin.Call_puSetIP(address) == 0 &&
            plugin.Call_puSetUrl(CVSXMPU2IF::kURLNotify) == 0 && plugin.Call_puSetEventType() == 0 &&
            plugin.Call_puSetCommandType() == 0) {
            const std::int32_t w = plugin.Call_puWirte(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
            if (w != 0) {
                // Busy or timed out gives -3, refused or no port -7, other write errors -2.
                result = (w == VSXMPU2_BUSY || w == VSXMPU2_SEND_TIMEOUT) ? -3
                         : (w == VSXMPU2_REFUSED || w == VSXMPU2_NO_PORT) ? -7
                                                                          : -2;
            } else {
                // A successful read is not yet a reply: it must fill all 272 bytes.
                std::uint8_t reply[kTarnNotifyResponseSize] = {};
                std::uint32_t length = sizeof reply;
                const std::int32_t r = plugin.Call_puRead_All(reply, &length);
                const auto decoded = r == 0 ? decodeTarnNotifyResponse(reply, length) : std::nullopt;
                if (decoded) {
                    *response = *decoded;
                    result = 1;
                } else {
                    result = -4;
                }
            }
        }
        // Close needs the loaded interface, so it must come before Terminate, which releases it.
        plugin.Call_puClose();
    }
    plugin.Terminate();
    return result;
}
