// The built-in rules, written from the providers' public descriptions of their credential
// formats: a fixed prefix, a length and an alphabet wherever a format has them, so that text
// without the prefix is passed over at memory speed and code that merely mentions a prefix does
// not fire. Formats without a prefix are only taken next to a name that says what they are.
//
// Patterns are read by Vectorscan over JSON text: "\\?/" is a '/' that an encoder may have
// written as "\/"; '"' and '\' never occur in a token's alphabet, so no match leaves its string.
// Names are spelt out in lower case, capitalised, upper case and camel case rather than matched
// without regard to case: Vectorscan skips text for exact literals two to three times faster
// than for caseless ones, and no one writes PassWord.

#include <array>

#include "guard/rule.h"

namespace korvalin::guard {

namespace {

constexpr ByteSet kAlnum("A-Za-z0-9");
constexpr ByteSet kWord("A-Za-z0-9_");
constexpr ByteSet kToken("A-Za-z0-9_-");
constexpr ByteSet kBase64("A-Za-z0-9+/=");
constexpr ByteSet kSlack("A-Za-z0-9-");
// A value assigned in code or configuration ends at a blank, a quote, an escape, a separator or
// a closing bracket; anything else after it means the match stopped inside a longer expression.
constexpr ByteSet kAssignedValueEnd = ByteSet(" \"'\\`,;)}]").complement();

// Closing quote, operator and opening quote between a credential's name and its value, as
// written in source, shell, .env, YAML and JSON; inside the body's JSON strings a quote is
// escaped once, inside a tool call's arguments (JSON within JSON) three times.
#define KV_ASSIGN R"((?:\\{0,3}["'])?\s{0,4}(?:=>|:=|[:=])\s{0,4}(?:\\{0,3}["'`])?)"

constexpr std::array kRules{
    // AWS access key ids: a four-letter kind (AKIA long-term, ASIA temporary, ...) and 16
    // upper-case letters and digits.
    Rule{"aws-access-key-id", R"((?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16})", true, kAlnum},
    // AWS secret access keys are 40 base64 characters with no prefix: only next to a name
    // that says aws and secret (aws_secret_access_key = ..., AWS_SECRET_ACCESS_KEY=...).
    Rule{"aws-secret-access-key",
         R"((?:aws|Aws|AWS)[A-Za-z0-9_.-]*(?:secret|Secret|SECRET)[A-Za-z0-9_.-]*)" KV_ASSIGN
         R"((?:[A-Za-z0-9+]|\\?/){40})",
         true, kBase64, Extent::Assigned},
    // Azure storage account keys: 64 random bytes in base64 (86 characters and "=="), in the
    // AccountKey= field of a connection string.
    Rule{"azure-storage-key", R"((?:AccountKey|accountkey|ACCOUNTKEY)=(?:[A-Za-z0-9+]|\\?/){86}==)", true, kBase64,
         Extent::Assigned},
    // DigitalOcean personal, OAuth and refresh tokens: do[opr]_v1_ and 64 hex digits.
    Rule{"digitalocean-token", R"(do[opr]_v1_[a-f0-9]{64})", true, kAlnum},
    // Google API keys (Maps, Gemini, Firebase, ...): AIza and 35 URL-safe base64 characters.
    Rule{"google-api-key", R"(AIza[0-9A-Za-z_-]{35})", true, kToken},
    // GitHub classic tokens: ghp_ (personal), gho_ (OAuth), ghu_/ghs_ (app), ghr_ (refresh),
    // then at least 36 letters and digits.
    Rule{"github-token", R"(gh[pousr]_[A-Za-z0-9]{36,})", true, kAlnum},
    // GitHub fine-grained personal access tokens: github_pat_ and 82 letters, digits and _.
    Rule{"github-fine-grained-token", R"(github_pat_[A-Za-z0-9_]{70,})", true, kWord},
    // GitLab personal, project, deploy, runner and service-account tokens: gl<kind>- and at
    // least 20 URL-safe characters.
    Rule{"gitlab-token", R"(gl(?:pat|ptt|dt|rt|soat)-[A-Za-z0-9_-]{20,})", true, kToken},
    // npm access tokens: npm_ and 36 letters and digits.
    Rule{"npm-token", R"(npm_[A-Za-z0-9]{36})", true, kAlnum},
    // PyPI API tokens: pypi- and a macaroon whose base64 starts AgE.
    Rule{"pypi-token", R"(pypi-AgE[A-Za-z0-9_-]{50,})", true, kToken},
    // Docker Hub personal and organisation access tokens: dckr_pat_ / dckr_oat_.
    Rule{"docker-hub-token", R"(dckr_(?:pat|oat)_[A-Za-z0-9_-]{27,})", true, kToken},
    // Slack bot, user, app-level and refresh tokens: xox[abposr]- or xapp-, then digits,
    // letters and dashes.
    Rule{"slack-token", R"((?:xox[abposr]|xapp)-[0-9A-Za-z-]{10,})", true, kSlack},
    // Slack incoming webhooks: whoever holds the URL can post to the channel.
    Rule{"slack-webhook",
         R"(hooks\.slack\.com(?:\\?/)services(?:\\?/)T[A-Z0-9]{6,12}(?:\\?/)B[A-Z0-9]{6,12}(?:\\?/)[A-Za-z0-9]{20,32})",
         false, kAlnum},
    // Stripe live secret and restricted keys (test and publishable keys are no secret).
    Rule{"stripe-live-key", R"((?:sk|rk)_live_[A-Za-z0-9]{20,})", true, kAlnum},
    // Twilio API key SIDs: SK and 32 lower-case hex digits.
    Rule{"twilio-api-key", R"(SK[0-9a-f]{32})", true, kAlnum},
    // SendGrid API keys: SG., a 22-character id, a dot and a 43-character secret.
    Rule{"sendgrid-api-key", R"(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})", true, kToken},
    // OpenAI keys: sk-proj-, sk-svcacct- or sk-admin- keys, and the older sk- keys of 48
    // characters or with the T3BlbkFJ marker ("OpenAI" in base64) in the middle.
    Rule{"openai-api-key",
         R"(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40,}|sk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20}|sk-[A-Za-z0-9]{48})",
         true, kToken},
    // Anthropic API, admin and OAuth keys: sk-ant-<kind><2 digits>- and about 95 characters.
    Rule{"anthropic-api-key", R"(sk-ant-(?:api|admin|oat|ort)[0-9]{2}-[A-Za-z0-9_-]{80,})", true, kToken},
    // OpenRouter keys: sk-or-v1- and 64 hex digits.
    Rule{"openrouter-api-key", R"(sk-or-v1-[a-f0-9]{64})", true, kAlnum},
    // Hugging Face user access tokens: hf_ and 34 letters.
    Rule{"huggingface-token", R"(hf_[A-Za-z0-9]{34,40})", true, kAlnum},
    // Groq API keys: gsk_ and 52 letters and digits.
    Rule{"groq-api-key", R"(gsk_[A-Za-z0-9]{52})", true, kAlnum},
    // xAI API keys: xai- and 80 letters and digits.
    Rule{"xai-api-key", R"(xai-[A-Za-z0-9]{80})", true, kAlnum},
    // Private keys of every PEM, OpenSSH and PGP kind (RSA, EC, DSA, OPENSSH, ENCRYPTED, PGP
    // ... BLOCK, plain PKCS#8): from the BEGIN line to the END line, or to the end of the string
    // when the block was cut short (a partial key is still key material).
    Rule{"private-key", R"(-----BEGIN[ A-Z0-9]{0,32}PRIVATE KEY(?: BLOCK)?-----)", false, {}, Extent::KeyBlock},
    // JSON Web Tokens: three base64url parts, the first two JSON objects ("eyJ" is '{"').
    Rule{"jwt", R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", true, kToken},
    // URLs and connection URIs with a password: scheme://user:password@host (the password is
    // redacted, user and host stay).
    Rule{"url-password", R"((?:://|:\\/\\/)[^\s:/@"'\\]{0,64}:[^\s/@"'\\]{1,}@)", false, {}, Extent::UrlPassword,
         Check::NotPlaceholder},
    // Connection strings of the key=value; kind (ADO.NET, ODBC, JDBC properties):
    // ;Password=... or ;Pwd=...
    Rule{"connection-string-password", R"(;\s{0,4}(?:Password|password|PASSWORD|Pwd|pwd|PWD)\s{0,4}=[^;"'\\\s]{1,})",
         false, ByteSet(";\"'\\ ").complement(), Extent::Assigned, Check::NotPlaceholder},
    // An HTTP Authorization header with a Bearer, Basic or Token credential (curl -H lines,
    // captured requests): the credential after the scheme.
    Rule{"authorization-header",
         R"((?:Authorization|authorization|AUTHORIZATION)(?:\\{0,3}["'])?\s{0,4}[:=]\s{0,4}(?:\\{0,3}["'])?)"
         R"((?:Bearer|bearer|BEARER|Basic|basic|BASIC|Token|token|TOKEN)\s{1,4})"
         R"((?:[A-Za-z0-9._~+=-]|\\?/){12,})",
         false, kAssignedValueEnd, Extent::AfterSpace, Check::LooksRandom},
    // A credential-named variable, key or field (password, secret, token, api_key, ...) set
    // to a value that looks random: the only rule that measures randomness, and only right
    // next to the name, so hashes, UUIDs and identifiers elsewhere in code do not fire.
    Rule{"credential-assignment",
         R"((?:password|Password|PASSWORD|passwd|Passwd|PASSWD|passphrase|Passphrase|PASSPHRASE|secret|Secret|)"
         R"(SECRET|token|Token|TOKEN|api_?key|api-key|apiKey|ApiKey|APIKey|API_?KEY|API-KEY|Api-Key|access_?key|)"
         R"(accessKey|AccessKey|ACCESS_?KEY|private_?key|privateKey|PrivateKey|PRIVATE_?KEY|credentials?|)"
         R"(Credentials?|CREDENTIALS?))"
         R"((?:[_.-]?(?:key|Key|KEY|value|Value|VALUE|string|String|STRING|str|Str|token|Token|TOKEN))?)" KV_ASSIGN
         R"((?:[A-Za-z0-9+=_.~!@#$%^*?|-]|\\?/){8,})",
         false, kAssignedValueEnd, Extent::Assigned, Check::LooksRandom},
};

#undef KV_ASSIGN

}  // namespace

std::span<const Rule> builtin_rules() { return kRules; }

}  // namespace korvalin::guard
