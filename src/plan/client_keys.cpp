#include "plan/client_keys.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/clip.h"
#include "util/ascii.h"

namespace korvalin::plan {

namespace {

// The token of `authorization: Bearer {token}` (the scheme in any case), if that is its form.
std::optional<std::string_view> bearer_token(std::string_view value) {
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size() || !ascii::iequals(value.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view token = value.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

bool is_credential(std::string_view name) {
  return ascii::iequals(name, "authorization") || ascii::iequals(name, "x-api-key");
}

}  // namespace

ClientKeys::ClientKeys(const std::vector<ClientConfig>& clients) {
  for (const ClientConfig& client : clients) {
    if (!client.key_sha256) continue;
    const auto digest = parse_sha256_hex(*client.key_sha256);
    if (!digest) continue;
    clients_.push_back(KnownClient{client.name, *digest, client.daily_tokens});
  }
}

Result<const KnownClient*, AppError> ClientKeys::identify(const http::Headers& headers) const {
  std::vector<std::string_view> presented;
  bool any_credential = false;
  for (const auto& [name, value] : headers) {
    if (ascii::iequals(name, "authorization")) {
      any_credential = true;
      if (auto token = bearer_token(value)) presented.push_back(*token);
    } else if (ascii::iequals(name, "x-api-key")) {
      any_credential = true;
      if (!value.empty()) presented.push_back(value);
    }
  }
  if (!any_credential) {
    return Err{AppError::make(AppError::Kind::MissingClientKey,
                              "this proxy serves only its configured clients; send your client key as "
                              "\"authorization: Bearer <key>\" or \"x-api-key: <key>\"")};
  }
  const KnownClient* found = nullptr;
  for (std::string_view key : presented) {
    const Sha256 digest = sha256(key);
    // Every client is compared, so the time taken says nothing of which one (if any) matched.
    for (const KnownClient& client : clients_) {
      const bool same = same_digest(client.digest, digest);
      if (same && found == nullptr) found = &client;
    }
  }
  if (found == nullptr) {
    return Err{AppError::make(AppError::Kind::UnknownClientKey,
                              "the key sent (as \"authorization: Bearer\" or \"x-api-key\") is none of this proxy's "
                              "client keys")};
  }
  return found;
}

bool needs_client_key(api::Endpoint endpoint, bool open_service_routes) {
  switch (endpoint) {
    case api::Endpoint::Health: return false;
    case api::Endpoint::Stats:
    case api::Endpoint::Metrics:
    case api::Endpoint::Page:
    case api::Endpoint::Summary: return !open_service_routes;
    default: return true;
  }
}

void drop_client_credentials(http::Headers& headers) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [](const auto& h) { return is_credential(h.first); }),
                headers.end());
}

std::optional<AppError> keyed_call_refusal(AuthSource source, std::string_view model) {
  if (source == AuthSource::UpstreamConfig) return std::nullopt;
  return AppError::make(
      AppError::Kind::NoUpstreamKey,
      fmt::format("this proxy holds no key for the upstream of model '{}', and a client's own key is never passed on; "
                  "give that upstream api_key or api_key_env in the configuration",
                  log::clip(model, 200)));
}

}  // namespace korvalin::plan
