/*
 * Subscribes a debug line to the cancel signal; the model is moved into the callback so it
 * outlives the caller's string.
 */
#include "carry/hang_up.h"

#include "log/clip.h"
#include "log/log.h"

namespace korvalin::carry {

void log_hang_up(CancelSignal& cancel, std::string model, bool streamed) {
  cancel.subscribe([model = std::move(model), streamed] {
    log::debug(log::kServer, "Client disconnected before its answer was delivered (model={} stream={})",
               log::clip(model), streamed);
  });
}

}  // namespace korvalin::carry
