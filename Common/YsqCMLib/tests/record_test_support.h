// Helpers for the record tests: distinct values per field kind, generated from
// the record tables, and owned records that clean up after themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <type_traits>

#include "encrypt_password.h"
#include "sm_record_field.h"

namespace recordtest {

// Makes a value of each field kind from a seed, so that every field of a record
// can hold something no other field holds. Texts and strings stay alive as long
// as the maker.
class Values {
  public:
    template <class Kind>
    smfield::Set<Kind> make(int seed) {
        if constexpr (std::is_same_v<Kind, smfield::Text>) {
            return texts_.emplace_back("text \xC3\xA9 " + std::to_string(seed)).c_str();
        } else if constexpr (std::is_same_v<Kind, smfield::String>) {
            return &strings_.emplace_back(
                foundation::WString::fromUtf8Lossless("string \xE2\x82\xAC " + std::to_string(seed)));
        } else if constexpr (std::is_same_v<Kind, smfield::Holder>) {
            return &holders_.emplace_back();
        } else if constexpr (std::is_same_v<Kind, smfield::Handle>) {
            return reinterpret_cast<char**>(&handles_.emplace_back());
        } else {
            // At the far end of the type's range, so a narrowed or sign-lost store shows.
            using limits = std::numeric_limits<Kind>;
            return static_cast<Kind>(limits::is_signed ? limits::min() + seed : limits::max() - seed);
        }
    }

  private:
    std::deque<std::string> texts_;
    std::deque<foundation::WString> strings_;
    std::deque<EncryptPassword> holders_;
    std::deque<char*> handles_;
};

// A getter's answer equals what was set: texts and strings by content, the rest
// by value.
template <class Kind>
::testing::AssertionResult sameValue(smfield::Get<Kind> got, smfield::Set<Kind> want) {
    bool same;
    if constexpr (std::is_same_v<Kind, smfield::Text>) {
        same = got != nullptr && std::strcmp(got, want) == 0;
    } else if constexpr (std::is_same_v<Kind, smfield::String>) {
        same = got != nullptr && *got == *want;
    } else {
        same = got == want;
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "value differs from the one set";
}

// The zero, null or empty state a field has in a new record.
template <class Kind>
bool isEmpty(smfield::Get<Kind> got) {
    if constexpr (std::is_same_v<Kind, smfield::Text>) {
        return got != nullptr && got[0] == '\0';
    } else if constexpr (std::is_same_v<Kind, smfield::String>) {
        return got != nullptr && got->empty();
    } else {
        return got == smfield::Get<Kind>{};
    }
}

// A record made by its NEW_ function and destroyed by its DELETE_ function.
template <class Interface, unsigned int (*Delete)(Interface**)>
struct Owned {
    Interface* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p != nullptr) Delete(&p);
    }
    Interface* operator->() const { return p; }
};

}  // namespace recordtest
