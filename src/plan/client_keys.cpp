/*
 * Checks which configured client a request comes from and controls which credentials go further.
 * ClientKeys keeps the name, key digest and daily token count of each configured client whose
 * digest parses. identify gathers candidate keys from authorization (Bearer, or the Basic password
 * when asked) and x-api-key, hashes each one and compares it with every client. It reads the same
 * headers that drop_client_credentials removes, so it has to run before them. The free functions
 * decide which endpoints need a key, which are opened by a browser, and when a keyed client's
 * remote call is refused.
 */
#include "plan/client_keys.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "log/clip.h"
#include "util/ascii.h"

namespace korvalin::plan {

namespace {

// The token of `authorization: Bearer {token}` (the scheme in any case), if that is its form.
std::optional<std::string_view> bearer_token(std::string_view value) {
  // The scheme and its space are matched in any case; a value no longer than them is refused, and
  // spaces around the token are stripped.
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size() || !ascii::iequals(value.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view token = value.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

// The password of `authorization: Basic {base64 of user:password}`, if that is its form.
std::optional<std::string> basic_password(std::string_view value) {
  constexpr std::string_view kScheme = "basic ";
  if (value.size() <= kScheme.size() || !ascii::iequals(value.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view encoded = value.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  // Only whole base64 quads of at most 4096 characters are decoded, and the buffer holds three
  // bytes per four characters, the most EVP_DecodeBlock writes.
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(length);
  // Each trailing '=' takes one byte off the count: eight characters ending in "==" decode to 6
  // counted bytes and are trimmed to 4.
  for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && size > 0; --i) --size;
  decoded.resize(size);
  const std::size_t colon = decoded.find(':');
  // A value with no colon, or with nothing after it, has no password; the user name before the
  // colon is ignored.
  if (colon == std::string::npos || colon + 1 == decoded.size()) return std::nullopt;
  return decoded.substr(colon + 1);
}

bool is_credential(std::string_view name) {
  return ascii::iequals(name, "authorization") || ascii::iequals(name, "x-api-key");
}

}  // namespace

ClientKeys::ClientKeys(const std::vector<ClientConfig>& clients) {
  for (const ClientConfig& client : clients) {
    // A client with no digest, or with digest text that does not parse, cannot be identified and
    // is skipped without a word.
    if (!client.key_sha256) continue;
    const auto digest = parse_sha256_hex(*client.key_sha256);
    if (!digest) continue;
    clients_.push_back(KnownClient{client.name, *digest, client.daily_tokens});
  }
}

Result<const KnownClient*, AppError> ClientKeys::identify(const http::Headers& headers, bool basic) const {
  std::vector<std::string> presented;
  // The flag is set by the header being present, not by its form, so an authorization value that
  // is neither Bearer nor accepted Basic gets the unknown-key refusal, not the missing-key one.
  bool any_credential = false;
  for (const auto& [name, value] : headers) {
    if (ascii::iequals(name, "authorization")) {
      any_credential = true;
      if (auto token = bearer_token(value)) {
        presented.emplace_back(*token);
      } else if (auto password = basic ? basic_password(value) : std::nullopt) {
        presented.push_back(std::move(*password));
      }
    } else if (ascii::iequals(name, "x-api-key")) {
      any_credential = true;
      if (!value.empty()) presented.emplace_back(value);
    }
  }
  if (!any_credential) {
    return Err{AppError::make(AppError::Kind::MissingClientKey,
                              "this proxy serves only its configured clients; send your client key as "
                              "\"authorization: Bearer <key>\" or \"x-api-key: <key>\"")};
  }
  const KnownClient* found = nullptr;
  for (const std::string& key : presented) {
    const Sha256 digest = sha256(key);
    // Every client is compared, so the time taken says nothing of which one (if any) matched.
    for (const KnownClient& client : clients_) {
      const bool same = same_digest(client.digest, digest);
      // When several keys are sent or clients share a digest, the first match wins, in header
      // order and then configuration order.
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
    // These service routes need a key only while server.open_service_routes is off; any endpoint
    // not listed needs one.
    case api::Endpoint::Summary: return !open_service_routes;
    default: return true;
  }
}

bool browser_endpoint(api::Endpoint endpoint) {
  return endpoint == api::Endpoint::Page || endpoint == api::Endpoint::Summary;
}

void drop_client_credentials(http::Headers& headers) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [](const auto& h) { return is_credential(h.first); }),
                headers.end());
}

std::optional<AppError> keyed_call_refusal(AuthSource source, std::string_view model) {
  // Only a key from the configuration passes; every other source is refused.
  if (source == AuthSource::UpstreamConfig) return std::nullopt;
  return AppError::make(
      AppError::Kind::NoUpstreamKey,
      fmt::format("this proxy holds no key for the upstream of model '{}', and a client's own key is never passed on; "
                  "give that upstream api_key or api_key_env in the configuration",
                  log::clip(model, 200)));
}

}  // namespace korvalin::plan
