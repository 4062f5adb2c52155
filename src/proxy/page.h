#pragma once
// GET /: one page for people, built into the binary and complete in itself (no script, font or
// style from anywhere else: the machine may be offline). It reads /stats/summary every few
// seconds and inserts every value as text. Its content-security-policy lets run only its own
// script and style, by their hashes, and lets it connect to this proxy alone.

#include "http/http_types.h"

namespace korvalin::proxy {

http::Response page_response();

}  // namespace korvalin::proxy
