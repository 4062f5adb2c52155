#pragma once
// One piece of a body that arrives over time. The HTTP transport pulls these from a handler's
// streamed answer and the outgoing client hands them out from an upstream response; one type
// lets a relay pass an upstream's pieces on without translating them, while the two libraries
// stay independent of each other.

#include <string>

namespace korvalin {

struct BodyItem {
  // NotReady: nothing yet; the source calls the wake-up it was given once more may be ready.
  // End and Error close the body; what the error was is for the source to tell.
  enum class Kind { Chunk, End, Error, NotReady };
  Kind kind = Kind::NotReady;
  std::string data;  // Chunk: the bytes
};

}  // namespace korvalin
