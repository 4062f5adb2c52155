#include "carry/read_whole.h"

#include <boost/asio/post.hpp>

namespace korvalin::carry {

namespace asio = boost::asio;

namespace {

class WholeReader : public std::enable_shared_from_this<WholeReader> {
 public:
  WholeReader(asio::io_context& io, std::unique_ptr<http_client::Body> body, std::shared_ptr<CancelSignal> cancel,
        std::shared_ptr<MemoryCeiling> ceiling, WholeRead done)
      : executor_(io.get_executor()),
        body_(std::move(body)),
        cancel_(std::move(cancel)),
        share_(std::move(ceiling)),
        done_(std::move(done)) {}

  void start() {
    asio::post(executor_, [self = shared_from_this()] { self->step(); });
    if (!cancel_) return;
    cancel_->subscribe([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->executor_, [self] { self->finish(false); });
    });
  }

 private:
  // Pulls until the body has nothing ready; a wake-up resumes on the worker.
  void step() {
    if (!body_) return;  // stopped meanwhile
    for (;;) {
      auto wake = [weak = weak_from_this()] {
        if (auto self = weak.lock()) asio::post(self->executor_, [self] { self->step(); });
      };
      auto item = body_->pull(wake);
      switch (item.kind) {
        case BodyItem::Kind::Chunk:
          if (item.data.size() > http_client::kMaxWholeBodyBytes - bytes_.size()) return finish(false);
          if (!share_.grow(item.data.size())) return finish(false);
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

  // Also how a cancel ends the read: dropping the body ends its transfer, and nobody is told.
  void finish(bool complete) {
    auto done = std::move(done_);
    body_.reset();
    keep_alive_.reset();
    if (cancel_ && cancel_->fired()) return;
    if (!complete) {
      // What was read of a body that did not end is never answered: let its memory go now.
      std::string().swap(bytes_);
      share_.release();
    }
    if (done) done(std::move(bytes_), complete, std::move(share_));
  }

  asio::io_context::executor_type executor_;  // the worker's loop: one thread
  std::unique_ptr<http_client::Body> body_;
  std::shared_ptr<CancelSignal> cancel_;
  MemoryCeiling::Share share_;
  WholeRead done_;
  std::string bytes_;
  std::shared_ptr<WholeReader> keep_alive_;
};

}  // namespace

void read_whole(asio::io_context& io, std::unique_ptr<http_client::Body> body, std::shared_ptr<CancelSignal> cancel,
                std::shared_ptr<MemoryCeiling> ceiling, WholeRead done) {
  std::make_shared<WholeReader>(io, std::move(body), std::move(cancel), std::move(ceiling), std::move(done))->start();
}

}  // namespace korvalin::carry
