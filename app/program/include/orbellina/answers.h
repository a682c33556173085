// The scripted answers of unattended runs, as TOML: [dialog] by dialog id,
// [message] by message code (decimal or "0x..."), each an answer number
// (1 the first button, 2 the second, ...):
//
//     [dialog]
//     8124 = 1
//     [message]
//     "0x9E901" = 2
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orbellina {

inline constexpr std::size_t kMaxAnswersBytes = 64 * 1024;
inline constexpr int kMaxAnswer = 99;

struct Answers {
    std::map<int, int> dialogs;
    std::map<std::uint32_t, int> messages;

    // The answer for a dialog or message; 1 (the first button) when none is set.
    int dialog(int id) const;
    int message(std::uint32_t code) const;
    // Entries of `over` replace those of this one.
    void merge(const Answers& over);
};

// nullopt with *why for text that is not TOML, a table or key other than
// those above, a key that is not a whole number, or an answer outside
// 0..kMaxAnswer.
std::optional<Answers> parseAnswers(std::string_view text, std::string* why = nullptr);
// The same for a file (at most kMaxAnswersBytes).
std::optional<Answers> readAnswersFile(const std::filesystem::path& file, std::string* why = nullptr);
// The defaults the program ships (<resources>/app/unattended-answers.toml).
std::filesystem::path defaultAnswersFile();

// Functions that only show windows: an unattended run refuses them.
bool needsDisplay(int functionId);

}  // namespace orbellina
