#pragma once
// A generic value from an element of simdjson's DOM. The chat request decoder keeps the members
// that no field names as generic values, and json::parse builds its result the same way; one
// conversion keeps both in step (integer kinds, and the first of repeated keys kept).

#include <simdjson.h>

#include "json/value.h"

namespace korvalin::json {

// On a repeated key the first occurrence is kept, at every depth.
Value from_dom(simdjson::dom::element e);

}  // namespace korvalin::json
