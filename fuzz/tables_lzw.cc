// Fuzzes the LZW decoder on any code stream (output capped at 16 MiB), and checks
// that the writer's encoder and the decoder round-trip the input.
#include <stdint.h>
#include <string.h>

#include "quillet/kwvs.h"
#include "quillet/tree.h"
#include "quillet/writer.h"

namespace {
constexpr int64_t kCap = int64_t{16} << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t length = 0;
    uint8_t* out = quillet::lzwDecode(data, static_cast<int64_t>(size), kCap, &length);
    if (out != nullptr && (length < 0 || length > kCap)) __builtin_trap();
    KwVSDisposePTR(out);

    const quillet::writer::Bytes input(data, data + size);
    const quillet::writer::Bytes stream = quillet::writer::lzwEncode(input);
    out = quillet::lzwDecode(stream.data(), static_cast<int64_t>(stream.size()), kCap, &length);
    if (out == nullptr || length != static_cast<int64_t>(size) || (size > 0 && memcmp(out, data, size) != 0)) {
        __builtin_trap();
    }
    KwVSDisposePTR(out);
    return 0;
}
