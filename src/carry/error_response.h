#pragma once

#include "error/app_error.h"
#include "http/http_types.h"

namespace korvalin::carry {

// The JSON error answer of a failed request: the kind's status and {"error":{…}}.
http::Response error_response(const AppError& error);

}  // namespace korvalin::carry
