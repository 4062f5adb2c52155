#include "samples.h"

#include <cstdlib>

#include <fmt/format.h>

namespace korvalin::guard::test {

namespace {

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Letters and digits, both always present, as a password or key generator makes them.
std::string mixed(Rng& rng, std::size_t n, std::string_view extra = "") {
  std::string alphabet = std::string(kAlnum) + std::string(extra);
  std::string s = draw(rng, alphabet, n - 2);
  s.insert(static_cast<std::size_t>(rng() % s.size()), 1, kDigits[rng() % kDigits.size()]);
  s.insert(static_cast<std::size_t>(rng() % s.size()), 1, "abcdefghjkmnpqrstuvwxyz"[rng() % 23]);
  return s;
}

std::string base64url(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

Sample same(std::string rule, std::string token) { return {std::move(rule), token, token}; }

std::string key_block(Rng& rng) {
  static constexpr std::string_view kKinds[] = {"RSA ", "EC ", "OPENSSH ", "ENCRYPTED ", "", "DSA "};
  const bool pgp = rng() % 4 == 0;
  const std::string label = pgp ? "PGP PRIVATE KEY BLOCK" : std::string(kKinds[rng() % 6]) + "PRIVATE KEY";
  std::string block = "-----BEGIN " + label + "-----\n";
  if (pgp) block += "\n";
  for (int line = 0; line < 6; ++line) block += draw(rng, kBase64, 64) + "\n";
  block += draw(rng, kBase64, 20) + "==\n";
  block += "-----END " + label + "-----";
  return block;
}

}  // namespace

std::uint64_t table_seed() {
  if (const char* s = std::getenv("KORVALIN_GUARD_SEED")) return std::strtoull(s, nullptr, 10);
  return 20250607;
}

std::string draw(Rng& rng, std::string_view alphabet, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

std::vector<Sample> make_samples(Rng& rng) {
  std::vector<Sample> out;
  out.push_back(same("aws-access-key-id", "AKIA" + draw(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16)));
  {
    const std::string key = draw(rng, kBase64, 40);
    out.push_back({"aws-secret-access-key", "aws_secret_access_key = " + key, key});
  }
  {
    const std::string key = draw(rng, kBase64, 86) + "==";
    out.push_back({"azure-storage-key",
                   "DefaultEndpointsProtocol=https;AccountName=build7;AccountKey=" + key +
                       ";EndpointSuffix=core.windows.net",
                   key});
  }
  out.push_back(same("digitalocean-token", "dop_v1_" + draw(rng, kHex, 64)));
  out.push_back(same("google-api-key", "AIza" + draw(rng, kUrlSafe, 35)));
  out.push_back(same("github-token", std::string("gh") + "pousr"[rng() % 5] + "_" + draw(rng, kAlnum, 36)));
  out.push_back(same("github-fine-grained-token",
                     "github_pat_" + draw(rng, kAlnum, 22) + "_" + draw(rng, kAlnum, 59)));
  out.push_back(same("gitlab-token", "glpat-" + draw(rng, kUrlSafe, 20)));
  out.push_back(same("npm-token", "npm_" + draw(rng, kAlnum, 36)));
  out.push_back(same("pypi-token", "pypi-AgEIcHlwaS5vcmc" + draw(rng, kUrlSafe, 120)));
  out.push_back(same("docker-hub-token", "dckr_pat_" + draw(rng, kUrlSafe, 27)));
  out.push_back(same("slack-token", "xoxb-" + draw(rng, kDigits, 11) + "-" + draw(rng, kDigits, 13) + "-" +
                                        draw(rng, kAlnum, 24)));
  {
    const std::string path = "hooks.slack.com/services/T" + draw(rng, kUpper, 8) + "/B" + draw(rng, kUpper, 10) +
                             "/" + draw(rng, kAlnum, 24);
    out.push_back({"slack-webhook", "https://" + path, path});
  }
  out.push_back(same("stripe-live-key", std::string(rng() % 2 ? "sk" : "rk") + "_live_" + draw(rng, kAlnum, 99)));
  out.push_back(same("twilio-api-key", "SK" + draw(rng, kHex, 32)));
  out.push_back(same("sendgrid-api-key", "SG." + draw(rng, kUrlSafe, 22) + "." + draw(rng, kUrlSafe, 43)));
  out.push_back(same("openai-api-key", "sk-proj-" + draw(rng, kUrlSafe, 74) + "T3BlbkFJ" + draw(rng, kUrlSafe, 74)));
  out.push_back(same("anthropic-api-key", "sk-ant-api03-" + draw(rng, kUrlSafe, 93) + "AA"));
  out.push_back(same("openrouter-api-key", "sk-or-v1-" + draw(rng, kHex, 64)));
  out.push_back(same("huggingface-token", "hf_" + draw(rng, kAlnum, 34)));
  out.push_back(same("groq-api-key", "gsk_" + draw(rng, kAlnum, 52)));
  out.push_back(same("xai-api-key", "xai-" + draw(rng, kAlnum, 80)));
  {
    const std::string block = key_block(rng);
    out.push_back({"private-key", block, block});
  }
  {
    const std::string jwt = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            base64url(fmt::format(R"({{"sub":"{}","iat":{}}})", draw(rng, kAlnum, 12),
                                                  1700000000 + rng() % 100000000)) +
                            "." + base64url(draw(rng, kAlnum, 32));
    out.push_back(same("jwt", jwt));
  }
  {
    const std::string password = mixed(rng, 18);
    out.push_back({"url-password", "postgres://app:" + password + "@db.internal:5432/app", password});
  }
  {
    const std::string password = mixed(rng, 14, "!#%^&*");
    out.push_back({"connection-string-password",
                   "Server=db.internal;Database=app;User Id=app;Password=" + password + ";Encrypt=true", password});
  }
  {
    const std::string token = mixed(rng, 40);
    out.push_back({"authorization-header",
                   "curl -H \"Authorization: Bearer " + token + "\" https://api.internal/v1/jobs", token});
  }
  {
    const std::string password = mixed(rng, 20, "!#%^&*");
    out.push_back({"credential-assignment", "DB_PASSWORD=" + password, password});
  }
  return out;
}

std::string escape(std::string_view text, bool slash) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/':
        out += slash ? "\\/" : "/";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::vector<Context> contexts() {
  auto once = [](const std::string& s) { return escape(s); };
  auto chat = [](std::string content) {
    return R"({"model":"gpt-5","messages":[{"role":"user","content":")" + content + R"("}],"stream":true})";
  };
  return {
      {"whole_string", [=](const std::string& t) { return chat(escape(t)); }, once, "messages[0].content"},
      {"inside_prose",
       [=](const std::string& t) { return chat(escape("Here is the file, why does it fail?\n" + t + " and then nothing.")); },
       once, "messages[0].content"},
      {"start_of_string",
       [](const std::string& t) {
         return R"({"model":"gpt-5","messages":[{"role":"system","content":"You are a coding agent."},{"role":"user","content":")" +
                escape(t + "\nis what the file holds") + R"("}]})";
       },
       once, "messages[1].content"},
      {"end_of_string", [=](const std::string& t) { return chat(escape("cat .env gives:\n" + t)); }, once,
       "messages[0].content"},
      {"escaped_slashes",
       [](const std::string& t) {
         return R"({"model":"gpt-5","messages":[{"role":"user","content":")" + escape("see " + t + "\n", true) +
                R"("}]})";
       },
       [](const std::string& s) { return escape(s, true); }, "messages[0].content"},
      {"tool_call_arguments",
       [](const std::string& t) {
         const std::string arguments = R"({"path":"deploy/.env","content":")" + escape("# deploy\n" + t + "\n") + R"("})";
         return R"({"model":"gpt-5","messages":[{"role":"user","content":"write the file"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"write_file","arguments":")" +
                escape(arguments) + R"("}}]}]})";
       },
       [](const std::string& s) { return escape(escape(s)); }, "messages[1].tool_calls[0].function.arguments"},
      {"anthropic_tool_result",
       [](const std::string& t) {
         return R"({"model":"claude-sonnet-4-5","max_tokens":1024,"system":"You are a coding agent.","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":[{"type":"text","text":")" +
                escape(t) + R"("}]}]}]})";
       },
       once, "messages[0].content[0].content[0].text"},
      {"responses_input",
       [](const std::string& t) {
         return R"({"model":"gpt-5","input":[{"role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_text","text":")" +
                escape(t) + R"("}]}],"tools":[]})";
       },
       once, "input[0].content[1].text"},
      {"tool_description",
       [](const std::string& t) {
         return R"({"model":"gpt-5","messages":[],"tools":[{"type":"function","function":{"name":"deploy","description":")" +
                escape("Deploys with " + t) + R"(","parameters":{"type":"object"}}}]})";
       },
       once, "tools[0].function.description"},
  };
}

}  // namespace korvalin::guard::test
