// The Tarn notify request and reply that register a computer with a network
// scanner for push scanning (the device layer) and poll it for button events
// (the agent). On the wire every number is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#ifndef LORROW_EXPORT
#define LORROW_EXPORT __attribute__((visibility("default")))
#endif

inline constexpr std::size_t kTarnNotifyRequestSize = 116;
inline constexpr std::size_t kTarnNotifyResponseSize = 272;
inline constexpr std::size_t kTarnNotifyDataMax = 128;

enum TarnNotifyCommand : std::uint16_t { kTarnNotifyRegister = 1, kTarnNotifyPolling = 2, kTarnNotifyCancel = 4 };

// Fields in host order.
struct tagTarnNotifyCMDRequest {
    std::uint16_t command = 0;       // 0
    std::uint16_t reserved = 0;      // 2
    std::uint32_t stamp = 0;         // 4
    std::uint8_t name[64] = {};      // 8: UTF-16 big-endian registration name
    std::uint32_t number72 = 0;      // 72
    std::uint8_t bytes76[20] = {};   // 76
    std::uint32_t number96 = 0;      // 96: 16 in Polling
    std::uint8_t bytes100[16] = {};  // 100: Polling's date and time
};

struct tagTarnNotifyCMDResponse {
    std::uint16_t command = 0;             // 0: echo, not read
    std::uint16_t status = 0;              // 2: 0 success
    std::uint32_t stamp = 0;               // 4
    std::uint32_t interruptLength = 0;     // 8, at most 128
    std::uint8_t interruptData[128] = {};  // 12
    std::uint32_t appInfoLength = 0;       // 140, at most 128
    std::uint8_t appInfo[128] = {};        // 144
};

LORROW_EXPORT std::array<std::uint8_t, kTarnNotifyRequestSize> encodeTarnNotifyRequest(
    const tagTarnNotifyCMDRequest& request);
// Nullopt unless exactly kTarnNotifyResponseSize bytes came; both lengths are
// clamped to kTarnNotifyDataMax.
LORROW_EXPORT std::optional<tagTarnNotifyCMDResponse> decodeTarnNotifyResponse(const std::uint8_t* bytes,
                                                                               std::size_t size);
// "<user>  <computer>" in UTF-16 big-endian, cut at 64 bytes without splitting
// a surrogate pair, zero-padded; nullopt when either name is empty or not UTF-8.
LORROW_EXPORT std::optional<std::array<std::uint8_t, 64>> tarnRegistrationName(std::string_view userName,
                                                                               std::string_view computerName);

// One notify exchange through the plug-in: the request to the notify port of
// `address`, the 272-byte reply into *response. 1 for success; 0 without
// records or plug-in; -1 when the port cannot be set up; -3 when the write
// timed out or the scanner is busy, -7 when the port is missing or refused, -2
// for any other write failure; -4 when no whole reply came.
LORROW_EXPORT int sendTarnNotifyCommand(const char* address, const tagTarnNotifyCMDRequest* request,
                                        tagTarnNotifyCMDResponse* response);
