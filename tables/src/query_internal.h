// Steps shared by the category queries and the binary-table fetch.
#pragma once

#include <stdio.h>

#include "quillet/kwvs.h"
#include "quillet/quillet.h"

namespace quillet {

// 0, -2001 (table 1000 unreadable) or -2003 (its element 0 above 0).
int consistencyCheck(FILE* file);
// 0 with the format type in *type, or -2025 / -2030.
int formatType(FILE* file, int32_t* type);
// Slots: all -1, slot 1 `first`, then the conditions. False for a slot outside 0-299.
bool fillQuerySlots(int32_t* slots, int32_t first, const tagCSCommonV* conditions, int16_t count);

// Closes the file when the query ends, on every path.
struct OpenFile {
    FILE* file;
    explicit OpenFile(FILE* f) : file(f) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { KwVSCloseFile(file); }
};

}  // namespace quillet
