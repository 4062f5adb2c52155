/*
 * Turns an AppError into a JSON response carrying the error's status.
 */
#include "carry/error_response.h"

namespace korvalin::carry {

http::Response error_response(const AppError& error) { return http::Response::json(error.status(), error_body(error)); }

}  // namespace korvalin::carry
