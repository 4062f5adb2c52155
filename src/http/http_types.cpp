/*
 * Implements the header lookup, the exception guard that runs a handler, and the two ready-made
 * response builders.
 */
#include "http/http_types.h"

#include <exception>

namespace korvalin::http {

// This is a linear scan in arrival order, so a repeated header yields its first value. The match
// is exact, so the name must already be lower case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

void call_handler(const Handler& handler, Request request, const Respond& respond) {
  try {
    handler(std::move(request), respond);
  } catch (const std::exception& e) {
    respond(Response::text(500, e.what()));
  } catch (...) {
    respond(Response::text(500, "internal error"));
  }
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace korvalin::http
