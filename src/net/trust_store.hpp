// The system's trust roots, loaded once per process and shared by every TLS
// client context of the library (libcurl's transfers, the WebSocket
// client): OpenSSL's default paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR. Reading and parsing the bundle costs far more than the rest
// of a handshake's set-up; done per context, a pass of a checker's multi
// handle over many probes ran for seconds, and a stop waited behind it.
#pragma once

#include <openssl/types.h>

namespace zelk::net {

// Gives `ctx` the shared store (loaded on the first call). False when it
// could not be made (out of memory); `ctx` then keeps its own, empty store.
// Called inside a TLS step (net/tls_step.hpp), as every use of `ctx` is.
bool use_system_trust_store(SSL_CTX* ctx) noexcept;

}  // namespace zelk::net
