// PATIMG, the in-memory page handed to the PDF, correction and OCR engine, is
// declared with the engine's call set.
#pragma once

#include "hessom/hessom.h"
