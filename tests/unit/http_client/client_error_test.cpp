// Classification, wording and secrecy of the client's failures.

#include <gtest/gtest.h>

#include "http_client/client_error_builder.h"
#include "http_client/request_check.h"
#include "http_client/url_display.h"

namespace korvalin::http_client {
namespace {

TEST(ClientErrorBuilder, Classifies) {
  struct Case {
    FailureCode code;
    bool connected;
    bool head;
    bool connect, timeout, body, decode;
  };
  const Case cases[] = {
      {FailureCode::CouldntResolveHost, false, false, true, false, false, false},
      {FailureCode::CouldntResolveProxy, false, false, true, false, false, false},
      {FailureCode::CouldntConnect, false, false, true, false, false, false},
      {FailureCode::SslConnectError, false, false, true, false, false, false},
      {FailureCode::PeerFailedVerification, false, false, true, false, false, false},
      // A time-out while connecting is both; once connected it is only a time-out.
      {FailureCode::OperationTimedOut, false, false, true, true, false, false},
      {FailureCode::OperationTimedOut, true, false, false, true, false, false},
      {FailureCode::OperationTimedOut, true, true, false, true, true, false},
      {FailureCode::RecvError, false, false, true, false, false, false},
      {FailureCode::RecvError, true, false, false, false, false, false},
      {FailureCode::GotNothing, true, false, false, false, false, false},
      {FailureCode::RecvError, true, true, false, false, true, false},
      {FailureCode::PartialFile, true, true, false, false, true, false},
      {FailureCode::BadContentEncoding, true, true, false, false, false, true},
      {FailureCode::TooManyRedirects, true, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << static_cast<int>(c.code) << " connected " << c.connected
                                    << " head " << c.head);
    const ClientError e = make_transfer_error(
        "http://h/x", TransferFailure{c.code, "", c.connected, c.head});
    EXPECT_EQ(e.connect, c.connect);
    EXPECT_EQ(e.timeout, c.timeout);
    EXPECT_EQ(e.body, c.body);
    EXPECT_EQ(e.decode, c.decode);
  }
}

TEST(ClientErrorBuilder, DescribesByPhaseWithCauses) {
  const ClientError before = make_transfer_error(
      "http://h:1/v1", TransferFailure{FailureCode::CouldntConnect,
                                       "Failed to connect to h port 1: Connection refused\n",
                                       false, false});
  EXPECT_EQ(before.description, "error sending request for url (http://h:1/v1)");
  EXPECT_EQ(before.causes, (std::vector<std::string>{
                               "Couldn't connect to server",
                               "Failed to connect to h port 1: Connection refused"}));
  EXPECT_EQ(describe_error_chain(before),
            "error sending request for url (http://h:1/v1) \u2192 Couldn't connect to server "
            "\u2192 Failed to connect to h port 1: Connection refused");
  EXPECT_EQ(before.debug,
            "ClientError { kind: Connect, url: \"http://h:1/v1\", code: 7, message: \"Failed to "
            "connect to h port 1: Connection refused\" }");

  // A detail equal to the general text, or none at all, adds no cause.
  for (const char* detail : {"", "Timeout was reached"}) {
    const ClientError e = make_transfer_error(
        "http://h/", TransferFailure{FailureCode::OperationTimedOut, detail, true, true});
    EXPECT_EQ(e.description, "error reading response body");
    EXPECT_EQ(e.causes, std::vector<std::string>{"Timeout was reached"});
    EXPECT_NE(e.debug.find("kind: Body"), std::string::npos);
  }
  EXPECT_EQ(make_transfer_error("http://h/", TransferFailure{FailureCode::BadContentEncoding, "", true,
                                                             true})
                .description,
            "error decoding response body");

  const ClientError refused = make_refused_error("http://h/", "failed to parse header value");
  EXPECT_EQ(refused.description, "error sending request for url (http://h/)");
  EXPECT_EQ(refused.causes, std::vector<std::string>{"failed to parse header value"});
  EXPECT_NE(refused.debug.find("kind: Builder"), std::string::npos);
}

// A body that cannot be decoded says why in the description, which the client's error answer
// carries, whether the head named an unknown coding or the data was corrupt.
TEST(ClientErrorBuilder, DecodeFailuresSayWhyInTheDescription) {
  for (bool head : {false, true}) {
    SCOPED_TRACE(head ? "after the head" : "with the head");
    const ClientError e = make_transfer_error(
        "http://h/x", TransferFailure{FailureCode::BadContentEncoding, "the answer is compressed with br", true, head});
    EXPECT_EQ(e.description, "error decoding response body: the answer is compressed with br");
    EXPECT_EQ(e.causes, std::vector<std::string>{"Unrecognized or bad HTTP Content or Transfer-Encoding"});
    EXPECT_TRUE(e.decode);
    EXPECT_FALSE(e.body);
    EXPECT_FALSE(e.connect);
    EXPECT_FALSE(e.memory);
  }
}

TEST(ClientErrorBuilder, OutOfMemoryIsAMemoryBodyError) {
  const ClientError e = make_transfer_error(
      "http://h/x", TransferFailure{FailureCode::OutOfMemory, "whole answers in flight would hold more", true, true});
  EXPECT_TRUE(e.memory);
  EXPECT_TRUE(e.body);
  EXPECT_FALSE(e.decode);
  EXPECT_EQ(describe_error_chain(e),
            "error reading response body \u2192 Out of memory \u2192 whole answers in flight would hold more");
  // No other failure is one of memory.
  EXPECT_FALSE(make_transfer_error("http://h/x", TransferFailure{FailureCode::FilesizeExceeded, "", true, true}).memory);
}

// An answer the client's own rules refused says why in the description, which is what the
// caller's client reads; the cause chain keeps the general text.
TEST(ClientErrorBuilder, RefusalSaysWhyInTheDescription) {
  TransferFailure failure{FailureCode::UnsupportedProtocol, "refused a redirect from https to http", true, false};
  failure.refused = true;
  const ClientError e = make_transfer_error("https://u:pw@h/v1", failure);
  EXPECT_EQ(e.description, "error sending request for url (https://u:***@h/v1): refused a redirect from https to http");
  EXPECT_EQ(e.causes, std::vector<std::string>{"Unsupported protocol"});
  EXPECT_FALSE(e.connect);
  EXPECT_FALSE(e.body);
  EXPECT_EQ(describe_error_chain(e),
            "error sending request for url (https://u:***@h/v1): refused a redirect from https to http "
            "\u2192 Unsupported protocol");
  // Without a detail there is nothing to add.
  failure.detail.clear();
  EXPECT_EQ(make_transfer_error("http://h/", failure).description, "error sending request for url (http://h/)");
}

TEST(DescribeErrorChain, WithoutCausesIsTheDescription) {
  ClientError e;
  e.description = "only";
  EXPECT_EQ(describe_error_chain(e), "only");
}

TEST(DisplayUrl, HidesPasswordsAndControlCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://user:pw@host/v1", "https://user:***@host/v1"},
      {"https://user@host/v1", "https://user@host/v1"},
      {"https://u:p@ss@host:8/x?a=b@c", "https://u:***@host:8/x?a=b@c"},
      {"http://host/path?x=a@b:c", "http://host/path?x=a@b:c"},
      {"http://h/\r\nX: y", "http://h/%0D%0AX: y"},
      {"no scheme u:p@h", "no scheme u:p@h"},
      {"https://h/v1?key=s3cr3t", "https://h/v1?key=***"},
      {"https://h/v1?alt=sse&API_KEY=s3cr3t&x=1#frag", "https://h/v1?alt=sse&API_KEY=***&x=1#frag"},
      {"https://h/?monkey=1&key", "https://h/?monkey=1&key"},
      {"https://u:pw@h/?access_token=t&apikey=k&api-key=", "https://u:***@h/?access_token=***&apikey=***&api-key=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_url(c.in), c.out) << c.in;
}

TEST(RequestCheck, HeaderFaults) {
  struct Case {
    std::string name;
    std::string value;
    bool fault;
  };
  const Case cases[] = {
      {"authorization", "Bearer abc", false},
      {"X-Custom_1.!#$%&'*+^`|~", "tab\tand \"quotes\"", false},
      {"x-empty", "", false},
      {"x", "a\r\nb: c", true},
      {"x", "a\rb", true},
      {"x", "a\nb", true},
      {"x", std::string("a\0b", 3), true},
      {"", "v", true},
      {"a b", "v", true},
      {"a:b", "v", true},
      {"a\r\nb", "v", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = find_header_fault({{"ok", "fine"}, {c.name, c.value}});
    EXPECT_EQ(fault.has_value(), c.fault);
  }
}

TEST(RequestCheck, UrlFaults) {
  struct Case {
    std::string url;
    bool fault;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8081/v1/chat/completions", false},
      {"https://api.openai.com/v1//chat/completions", false},
      {"http://[::1]:8080/x", false},
      {"http://[::1", true},
      {"", true},
      {"localhost:8080", true},
      {"ftp://example.com/", true},
      {"file:///etc/passwd", true},
      {std::string("http://h/\0x", 10), true},
  };
  for (const Case& c : cases) EXPECT_EQ(find_url_fault(c.url).has_value(), c.fault) << c.url;
}

}  // namespace
}  // namespace korvalin::http_client
