// The unattended run's answers file on arbitrary bytes: it is read or
// refused with a reason, and every answer it gives is in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orbellina/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto answers = orbellina::parseAnswers(text, &why);
    if (!answers) {
        if (why.empty()) std::abort();
        return 0;
    }
    for (const auto& [id, answer] : answers->dialogs)
        if (answer < 0 || answer > orbellina::kMaxAnswer || answers->dialog(id) != answer) std::abort();
    for (const auto& [code, answer] : answers->messages)
        if (answer < 0 || answer > orbellina::kMaxAnswer || answers->message(code) != answer) std::abort();
    return 0;
}
