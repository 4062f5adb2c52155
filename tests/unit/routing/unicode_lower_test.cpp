/*
 * Checks to_lower_unicode, which lower-cases UTF-8 text by the full default Unicode mapping in the
 * root locale. The cases cover context, where a capital sigma takes the final form at word end and
 * the ordinary form when it stands alone. They also cover mappings longer than their input,
 * capitals that lower into ASCII, the absence of a Turkish dotless i, and a NUL kept as a byte.
 * For ill-formed input, each bad or truncated sequence becomes U+FFFD without swallowing the ASCII
 * that follows it.
 */
#include "routing/unicode_lower.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin::routing {
namespace {

// Each row holds the input bytes and the exact bytes expected back.
struct LowerCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(UnicodeLower, AppliesTheFullDefaultMapping) {
  const std::vector<LowerCase> cases = {
      {"ASCII", "SHOW Files 123", "show files 123"},
      {"empty", "", ""},
      {"final sigma at word end", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3",                  // ΣΟΦΟΣ
       "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"},                                          // σοφος
      {"sigma before a space and alone", "\xCE\x9F\xCE\xA3 \xCE\xA3",                        // ΟΣ Σ
       "\xCE\xBF\xCF\x82 \xCF\x83"},                                                          // ος σ
      {"mapping longer than the character", "\xC4\xB0", "i\xCC\x87"},                        // İ -> i + U+0307
      {"non-ASCII capital lowering to ASCII", "LOO\xE2\x84\xAA", "look"},                    // Kelvin sign
      {"root locale: no Turkish dotless i", "I", "i"},
      {"NUL kept", std::string("A\0B", 3), std::string("a\0b", 3)},
      {"ill-formed bytes become U+FFFD, ASCII around them kept", "A\xFF" "B\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"truncated sequence does not swallow the ASCII after it", "\xE2\x84Z", "\xEF\xBF\xBDz"},
  };
  for (const LowerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower_unicode(c.input), c.expected);
  }
}

}  // namespace
}  // namespace korvalin::routing
