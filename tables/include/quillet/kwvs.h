// The table reader's own small platform layer, built on the C library only.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "quillet/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Status codes of the layer.
enum {
    KWVS_NOT_FOUND = -1,
    KWVS_NO_MEMORY = -108,
    KWVS_BAD_ARGUMENT = -128,
    KWVS_IO_ERROR = -138,
    KWVS_EMPTY_BLOCK = -148,
};

// Byte orders.
enum { KWVS_BIG_ENDIAN = 1, KWVS_LITTLE_ENDIAN = 2 };

// One entry of a tag list (host order; the file holds little-endian words).
typedef struct KwVSTagEntry {
    int32_t tag;
    int32_t tableId;
    int32_t offset;
} KwVSTagEntry;

// folder + "/" (unless it ends with one) + name. A null or empty folder means the
// name alone. Returns the length, or -128 for a missing name or when the whole
// would not be shorter than `size`.
QUILLET_EXPORT int KwVSMakeFullPath(const char* folder, const char* name, char* out, int size);

// Opens folder/name (at most PATH_MAX - 1 characters). Modes: 0 "rb", 1 "r+b",
// 2 "w+b", 3 "r+b" creating a missing file, positioned at its end. Null on failure.
// Mode 0 reads a plain file whole at once and reads and seeks in that copy until
// it is closed.
QUILLET_EXPORT FILE* KwVSOpenFile(const char* folder, const char* name, int mode);
QUILLET_EXPORT void KwVSCloseFile(FILE* file);
QUILLET_EXPORT int32_t KwVSReadFile(FILE* file, void* buffer, int32_t length);
// Origin 0 start, 1 current, 2 end. 0 or -138.
QUILLET_EXPORT int KwVSSeekFile(FILE* file, int64_t offset, int origin);

// The tag list whose offset is stored at file offset `tagOffset`. On success
// *status holds the entry count (0 is a valid, empty list); on failure null is
// returned and *status holds the error. Free with KwVSFreeTagList.
QUILLET_EXPORT KwVSTagEntry* KwVSLoadTagListOfTable(FILE* file, int32_t tagOffset, int32_t* status);
QUILLET_EXPORT void KwVSFreeTagList(KwVSTagEntry* list);

// The block of the first entry of tag `tag`'s list with that tag and table id.
// *size receives the block size, or the status on failure (null returned).
QUILLET_EXPORT uint8_t* KwVSLoadTablePTR(FILE* file, int32_t tag, int32_t tableId, int32_t* size);
// The block stored at `offset` (int32 size, then the bytes).
QUILLET_EXPORT uint8_t* KwVSLoadTablePTRByIndex(FILE* file, int32_t offset, int32_t* size);
QUILLET_EXPORT void KwVSFreeTablePTR(uint8_t* block);

QUILLET_EXPORT void* KwVSNewPTR(int64_t size);
QUILLET_EXPORT void KwVSDisposePTR(void* pointer);
QUILLET_EXPORT void KwVSSetData(void* buffer, int fill, int64_t length);
// Copies `length` bytes from source to destination; overlapping ranges are safe.
QUILLET_EXPORT void KwVSCopyData(const void* source, void* destination, int64_t length);
QUILLET_EXPORT void KwVSSwapData(void* buffer, int width, int64_t count);
// 1 when the orders differ, 0 when they agree, -128 for an unknown order.
QUILLET_EXPORT int KwVSCheckEndian(int dataOrder, int machineOrder);

QUILLET_EXPORT int KwVSCompString(const char* a, const char* b);
QUILLET_EXPORT int KwVSGetLenOfString(const char* s);
QUILLET_EXPORT int KwVSCopyString(const char* source, char* destination);
QUILLET_EXPORT int KwVSCatString(const char* source, char* destination);

#ifdef __cplusplus
}
#endif
