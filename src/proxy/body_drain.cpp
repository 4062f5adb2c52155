/*
 * Reads an upstream body to its end on a strand of the given io_context and hands the gathered
 * bytes to a callback once. The Drain owns itself through shared pointers: the posted step holds
 * it while it runs, and a self-reference holds it while the body waits for data.
 */
#include "proxy/body_drain.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace korvalin::proxy {

namespace asio = boost::asio;

namespace {

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  Drain(asio::io_context& io, std::unique_ptr<http_client::Body> body,
        std::function<void(std::string, bool)> done)
      : strand_(asio::make_strand(io)), body_(std::move(body)), done_(std::move(done)) {}

  // Posting instead of calling step directly keeps every pull on the strand.
  void start() { asio::post(strand_, [self = shared_from_this()] { self->step(); }); }

 private:
  // Pulls until the body has nothing ready; a wake-up resumes on the strand.
  void step() {
    for (;;) {
      // The wake-up holds only a weak pointer, so it never keeps a finished drain alive or runs
      // step on one that is gone.
      auto wake = [weak = weak_from_this()] {
        if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->step(); });
      };
      auto item = body_->pull(wake);
      switch (item.kind) {
        case BodyItem::Kind::Chunk:
          bytes_ += item.data;
          continue;
        case BodyItem::Kind::End:
          return finish(true);
        case BodyItem::Kind::Error:
          return finish(false);
        case BodyItem::Kind::NotReady:
          keep_alive_ = shared_from_this();  // held until the wake-up arrives
          return;
      }
    }
  }

  // done_ is moved out first, so a second finish cannot call it again; the body and the
  // self-reference are dropped before the callback runs.
  void finish(bool complete) {
    auto done = std::move(done_);
    body_.reset();
    keep_alive_.reset();
    if (done) done(std::move(bytes_), complete);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<http_client::Body> body_;
  std::function<void(std::string, bool)> done_;
  std::string bytes_;
  std::shared_ptr<Drain> keep_alive_;
};

}  // namespace

void drain_body(asio::io_context& io, std::unique_ptr<http_client::Body> body,
                std::function<void(std::string bytes, bool complete)> done) {
  std::make_shared<Drain>(io, std::move(body), std::move(done))->start();
}

}  // namespace korvalin::proxy
