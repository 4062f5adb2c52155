#include "api/endpoint.h"

#include <gtest/gtest.h>

namespace korvalin::api {
namespace {

TEST(Endpoint, FoundByExactPathOnly) {
  struct Case {
    const char* path;
    const char* label;
  };
  const Case cases[] = {
      {"/v1/chat/completions", "chat_completions"},
      {"/v1/responses", "responses"},
      {"/v1/embeddings", "embeddings"},
      {"/v1/completions", "completions"},
      {"/v1/messages", "messages"},
      {"/v1/messages/count_tokens", "count_tokens"},
      {"/v1/models", "models"},
      {"/health", "health"},
      {"/stats", "stats"},
      {"/metrics", "metrics"},
      // Near misses stay bounded in "other".
      {"/v1/chat/completions/", "other"},
      {"/METRICS", "other"},
      {"", "other"},
      {"/v1/messages/count_tokens/x", "other"},
      {"/v1/response", "other"},
      {"/v1/responses/", "other"},
      {"/v1/Messages", "other"},
      {"/responses", "other"},
      {"/v1/embeddings/x", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint_info(find_endpoint(c.path)).label, c.label) << c.path;
}

}  // namespace
}  // namespace korvalin::api
