#pragma once
// The TLS client set-up of every outgoing connection (the providers' HTTPS
// requests, the speech stream's WebSocket): the peer's certificate checked
// against the system's trust store, the host name sent as SNI and checked
// against the certificate. Beast does neither of the last two on its own:
// without SNI a shared front end picks the wrong certificate, without the
// check any trusted certificate would do.
//
// Asio's SSL headers are heavy: only the files that open connections include
// this one.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <string>

namespace kivo::tls {

// A client context that verifies the peer against the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR override it), TLS 1.2 at least. Throws
// boost::system::system_error when the store cannot be loaded.
boost::asio::ssl::context client_context();

// Sets up `stream` (an Asio or Beast SSL stream) before its handshake with
// `host`: SNI, unless the host is an IP address, and the host name check.
// False when the library refuses the name for SNI.
template <class Stream>
bool expect_host(Stream& stream, const std::string& host, bool host_is_ip) {
    if (!host_is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) return false;
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
    return true;
}

}  // namespace kivo::tls
