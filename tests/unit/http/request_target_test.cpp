/*
 * Checks how split_target divides a request target into path and query. In origin form the query
 * keeps its leading '?', and a lone '?' gives "?". In http or https absolute form, whatever the
 * case of the scheme, the scheme and authority are dropped and an empty path becomes "/". The
 * target "*" and other schemes come back whole as the path.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

namespace korvalin::http {
namespace {

TEST(SplitTarget, OriginAndAbsoluteForm) {
  const struct {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/v1/chat/completions", "/v1/chat/completions", ""},
      {"/v1/models?limit=2&x=?", "/v1/models", "?limit=2&x=?"},
      {"/v1/messages?", "/v1/messages", "?"},
      {"http://localhost:8080/v1/models?x=1", "/v1/models", "?x=1"},
      {"HTTPS://Example.com/a/b", "/a/b", ""},
      {"http://example.com", "/", ""},
      {"http://example.com?q=1", "/", "?q=1"},
      {"http://", "/", ""},
      {"*", "*", ""},
      {"ftp://host/x", "ftp://host/x", ""},
  };
  for (const auto& c : cases) {
    const TargetParts parts = split_target(c.target);
    // Streaming the target into each failure message shows which table row failed, since the loop
    // gives no index.
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace korvalin::http
