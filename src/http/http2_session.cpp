#include "http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "http/limits.h"
#include "http/response_headers.h"

namespace korvalin::http {

namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

constexpr std::uint32_t kMaxConcurrentStreams = 256;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// Frames are gathered up to about this much before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;

std::string_view as_view(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

struct Stream {
  std::int32_t id = 0;
  Request request;
  std::size_t header_bytes = 0;
  bool dispatched = false;
  bool responded = false;
  bool head_request = false;
  // The answer being sent: a fixed body, or a streamed one with its current chunk.
  std::string body;
  std::size_t body_offset = 0;
  std::shared_ptr<BodySource> source;
  bool deferred = false;  // the data provider is waiting for the source's wake
  bool pulled = false;    // a chunk was taken since the last socket write completed
  bool parked = false;    // the data provider waits for that write to complete
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(tcp::socket socket, std::shared_ptr<const Handler> app)
      : socket_(std::move(socket)),
        executor_(socket_.get_executor()),
        idle_timer_(executor_),
        app_(std::move(app)),
        last_read_(std::chrono::steady_clock::now()) {}

  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;

    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
      return false;
    }
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
  }

  void start(std::string_view initial) {
    arm_idle_timer(kIdleTimeout);
    if (!feed(initial)) return close();
    write();
    read();
  }

 private:
  // --- socket side ----------------------------------------------------------------------

  void read() {
    socket_.async_read_some(net::buffer(read_buffer_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close();  // the client is gone
                              self->last_read_ = std::chrono::steady_clock::now();
                              if (!self->feed(as_view(self->read_buffer_.data(), n))) {
                                return self->close();
                              }
                              self->write();
                              self->read();
                            });
  }

  bool feed(std::string_view bytes) {
    if (closed_) return false;
    const auto rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return rv >= 0;
  }

  // Sends whatever the session has ready. One write at a time: the next frames (and the next
  // pull from a streamed body) are produced only once the previous write completed.
  void write() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      // The pointer is valid only until the next call: copy now.
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
      return;
    }
    writing_ = true;
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->close();
                       self->unpark();
                       self->write();
                     });
  }

  // The chunks taken before the write are on the wire: their streams may take the next ones.
  void unpark() {
    for (std::int32_t id : pulled_) {
      Stream* stream = find(id);
      if (!stream) continue;
      stream->pulled = false;
      if (stream->parked) {
        stream->parked = false;
        nghttp2_session_resume_data(session_, id);
      }
    }
    pulled_.clear();
  }

  // Closes a connection that has had no stream and no input for the idle time.
  void arm_idle_timer(std::chrono::steady_clock::duration after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      const auto quiet = std::chrono::steady_clock::now() - self->last_read_;
      if (self->streams_.empty() && quiet >= kIdleTimeout) return self->close();
      self->arm_idle_timer(self->streams_.empty() ? kIdleTimeout - quiet : kIdleTimeout);
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (session_) {
      nghttp2_session_del(session_);
      session_ = nullptr;
    }
    streams_.clear();  // drops every response and streamed body, cancelling upstream transfers
    error_code ignored;
    idle_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // --- requests ------------------------------------------------------------------------

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    self->streams_.emplace(frame->hd.stream_id, std::move(stream));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    Stream* stream = self->find(frame->hd.stream_id);
    if (!stream || stream->dispatched || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    stream->header_bytes += namelen + valuelen;
    if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const auto n = as_view(name, namelen);
    const auto v = as_view(value, valuelen);
    if (n == ":method") {
      stream->request.method = std::string(v);
      stream->head_request = v == "HEAD";
    } else if (n == ":path") {
      stream->request.path = std::string(v.substr(0, v.find('?')));
    } else if (!n.empty() && n.front() != ':') {
      stream->request.headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  // The body limit: bytes past it are dropped and the request is flagged; flow control keeps
  // running (nghttp2 acknowledges the data by itself), so nothing more is kept.
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    Stream* stream = self->find(id);
    if (!stream || stream->dispatched) return 0;
    Request& r = stream->request;
    if (r.body_too_large) return 0;
    if (r.body.size() + len > kMaxBodyBytes) {
      r.body_too_large = true;
      std::string().swap(r.body);
      return 0;
    }
    if (r.body.empty()) r.body.reserve(std::min<std::size_t>(len * 4, kMaxBodyBytes) + kBodyPadding);
    r.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends) {
      if (Stream* stream = self->find(frame->hd.stream_id)) self->dispatch(*stream);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    // A reset or finished stream: its answer and streamed body go at once.
    static_cast<Http2Session*>(user)->streams_.erase(id);
    return 0;
  }

  void dispatch(Stream& stream) {
    if (stream.dispatched) return;
    stream.dispatched = true;
    if (stream.request.body.capacity() < stream.request.body.size() + kBodyPadding) {
      stream.request.body.reserve(stream.request.body.size() + kBodyPadding);
    }
    auto self = shared_from_this();
    Respond respond = [self, id = stream.id](Response response) {
      net::post(self->executor_, [self, id, response = std::move(response)]() mutable {
        self->on_response(id, std::move(response));
      });
    };
    try {
      (*app_)(std::move(stream.request), respond);
    } catch (const std::exception& e) {
      respond(Response::text(500, e.what()));
    } catch (...) {
      respond(Response::text(500, "internal error"));
    }
  }

  // --- responses -----------------------------------------------------------------------

  void on_response(std::int32_t id, Response response) {
    if (closed_) return;
    Stream* stream = find(id);
    if (!stream || stream->responded) return;  // reset by the client meanwhile, or answered
    stream->responded = true;

    const std::string status = std::to_string(response.status);
    const std::string length = std::to_string(response.body.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 2);
    nva.push_back(make_nv(":status", status));
    for (const auto& [name, value] : response.headers) {
      if (!is_connection_header(name)) nva.push_back(make_nv(name, value));
    }
    if (!response.stream) nva.push_back(make_nv("content-length", length));

    const bool has_data =
        !stream->head_request && (response.stream || !response.body.empty());
    int rv = 0;
    if (!has_data) {
      rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    } else {
      if (response.stream) {
        stream->source = std::move(response.stream);
      } else {
        stream->body = std::move(response.body);
      }
      nghttp2_data_provider provider{};
      provider.source.ptr = stream;
      provider.read_callback = &on_read_data;
      rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    }
    if (rv != 0) {
      stream->source.reset();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    write();
  }

  // nghttp2 asks for the next DATA payload. A streamed body is pulled here, that is, only
  // while the session is producing output, which happens after the previous write completed.
  static ssize_t on_read_data(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* flags,
                              nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Http2Session*>(user);
    auto* stream = static_cast<Stream*>(source->ptr);
    while (stream->body_offset == stream->body.size()) {
      if (!stream->source) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // One chunk per stream per socket write: the next item is taken only once the previous
      // one has been written, so a slow client holds its source back and an error can never
      // overtake data that was already produced.
      if (stream->pulled) {
        stream->parked = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      BodyItem item = self->pull(*stream);
      switch (item.kind) {
        case BodyItem::Kind::Chunk:
          if (item.data.empty()) break;  // nothing to send: ask again
          stream->body = std::move(item.data);
          stream->body_offset = 0;
          stream->pulled = true;
          self->pulled_.push_back(stream->id);
          break;
        case BodyItem::Kind::End:
          stream->source.reset();
          stream->body.clear();
          stream->body_offset = 0;
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        case BodyItem::Kind::NotReady:
          stream->deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        case BodyItem::Kind::Error:
          // RST_STREAM with INTERNAL_ERROR: the client sees the body break off.
          stream->source.reset();
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
    const std::size_t n = std::min(length, stream->body.size() - stream->body_offset);
    std::memcpy(buf, stream->body.data() + stream->body_offset, n);
    stream->body_offset += n;
    if (stream->body_offset == stream->body.size() && !stream->source) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  BodyItem pull(Stream& stream) {
    std::weak_ptr<Http2Session> weak = weak_from_this();
    auto wake = [weak, executor = executor_, id = stream.id] {
      net::post(executor, [weak, id] {
        if (auto self = weak.lock()) self->resume(id);
      });
    };
    try {
      return stream.source->pull(std::move(wake));
    } catch (...) {
      return BodyItem{BodyItem::Kind::Error, {}};
    }
  }

  void resume(std::int32_t id) {
    if (closed_) return;
    // The stream may have been reset while its body was waiting.
    Stream* stream = find(id);
    if (!stream || !stream->deferred) return;
    stream->deferred = false;
    nghttp2_session_resume_data(session_, id);
    write();
  }

  tcp::socket socket_;
  const net::any_io_executor executor_;  // the connection's strand
  net::steady_timer idle_timer_;
  std::shared_ptr<const Handler> app_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::array<std::uint8_t, 16 * 1024> read_buffer_{};
  std::string out_;
  std::vector<std::int32_t> pulled_;  // streams that took a chunk since the last write
  bool writing_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_read_;
};

}  // namespace

void serve_http2(tcp::socket socket, std::string_view initial, std::shared_ptr<const Handler> app) {
  auto session = std::make_shared<Http2Session>(std::move(socket), std::move(app));
  if (!session->init()) return;  // out of memory: the socket closes with the session
  session->start(initial);
}

}  // namespace korvalin::http
