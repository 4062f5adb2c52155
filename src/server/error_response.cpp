/*
 * Turns an AppError into a JSON response carrying the error's own status.
 */
#include "server/error_response.h"

namespace korvalin::server {

Response error_response(const AppError& error) { return Response::json(error.status(), error_body(error)); }

}  // namespace korvalin::server
