/* C interface of the survey plug-in module. The module "Gantry.so" lies in the
 * folder "Gantry.bundle" and exports both functions. Results: nonzero is YES,
 * 0 is NO. */
#ifndef SURVEY_GANTRY_H
#define SURVEY_GANTRY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GANTRY_EXPORT __attribute__((visibility("default")))
#define GANTRY_MODULE_FILE "Gantry.so"

/* Whether the plug-in takes usage contents of this kind (called with 0). */
GANTRY_EXPORT int Gantry_isSupported(int kind);
/* Receives the counter file's text (UTF-8, `length` bytes, zero-terminated),
 * the application's name and an option (0). */
GANTRY_EXPORT int Gantry_writeAppInfoWithContents(const char* contents, size_t length, const char* name, int option);

typedef int (*Gantry_isSupported_fn)(int kind);
typedef int (*Gantry_writeAppInfoWithContents_fn)(const char* contents, size_t length, const char* name, int option);

#ifdef __cplusplus
}
#endif

#endif /* SURVEY_GANTRY_H */
