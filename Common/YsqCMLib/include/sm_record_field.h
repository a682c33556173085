// Field kinds shared by the record tables (sm_scan_param_fields.h and the
// tables of sm_option_info.h and sm_xform_info.h). A table lists each field as
// X(Kind, Name, Getter, Setter, ...); the kind decides how the field is stored
// and what its getter returns and its setter takes.
#pragma once

#include <cstdint>

#include "foundation/wstring.h"
#include "ysqcml_type.h"

class IEncryptPassword;

namespace smfield {

using u32 = std::uint32_t;
using u16 = std::uint16_t;
using i16 = std::int16_t;
using i8 = signed char;
// The caller's window handle, passed through untouched.
using Handle = char**;
// Holder of a password, referenced (never owned) by the record.
using Holder = IEncryptPassword*;
// UTF-8 text in a fixed 1,024-byte buffer, always zero-terminated.
struct Text;
// A bounded string object (ICMSTR_CLASS) owned by the record.
struct String;

template <class Kind>
struct Access {
    using Get = Kind;
    using Set = Kind;
};
template <>
struct Access<Text> {
    using Get = const char*;
    using Set = const char*;
};
template <>
struct Access<String> {
    using Get = const foundation::WString*;
    using Set = const foundation::WString*;
};

template <class Kind>
using Get = typename Access<Kind>::Get;
template <class Kind>
using Set = typename Access<Kind>::Set;

// Size of a text buffer in bytes, terminator included.
constexpr unsigned int kTextBytes = 1024;

}  // namespace smfield

// Declarations generated from a table: pure virtual getters and setters.
#define SMFIELD_DECLARE_GETTER(Kind, Name, Getter, Setter, ...) virtual smfield::Get<smfield::Kind> Getter() const = 0;
#define SMFIELD_DECLARE_SETTER(Kind, Name, Getter, Setter, ...) \
    virtual unsigned int Setter(smfield::Set<smfield::Kind> value) = 0;
// Table pairs written in getter order; the setter slots of a pair may be reversed.
#define SMFIELD_IN_ORDER(a, b) a b
#define SMFIELD_REVERSED(a, b) b a
