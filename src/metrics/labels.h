#pragma once
// The fixed label values of the metrics: which route answered a request, how an upstream call
// failed and the status class (the endpoint's label is in the endpoint table, api/endpoint.h).
// Each is a small enum so that recording a request indexes arrays instead of looking label
// values up by text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvalin::metrics {

// Who answered: the local model, a remote upstream, or neither (the service endpoints).
enum class Route : std::uint8_t { None, Local, Remote };
inline constexpr std::size_t kRoutes = 3;
std::string_view route_label(Route route);

enum class FailureKind : std::uint8_t { Connect, Timeout, Body, Decode, HttpStatus };
inline constexpr std::size_t kFailureKinds = 5;
std::string_view failure_label(FailureKind kind);

// "2xx" to "5xx"; anything below 300 counts as 2xx and anything from 500 up (or no status at
// all) as 5xx.
inline constexpr std::size_t kStatusClasses = 4;
std::size_t status_class(int status);
std::string_view status_class_label(std::size_t index);

// Input and output as the answer reports them, and the parts it reports beside: tokens read from
// and written to a prompt cache, and reasoning tokens ("cache_read", "cache_write", "reasoning").
enum class TokenType : std::uint8_t { Input, Output, CacheRead, CacheWrite, Reasoning };
inline constexpr std::size_t kTokenTypes = 5;
std::string_view token_type_label(TokenType type);

}  // namespace korvalin::metrics
