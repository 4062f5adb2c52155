#pragma once
// Who is calling, when one korvalin serves a team. With server.clients set, every request but
// /health carries one of the members' keys, as `authorization: Bearer …` or `x-api-key`; the key
// names the client its requests and tokens are counted for, and is never sent on: a team proxy
// calls upstreams with its own configured keys only, so one member's key is never passed on as
// another's, and an upstream it holds no key for is refused to keyed clients.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoint.h"
#include "config/config.h"
#include "error/app_error.h"
#include "http/http_types.h"
#include "plan/upstream.h"
#include "util/sha256.h"

namespace korvalin::plan {

struct KnownClient {
  std::string name;
  Sha256 digest{};
  std::optional<std::uint64_t> daily_tokens;
};

class ClientKeys {
 public:
  // From validated clients whose key_sha256 is filled (key_env read at start-up); an entry
  // without a digest is left out.
  explicit ClientKeys(const std::vector<ClientConfig>& clients);

  bool empty() const { return clients_.empty(); }
  const std::vector<KnownClient>& clients() const { return clients_; }

  // The client whose key the headers carry, or why none is: the refusal (401) names which of
  // the two header forms it reads and never the key. The presented key's digest is compared
  // with every client's, in constant time and without stopping at a match. With `basic`, the
  // password of `authorization: Basic` counts as a key too (any user name): what a browser sends
  // for the page once its user typed the key into the browser's own prompt.
  Result<const KnownClient*, AppError> identify(const http::Headers& headers, bool basic = false) const;

 private:
  std::vector<KnownClient> clients_;
};

// Whether a request to this endpoint must carry a client key: every one but /health, and the
// service ones (/stats, /metrics, the page and its summary) unless server.open_service_routes.
bool needs_client_key(api::Endpoint endpoint, bool open_service_routes);

// Whether the endpoint is one a browser opens (the page and its summary): its key may come as
// the password of Basic authentication, and a refusal asks the browser to prompt for it.
bool browser_endpoint(api::Endpoint endpoint);

// Removes the client's credentials (authorization, x-api-key) from the request, so that no
// planner can pass them on.
void drop_client_credentials(http::Headers& headers);

// A keyed client's remote call must carry a key of this proxy's configuration: any other source
// (none, since the client's own was dropped) is refused with what to configure.
std::optional<AppError> keyed_call_refusal(AuthSource source, std::string_view model);

}  // namespace korvalin::plan
