#include "ysqcml_type.h"

// Version of the common library, for diagnostics.
YSQCML_API const char* YsqCMLibVersion() { return "0.1.0"; }
