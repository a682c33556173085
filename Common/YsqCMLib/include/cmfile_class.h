// The binary file object: open a file in one of three modes, write bytes or
// formatted text, read bytes, move the position and ask the size. It crosses
// libraries only as its abstract interface ICMFILE_CLASS.
#pragma once

#include "foundation/wstring.h"
#include "ysqcml_type.h"

class YSQCML_EXPORT ICMFILE_CLASS {
  public:
    enum : int { kModeWrite = 0, kModeRead = 1, kModeUpdate = 2 };
    enum : int { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };

    virtual ~ICMFILE_CLASS() = default;

    // Mode 0 write (created empty when missing, never truncated), 1 read,
    // 2 update. A second open on an open object gives CMERR_BAD_ARGUMENT and
    // keeps the open file.
    virtual unsigned int ComFOpen(const foundation::WString* path, int mode) = 0;
    virtual unsigned int ComFClose() = 0;
    // Formats into at most size - 1 bytes (whole characters) and writes them.
    virtual unsigned int ComFPrintf(unsigned int size, const char* format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual unsigned int ComGetFilePointer(unsigned long long* position) = 0;
    // origin 0 from the start, 1 from the current offset, 2 the end (offset 0 only).
    virtual unsigned int ComSetFilePointer(unsigned long long offset, int origin) = 0;
    // Writes all bytes; a full volume gives CMERR_DISK_FULL, other failures
    // CMERR_PLATFORM_CALL.
    virtual unsigned int ComFWrite(const void* data, unsigned int count) = 0;
    // Reads up to count bytes; nothing left gives CMERR_NOTHING_READ.
    virtual unsigned int ComFRead(void* buffer, unsigned int count) = 0;
    virtual unsigned int ComFGetSize(unsigned long long* size) = 0;

    // ComFRead that also tells how many bytes it read (*read set to 0 first).
    virtual unsigned int ComFReadCount(void* buffer, unsigned int count, unsigned int* read) = 0;
    // Flushes the file's data to the disk (fsync).
    virtual unsigned int ComFSync() = 0;
};

YSQCML_API unsigned int NEW_CMFILE_CLASS(ICMFILE_CLASS** p);
YSQCML_API unsigned int DELETE_CMFILE_CLASS(ICMFILE_CLASS** p);
