// A plug-in module with the real identity that records how often its table is
// called and answers reads as a test asks. Built twice: with and without its
// entry point.
#include <atomic>
#include <cstring>

#include "netplugin/vsxmpu2_abi.h"

namespace {

// Counts calls from open onwards; query, addRef and release leave it alone, so loading and
// unloading the module do not disturb a test's numbers.
std::atomic<int> g_calls{0};
std::atomic<int> g_readMode{0};
std::atomic<int> g_writeCode{0};

const std::uint8_t kFactory[16] = {0x66, 0xAB, 0xD5, 0x96, 0x18, 0x16, 0x4B, 0x16,
                                   0xAF, 0x41, 0x5A, 0xDC, 0xB7, 0xD2, 0x22, 0x28};
const std::uint8_t kInterface[16] = {0xD9, 0xC4, 0x0F, 0x56, 0x99, 0x54, 0x4B, 0x9C,
                                     0xAA, 0x3E, 0xF5, 0x0E, 0x01, 0x00, 0x3B, 0x71};
const std::uint8_t kType[16] = {0x9D, 0x53, 0xFC, 0x4D, 0x70, 0x43, 0x4F, 0x04,
                                0x94, 0xFF, 0x56, 0x35, 0x63, 0x92, 0xE0, 0xE4};

// Callers hold only this object's address and reach the table through its first field, so vtbl
// must stay first. The count starts at 1 for the reference that the creator hands out.
struct Instance {
    const VSXMPU2Interface* vtbl;
    std::atomic<int> refs{1};
};

// Success adds a reference that the caller must release. An unknown interface clears the output
// and adds none.
std::int32_t query(void* self, const std::uint8_t iid[16], void** out) {
    if (std::memcmp(iid, kInterface, 16) != 0) {
        *out = nullptr;
        return -1;
    }
    ++static_cast<Instance*>(self)->refs;
    *out = self;
    return 0;
}
std::uint32_t addRef(void* self) { return static_cast<std::uint32_t>(++static_cast<Instance*>(self)->refs); }
std::uint32_t release(void* self) {
    auto* i = static_cast<Instance*>(self);
    // The result of the decrement is kept, because the object may be deleted before the return and
    // refs must not be read again.
    const int left = --i->refs;
    if (left == 0) delete i;
    return static_cast<std::uint32_t>(left);
}
// The handle is a fixed 7; the other functions ignore it.
VSXMPU2Handle open() {
    ++g_calls;
    return 7;
}
std::int32_t close(VSXMPU2Handle) {
    ++g_calls;
    return 0;
}
std::int32_t withInt(VSXMPU2Handle, std::int32_t) {
    ++g_calls;
    return 0;
}
std::int32_t withText(VSXMPU2Handle, const char*) {
    ++g_calls;
    return 0;
}
std::int32_t timeout(VSXMPU2Handle, std::int32_t, std::uint32_t) {
    ++g_calls;
    return 0;
}
std::int32_t write(VSXMPU2Handle, const void*, std::uint32_t, std::int32_t) {
    ++g_calls;
    return g_writeCode.load();
}
// Mode 0: never ready. Mode 1: eight bytes at a time, always with more to come.
// Mode 2: no bytes, yet more to come.
std::int32_t read(VSXMPU2Handle, void* buffer, std::uint32_t* length, std::int32_t* more) {
    ++g_calls;
    switch (g_readMode.load()) {
        case 0:
            *length = 0;
            // The more flag is left as the caller set it; only the length is cleared.
            return VSXMPU2_NOT_READY;
        case 1:
            *length = *length < 8 ? *length : 8;
            // The length comes in as the buffer's size and goes out as the bytes delivered: 20
            // gives 8, and 4 gives 4.
            std::memset(buffer, 0xAB, *length);
            *more = 1;
            return 0;
        default:
            *length = 0;
            *more = 1;
            return 0;
    }
}
std::int32_t size(VSXMPU2Handle, std::uint32_t) {
    ++g_calls;
    return 0;
}

// The entries are positional and must follow the field order of VSXMPU2Interface. Slots with the
// same signature share one function, so the counter cannot tell them apart.
const VSXMPU2Interface kTable = {nullptr,  query,   addRef,  release, open, close,   withInt, withText,
                                 withText, timeout, withInt, write,   read, withInt, withInt, size};

}  // namespace

extern "C" __attribute__((visibility("default"))) int recorder_calls() { return g_calls.load(); }
// The state belongs to the loaded module and outlives a single test, so each measurement starts
// with a reset.
extern "C" __attribute__((visibility("default"))) void recorder_reset(int readMode, int writeCode) {
    g_calls = 0;
    g_readMode = readMode;
    g_writeCode = writeCode;
}

#ifndef ORB_RECORDER_NO_ENTRY
extern "C" __attribute__((visibility("default"))) void* OrbPlugInCreateInstance(const std::uint8_t factory[16],
                                                                                const std::uint8_t type[16]) {
    // Both identifiers must match. The new instance belongs to the caller, who gives it up through
    // release.
    if (std::memcmp(factory, kFactory, 16) != 0 || std::memcmp(type, kType, 16) != 0) return nullptr;
    auto* i = new Instance;
    i->vtbl = &kTable;
    return i;
}
#endif
