// The process-wide debug log: formatted lines appended to a file in the shared
// users' folder ($XDG_STATE_HOME/Vessa), or formatted messages sent to the
// system log. Formats follow printf rules plus %@ for a const foundation::WString*.
#pragma once

#include "foundation/wstring.h"
#include "ysqcml_type.h"

// Sets the log file to the shared users' folder + name ("Orbelle.txt" when name
// is null) and makes the folder (0700) when missing. A named log with keep 0
// starts empty. A name that is empty or "." or holds "/" or ".." is refused: 0,
// and no log file is set. 1 when the path was set.
YSQCML_API int DebugLogInitialize(const foundation::WString* name, int keep);
// Forgets the log file; later messages are dropped. Always 1.
YSQCML_API int DebugLogTerminate(void);
// Appends the formatted message and a line feed to the log file, cut to at most
// 1,023 bytes in all (whole characters; a message that long loses its line
// feed). 0 when the message cannot be formatted; else 1, also when no log file
// is set or it cannot be opened. Lines of one process never interleave.
YSQCML_API int DebugLogMessageOut(const foundation::WString* format, ...);
// Sends the formatted message to syslog (user facility, debug priority).
// 0 when it cannot be formatted, else 1.
YSQCML_API int DebugLogStringOut(const foundation::WString* format, ...);
