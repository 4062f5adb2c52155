/*
 * Checks how http1_head renders a response head. The handler's headers come first in their own
 * order, then the framing: content-length when a length is given, otherwise chunked
 * transfer-encoding plus connection: close in the case shown. Framing headers set by the handler
 * are dropped, so only the connection's own framing appears. A status without a known reason
 * phrase keeps the space before CRLF.
 */
#include "http/response_headers.h"

#include <gtest/gtest.h>

namespace korvalin::http {
namespace {

TEST(Http1Head, FixedLengthChunkedAndClosing) {
  // Response::json supplies the application/json content-type, which the head lists before the
  // appended vary header.
  Response r = Response::json(200, "{}");
  r.headers.emplace_back("vary", "accept");
  EXPECT_EQ(http1_head(r, 2, false, false),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nvary: accept\r\n"
            "content-length: 2\r\n\r\n");
  Response s;
  s.status = 502;
  s.headers.emplace_back("content-type", "text/event-stream");
  // With no length and both flags set, the head uses chunked framing and a close header in place
  // of content-length.
  EXPECT_EQ(http1_head(s, std::nullopt, true, true),
            "HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/event-stream\r\n"
            "transfer-encoding: chunked\r\nconnection: close\r\n\r\n");
}

TEST(Http1Head, HandlerFramingHeadersAreReplaced) {
  // An upstream's own framing must not leak into ours: two lengths would be request smuggling.
  Response r;
  r.status = 404;
  r.headers = {{"content-length", "999"}, {"transfer-encoding", "chunked"},
               {"connection", "keep-alive"}, {"keep-alive", "timeout=5"}, {"x-id", "1"}};
  // Connection and keep-alive are removed as well, while x-id passes through and the given length
  // of 0 is the only length.
  EXPECT_EQ(http1_head(r, 0, false, false),
            "HTTP/1.1 404 Not Found\r\nx-id: 1\r\ncontent-length: 0\r\n\r\n");
}

TEST(Http1Head, StatusWithoutReasonPhrase) {
  Response r;
  r.status = 599;
  EXPECT_EQ(http1_head(r, 0, false, false), "HTTP/1.1 599 \r\ncontent-length: 0\r\n\r\n");
}

}  // namespace
}  // namespace korvalin::http
