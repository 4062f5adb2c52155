/*
 * Decides whether a request may go on before any endpoint is served. With no configured clients,
 * or on a route that needs no key, the request passes untouched. Otherwise the client is
 * identified from its headers, its name goes into the request record and its credential headers
 * are dropped. A client with a daily token budget is then checked against its usage summed over
 * every worker. A refusal comes back as a ready response rather than being sent, so the dispatcher
 * answers it and stops.
 */
#include "proxy/client_gate.h"

#include <fmt/format.h>

#include "carry/error_response.h"
#include "carry/stats_read.h"
#include "log/log.h"
#include "plan/client_keys.h"
#include "plan/daily_budget.h"

namespace korvalin::proxy {

std::optional<http::Response> admit_client(const carry::AppState& state, api::Endpoint endpoint, http::Request& request,
                                           metrics::RequestRecord& record, std::int64_t now_unix_ms) {
  // A null or empty client list means an open proxy: every request passes without a key.
  if (!state.clients || state.clients->empty()) return std::nullopt;
  if (!plan::needs_client_key(endpoint, state.config.server.open_service_routes)) return std::nullopt;
  const bool browser = plan::browser_endpoint(endpoint);
  auto found = state.clients->identify(request.headers, browser);
  if (!found) {
    log::debug(log::kServer, "Refused a request without a known client key: {}", found.error().code());
    http::Response refusal = carry::error_response(found.error());
    // A browser asks its user for the key (as the password) where the page is served.
    refusal.headers.emplace_back("www-authenticate",
                                 browser ? R"(Basic realm="korvalin", charset="UTF-8")" : "Bearer");
    return refusal;
  }
  const plan::KnownClient& client = *found.value();
  record.client_name = client.name;
  // Removed only after identification succeeds, so every stage after the gate sees the request
  // without its key, while a refused request keeps its headers.
  plan::drop_client_credentials(request.headers);
  if (!client.daily_tokens) return std::nullopt;
  // Every worker's count: the budget is the instance's, whichever worker took the connection.
  const metrics::ClientStats used = carry::client_stats(state, client.name);
  // An empty result means the budget still has room; otherwise it holds the seconds sent as
  // retry-after.
  const auto wait = plan::budget_retry_after(*client.daily_tokens, used.day_tokens, used.day, now_unix_ms);
  if (!wait) return std::nullopt;
  log::info(log::kServer, "Client {} has used its {} tokens for today (UTC); refused for {} s", client.name,
            *client.daily_tokens, *wait);
  http::Response refusal = carry::error_response(AppError::make(
      AppError::Kind::DailyBudgetSpent,
      fmt::format("client '{}' has used its daily_tokens ({}) on this instance for today; the budget renews at 00:00 "
                  "UTC",
                  client.name, *client.daily_tokens)));
  refusal.headers.emplace_back("retry-after", std::to_string(*wait));
  return refusal;
}

}  // namespace korvalin::proxy
