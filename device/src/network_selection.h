// The network selection: which network scanners push or are pulled from, made
// from the connected-devices list and the user's saved choices, saved to the
// network-selection list and handed to the running agent.
#pragma once

#include <memory>
#include <optional>

#include "foundation/error.h"
#include "foundation/plist.h"
#include "lorrow/ica_device_records.h"

namespace lorrow {

// The entries of the connected-devices list that push ("cr" 0, "push" not 0),
// with the saved choices of the same Bonjour name (the last saved one wins).
std::shared_ptr<Kelvo_ICANWSelect> networkSelection(const std::optional<foundation::Value::Array>& devicePlist);
// Writes the selection and sends it to the agent; 0xFCA08 when either fails.
bool saveNetworkSelection(Kelvo_ICANWSelect* select, foundation::Error* error);

}  // namespace lorrow
