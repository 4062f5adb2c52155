#pragma once
// Beast's HTTP/1.1 response parser with the head gathered into a ResponseHead (names in lower
// case) and the body handed on piece by piece as it is parsed, without a copy into a body
// container: chunked, Content-Length and close-delimited bodies alike.
// Beast refuses a head whose field values hold control characters (a CR without LF, NUL, …);
// such a value is handed on as it came instead, as the client always did, and the transport
// decides what it may relay: admit_head() lets those bytes through Beast.

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/client.h"

namespace korvalin::http_client {

class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    // The head is complete; `ec` set stops the parse.
    virtual void on_parsed_head(ResponseHead& head, boost::beast::error_code& ec) = 0;
    // A piece of the body. `ec` set leaves the piece untaken and stops the parse before it; set
    // to need_buffer, as Beast's own buffer bodies do when their buffer is full, the next put()
    // starts with the piece.
    virtual void on_parsed_body(std::string_view data, boost::beast::error_code& ec) = 0;
  };

  explicit ResponseParser(Events& events);

  // Call with the unparsed bytes before each put() until the head is done: once they hold the
  // whole head, its stray control bytes are swapped for a marker that on_field_impl swaps back.
  // False while the head is incomplete: put() must wait for more bytes then, since Beast parses
  // a status line as soon as it is whole and would judge its bytes before they are swapped.
  // It also waits until Beast can judge the version, so that a reply opening with empty lines is
  // refused as bad_version whatever the reads. Past the head limit it is true, so that put()
  // refuses the head. Between calls the bytes may only grow at their end: each call searches
  // only what is new for the end of the head.
  bool admit_head(boost::asio::mutable_buffer data);

  // Call with the unparsed bytes before each put() once the head is done. False while Beast may
  // not be shown them yet: once it has read a zero-size line as a chunked body's first, it takes
  // the line in again with at least two more bytes (its own assertion), so a shorter window that
  // starts with it waits, as the body can only end with "0\r\n\r\n". Later chunk lines come
  // with the CRLF of the chunk before them and are never that short.
  bool admit_body(std::string_view data) const {
    return !first_chunk_line_ || data.size() >= 5 || data.empty() || data.front() != '0';
  }

  ResponseHead& head() { return head_; }
  std::optional<std::uint64_t> declared_length() const { return declared_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view,
                       int, boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, boost::beast::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {
    first_chunk_line_ = false;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  void restore(std::string& text);

  Events& events_;
  ResponseHead head_;
  bool head_admitted_ = false;
  std::size_t searched_ = 0;               // bytes already searched for the end of the head
  std::optional<std::size_t> head_end_;    // where "\r\n\r\n" begins, once found
  std::string swapped_;  // the bytes replaced by markers, in order
  std::size_t restored_ = 0;
  std::optional<std::uint64_t> declared_;
  bool first_chunk_line_ = false;  // a chunked body's first chunk line is still to be read
};

}  // namespace korvalin::http_client
