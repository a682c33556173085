// sane-backends' test device reads in a thread of its own that it cancels
// asynchronously when a scan is cancelled or fails. Cancelled in the middle of
// malloc, that thread leaves the allocator's lock taken and the next
// allocation anywhere in the process waits for ever. Here its cancellation
// is made deferred: the thread then ends at its next write to the pipe.
#include <dlfcn.h>
#include <pthread.h>

extern "C" __attribute__((visibility("default"))) int pthread_setcanceltype(int /*type*/, int* oldtype) {
    using Fn = int (*)(int, int*);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    return real(PTHREAD_CANCEL_DEFERRED, oldtype);
}
