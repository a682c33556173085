// Scanner-button events as text: the event's bytes as two-digit hexadecimal
// numbers, separated by white space or not at all; "#" starts a comment that
// runs to the end of the line. The tools and tests read recorded events in
// this form (orbscan --event, model-lint, the model's tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fennick {

// The bytes of the text, or nothing when it holds anything but hexadecimal
// digit pairs, white space and comments.
inline std::optional<std::vector<uint8_t>> ParsePushEventText(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            if (high >= 0) return std::nullopt;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (high >= 0) return std::nullopt;  // half a byte
            continue;
        }
        const int d = digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return bytes;
}

}  // namespace fennick
