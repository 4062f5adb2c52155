#pragma once
// One server-sent event as both SDKs read it: an "event:" line naming the type (the Anthropic
// SDK dispatches on it) and one "data:" line with the JSON text, then a blank line.

#include <string>
#include <string_view>

namespace korvalin::translate {

inline void write_event(std::string& out, std::string_view name, std::string_view json) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
}

}  // namespace korvalin::translate
