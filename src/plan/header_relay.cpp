/*
 * Filters headers in both directions of a forwarded call. Client headers lose hop-by-hop fields,
 * the fields korvalin sets or keeps, and values that are not one line. Upstream headers lose
 * hop-by-hop fields, framing, cookies, cross-origin and korvalin fields, and stream headers when
 * korvalin streams. relayed_response builds a whole answer from the filtered headers. Small
 * helpers read the upstream's request id and decide whether an answer is relayed as an event
 * stream.
 */
#include "plan/header_relay.h"

#include <algorithm>
#include <array>

#include "util/ascii.h"
#include "util/comma_list.h"

namespace korvalin::plan {

namespace {

constexpr std::array<std::string_view, 7> kHopByHop{"connection", "keep-alive", "te",     "trailer",
                                                     "transfer-encoding", "upgrade", "http2-settings"};

// Names are matched exactly against these lowercase texts, plus any name that begins with proxy-.
bool is_hop_by_hop(std::string_view name) {
  return name.starts_with("proxy-") || std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end();
}

bool has_connection_header(const http::Headers& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& header) { return header.first == "connection"; });
}

// A name listed by a `connection` header of the same message (RFC 9110, 7.6.1).
bool named_by_connection(const http::Headers& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (header != "connection") continue;
    if (ascii::any_list_member(value, [&](std::string_view member) { return ascii::iequals(member, name); })) {
      return true;
    }
  }
  return false;
}

// One line of text: tabs, spaces and printable bytes (UTF-8 and other high bytes included), no
// control character that could end the line or mislead a reader downstream.
bool is_one_line(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Set by korvalin for the call, the browser's own, or a credential outside the key rules.
constexpr std::array<std::string_view, 12> kClientHeadersKept{
    "host",    "content-length",  "content-type",  "expect",    "cookie",  "origin",
    "referer", "accept-encoding", "authorization", "x-api-key", "api-key", "x-goog-api-key"};

bool stays_with_korvalin(std::string_view name) {
  return name.starts_with("x-korvalin-") ||
         std::find(kClientHeadersKept.begin(), kClientHeadersKept.end(), name) != kClientHeadersKept.end();
}

}  // namespace

http_client::Headers client_headers_to_forward(const http::Headers& client, bool replace_user_agent) {
  http_client::Headers forwarded;
  forwarded.reserve(client.size());
  // The search for names listed by connection runs only when a connection header exists;
  // connection itself is dropped as hop-by-hop.
  const bool connection = has_connection_header(client);
  for (const auto& [name, value] : client) {
    if (is_hop_by_hop(name) || stays_with_korvalin(name) || (connection && named_by_connection(client, name))) {
      continue;
    }
    if (replace_user_agent && name == "user-agent") continue;
    // A value with a control character is dropped whole, not cleaned.
    if (!is_one_line(value)) continue;
    forwarded.emplace_back(name, value);
  }
  return forwarded;
}

void add_upstream_headers(http_client::Headers upstream, bool event_stream, http::Headers& out) {
  out.reserve(out.size() + upstream.size() + 2);  // room for the cross-origin headers too
  const bool connection = has_connection_header(upstream);
  for (auto& header : upstream) {
    const std::string& name = header.first;
    if (is_hop_by_hop(name) || name == "content-length" || name == "set-cookie" ||
        name.starts_with("access-control-") || name.starts_with("x-korvalin-") ||
        (connection && named_by_connection(upstream, name)) || !ascii::is_safe_field_value(header.second)) {
      continue;
    }
    // korvalin writes its own stream headers, so the upstream's versions of these three would
    // duplicate them.
    if (event_stream && (name == "content-type" || name == "cache-control" || name == "x-accel-buffering")) continue;
    out.push_back(std::move(header));
  }
}

http::Response relayed_response(int status, http_client::Headers upstream, std::string body) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  add_upstream_headers(std::move(upstream), false, response.headers);
  // The default is added only after filtering, so an upstream content-type that passed the filter
  // is kept as sent.
  if (!http::find_header(response.headers, "content-type")) {
    response.headers.emplace_back("content-type", "application/json");
  }
  return response;
}

std::optional<std::string_view> upstream_request_id(const http_client::Headers& upstream) {
  // When both headers are present, x-request-id wins.
  if (auto id = http::find_header(upstream, "x-request-id")) return id;
  return http::find_header(upstream, "request-id");
}

bool is_event_stream(int status, const http_client::Headers& upstream) {
  if (status < 200 || status > 299) return false;
  auto type = http::find_header(upstream, "content-type");
  // A 2xx with no content-type is taken as a stream. Otherwise the media type before any
  // parameters is trimmed and compared in any case, so "Text/Event-Stream; charset=utf-8" counts.
  if (!type) return true;
  const std::string_view media = ascii::trim_ows(type->substr(0, type->find(';')));
  return ascii::iequals(media, "text/event-stream");
}

}  // namespace korvalin::plan
