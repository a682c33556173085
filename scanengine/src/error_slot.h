// The engine's error slot: the first code since SCM_InitializeScanModule, for
// the whole process. Any thread may keep a code; the first one wins.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<std::uint32_t> g_uiErrorMessage;

namespace pardew {

inline std::uint32_t ReadErrorSlot() { return g_uiErrorMessage.load(); }

// Keeps code when the slot is clear (0 does nothing); returns the kept code.
inline std::uint32_t KeepInErrorSlot(std::uint32_t code) {
    if (code == 0) return ReadErrorSlot();
    std::uint32_t expected = 0;
    return g_uiErrorMessage.compare_exchange_strong(expected, code) ? code : expected;
}

inline void ClearErrorSlot() { g_uiErrorMessage.store(0); }

}  // namespace pardew
