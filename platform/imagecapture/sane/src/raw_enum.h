// The fields a SANE backend fills in are untrusted, enumerations included: a
// value outside the enumeration must be read as the integer it is, since
// reading it as the enumeration type is undefined behaviour.
#pragma once

#include <cstring>
#include <type_traits>

namespace imagecapture::sane {

template <class E>
int rawEnum(const E& field) {
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(int));
    int v;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

}  // namespace imagecapture::sane
