// The exported queries: format type, main tables and category lookups. Each call
// opens the file, answers and closes it; results never pass the caller's capacity.
#include <string.h>

#include "query_internal.h"
#include "quillet/block.h"
#include "quillet/kwvs.h"
#include "quillet/quillet.h"

namespace quillet {
namespace {

constexpr int kIndexBytes = 127 * 4;  // 128 ids, the last always 0
// The limit holds for one listed table, not for the whole query: appendRows counts from 0 on each
// call, so three listed tables may add up to 600 rows if the capacity allows.
constexpr int kRowsPerListedTable = 200;

// The array is filled once, on the first call, and then shared by all callers, so it must stay
// read-only.
const int32_t* unsetSlots() {
    static const struct Slots {
        int32_t s[kSlotCount];
        Slots() {
            for (int32_t& v : s) v = -1;
        }
    } slots;
    return slots.s;
}

bool isText(int type) { return type == kText || type == kRecord; }

// Reads the first two integers of the format table. Returns the table's status
// word through `status` and the number of integers read (at most 2), or -1.
int readFormatTable(FILE* file, int32_t* elements, int16_t* status) {
    Table t;
    if (t.loadLeaf(file, kMainTag, CS_TABLE_FORMAT, nullptr) != 0) return -1;
    const TableHeader& h = t.header();
    *status = h.status;
    // The status is stored before this return, so formatType can still report a non-zero status
    // when the table holds no integers.
    if (!isInteger(h.elementType)) return 0;
    int n = 0;
    // The two integers may come from one row with two elements or from two rows with one each. The
    // result of readRows is ignored because the callback stops the reading on purpose once it has
    // both.
    readRows(t, unsetSlots(), [&](const uint8_t* data) {
        for (int e = 0; e < h.elementsPerRow && n < 2; ++e) elements[n++] = integerElement(data, h.elementType, e);
        return n < 2;
    });
    return n;
}

// Appends the rows of a leaf table to the results; false when the table is not
// usable or the rows pass `limit` or the capacity.
bool appendRows(const Table& t, const int32_t* slots, bool strings, void* results, int capacity, int* count,
                int limit) {
    const TableHeader& h = t.header();
    if (h.status != 0 || !convertible(h, strings)) return false;
    int fromTable = 0;
    const int64_t n = readRows(t, slots, [&](const uint8_t* data) {
        // The test comes before the conversion, so a full buffer is never written. With a capacity
        // of 10 and *count at 8, two more rows are stored and a third makes the call fail. A null
        // `results` fails only when a row matches.
        if (fromTable >= limit || *count >= capacity || results == nullptr) return false;
        convertRow(h, data, strings, results, *count);
        ++fromTable;
        ++*count;
        return true;
    });
    return n >= 0;
}

}  // namespace

int consistencyCheck(FILE* file) {
    int32_t elements[2] = {0, 0};
    int16_t status = 0;
    const int n = readFormatTable(file, elements, &status);
    // Also catches a format table that is not of integers or has no rows. The status word plays no
    // part here; formatType judges it.
    if (n < 1) return CS_ERR_CONSISTENCY;
    return elements[0] > 0 ? CS_ERR_INCONSISTENT : 0;
}

int formatType(FILE* file, int32_t* type) {
    int32_t elements[2] = {0, 0};
    int16_t status = 0;
    const int n = readFormatTable(file, elements, &status);
    if (n < 0) return CS_ERR_FORMAT;
    // Tested before the number of integers, so a table with a non-zero status and too few integers
    // reports the status error.
    if (status != 0) return CS_ERR_STATUS;
    if (n < 2) return CS_ERR_FORMAT;
    *type = elements[1];
    return 0;
}

bool fillQuerySlots(int32_t* slots, int32_t first, const tagCSCommonV* conditions, int16_t count) {
    static_assert(sizeof(Condition) == sizeof(tagCSCommonV));
    // A null `conditions` counts as no conditions, whatever `count` says. The cast relies on both
    // structs having the same layout, of which the assertion checks only the size.
    return fillSlots(slots, first, reinterpret_cast<const Condition*>(conditions), conditions ? count : 0);
}

namespace {

// Works in two steps with the same slots: the matching rows of an index table give table ids, then
// the matching rows of those tables are appended to `results` in the order of the ids. `strings`
// selects the index table, the conversion and the error for a failing step.
int categoryQuery(const char* name, const char* folder, int category, const tagCSCommonV* conditions,
                  int16_t conditionCount, bool strings, void* results, int capacity) {
    const int stepError = strings ? CS_ERR_STRING_TABLE : CS_ERR_VALUE_TABLE;
    int32_t slots[kSlotCount];
    // Done before the file is opened, so a bad slot is reported even when the file does not exist.
    if (!fillQuerySlots(slots, category, conditions, conditionCount)) return CS_ERR_SLOT;
    OpenFile f(KwVSOpenFile(folder, name, 0));
    if (f.file == nullptr) return CS_ERR_OPEN;
    int rc = consistencyCheck(f.file);
    if (rc != 0) return rc;
    // Kept apart from the error codes, so that a type of -2025 still counts as negative.
    int32_t type = 0;
    rc = formatType(f.file, &type);
    if (rc != 0) return rc;
    if (type < 0) return CS_ERR_STATUS;

    // The index table lists the ids of the tables to read.
    uint8_t ids[kIndexBytes + 4] = {};
    int64_t used = 0;
    {
        Table index;
        if (index.loadLeaf(f.file, kMainTag, strings ? CS_TABLE_INDEX_STRINGS : CS_TABLE_INDEX_VALUES, slots) != 0) {
            return CS_ERR_INDEX;
        }
        const TableHeader& h = index.header();
        if (h.status != 0) return CS_ERR_STATUS;
        const int64_t matches = readRows(index, slots, [&](const uint8_t* data) {
            // Ids from successive rows are packed end to end. 127 rows of 4 bytes fill the 508
            // bytes exactly; one more row stops the reading and the query ends with CS_ERR_INDEX.
            if (used + h.copyLength > kIndexBytes) return false;
            memcpy(ids + used, data, static_cast<size_t>(h.copyLength));
            used += h.copyLength;
            return true;
        });
        if (matches < 0) return CS_ERR_INDEX;
        if (matches == 0) return CS_ERR_NO_INDEX_ROW;
    }

    int count = 0;
    Table table;
    for (int i = 0; i < 127; ++i) {
        const int32_t id = readLe32(ids + 4 * i);
        // The buffer starts zeroed, so the first unused place ends the list. A first id of 0 gives
        // a result of 0 rows, not an error.
        if (id == 0) break;
        // A failure on the first id gives CS_ERR_VALUE_TABLE even in a string query; only later
        // ids use stepError.
        if (table.loadLeaf(f.file, kMainTag, id, slots) != 0) return i == 0 ? CS_ERR_VALUE_TABLE : stepError;
        const int type = table.header().elementType;
        // Only the first table gets this way out. A later table of such a type goes to appendRows,
        // which fails if it cannot be converted.
        if (i == 0 && !isInteger(type) && !isText(type)) return 0;  // rows without element data
        if (!appendRows(table, slots, strings, results, capacity, &count, kRowsPerListedTable)) return stepError;
    }
    return count;
}

}  // namespace
}  // namespace quillet

using namespace quillet;

extern "C" {

int CSGetTableFormatType(const char* name, const char* folder) {
    OpenFile f(KwVSOpenFile(folder, name, 0));
    if (f.file == nullptr) return CS_ERR_OPEN;
    int32_t type = 0;
    const int rc = formatType(f.file, &type);
    return rc != 0 ? rc : type;
}

int CSGetMainInfo(const char* name, const char* folder, tagResultS* strings, tagCSCommonV* values, int16_t* stringCount,
                  int16_t* valueCount, int stringCapacity, int valueCapacity) {
    // Cleared before anything can fail and set again only at the very end, so after an error both
    // counts read 0 even if some rows were already written.
    if (stringCount) *stringCount = 0;
    if (valueCount) *valueCount = 0;
    OpenFile f(KwVSOpenFile(folder, name, 0));
    if (f.file == nullptr) return CS_ERR_OPEN;
    const int rc = consistencyCheck(f.file);
    if (rc != 0) return rc;

    int nStrings = 0;
    int nValues = 0;
    Table t;
    // The limit of 32767 is the largest int16_t, so the casts at the end cannot change the counts.
    if (t.loadLeaf(f.file, kMainTag, CS_TABLE_MAIN_STRINGS, nullptr) != 0 ||
        !appendRows(t, unsetSlots(), true, strings, stringCapacity, &nStrings, 32767) || nStrings <= 0) {
        return CS_ERR_MAIN;
    }
    // The values must be exactly kInt32 here, while a category query takes whatever `convertible`
    // accepts.
    if (t.loadLeaf(f.file, kMainTag, CS_TABLE_MAIN_VALUES, nullptr) != 0 || t.header().elementType != kInt32 ||
        !appendRows(t, unsetSlots(), false, values, valueCapacity, &nValues, 32767) || nValues <= 0) {
        return CS_ERR_MAIN;
    }
    if (stringCount) *stringCount = static_cast<int16_t>(nStrings);
    if (valueCount) *valueCount = static_cast<int16_t>(nValues);
    return 0;
}

int CSGetCategoryInfoV(const char* name, const char* folder, int category, const tagCSCommonV* conditions,
                       tagCSCommonV* results, int16_t conditionCount, int capacity) {
    return categoryQuery(name, folder, category, conditions, conditionCount, false, results, capacity);
}

int CSGetCategoryInfoS(const char* name, const char* folder, int category, const tagCSCommonV* conditions,
                       tagResultS* results, int16_t conditionCount, int capacity) {
    return categoryQuery(name, folder, category, conditions, conditionCount, true, results, capacity);
}

}  // extern "C"
