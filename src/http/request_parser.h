#pragma once
// Beast's HTTP/1.1 request parser writing what it parses straight into a Request: the method,
// the path, the fields (names in lower case) and the body, kept up to kMaxBodyBytes. No fields
// container or message sits in between, so a head costs no allocation per field beyond the
// Request's own strings. What is judged once the head is complete (the transfer coding, Expect)
// is noted as the fields go by, and so is the Host field: the request is addressed to an
// absolute-form target's authority instead (see request_host.h).
//
// The body limit does not fail a request early: bytes beyond kMaxBodyBytes fail the parse with
// body_limit and drop what was kept, and the answer says so. Beast's own body limit stays off:
// it would refuse a known length before the handler could answer.

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "http/http_types.h"
#include "http/request_target.h"

namespace korvalin::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `request`, which must outlive the parser.
  explicit RequestParser(Request& request);

  bool head_request() const { return head_request_; }
  bool http10() const { return version_ < 11; }
  // The first Expect field asks for "100 Continue".
  bool expects_continue() const { return expects_continue_; }
  // A transfer coding other than one chunked: Beast would take it for "no body".
  bool bad_transfer_coding() const { return bad_transfer_coding_; }
  // The body passed kMaxBodyBytes; what was kept is dropped.
  bool body_too_large() const { return body_too_large_; }
  // No Host field on HTTP/1.1, or more than one on any version (see request_host.h).
  bool bad_host() const { return host_fields_ > 1 || (host_fields_ == 0 && version_ >= 11); }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                       boost::beast::string_view target, int version, boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, boost::beast::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  Request& request_;
  int version_ = 11;
  bool head_request_ = false;
  bool expects_continue_ = false;
  bool seen_expect_ = false;
  int transfer_codings_ = 0;
  bool bad_transfer_coding_ = false;
  bool body_too_large_ = false;
  int host_fields_ = 0;
  // An absolute-form target's authority, which takes the Host field's place.
  std::optional<std::string> target_authority_;
};


}  // namespace korvalin::http
