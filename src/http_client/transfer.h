#pragma once
// One outgoing call: its libcurl easy handle, the request data libcurl reads from, and the
// callbacks that turn what libcurl receives into a response for the sink. After creation it
// is touched only on the multi strand.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "http_client/client.h"
#include "http_client/head_parser.h"
#include "http_client/response_sink.h"

namespace korvalin::http_client {

class Transfer {
 public:
  // Fails with the error for the caller when the request cannot be sent as given.
  static Result<std::shared_ptr<Transfer>, ClientError> create(
      Request request, const Settings& settings, std::shared_ptr<ResponseSink> sink);

  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  ResponseSink& sink() { return *sink_; }

  // libcurl reported the end of the transfer with `code`.
  void complete(CURLcode code);
  // The same for a transfer the driver ended itself, with its own detail for the failure.
  void complete(CURLcode code, std::string_view detail);
  // The multi handle would not take the transfer.
  void fail_to_start(CURLMcode code);
  // The caller cancelled the call and the driver has taken it out of libcurl: tells the sink.
  void cancelled();

 private:
  Transfer(Request request, std::shared_ptr<ResponseSink> sink, bool follows_redirects);
  bool configure(const Settings& settings);

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static int on_prerequest(void* self, char*, char*, int, int);

  void on_head_line(std::string_view line);
  void deliver_head();

  Request request_;  // libcurl reads the URL and body from here
  std::shared_ptr<ResponseSink> sink_;
  const bool follows_redirects_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  HeadParser parser_;
  bool connected_ = false;
  bool head_delivered_ = false;
  bool too_large_ = false;  // the sink refused a body past kMaxWholeBodyBytes
};

}  // namespace korvalin::http_client
