/*
 * Picks how a streamed answer's usage is read: Responses and both Messages endpoints have their
 * own shapes, and every other endpoint uses Completions.
 */
#include "proxy/endpoint_dialect.h"

namespace korvalin::proxy {

UsageDialect usage_dialect(api::Endpoint endpoint) {
  switch (endpoint) {
    case api::Endpoint::Responses: return UsageDialect::Responses;
    case api::Endpoint::Messages:
    case api::Endpoint::CountTokens: return UsageDialect::Messages;
    default: return UsageDialect::Completions;
  }
}

}  // namespace korvalin::proxy
