/*
 * Maps the metric enums to their fixed label text, and a status code to an index into the
 * status-class arrays.
 */
#include "metrics/labels.h"

#include <array>

namespace korvalin::metrics {

std::string_view route_label(Route route) {
  switch (route) {
    case Route::Local: return "local";
    case Route::Remote: return "remote";
    // None leaves the switch to share the return below, which also catches a value outside the
    // enum.
    case Route::None: break;
  }
  return "none";
}

std::string_view failure_label(FailureKind kind) {
  switch (kind) {
    case FailureKind::Connect: return "connect";
    case FailureKind::Timeout: return "timeout";
    case FailureKind::Body: return "body";
    case FailureKind::Decode: return "decode";
    case FailureKind::HttpStatus: return "http_status";
  }
  // A value outside the enum is labelled connect.
  return "connect";
}

std::size_t status_class(int status) {
  // Zero or below means no status and counts as 5xx; e.g. 404 gives index 2, labelled 4xx.
  if (status <= 0) return 3;
  if (status < 300) return 0;
  if (status < 400) return 1;
  if (status < 500) return 2;
  return 3;
}

std::string_view status_class_label(std::size_t index) {
  static constexpr std::array<std::string_view, kStatusClasses> kLabels = {"2xx", "3xx", "4xx", "5xx"};
  // index must be below kStatusClasses, as status_class always returns.
  return kLabels[index];
}

std::string_view token_type_label(TokenType type) {
  static constexpr std::array<std::string_view, kTokenTypes> kLabels = {"input", "output", "cache_read",
                                                                        "cache_write", "reasoning"};
  // The array follows the enum's order, so the cast value indexes it directly.
  return kLabels[static_cast<std::size_t>(type)];
}

}  // namespace korvalin::metrics
