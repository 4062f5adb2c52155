// The connection layer with a scripted streamed body, over a real socket: chunk framing,
// wakes from other threads, abnormal ends, backpressure and release when the client leaves.
#include "http/server_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace korvalin::http {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;

// A source following a script; NotReady items are woken from another thread shortly after.
class ScriptedSource : public BodySource {
 public:
  // destroyed may be null when a test does not watch for release.
  ScriptedSource(std::deque<BodyItem> script, std::atomic<bool>* destroyed)
      : script_(std::move(script)), destroyed_(destroyed) {}
  // Joining the waker first keeps a pending wake() call from running after the source is gone; the
  // flag then lets a test see that the connection released the source.
  ~ScriptedSource() override {
    if (waker_.joinable()) waker_.join();
    if (destroyed_) *destroyed_ = true;
  }
  BodyItem pull(std::function<void()> wake) override {
    // No waker is started here, so nothing ever wakes the connection again; only the client
    // leaving can end the response.
    if (script_.empty()) return {BodyItem::Kind::NotReady, {}};  // stays pending forever
    BodyItem item = std::move(script_.front());
    script_.pop_front();
    if (item.kind == BodyItem::Kind::NotReady) {
      // The earlier waker must be joined before it is replaced, because assigning to a joinable
      // std::thread calls std::terminate.
      if (waker_.joinable()) waker_.join();
      // Waking 20 ms later from a separate thread exercises wakes that do not arrive on the
      // connection's strand.
      waker_ = std::thread([wake = std::move(wake)] {
        std::this_thread::sleep_for(20ms);
        wake();
      });
    }
    return item;
  }

 private:
  std::deque<BodyItem> script_;
  std::atomic<bool>* destroyed_;
  std::thread waker_;
};

// Endless 64 KiB chunks, counting what was taken.
class EndlessSource : public BodySource {
 public:
  explicit EndlessSource(std::atomic<std::size_t>* pulled) : pulled_(pulled) {}
  // The wake callback is ignored because this source is always ready; only the connection choosing
  // to stop pulling limits the count.
  BodyItem pull(std::function<void()>) override {
    *pulled_ += 65536;
    return {BodyItem::Kind::Chunk, std::string(65536, 'x')};
  }

 private:
  std::atomic<std::size_t>* pulled_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void start(Handler handler) {
    app_ = std::make_shared<const Handler>(std::move(handler));
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which connect() reads back from local_endpoint().
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  void accept() {
    // Each accepted socket gets its own strand; on an error, such as after io_ is stopped,
    // accepting is not re-armed.
    acceptor_.async_accept(net::make_strand(io_), [this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      serve_connection(std::move(s), app_);
      accept();
    });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(acceptor_.local_endpoint());
    return s;
  }
  // Reads until the peer closes (or `limit` bytes), with a generous guard against hangs.
  static std::string read_all(tcp::socket& s, std::size_t limit = SIZE_MAX) {
    std::string out;
    char buf[4096];
    // A 10 second receive timeout makes read_some fail instead of hanging forever, and the loop
    // also ends when the peer closes.
    timeval tv{10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (out.size() < limit) {
      boost::system::error_code ec;
      // The read size is capped at what remains of limit, so the call never reads past it.
      std::size_t n = s.read_some(net::buffer(buf, std::min(sizeof buf, limit - out.size())), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  net::io_context io_{1};
  // Client sockets here only do blocking calls, so this context is never run.
  net::io_context client_io_;
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<const Handler> app_;
  std::thread thread_;
};

Response streamed(std::shared_ptr<BodySource> source) {
  // The status is left at its default, which the first test expects to appear as 200 OK.
  Response r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.stream = std::move(source);
  return r;
}

using K = BodyItem::Kind;

TEST_F(ConnectionTest, StreamedBodyIsChunkedAndWakesComeFromAnyThread) {
  std::atomic<bool> destroyed{false};
  start([&](Request, Respond respond) {
    // The empty chunk must produce no output, since a zero-size chunk would end the body early;
    // the NotReady item makes the connection wait for the waker.
    std::deque<BodyItem> script{{K::Chunk, "data: a\n\n"}, {K::NotReady, {}}, {K::Chunk, ""},
                                {K::Chunk, "data: bc\n\n"}, {K::End, {}}};
    // Answered from another thread, as an upstream completion would.
    std::thread([respond, script, &destroyed] {
      respond(streamed(std::make_shared<ScriptedSource>(script, &destroyed)));
    }).detach();
  });
  auto s = connect();
  net::write(s, net::buffer(std::string("GET /x HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
  // Chunk sizes are hex: "data: a\n\n" is 9 bytes and "data: bc\n\n" is 10, written as a.
  EXPECT_EQ(read_all(s),
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
            "connection: close\r\n\r\n9\r\ndata: a\n\n\r\na\r\ndata: bc\n\n\r\n0\r\n\r\n");
  // Once the peer has closed, the source must already have been destroyed.
  EXPECT_TRUE(destroyed);
}

TEST_F(ConnectionTest, ErrorEndsTheBodyWithoutTheLastChunk) {
  start([](Request, Respond respond) {
    respond(streamed(std::make_shared<ScriptedSource>(
        std::deque<BodyItem>{{K::Chunk, "data: one\n\n"}, {K::Error, {}}}, nullptr)));
  });
  auto s = connect();
  net::write(s, net::buffer(std::string("GET /x HTTP/1.1\r\nhost: x\r\n\r\n")));
  const std::string got = read_all(s);
  // Hex b is the 11 bytes of "data: one\n\n".
  EXPECT_NE(got.find("b\r\ndata: one\n\n\r\n"), std::string::npos) << got;
  // Leaving out the zero-size final chunk is how the client can tell the body was cut short rather
  // than complete.
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(ConnectionTest, ClientLeavingReleasesAWaitingSourceAtOnce) {
  std::atomic<bool> destroyed{false};
  start([&](Request, Respond respond) {
    // One chunk, then never ready again.
    respond(streamed(std::make_shared<ScriptedSource>(
        std::deque<BodyItem>{{K::Chunk, "data: one\n\n"}}, &destroyed)));
  });
  {
    auto s = connect();
    net::write(s, net::buffer(std::string("GET /x HTTP/1.1\r\nhost: x\r\n\r\n")));
    // 96 bytes is exactly the 80-byte head plus "b\r\n", the 11-byte chunk and its CRLF; reading
    // to close would block, since the source stays pending.
    const std::string head_and_chunk = read_all(s, 96);
    ASSERT_NE(head_and_chunk.find("data: one"), std::string::npos) << head_and_chunk;
  }
  // Leaving the scope closed the socket; this polls for up to 10 seconds until the connection
  // drops the source.
  for (int i = 0; i < 1000 && !destroyed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(destroyed);
}

TEST_F(ConnectionTest, AClientThatDoesNotReadHoldsTheSourceBack) {
  std::atomic<std::size_t> pulled{0};
  start([&](Request, Respond respond) { respond(streamed(std::make_shared<EndlessSource>(&pulled))); });
  auto s = connect();
  int small = 64 * 1024;
  // A small receive buffer makes the socket buffers fill after fewer chunks.
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  net::write(s, net::buffer(std::string("GET /x HTTP/1.1\r\nhost: x\r\n\r\n")));
  // Without backpressure the count would grow without end; with it, it settles once the
  // socket buffers are full.
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = pulled;
    // Two equal nonzero samples 100 ms apart mean pulling has stopped.
    if (now == last && now > 0) break;
    last = now;
  }
  EXPECT_EQ(pulled.load(), last);
  // 32 MiB is 512 chunks of 64 KiB, a bound far above what the socket buffers can hold.
  EXPECT_LT(pulled.load(), 32u << 20);
}

}  // namespace
}  // namespace korvalin::http
