#pragma once
// The Beast body type of an HTTP/1.1 request: the body is kept up to kMaxBodyBytes. Bytes
// beyond that fail the parse with body_limit and drop what was kept; the answer then says so
// and the connection closes after it, so nothing more is read or kept. Beast's own body limit
// stays off: it would refuse a known length before the handler could answer.

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <string>

#include "http/limits.h"

namespace korvalin::http {

struct CappedBody {
  struct value_type {
    std::string data;
    bool too_large = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length && *length <= kMaxBodyBytes) body_.data.reserve(*length + kBodyPadding);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        if (body_.data.size() + b.size() > kMaxBodyBytes) {
          body_.too_large = true;
          body_.data.clear();
          ec = boost::beast::http::error::body_limit;
          return taken;
        }
        body_.data.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      ec = {};
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace korvalin::http
