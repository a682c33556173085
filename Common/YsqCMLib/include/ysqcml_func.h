// The portable runtime functions of the common library (Com*).
//
// Every function that can fail returns an unsigned code (CM_OK = 0, else one of
// the CMERR_* codes of ysqcml_type.h). No exception leaves these functions.
// Narrow strings are caller-owned UTF-8 buffers with their size in bytes; wide
// strings are foundation::WString objects, counted in UTF-16 units.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <optional>

#include "foundation/wstring.h"
#include "ysqcml_type.h"

// ---- Narrow strings --------------------------------------------------------

// Formats like vsnprintf into buffer; the text is cut to at most size - 1 bytes,
// never inside a UTF-8 character. A formatting error gives CMERR_PLATFORM_CALL.
YSQCML_API unsigned int ComSprintf(char* buffer, unsigned int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
YSQCML_API unsigned int ComVsprintf(char* buffer, unsigned int size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Bounded copy that always terminates (at most size - 1 bytes, whole characters).
YSQCML_API unsigned int ComStrcpy(char* dest, unsigned int size, const char* source);
// Copies the first count bytes of source (fewer when it is shorter, or when the
// count would split a character) and a zero byte after them. count + 1 > size
// gives CMERR_BAD_ARGUMENT and writes nothing.
YSQCML_API unsigned int ComStrncpy(char* dest, unsigned int size, const char* source, unsigned int count);
// Bounded append that always terminates (result at most size - 1 bytes).
YSQCML_API unsigned int ComStrcat(char* dest, unsigned int size, const char* source);
// *result = -1, 0 or 1 by byte order; *result is set to 0 before the checks.
YSQCML_API unsigned int ComStrcmp(const char* left, const char* right, int* result);
// *length = length in bytes, at most maximum.
YSQCML_API unsigned int ComStrlen(const char* text, unsigned int maximum, unsigned int* length);
// Tokenises like strtok; the state is kept per thread. `context` is ignored.
YSQCML_API unsigned int ComStrTok(char* text, const char* delimiters, char** context, char** token);
// Copies count bytes; count > size gives CMERR_BAD_ARGUMENT and writes nothing.
YSQCML_API unsigned int ComMemcpy(void* dest, unsigned int size, const void* source, unsigned int count);

// ---- Wide strings ----------------------------------------------------------
// Sizes given for wide outputs are ignored: the string grows as needed.

// Replaces dest with the formatted text: printf rules plus %@ for a
// `const foundation::WString*` (null prints "(null)"); %n is refused.
// CMERR_NO_MEMORY when the text cannot be made; dest is then unchanged.
YSQCML_API unsigned int ComWSprintf(foundation::WString* dest, unsigned int size, const foundation::WString* format,
                                    ...);
YSQCML_API unsigned int ComWStrcpy(foundation::WString* dest, unsigned int size, const foundation::WString* source);
// dest = the first count UTF-16 units of source (a surrogate pair is never split).
YSQCML_API unsigned int ComWStrncpy(foundation::WString* dest, unsigned int size, const foundation::WString* source,
                                    unsigned int count);
YSQCML_API unsigned int ComWStrcat(foundation::WString* dest, unsigned int size, const foundation::WString* source);
YSQCML_API unsigned int ComWStrlen(const foundation::WString* text, unsigned int ignored, unsigned int* length);
YSQCML_API unsigned int ComWStrcmp(const foundation::WString* left, const foundation::WString* right, int* result);
// mode 0 literal, 1 ignoring case; *notFound = 1 when sub does NOT occur.
YSQCML_API unsigned int ComWStrStr(const foundation::WString* text, const foundation::WString* sub, int mode,
                                   int* notFound);
// Whole-text "LIKE" match ('*', '?'); *noMatch = 0 on a match, 1 otherwise.
YSQCML_API unsigned int ComWStrMacth(const foundation::WString* text, const foundation::WString* pattern, int* noMatch);
YSQCML_API unsigned int ComWAddSlash(foundation::WString* text, unsigned int size);
// Bounded copy of the UTF-8 form (whole characters, always terminated).
YSQCML_API unsigned int ComWcharToMchar(char* dest, unsigned int size, const foundation::WString* source);
// dest = the UTF-8 source; CMERR_NO_MEMORY when it is not valid UTF-8.
YSQCML_API unsigned int ComMcharToWchar(foundation::WString* dest, unsigned int ignored, const char* source);

// ---- Threads and synchronisation --------------------------------------------

// A worker-thread record made by ComPthreadCreate and freed by
// ComPthreadEndWithTimeout once the worker has ended.
struct COM_THREAD_RECORD;

// Mutex and condition handles: a caller-owned pointer, null when none exists.
YSQCML_API unsigned int ComPthreadMutexInit(pthread_mutex_t** handle);
YSQCML_API unsigned int ComPthreadMutexLock(pthread_mutex_t** handle);
YSQCML_API unsigned int ComPthreadMutexUnlock(pthread_mutex_t** handle);
YSQCML_API unsigned int ComPthreadMutexDestroy(pthread_mutex_t** handle);
YSQCML_API unsigned int ComPthreadCondInit(pthread_cond_t** handle);
YSQCML_API unsigned int ComPthreadCondDestroy(pthread_cond_t** handle);

YSQCML_API unsigned int ComPthreadCreate(COM_THREAD_RECORD** record, void* (*routine)(void*), void* argument);
// Called first by the worker: switches cancellation off for the calling thread.
YSQCML_API unsigned int ComPthreadSetFirst(void);
// Called last by the worker: marks the record finished and wakes a waiter.
YSQCML_API unsigned int ComPthreadSetLast(COM_THREAD_RECORD* record);
// Waits for the worker's end in 50 ms steps (timeout -1: 1 s condition waits
// without limit). *state = 0 ended (record freed, *record nulled) or 2 timed
// out (record kept). The time is counted in steps of the process clock.
YSQCML_API unsigned int ComPthreadEndWithTimeout(COM_THREAD_RECORD** record, int timeoutMs, int* state);
YSQCML_API unsigned int ComPthreadTestcancel(void);
YSQCML_API unsigned int ComPthreadCancel(COM_THREAD_RECORD* record);
// Sleeps on the process clock; always 0.
YSQCML_API unsigned int ComSleep(unsigned int milliseconds);

// ---- Libraries ---------------------------------------------------------------
// Nothing is loaded: the handle is always null.
YSQCML_API void* ComLoadLibrary(const foundation::WString* path);
YSQCML_API unsigned int ComUnloadLibrary(void* handle);
YSQCML_API void* ComGetProcAddress(void* handle, const char* name);

// ---- Files and folders --------------------------------------------------------
YSQCML_API unsigned int ComFileExist(const foundation::WString* path, int* exists);
YSQCML_API unsigned int ComFileAttribute(const foundation::WString* path, int* writable);
YSQCML_API unsigned int ComCreateFolder(const foundation::WString* path);
YSQCML_API unsigned int ComDeleteFolder(const foundation::WString* path);
YSQCML_API unsigned int ComDeleteFile(const foundation::WString* path);
// Removes every item below folder whose name matches the "LIKE" pattern; never
// changes the working folder and never follows links.
YSQCML_API unsigned int ComDeleteFiles(const foundation::WString* folder, const foundation::WString* pattern);
// Copies through a temporary file renamed over the destination. overwrite 0
// keeps an existing destination (result 0); the same file twice is refused.
YSQCML_API unsigned int ComCopyFile(const foundation::WString* source, const foundation::WString* dest,
                                    unsigned int overwrite);
// rename(2) on one file system, else copy and delete. overwrite 0 onto an
// existing destination moves nothing and gives CMERR_PLATFORM_CALL.
YSQCML_API unsigned int ComMoveFile(const foundation::WString* source, const foundation::WString* dest,
                                    unsigned int overwrite);

// ---- Fixed paths and platform facts -----------------------------------------------
// $XDG_CONFIG_HOME/Vessa/Driftel/
YSQCML_API unsigned int ComGetTempPath(unsigned int ignored, foundation::WString* out);
// <plug-in folder>/KelvSDC.framework (only looked up, never loaded)
YSQCML_API unsigned int ComGetDrumletLibraryPath(unsigned int ignored, foundation::WString* out);
YSQCML_API int ComWinOrNot(void);
YSQCML_API int ComMacOrNot(void);
YSQCML_API int ComTWAINExist(void);
// 1 when the utility-settings list names a sibling application whose folder
// holds "Vessa Orbelle.app" as a folder.
YSQCML_API int ComOrbelle1Exist(void);
YSQCML_API int YsqCheckCryptProtectMemory(void);

// ---- Autorelease pools (tokens) ------------------------------------------------
YSQCML_API void* ComCreateAutoPool(void);
YSQCML_API unsigned int ComDeleteAutoPool(void* pool);

// ---- Bytes per line (64-bit arithmetic, saturating at 0xFFFFFFFF) ---------------
YSQCML_API unsigned int ComGetBytesPerLineForBW(unsigned int width);
YSQCML_API unsigned int ComGetBytesPerLineForGray8(unsigned int width);
YSQCML_API unsigned int ComGetBytesPerLineForGray16(unsigned int width);
YSQCML_API unsigned int ComGetBytesPerLineForColor24(unsigned int width);
YSQCML_API unsigned int ComGetBytesPerLineForColor48(unsigned int width);

// ---- C++ helpers shared with the other modules ------------------------------------
namespace tamsin {

// The Bonjour name selected by a launch option or a push event: written by the
// application, read by the device layer on its own thread.
class YSQCML_EXPORT BonjourSelection {
  public:
    constexpr BonjourSelection() = default;
    // Stores a copy of name, or nothing when name is null.
    void set(const foundation::WString* name);
    // A copy of the stored name, or nullopt.
    std::optional<foundation::WString> get() const;

  private:
    mutable std::mutex mutex_;
    std::optional<foundation::WString> value_;
};

// The utility-settings list written by the installer:
// <installer Vessa folder>/Orbellina/KelvUtilitySetting.plist.
YSQCML_EXPORT std::filesystem::path utilitySettingsPath();

}  // namespace tamsin

// The process-wide Bonjour selection (null at load).
extern YSQCML_EXPORT tamsin::BonjourSelection strOptionBonjourSelectGlobal;
