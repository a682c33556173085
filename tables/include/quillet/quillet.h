// Quillet: reader of resource-table files. Plain C interface; every query opens
// the file, answers and closes it again, nothing is kept between calls.
#pragma once

#include <stdint.h>

#include "quillet/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// One condition or one value result: (slot, value, third).
typedef struct tagCSCommonV {
    int32_t slot;
    int32_t value;
    int32_t third;
} tagCSCommonV;

// One string result: key, zero-terminated 8-bit text, flag.
typedef struct tagResultS {
    int32_t key;
    char text[256];
    int32_t flag;
} tagResultS;

// Error codes of the queries (signed 16-bit values widened to int).
enum {
    CS_ERR_CONSISTENCY = -2001,   // table 1000 cannot be read
    CS_ERR_INCONSISTENT = -2003,  // table 1000's element 0 is above 0
    CS_ERR_SLOT = -2004,          // condition slot outside 0-299
    CS_ERR_MAIN = -2005,          // main tables missing, empty or beyond capacity
    CS_ERR_OPEN = -2006,          // the table file cannot be opened
    CS_ERR_NOT_FOUND = -2007,     // table not found, unreadable, or a chain too deep
    CS_ERR_CHAIN = -2008,         // a chain table's lookup did not give exactly one row
    CS_ERR_NO_INDEX_ROW = -2009,  // no index row matches the conditions
    CS_ERR_BLOCK_LENGTH = -2010,  // block length not a multiple of 4
    CS_ERR_INDEX = -2021,         // the index table cannot be read
    CS_ERR_VALUE_TABLE = -2023,   // a value table cannot be read (or too many results)
    CS_ERR_STRING_TABLE = -2024,  // a string table cannot be read (or too many results)
    CS_ERR_FORMAT = -2025,        // no format type
    CS_ERR_STATUS = -2030,        // negative format type or nonzero status word
};

// Table ids with a fixed meaning.
enum {
    CS_TABLE_FORMAT = 1000,
    CS_TABLE_MAIN_STRINGS = 1001,
    CS_TABLE_MAIN_VALUES = 1002,
    CS_TABLE_INDEX_VALUES = 1003,
    CS_TABLE_INDEX_STRINGS = 1004,
    CS_TABLE_BINARY_INDEX = 1005,
};

// The format type from table 1000, or an error.
QUILLET_EXPORT int CSGetTableFormatType(const char* name, const char* folder);

// All rows of the main string table 1001 and the main value table 1002. Returns 0
// with both counts set, or an error with both counts 0. More rows than a capacity
// gives -2005; nothing is written past a capacity.
QUILLET_EXPORT int CSGetMainInfo(const char* name, const char* folder, tagResultS* strings, tagCSCommonV* values,
                                 int16_t* stringCount, int16_t* valueCount, int stringCapacity, int valueCapacity);

// The value rows of a category under the conditions (may be null): the number of
// results, or an error. More results than `capacity` gives -2023.
QUILLET_EXPORT int CSGetCategoryInfoV(const char* name, const char* folder, int category,
                                      const tagCSCommonV* conditions, tagCSCommonV* results, int16_t conditionCount,
                                      int capacity);

// The string rows of a category under the conditions: the number of results, or an
// error. More results than `capacity` gives -2024.
QUILLET_EXPORT int CSGetCategoryInfoS(const char* name, const char* folder, int category,
                                      const tagCSCommonV* conditions, tagResultS* results, int16_t conditionCount,
                                      int capacity);

// The binary table `tableId` as a plain block tree (decoded and expanded), or null.
// The caller frees it with CSFreeTable.
QUILLET_EXPORT void* CSGetTable(const char* name, const char* folder, int tableId, const tagCSCommonV* conditions,
                                int16_t conditionCount);
QUILLET_EXPORT void CSFreeTable(void* tree);

#ifdef __cplusplus
}
#endif
