#pragma once
// The one OpenSSL client context of the process's outgoing calls: peers are verified against
// the system trust store (OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR).
// The per-connection settings (SNI, host name checked against the certificate) are made by
// prepare_tls_stream when a connection starts its handshake.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

#include "util/result.h"

namespace korvalin::http_client {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context();

// Sends `host` as SNI (unless it is an IP literal) and has the handshake fail unless the
// certificate names it. False when OpenSSL refuses the settings.
bool prepare_tls_stream(TlsStream& stream, const std::string& host, bool ip_literal);

// The detail of a failed handshake: the certificate problem when verification failed (then
// `verification` is set), or OpenSSL's own message.
std::string describe_tls_failure(TlsStream& stream, const boost::system::error_code& ec,
                                 const std::string& host, bool& verification);

}  // namespace korvalin::http_client
