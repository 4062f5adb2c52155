#pragma once
// The one line a client's hang-up writes for a proxied request. The calls that serve the request
// stop on the same signal without a word of their own, so the line is written once, whichever
// route or phase the request was in.

#include <string>

#include "util/cancel_signal.h"

namespace korvalin::carry {

// Writes the debug line when `cancel` fires.
void log_hang_up(CancelSignal& cancel, std::string model, bool streamed);

}  // namespace korvalin::carry
