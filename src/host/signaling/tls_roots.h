#pragma once
// OpenSSL's start-up and the trusted roots of the operating system for the
// signaling TLS client.
typedef struct ssl_ctx_st SSL_CTX;

namespace farlook::host {

// Called first in the program, before anything else uses OpenSSL. On Windows
// it keeps OpenSSL from ever loading a configuration file: its compiled-in
// folder is not one the program can trust. Elsewhere the system's
// configuration (a root-owned folder) is honoured as usual.
void initializeOpenSsl();

// Adds the system's trusted roots to ctx. On Windows these are the
// certificates of the current user's and the machine's "ROOT" store and
// nothing else: no file is read. Elsewhere they are OpenSSL's default
// locations (which honour SSL_CERT_FILE and SSL_CERT_DIR).
void addSystemRoots(SSL_CTX* ctx);

}  // namespace farlook::host
