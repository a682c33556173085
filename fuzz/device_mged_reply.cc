// The reply of the button-information vendor message, decoded from arbitrary
// bytes, and the checks made of what it holds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lorrow/ica_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> reply(data, data + size);
    auto info = Kelvo_ICAUtility::receiveButtonEventMessage(reply);
    if (info && info->asDictionary() == nullptr) __builtin_trap();
    auto real = Kelvo_ICAUtility::dictionaryRealButtonInfo(info);
    Kelvo_ICAUtility::isOldEvnetData(real ? &*real : nullptr);
    return 0;
}
