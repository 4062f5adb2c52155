// Text that looks like a secret to a careless rule and must not fire: hashes, UUIDs, image
// data, identifiers that merely contain a prefix, code that names credentials without holding
// one, documentation stand-ins and examples. Each is tried in every request place.

#include <gtest/gtest.h>

#include <random>

#include "guard/guard.h"
#include "samples.h"

namespace korvalin::guard {
namespace {

const Guard& guard() {
  static const Guard g = Guard::build({Mode::Block, {}, {}, {}, {}}).value();
  return g;
}

struct NearMiss {
  const char* name;
  std::string text;
};

void PrintTo(const NearMiss& c, std::ostream* os) { *os << c.name; }

std::string base64_image() {
  test::Rng rng(7);
  return "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAA" +
         test::draw(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 8000) + "==";
}

std::vector<NearMiss> near_misses() {
  return {
      {"sha1_commit", "commit 3704a9b0c1d2e3f405162738495a6b7c8d9e0f1a\nAuthor: dev"},
      {"sha256_digest", "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"npm_integrity", R"("integrity": "sha512-Wh3vpyFJ4wAhPwf0GjRn0Cl0t7D6sq0Y4H4bXq7rCgTbo1HZp4OZp6y9p8nPr1H8Lw9M0qJXJxg4Kt6YcOQ5oA==")"},
      {"uuid", "request 550e8400-e29b-41d4-a716-446655440000 failed"},
      {"uuid_id_field", R"({"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "object": "chat.completion"})"},
      {"base64_image", base64_image()},
      {"prefix_inside_identifiers",
       "task_ghp_handler(); mask_live_mode = 1; disk-proj-manager; xoxo-gossip; my_AKIAHELPER; use sklearn and "
       "sk-learn; npm_config_cache=/tmp; hf_hub_download(); gsk_overlay; SKIP_TESTS=1; AIzaLike"},
      {"prefix_then_too_short", "ghp_abc sk-proj-abc AKIA1234 glpat-short xoxb-123 npm_x"},
      {"env_lookups",
       "aws_secret_access_key = os.environ[\"AWS_SECRET_ACCESS_KEY\"]\npassword = getpass.getpass()\n"
       "token = request.headers.get(\"Authorization\")\nconst secret = process.env.SECRET;\n"
       "api_key: str = \"\"\nDB_PASSWORD=${DB_PASSWORD}\npassword: ${{ secrets.DB_PASSWORD }}\n"
       "secret_key_base: <%= ENV['SECRET_KEY_BASE'] %>\nexport TOKEN=$(cat /run/secrets/token)"},
      {"token_counts",
       R"({"max_tokens": 4096, "usage": {"prompt_tokens": 1234567890, "total_tokens": 99}, "token_count=12345678"})"},
      {"code_names",
       "self._token = tokenizer.encode(text)\nsecret_key = settings.SECRET_KEY\n_M_token = _S_token_subexpr_begin;\n"
       "password_hash = bcrypt(password)\nif (token == nullptr) return;\ntokens = split(text, ' ');\n"
       "api_key = config.api_key or default_key\naccess_key = AccessKey(account_name)"},
      {"minified_code",
       "function n(e,t){var r=t.token||e.secretKey;return r?r.split(\".\"):[]}a.password=b.password;c.api_key=d.api_"
       "key;passwordInput.value=\"\";if(token==null){token=refresh()}var s={secret:k,token:q};"},
      {"placeholders",
       "OPENAI_API_KEY=your_api_key_here\npassword: changeme\nAPI_KEY=<your-key>\ntoken = \"xxxxxxxxxxxxxxxx\"\n"
       "postgres://user:password@localhost:5432/db\nmysql://root:${MYSQL_PASSWORD}@db/app\n"
       "Authorization: Bearer $OPENAI_API_KEY\nAuthorization: Bearer <token>\nsecret=example-secret-value"},
      {"documentation_examples",
       "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
       "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c\nghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n"
       "xoxb-not-a-real-token-this-will-not-work"},
      {"public_keys_and_certificates",
       "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n-----END PUBLIC KEY-----\n"
       "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBa\n-----END CERTIFICATE-----\n"
       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl dev@box"},
      {"urls_without_passwords",
       "https://github.com/org/repo.git git@github.com:org/repo.git http://localhost:8080/v1 "
       "https://user@example.com/path http://[::1]:8080/ redis://cache:6379/0 https://api.example.com:443/x?a=b@c"},
      {"stripe_test_and_publishable", "sk_test_4eC39HqLyjWDarjtT1zdp7dc pk_live_51H8s7dKq2Xb9LmN3pQr4StUv"},
      {"twilio_account_sid", "AC1234567890abcdef1234567890abcdef"},
      {"words_joined_by_dashes", "password: correct-horse-battery-staple\nAPI_KEY=client-key-1\ntoken: my_app_token_v2"},
  };
}

class NearMisses : public ::testing::TestWithParam<NearMiss> {};

TEST_P(NearMisses, DoNotFireInAnyPlace) {
  for (const test::Context& place : test::contexts()) {
    SCOPED_TRACE(place.name);
    const std::string body = place.body(GetParam().text);
    const Verdict v = guard().check(body);
    EXPECT_EQ(v.action, Action::Pass) << v.summary();
  }
}

INSTANTIATE_TEST_SUITE_P(Text, NearMisses, ::testing::ValuesIn(near_misses()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalin::guard
