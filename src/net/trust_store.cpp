#include "net/trust_store.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace zelk::net {

namespace {

// Never freed: contexts on threads that outlast the exit may still use it.
X509_STORE* load() noexcept {
    X509_STORE* store = X509_STORE_new();
    if (store && X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        store = nullptr;
    }
    return store;
}

}  // namespace

bool use_system_trust_store(SSL_CTX* ctx) noexcept {
    static X509_STORE* const store = load();
    if (!store) return false;
    SSL_CTX_set1_cert_store(ctx, store);
    return true;
}

}  // namespace zelk::net
