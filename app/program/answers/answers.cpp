/*
 * Turns TOML text into two lookup maps, one of dialog answers and one of message answers, and
 * looks answers up in them. A file passes a file-type check and a size-limited read before its
 * text reaches the parser, which returns either a complete set or nothing plus a reason. Sets can
 * be layered with merge, and the default of 1 is applied only at lookup, so the maps hold just
 * what was written. A separate check tells which function ids an unattended run refuses.
 */
#include "orbellina/answers.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "orb_ids.h"

namespace orbellina {

namespace fs = std::filesystem;

namespace {

// A whole decimal number, or hexadecimal after "0x".
std::optional<std::uint32_t> parseKey(std::string_view key) {
    int base = 10;
    // The prefix counts only when a digit can follow: "0x9E901" becomes 649473, while a bare "0x"
    // stays decimal and fails below at the "x".
    if (key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
        key.remove_prefix(2);
        base = 16;
    }
    if (key.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value, base);
    // Requiring the parse to stop at the very end rejects trailing text such as "12a"; a value
    // beyond 32 bits fails through ec.
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

}  // namespace

int Answers::dialog(int id) const {
    // Uses find rather than operator[], so a lookup never adds an entry that a later merge would
    // copy as if it had been set.
    const auto it = dialogs.find(id);
    return it != dialogs.end() ? it->second : 1;
}

int Answers::message(std::uint32_t code) const {
    const auto it = messages.find(code);
    return it != messages.end() ? it->second : 1;
}

void Answers::merge(const Answers& over) {
    // Entries missing from the other set survive: {1: 1, 2: 1} merged with {2: 3} gives {1: 1, 2:
    // 3}.
    for (const auto& [k, v] : over.dialogs) dialogs[k] = v;
    for (const auto& [k, v] : over.messages) messages[k] = v;
}

std::optional<Answers> parseAnswers(std::string_view text, std::string* why) {
    auto fail = [why](std::string reason) -> std::optional<Answers> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    if (text.size() > kMaxAnswersBytes) return fail("the file is too large");
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(fmt::format("line {}: {}", e.source().begin.line, e.description()));
    }
    Answers answers;
    // Any bad entry drops the whole set, so a caller never gets half of it. Empty text is valid
    // and gives empty maps.
    for (const auto& [section, node] : root) {
        const std::string_view name = section.str();
        const bool isDialog = name == "dialog";
        if (!isDialog && name != "message") return fail(fmt::format("unknown table [{}]", name));
        const toml::table* table = node.as_table();
        if (table == nullptr) return fail(fmt::format("\"{}\" is not a table", name));
        for (const auto& [key, value] : *table) {
            const std::optional<std::uint32_t> id = parseKey(key.str());
            // Dialog ids are stored as int, so the upper half of the unsigned range is refused
            // here to keep the cast below exact. Message codes may use all 32 bits.
            if (!id || (isDialog && *id > 0x7fffffffu))
                return fail(fmt::format("[{}] key \"{}\" is not a number", name, key.str()));
            // Only an integer is converted: a float such as 2e87 has no int64 value.
            const std::optional<std::int64_t> answer =
                value.is_integer() ? value.value<std::int64_t>() : std::optional<std::int64_t>();
            if (!answer || *answer < 0 || *answer > kMaxAnswer)
                return fail(fmt::format("[{}] {}: the answer must be a whole number from 0 to {}", name, key.str(),
                                        kMaxAnswer));
            if (isDialog) {
                // Two spellings of one number, such as "10" and "0xA", share an entry, and the one
                // visited last wins.
                answers.dialogs[int(*id)] = int(*answer);
            } else {
                answers.messages[*id] = int(*answer);
            }
        }
    }
    return answers;
}

std::optional<Answers> readAnswersFile(const fs::path& file, std::string* why) {
    std::error_code ec;
    // With the error code overload a missing path gives false instead of throwing; a directory
    // ends here too.
    if (!fs::is_regular_file(file, ec)) {
        if (why != nullptr) *why = fmt::format("{}: not a readable file", file.string());
        return std::nullopt;
    }
    // A file that cannot be read is refused, never taken as empty (mode 000,
    // a read error such as /proc/self/mem's).
    std::string text;
    foundation::Error error;
    if (!foundation::readFile(file, text, kMaxAnswersBytes, &error)) {
        if (why != nullptr) {
            *why = error.code == EFBIG ? fmt::format("{}: the file is too large", file.string()) : error.message;
        }
        return std::nullopt;
    }
    std::string reason;
    auto answers = parseAnswers(text, &reason);
    // The parser's reason knows only the text, so the path is put in front of it.
    if (!answers && why != nullptr) *why = fmt::format("{}: {}", file.string(), reason);
    return answers;
}

fs::path defaultAnswersFile() { return foundation::Paths::resourcesFolder() / "app" / "unattended-answers.toml"; }

bool needsDisplay(int functionId) {
    static constexpr int kWindowOnly[] = {ids::page::kMain,
                                          ids::page::kStitch,
                                          ids::page::kGeneral,
                                          ids::page::kPreferences,
                                          ids::page::kSilent,
                                          ids::page::kAutoPower,
                                          ids::control::kPreferences,
                                          8112,
                                          8115,
                                          8116};
    return std::find(std::begin(kWindowOnly), std::end(kWindowOnly), functionId) != std::end(kWindowOnly);
}

}  // namespace orbellina
