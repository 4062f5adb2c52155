/*
 * Builds the shared client TLS context, sets up each stream's name checking before its handshake,
 * and words handshake failures. Any failed context step returns an error carrying the library's
 * message instead of a context.
 */
#include "http_client/tls_context.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace korvalin::http_client {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>, std::string> make_tls_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return Err{"cannot load the system trust store: " + ec.message()};
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Err{"cannot require peer verification: " + ec.message()};
  // SSLv2, SSLv3 and compression are turned off.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_compression,
                       ec);
  if (ec) return Err{"cannot set the TLS options: " + ec.message()};
  return context;
}

bool prepare_tls_stream(TlsStream& stream, const std::string& host, bool ip_literal) {
  SSL* handle = stream.native_handle();
  // IP literals are not sent as SNI, and the certificate is checked against the address instead.
  if (ip_literal) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
  }
  // Sets SNI first, then the name the certificate must match; false if either call fails.
  if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1) return false;
  return SSL_set1_host(handle, host.c_str()) == 1;
}

std::string describe_tls_failure(TlsStream& stream, const boost::system::error_code& ec,
                                 const std::string& host, bool& verification) {
  // Anything other than X509_V_OK counts as a verification failure and sets `verification`.
  const long result = SSL_get_verify_result(stream.native_handle());
  verification = result != X509_V_OK;
  if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", host);
  }
  if (verification) {
    return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(result));
  }
  // Verification passed or never ran, so the socket or protocol error is reported.
  return fmt::format("OpenSSL SSL_connect: {}", ec.message());
}

}  // namespace korvalin::http_client
