#pragma once
// How a JSON value that does not fit is named in a 422 refusal ("integer `5`", "string \"x\"",
// "map"), shared by every decoder of request bodies so that their refusals read alike.

#include <simdjson.h>

#include <string>

namespace korvalin::wire {

std::string value_name(simdjson::dom::element e);

}  // namespace korvalin::wire
