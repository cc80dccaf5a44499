#pragma once
// The trusted roots of the operating system for the signaling TLS client.
typedef struct ssl_ctx_st SSL_CTX;

namespace farlook::host {

// Adds the system's trusted roots to ctx: OpenSSL's default locations (which
// honour SSL_CERT_FILE and SSL_CERT_DIR) and, on Windows, the certificates of
// the current user's and the machine's "ROOT" store.
void addSystemRoots(SSL_CTX* ctx);

}  // namespace farlook::host
