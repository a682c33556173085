// The usage log's name table: the 157 counter names in index order, then
// "None", then the names that are never written to the counter file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ALMModule.h"
#include "ostrel/export.h"

namespace ostrel {

inline constexpr std::uint32_t kCounterCount = 157;
inline constexpr std::size_t kNoneIndex = 157;      // "None": names no counter
inline constexpr std::size_t kExcludedFirst = 158;  // first name left out of the file
inline constexpr std::size_t kNameTableSize = 197;

// The name at `index` in the table (0 to 196), empty past its end.
OSTREL_EXPORT std::string_view tableName(std::size_t index);

inline std::string_view counterName(YsqALM_CountID id) { return tableName(static_cast<std::size_t>(id)); }

// The counter a name belongs to, if any.
OSTREL_EXPORT std::optional<YsqALM_CountID> counterFromName(std::string_view name);

// Whether elements of this name are removed before the file is written.
OSTREL_EXPORT bool isExcludedName(std::string_view name);

}  // namespace ostrel
