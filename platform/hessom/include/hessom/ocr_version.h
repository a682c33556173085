// The version of the OCR engine the text layer uses, for the facts a program
// shows; its own small library (hessom_version), so that asking does not link
// the PDF engine.
#pragma once

#include <string>

namespace hessom {

// The engine's version as it names it ("5.3.0"); empty when it names none.
std::string ocrEngineVersion();

}  // namespace hessom
