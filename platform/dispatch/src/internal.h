// Internal helpers shared by the dispatch sources; not part of the interface.
#pragma once

#include <functional>

namespace dispatch::detail {

// Calls fn after every swap of the process's clock, so that waits running on the
// old clock wake up and re-read it. Returns an id for removeClockListener, which
// returns only when no call of that listener runs.
int addClockListener(std::function<void()> fn);
void removeClockListener(int id);

}  // namespace dispatch::detail
