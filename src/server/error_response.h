#pragma once

#include "error/app_error.h"
#include "server/http_types.h"

namespace korvalin::server {

// The JSON error answer of a failed request: the kind's status and {"error":{…}}.
Response error_response(const AppError& error);

}  // namespace korvalin::server
