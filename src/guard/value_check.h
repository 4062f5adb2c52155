#pragma once
// Whether a value found next to a credential's name is a credential or only looks placed there:
// code assigns names, calls and paths to such variables, documentation writes stand-ins, and
// neither should be redacted. Measured only where a rule asks for it, never over the whole text.

#include <string_view>

namespace korvalin::guard {

// A documentation or template stand-in: "password", "changeme", "<token>", "${DB_PASS}",
// "%(secret)s", "****", "xxxxxxxx", anything naming itself an example.
bool placeholder(std::string_view value);

// A value that looks generated rather than written: at least 8 bytes, not a placeholder, a path
// or words joined by dashes (client-key-1), letters mixed with digits (or, in a string literal
// of 16 bytes or more, both cases), and at least 3 bits of entropy per byte. `quoted` says
// whether the value was a string literal; an unquoted one that reads as a name
// (settings.SECRET_KEY2, _M_token) is code.
bool looks_random(std::string_view value, bool quoted);

// Shannon entropy of the bytes, in bits per byte.
double entropy(std::string_view value);

}  // namespace korvalin::guard
