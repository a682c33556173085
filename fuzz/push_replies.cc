// Fuzzes what a scanner answers to the push check: the mode-shift XML reply
// (parsed and checked as the reply buffer would hold it), the status reply,
// the IEEE 1284 device id and the HTTP splitter. Nothing may read outside the
// input, and the checks must answer one of their codes.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "lorrow/push_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RiroForScan riro(MakerNamespaces{"urn:a", "urn:b", true});
    const size_t n = std::min(size, riro.getModeShiftResponseBufferSize());
    std::copy(data, data + n, riro.getModeShiftResponseBuffer());
    riro.setModeShiftResponseSize(n);
    const int check = riro.checkModeShiftResponse();
    if (check != 0 && check != -1) std::abort();

    mpcmForScan mpcm;
    std::copy(data, data + std::min(size, mpcm.getScannerStatusResponseBufferSize()),
              mpcm.getScannerStatusResponseBuffer());
    mpcm.setScannerStatusResponseSize(size);
    const int status = mpcm.checkScannerStatusResponse();
    if (status > 0 || status < -3) std::abort();
    const int button = mpcm.getButtonType();
    if (button != 0 && button != 1 && button != 129 && button != 130 && button != 255) std::abort();

    if (const auto uid = uuidStringFromDeviceID(data, size)) {
        if (uid->size() + 6 > size) std::abort();  // two length bytes and "UID:" at least
    }

    std::string header;
    std::vector<uint8_t> content;
    const int http = RiroForScan::analyzeHTTP(data, size, &header, &content);
    if (http < -1 || http > 1 || header.size() + content.size() > size) std::abort();
    return 0;
}
