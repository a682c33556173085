// The platform layer: files, tag lists, table blocks, memory and strings on the C
// library alone. Every routine reports by status or null and frees what it
// allocated on a failing path.
#include "quillet/kwvs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "quillet/block.h"

namespace {

bool readWord(FILE* file, int32_t* out) {
    uint8_t b[4];
    if (fread(b, 1, 4, file) != 4) return false;
    *out = quillet::readLe32(b);
    return true;
}

// Size of the file in bytes, or -1; the position is left unspecified. Read
// from the file's status, not by seeking to its end: a seek there drops the
// stream's read buffer, and every block load asks (a model reads hundreds of
// blocks a second). Pending writes of the stream are flushed first.
int64_t fileSize(FILE* file) {
    if (__fwriting(file) && fflush(file) != 0) return -1;
    struct stat st;
    const int fd = fileno(file);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
    // Not a plain file: its end as the stream sees it.
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(file);
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

// A read-only file read whole when it is opened. A query loads a handful of
// blocks, each a tag-list look-up and a seek and read: on the file itself
// that is some thirty system calls a query, on the copy none. The copy lives
// as long as the stream; nothing outlives the query that opened it.
struct WholeFile {
    uint8_t* bytes;
    int64_t size;
    int64_t position;
};

ssize_t wholeRead(void* cookie, char* out, size_t length) {
    auto* f = static_cast<WholeFile*>(cookie);
    const int64_t left = f->size - f->position;
    const size_t n = left <= 0 ? 0 : (static_cast<uint64_t>(left) < length ? static_cast<size_t>(left) : length);
    if (n > 0) memcpy(out, f->bytes + f->position, n);
    f->position += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

int wholeSeek(void* cookie, off64_t* offset, int whence) {
    auto* f = static_cast<WholeFile*>(cookie);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->position : f->size;
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || *offset < -base) {
        errno = EINVAL;
        return -1;
    }
    f->position = base + *offset;
    *offset = f->position;
    return 0;
}

int wholeClose(void* cookie) {
    auto* f = static_cast<WholeFile*>(cookie);
    free(f->bytes);
    free(f);
    return 0;
}

// Files above this size are read through the stream as they are: a query
// reads a handful of blocks, and copying a large file whole for each one
// would cost more than the system calls it saves (the tables are ~140 KiB).
constexpr int64_t kWholeLimit = int64_t{1} << 20;

// Reads the open file `fd` whole and hands out a stream over the copy; null
// when the file is not a plain file of at most kWholeLimit bytes or cannot be
// read (the caller then streams the file itself, so its errors stay its own).
FILE* openWhole(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kWholeLimit) return nullptr;
    auto* bytes = static_cast<uint8_t*>(malloc(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 1));
    if (bytes == nullptr) return nullptr;
    int64_t got = 0;
    while (got < st.st_size) {
        const ssize_t n = pread(fd, bytes + got, static_cast<size_t>(st.st_size - got), got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(bytes);
            return nullptr;
        }
        if (n == 0) break;  // the file shrank since its size was read
        got += n;
    }
    auto* whole = static_cast<WholeFile*>(malloc(sizeof(WholeFile)));
    if (whole == nullptr) {
        free(bytes);
        return nullptr;
    }
    *whole = WholeFile{bytes, got, 0};
    FILE* file = fopencookie(whole, "rb", cookie_io_functions_t{wholeRead, nullptr, wholeSeek, wholeClose});
    if (file == nullptr) {
        wholeClose(whole);
        return nullptr;
    }
    return file;
}

int hostOrder() {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 1 ? KWVS_LITTLE_ENDIAN : KWVS_BIG_ENDIAN;
}

}  // namespace

extern "C" {

int KwVSMakeFullPath(const char* folder, const char* name, char* out, int size) {
    if (name == nullptr || *name == '\0' || out == nullptr || size <= 0) return KWVS_BAD_ARGUMENT;
    const size_t folderLength = folder ? strlen(folder) : 0;
    const bool slash = folderLength > 0 && folder[folderLength - 1] != '/';
    const size_t total = folderLength + (slash ? 1 : 0) + strlen(name);
    if (total >= static_cast<size_t>(size)) return KWVS_BAD_ARGUMENT;
    char* p = out;
    if (folderLength > 0) {
        memcpy(p, folder, folderLength);
        p += folderLength;
    }
    if (slash) *p++ = '/';
    memcpy(p, name, strlen(name) + 1);
    return static_cast<int>(total);
}

FILE* KwVSOpenFile(const char* folder, const char* name, int mode) {
    static const char* const kModes[] = {"rb", "r+b", "w+b", "r+b"};
    if (mode < 0 || mode > 3) return nullptr;
    char path[PATH_MAX];
    if (KwVSMakeFullPath(folder, name, path, PATH_MAX) < 0) return nullptr;
    if (mode == 0) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        FILE* whole = openWhole(fd);
        if (whole != nullptr) {
            close(fd);
            return whole;
        }
        FILE* file = fdopen(fd, "rb");
        if (file == nullptr) close(fd);
        return file;
    }
    FILE* file = fopen(path, kModes[mode]);
    if (mode != 3) return file;
    if (file == nullptr) {
        file = fopen(path, "w+b");
        if (file == nullptr) return nullptr;
    }
    if (fseeko(file, 0, SEEK_END) != 0) {
        fclose(file);
        return nullptr;
    }
    return file;
}

void KwVSCloseFile(FILE* file) {
    if (file) fclose(file);
}

int32_t KwVSReadFile(FILE* file, void* buffer, int32_t length) {
    if (file == nullptr || buffer == nullptr || length < 0) return KWVS_IO_ERROR;
    return static_cast<int32_t>(fread(buffer, 1, static_cast<size_t>(length), file));
}

int KwVSSeekFile(FILE* file, int64_t offset, int origin) {
    static const int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (file == nullptr || origin < 0 || origin > 2) return KWVS_IO_ERROR;
    return fseeko(file, static_cast<off_t>(offset), kOrigins[origin]) == 0 ? 0 : KWVS_IO_ERROR;
}

KwVSTagEntry* KwVSLoadTagListOfTable(FILE* file, int32_t tagOffset, int32_t* status) {
    int32_t dummy = 0;
    if (status == nullptr) status = &dummy;
    if (file == nullptr || tagOffset < 0) {
        *status = KWVS_BAD_ARGUMENT;
        return nullptr;
    }
    const int64_t size = fileSize(file);
    int32_t listOffset = 0;
    int32_t count = 0;
    if (size < 0 || fseeko(file, tagOffset, SEEK_SET) != 0 || !readWord(file, &listOffset) || listOffset < 0 ||
        fseeko(file, listOffset, SEEK_SET) != 0 || !readWord(file, &count) || count < 0 ||
        static_cast<int64_t>(count) > (size - listOffset - 4) / 12) {
        *status = KWVS_IO_ERROR;
        return nullptr;
    }
    const int64_t bytes = static_cast<int64_t>(count) * 12;
    static_assert(sizeof(KwVSTagEntry) == 12, "a tag entry is three 32-bit words, as in the file");
    // An empty list is valid: hand out one zeroed entry so the result is not null.
    auto* list = static_cast<KwVSTagEntry*>(KwVSNewPTR(count > 0 ? bytes : 12));
    if (list == nullptr) {
        *status = KWVS_NO_MEMORY;
        return nullptr;
    }
    if (fread(list, 1, static_cast<size_t>(bytes), file) != static_cast<size_t>(bytes)) {
        KwVSDisposePTR(list);
        *status = KWVS_IO_ERROR;
        return nullptr;
    }
    // The words are little-endian in the file.
    if (KwVSCheckEndian(KWVS_LITTLE_ENDIAN, hostOrder()) == 1) KwVSSwapData(list, 4, int64_t{count} * 3);
    *status = count;
    return list;
}

void KwVSFreeTagList(KwVSTagEntry* list) { KwVSDisposePTR(list); }

uint8_t* KwVSLoadTablePTR(FILE* file, int32_t tag, int32_t tableId, int32_t* size) {
    int32_t dummy = 0;
    if (size == nullptr) size = &dummy;
    if (file == nullptr || tag < 0 || tableId < 0) {
        *size = KWVS_BAD_ARGUMENT;
        return nullptr;
    }
    int32_t count = 0;
    KwVSTagEntry* list = KwVSLoadTagListOfTable(file, tag, &count);
    if (list == nullptr) {
        *size = count;
        return nullptr;
    }
    bool found = false;
    int32_t offset = 0;
    for (int32_t i = 0; i < count && !found; ++i) {
        found = list[i].tag == tag && list[i].tableId == tableId;
        offset = list[i].offset;
    }
    KwVSFreeTagList(list);
    if (!found) {
        *size = KWVS_NOT_FOUND;
        return nullptr;
    }
    return KwVSLoadTablePTRByIndex(file, offset, size);
}

uint8_t* KwVSLoadTablePTRByIndex(FILE* file, int32_t offset, int32_t* size) {
    int32_t dummy = 0;
    if (size == nullptr) size = &dummy;
    if (file == nullptr || offset < 0) {
        *size = KWVS_BAD_ARGUMENT;
        return nullptr;
    }
    const int64_t fileBytes = fileSize(file);
    int32_t length = 0;
    if (fileBytes < 0 || fseeko(file, offset, SEEK_SET) != 0 || !readWord(file, &length)) {
        *size = KWVS_IO_ERROR;
        return nullptr;
    }
    if (length <= 0) {
        *size = KWVS_EMPTY_BLOCK;
        return nullptr;
    }
    // Never allocate more than the file can hold.
    if (static_cast<int64_t>(length) > fileBytes - offset - 4) {
        *size = KWVS_IO_ERROR;
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(KwVSNewPTR(length));
    if (block == nullptr) {
        *size = KWVS_NO_MEMORY;
        return nullptr;
    }
    if (fread(block, 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) {
        KwVSDisposePTR(block);
        *size = KWVS_IO_ERROR;
        return nullptr;
    }
    *size = length;
    return block;
}

void KwVSFreeTablePTR(uint8_t* block) { KwVSDisposePTR(block); }

void* KwVSNewPTR(int64_t size) {
    if (size <= 0) return nullptr;
    return calloc(1, static_cast<size_t>(size));
}

void KwVSDisposePTR(void* pointer) { free(pointer); }

void KwVSSetData(void* buffer, int fill, int64_t length) {
    if (buffer == nullptr || length <= 0) return;
    memset(buffer, fill, static_cast<size_t>(length));
}

void KwVSCopyData(const void* source, void* destination, int64_t length) {
    if (source == nullptr || destination == nullptr || source == destination || length <= 0) return;
    const auto* s = static_cast<const uint8_t*>(source);
    auto* d = static_cast<uint8_t*>(destination);
    if (d > s && d < s + length) {
        for (int64_t i = length; i-- > 0;) d[i] = s[i];
    } else {
        for (int64_t i = 0; i < length; ++i) d[i] = s[i];
    }
}

void KwVSSwapData(void* buffer, int width, int64_t count) {
    if (buffer == nullptr || (width != 2 && width != 4) || count <= 0) return;
    auto* p = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < count; ++i, p += width) {
        for (int a = 0, b = width - 1; a < b; ++a, --b) {
            const uint8_t t = p[a];
            p[a] = p[b];
            p[b] = t;
        }
    }
}

int KwVSCheckEndian(int dataOrder, int machineOrder) {
    if (dataOrder < 0 || dataOrder > 2 || machineOrder < 0 || machineOrder > 2) return KWVS_BAD_ARGUMENT;
    // The layer takes the machine's order to be little-endian.
    if (dataOrder == 0) dataOrder = KWVS_LITTLE_ENDIAN;
    if (machineOrder == 0) machineOrder = KWVS_LITTLE_ENDIAN;
    return dataOrder != machineOrder ? 1 : 0;
}

int KwVSCompString(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return KWVS_BAD_ARGUMENT;
    const int c = strcmp(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int KwVSGetLenOfString(const char* s) { return s ? static_cast<int>(strlen(s)) : KWVS_BAD_ARGUMENT; }

int KwVSCopyString(const char* source, char* destination) {
    if (source == nullptr || destination == nullptr) return KWVS_BAD_ARGUMENT;
    const size_t n = strlen(source);
    memmove(destination, source, n + 1);
    return static_cast<int>(n);
}

int KwVSCatString(const char* source, char* destination) {
    if (source == nullptr || destination == nullptr) return KWVS_BAD_ARGUMENT;
    const size_t d = strlen(destination);
    const size_t n = strlen(source);
    memmove(destination + d, source, n + 1);
    return static_cast<int>(d + n);
}

}  // extern "C"
