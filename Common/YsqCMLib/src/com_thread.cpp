// Mutex and condition handles, the worker-thread record and sleeping.
//
// The record's waits and pauses read the process clock of dispatch, so that
// tests can drive them with a manual clock.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "com_internal.h"
#include "dispatch/clock.h"
#include "ysqcml_func.h"

using namespace std::chrono_literals;

struct COM_THREAD_RECORD {
    pthread_t thread{};
    std::mutex flagMutex;                  // guards finished and cancelled
    std::mutex waitMutex;                  // held by the waiter while it checks and waits; guards waiting
    std::condition_variable endCondition;  // signalled when the worker finishes while somebody waits
    std::uint32_t finished = 0;
    std::uint32_t waiting = 0;
    bool cancelled = false;  // a cancel was requested (the thread may be gone)
};

namespace {

// Both handle kinds: allocate, initialise and store; destroy, free and null.
template <class T, class Init>
unsigned int initHandle(T** handle, Init init) {
    if (handle == nullptr || *handle != nullptr) return CMERR_BAD_ARGUMENT;
    T* object = new (std::nothrow) T;
    if (object == nullptr) return CMERR_NO_MEMORY;
    if (init(object, nullptr) != 0) {
        delete object;
        return CMERR_PLATFORM_CALL;
    }
    *handle = object;
    return CM_OK;
}

template <class T, class Destroy>
unsigned int destroyHandle(T** handle, Destroy destroy) {
    if (handle == nullptr || *handle == nullptr) return CMERR_BAD_ARGUMENT;
    if (destroy(*handle) != 0) return CMERR_PLATFORM_CALL;  // busy: the handle stays
    delete *handle;
    *handle = nullptr;
    return CM_OK;
}

}  // namespace

unsigned int ComPthreadMutexInit(pthread_mutex_t** handle) { return initHandle(handle, ::pthread_mutex_init); }

unsigned int ComPthreadMutexLock(pthread_mutex_t** handle) {
    if (handle == nullptr || *handle == nullptr) return CMERR_BAD_ARGUMENT;
    return ::pthread_mutex_lock(*handle) == 0 ? CM_OK : CMERR_PLATFORM_CALL;
}

unsigned int ComPthreadMutexUnlock(pthread_mutex_t** handle) {
    if (handle == nullptr || *handle == nullptr) return CMERR_BAD_ARGUMENT;
    return ::pthread_mutex_unlock(*handle) == 0 ? CM_OK : CMERR_PLATFORM_CALL;
}

unsigned int ComPthreadMutexDestroy(pthread_mutex_t** handle) { return destroyHandle(handle, ::pthread_mutex_destroy); }

unsigned int ComPthreadCondInit(pthread_cond_t** handle) { return initHandle(handle, ::pthread_cond_init); }

unsigned int ComPthreadCondDestroy(pthread_cond_t** handle) { return destroyHandle(handle, ::pthread_cond_destroy); }

// ---- Worker threads --------------------------------------------------------------

unsigned int ComPthreadCreate(COM_THREAD_RECORD** record, void* (*routine)(void*), void* argument) {
    if (record == nullptr || routine == nullptr) return CMERR_BAD_ARGUMENT;
    auto* r = new (std::nothrow) COM_THREAD_RECORD;
    if (r == nullptr) return CMERR_NO_MEMORY;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        delete r;
        return CMERR_PLATFORM_CALL;
    }
    // The caller may wait on the record as soon as the thread runs.
    *record = r;
    int rc = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (rc == 0) rc = ::pthread_create(&r->thread, &attributes, routine, argument);
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) {
        *record = nullptr;
        delete r;
        return CMERR_PLATFORM_CALL;
    }
    return CM_OK;
}

unsigned int ComPthreadSetFirst(void) {
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    return CM_OK;
}

unsigned int ComPthreadSetLast(COM_THREAD_RECORD* record) {
    if (record == nullptr) return CMERR_BAD_ARGUMENT;
    std::lock_guard wait(record->waitMutex);
    {
        std::lock_guard flag(record->flagMutex);
        record->finished = 1;
    }
    // The waiter may free the record once waitMutex is released: nothing of it
    // is touched after this block.
    if (record->waiting == 1) record->endCondition.notify_one();
    return CM_OK;
}

unsigned int ComPthreadTestcancel(void) {
    // Cancellation is on only for the test; the thread's earlier state comes back.
    int previous = PTHREAD_CANCEL_DISABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
    ::pthread_testcancel();
    ::pthread_setcancelstate(previous, nullptr);
    return CM_OK;
}

unsigned int ComPthreadEndWithTimeout(COM_THREAD_RECORD** record, int timeoutMs, int* state) {
    if (record == nullptr || *record == nullptr || state == nullptr || timeoutMs < -1) return CMERR_BAD_ARGUMENT;
    COM_THREAD_RECORD* r = *record;
    const bool limited = timeoutMs != -1;
    long long counted = 0;  // time counted in steps, not measured
    std::unique_lock wait(r->waitMutex);
    std::unique_lock flag(r->flagMutex);
    while (r->finished != 1) {
        if (limited && counted >= timeoutMs) {
            flag.unlock();
            wait.unlock();
            *state = 2;
            return CM_OK;
        }
        flag.unlock();
        if (limited) {
            // Poll: the pause runs without the lock so the worker never blocks
            // on it while finishing.
            wait.unlock();
            dispatch::sleepFor(50ms);
        } else {
            r->waiting = 1;
            dispatch::waitUntil(r->endCondition, wait, dispatch::now() + 1s);
            r->waiting = 0;
            wait.unlock();
        }
        ComPthreadTestcancel();
        counted += limited ? 50 : 1000;
        wait.lock();
        flag.lock();
    }
    r->finished = 0;
    flag.unlock();
    wait.unlock();
    *state = 0;
    delete r;
    *record = nullptr;
    return CM_OK;
}

unsigned int ComPthreadCancel(COM_THREAD_RECORD* record) {
    if (record == nullptr) return CMERR_BAD_ARGUMENT;
    // A detached thread that has finished may be gone: it is not touched then,
    // nor cancelled twice.
    std::lock_guard flag(record->flagMutex);
    if (record->finished == 1 || record->cancelled) return CM_OK;
    if (::pthread_cancel(record->thread) != 0) return CMERR_PLATFORM_CALL;
    record->cancelled = true;
    return CM_OK;
}

unsigned int ComSleep(unsigned int milliseconds) {
    dispatch::sleepFor(std::chrono::milliseconds(milliseconds));
    return CM_OK;
}
