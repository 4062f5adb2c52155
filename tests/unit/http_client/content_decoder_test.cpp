// The decoding of compressed answers, bytes in and bytes out: which codings a head may name, that
// every way of feeding and taking the output gives the same text, and that corrupt, cut or
// trailing data is told apart from a complete body.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress.h"
#include "http_client/content_decoder.h"

namespace korvalin::http_client {
namespace {

using testing::compress;
using testing::Wrapper;

TEST(ContentCoding, NamesWhatTheHeadSays) {
  struct Case {
    Headers headers;
    std::optional<ContentCoding> coding;  // none: refused
    const char* named = "";               // what a refusal names
  };
  const std::vector<Case> cases = {
      {{}, ContentCoding::Identity},
      {{{"content-encoding", ""}}, ContentCoding::Identity},
      {{{"content-encoding", "identity"}}, ContentCoding::Identity},
      {{{"content-encoding", "gzip"}}, ContentCoding::Gzip},
      {{{"content-encoding", "GZip"}}, ContentCoding::Gzip},
      {{{"content-encoding", "x-gzip"}}, ContentCoding::Gzip},
      {{{"content-encoding", "deflate"}}, ContentCoding::Deflate},
      {{{"content-encoding", " gzip , identity"}}, ContentCoding::Gzip},
      {{{"content-encoding", "identity"}, {"content-encoding", "deflate"}}, ContentCoding::Deflate},
      {{{"content-encoding", "br"}}, std::nullopt, "compressed with br,"},
      {{{"content-encoding", "zstd"}}, std::nullopt, "compressed with zstd,"},
      {{{"content-encoding", "compress"}}, std::nullopt, "compressed with compress,"},
      {{{"content-encoding", "gzip, gzip"}}, std::nullopt, "2 times over"},
      {{{"content-encoding", "gzip"}, {"content-encoding", "br"}}, std::nullopt, "2 times over"},
      {{{"content-encoding", "g\x01zip"}}, std::nullopt, "a coding that is no token"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.headers.empty() ? "(none)" : c.headers.back().second;
    SCOPED_TRACE(shown);
    auto coding = content_coding(c.headers);
    if (c.coding) {
      ASSERT_TRUE(coding.ok()) << coding.error();
      EXPECT_EQ(*coding, *c.coding);
    } else {
      ASSERT_FALSE(coding.ok());
      EXPECT_NE(coding.error().find(c.named), std::string::npos) << coding.error();
    }
  }
}

TEST(ContentCoding, DecodedHeadLosesTheCodingAndTheLength) {
  const Headers head = {{"content-type", "application/json"}, {"content-encoding", "gzip"},
                        {"content-length", "31"}, {"x-request-id", "r"}};
  Headers decoded = head;
  drop_coding_headers(decoded, ContentCoding::Gzip);
  EXPECT_EQ(decoded, (Headers{{"content-type", "application/json"}, {"x-request-id", "r"}}));
  // A body that was not compressed keeps its length; "identity" says nothing worth passing on.
  Headers plain = {{"content-encoding", "identity"}, {"content-length", "31"}};
  drop_coding_headers(plain, ContentCoding::Identity);
  EXPECT_EQ(plain, (Headers{{"content-length", "31"}}));
}

// Feeds `data` in pieces of `piece` bytes (0: whole), taking at most `limit` bytes per call.
struct Decoded {
  std::string text;
  std::string error;  // empty when every call succeeded
  bool complete = false;
  std::size_t largest_call = 0;  // the most one call appended
};

Decoded run(ContentCoding coding, std::string_view data, std::size_t piece, std::size_t limit) {
  ContentDecoder decoder(coding);
  Decoded out;
  std::size_t at = 0;
  do {
    std::string_view in = data.substr(at, piece == 0 ? data.size() : piece);
    at += in.size();
    for (;;) {
      const std::size_t before = out.text.size();
      auto r = decoder.decode(in, out.text, limit);
      const std::size_t appended = out.text.size() - before;
      out.largest_call = std::max(out.largest_call, appended);
      if (!r) {
        out.error = r.error();
        return out;
      }
      if (appended < limit && in.empty()) break;  // all taken in, nothing more waiting
    }
  } while (at < data.size());
  out.complete = decoder.complete();
  return out;
}

std::string sample_text() {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "{\"index\":" + std::to_string(i) + ",\"text\":\"ünïcode and more\"}\n";
  return text;
}

TEST(ContentDecoder, EveryWayOfFeedingGivesTheText) {
  const std::string text = sample_text();
  struct Case {
    const char* name;
    ContentCoding coding;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"gzip", ContentCoding::Gzip, compress(text, Wrapper::Gzip)},
      {"deflate, zlib-wrapped", ContentCoding::Deflate, compress(text, Wrapper::Zlib)},
      {"deflate, raw", ContentCoding::Deflate, compress(text, Wrapper::Raw)},
      {"deflate, raw and stored", ContentCoding::Deflate, compress(text, Wrapper::Raw, 0)},
      {"deflate naming gzip data", ContentCoding::Deflate, compress(text, Wrapper::Gzip)},
      {"gzip naming zlib data", ContentCoding::Gzip, compress(text, Wrapper::Zlib)},
      {"gzip, two members", ContentCoding::Gzip,
       compress(text.substr(0, 1000), Wrapper::Gzip) + compress(text.substr(1000), Wrapper::Gzip)},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{977}}) {
      for (std::size_t limit : {std::size_t{1}, std::size_t{100}, std::size_t{16384}, std::size_t{1} << 20}) {
        SCOPED_TRACE(::testing::Message() << c.name << " piece " << piece << " limit " << limit);
        const Decoded d = run(c.coding, c.data, piece, limit);
        ASSERT_EQ(d.error, "");
        EXPECT_TRUE(d.text == text);
        EXPECT_TRUE(d.complete);
        EXPECT_LE(d.largest_call, limit);
      }
    }
  }
}

TEST(ContentDecoder, NothingAtAllIsAnEmptyCompleteBody) {
  for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Deflate}) {
    const Decoded d = run(coding, "", 0, 100);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.text, "");
    EXPECT_TRUE(d.complete);
  }
}

TEST(ContentDecoder, CorruptCutOrTrailingDataIsNoCompleteBody) {
  const std::string text = sample_text();
  const std::string gzip = compress(text, Wrapper::Gzip);
  const std::string raw = compress(text, Wrapper::Raw);
  std::string flipped = gzip;
  flipped[gzip.size() / 2] = static_cast<char>(flipped[gzip.size() / 2] ^ 0x55);
  std::string bad_crc = gzip;
  bad_crc[gzip.size() - 6] = static_cast<char>(bad_crc[gzip.size() - 6] ^ 0x01);
  struct Case {
    const char* name;
    ContentCoding coding;
    std::string data;
    const char* error;  // empty: no error, but the body is not complete
  };
  const std::vector<Case> cases = {
      {"gzip cut short", ContentCoding::Gzip, gzip.substr(0, gzip.size() - 10), ""},
      {"gzip header alone", ContentCoding::Gzip, gzip.substr(0, 5), ""},
      {"raw deflate cut short", ContentCoding::Deflate, raw.substr(0, raw.size() / 2), ""},
      {"one byte of deflate", ContentCoding::Deflate, raw.substr(0, 1), ""},
      {"gzip with a flipped byte", ContentCoding::Gzip, flipped, "corrupt"},
      {"gzip with a wrong check value", ContentCoding::Gzip, bad_crc, "corrupt"},
      {"text named gzip", ContentCoding::Gzip, "{\"id\":\"plain text\"}", "corrupt"},
      {"gzip then junk", ContentCoding::Gzip, gzip + "junk", "corrupt"},
      {"raw deflate then junk", ContentCoding::Deflate, raw + "junk", "after the end"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " piece " << piece);
      const Decoded d = run(c.coding, c.data, piece, 16384);
      if (*c.error == '\0') {
        EXPECT_EQ(d.error, "");
        EXPECT_FALSE(d.complete);
      } else {
        EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
      }
    }
  }
}

TEST(ContentDecoder, AfterAFailureEveryCallFails) {
  ContentDecoder decoder(ContentCoding::Gzip);
  std::string out;
  std::string_view junk = "not gzip at all";
  ASSERT_FALSE(decoder.decode(junk, out, 100).ok());
  const std::string gzip = compress("fine", Wrapper::Gzip);
  std::string_view good = gzip;
  EXPECT_FALSE(decoder.decode(good, out, 100).ok());
  EXPECT_FALSE(decoder.complete());
}

// A few kilobytes that unpack to far more come out a limit at a time, whatever they unpack to.
TEST(ContentDecoder, OutputComesALimitAtATime) {
  const std::string zeros(64 * 1024 * 1024, '\0');
  const std::string bomb = compress(zeros, Wrapper::Gzip, Z_BEST_COMPRESSION);
  ASSERT_LT(bomb.size(), 100u * 1024);
  ContentDecoder decoder(ContentCoding::Gzip);
  std::string_view in = bomb;
  std::string out;
  ASSERT_TRUE(decoder.decode(in, out, 16384).ok());
  EXPECT_EQ(out.size(), 16384u);
  EXPECT_FALSE(decoder.complete());
  std::size_t total = out.size();
  while (true) {
    out.clear();
    ASSERT_TRUE(decoder.decode(in, out, 16384).ok());
    ASSERT_LE(out.size(), 16384u);
    total += out.size();
    if (out.size() < 16384 && in.empty()) break;
  }
  EXPECT_EQ(total, zeros.size());
  EXPECT_TRUE(decoder.complete());
}

}  // namespace
}  // namespace korvalin::http_client
