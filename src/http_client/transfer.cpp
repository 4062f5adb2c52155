#include "http_client/transfer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <climits>
#include <string_view>
#include <utility>

#include "http_client/client_error_builder.h"
#include "http_client/request_check.h"
#include "util/ascii.h"

namespace korvalin::http_client {

namespace {

long clamp_long(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(value);
}

long to_millis(std::uint64_t secs) {
  return secs > static_cast<std::uint64_t>(LONG_MAX / 1000) ? LONG_MAX : clamp_long(secs * 1000);
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (ascii::iequals(field.first, name)) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<Transfer>, ClientError> Transfer::create(
    Request request, const Settings& settings, std::shared_ptr<ResponseSink> sink) {
  // Nothing reaches libcurl unless the URL parses and every header is safe to send raw.
  if (auto fault = find_url_fault(request.url)) {
    return Err{make_refused_error(request.url, std::move(*fault))};
  }
  if (auto fault = find_header_fault(request.headers)) {
    return Err{make_refused_error(request.url, std::move(*fault))};
  }
  std::shared_ptr<Transfer> transfer(
      new Transfer(std::move(request), std::move(sink), settings.max_redirects > 0));
  if (!transfer->easy_ || !transfer->configure(settings)) {
    return Err{make_refused_error(transfer->request_.url, "failed to set up the transfer")};
  }
  return transfer;
}

Transfer::Transfer(Request request, std::shared_ptr<ResponseSink> sink, bool follows_redirects)
    : request_(std::move(request)),
      sink_(std::move(sink)),
      follows_redirects_(follows_redirects),
      easy_(curl_easy_init()) {}

Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

bool Transfer::configure(const Settings& settings) {
  // Headers as given; "Expect:" keeps libcurl from waiting for 100-continue on large bodies, and
  // "Content-Type:" keeps it from inventing a form content type when the caller set none.
  std::vector<std::string> lines;
  lines.emplace_back("Expect:");
  if (!has_header(request_.headers, "content-type")) lines.emplace_back("Content-Type:");
  for (const auto& [name, value] : request_.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(header_list_, line.c_str());
    if (!grown) return false;
    header_list_ = grown;
  }

  CURL* e = easy_;
  bool ok = true;
  const auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_POST, 1L));
  set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size())));
  set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data()));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       to_millis(settings.total_timeout_secs)));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       to_millis(settings.connect_timeout_secs)));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, clamp_long(settings.keepalive_secs)));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, clamp_long(settings.keepalive_secs)));
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, clamp_long(settings.idle_timeout_secs)));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follows_redirects_ ? 1L : 0L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings.max_redirects));
  // A proxy's CONNECT answer is not the response: keep it out of the header callback.
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, this));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prerequest));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, this));
  return ok;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  const size_t length = size * count;
  static_cast<Transfer*>(self)->on_head_line(std::string_view(data, length));
  return length;
}

void Transfer::on_head_line(std::string_view line) {
  // Once the final head is out, further lines are trailers: not part of the head.
  if (head_delivered_) return;
  if (parser_.feed(line) != HeadParser::Line::End) return;
  const int status = parser_.status();
  if (status >= 100 && status < 200 && status != 101) return;  // interim, the real one follows
  if (follows_redirects_ && status >= 300 && status < 400 && parser_.has_field("location")) {
    connected_ = false;  // libcurl follows it, possibly over a new connection
    return;
  }
  deliver_head();
}

void Transfer::deliver_head() {
  head_delivered_ = true;
  sink_->on_head(parser_.take_head());
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const size_t length = size * count;
  // libcurl skips the bodies of followed redirects, so body bytes belong to the final head;
  // should one arrive unannounced, the head seen last is the one it belongs to.
  if (!transfer->head_delivered_) transfer->deliver_head();
  switch (transfer->sink_->on_data(std::string_view(data, length))) {
    case ResponseSink::Intake::Taken:
      return length;
    case ResponseSink::Intake::Paused:
      return CURL_WRITEFUNC_PAUSE;
    case ResponseSink::Intake::TooLarge:
      transfer->too_large_ = true;
      return 0;  // any count but `length` fails the transfer, and its connection is not reused
  }
  return 0;
}

int Transfer::on_prerequest(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

void Transfer::complete(CURLcode code) {
  if (code == CURLE_OK && !head_delivered_ && parser_.status() != 0) deliver_head();
  if (code == CURLE_OK && head_delivered_) {
    sink_->on_finish(std::nullopt);
    return;
  }
  TransferFailure failure;
  failure.code = code == CURLE_OK ? CURLE_GOT_NOTHING : code;
  failure.detail = error_buffer_;
  failure.connected = connected_;
  failure.head_received = head_delivered_;
  if (too_large_) {
    failure.code = CURLE_FILESIZE_EXCEEDED;
    failure.detail = fmt::format("response body larger than {} bytes", kMaxWholeBodyBytes);
  }
  ClientError error = make_transfer_error(request_.url, failure);
  if (head_delivered_) {
    sink_->on_finish(std::move(error));
  } else {
    sink_->on_failure(std::move(error));
  }
}

void Transfer::complete(CURLcode code, std::string_view detail) {
  std::size_t n = std::min(detail.size(), sizeof error_buffer_ - 1);
  std::memcpy(error_buffer_, detail.data(), n);
  error_buffer_[n] = '\0';
  complete(code);
}

void Transfer::fail_to_start(CURLMcode code) {
  sink_->on_failure(make_refused_error(request_.url, curl_multi_strerror(code)));
}

void Transfer::cancelled() {
  TransferFailure failure;
  failure.code = CURLE_ABORTED_BY_CALLBACK;
  failure.detail = "the call was cancelled";
  failure.connected = connected_;
  failure.head_received = head_delivered_;
  sink_->on_cancel(make_transfer_error(request_.url, failure));
}

}  // namespace korvalin::http_client
