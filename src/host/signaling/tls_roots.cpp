#include "host/signaling/tls_roots.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace farlook::host {

void initializeOpenSsl() {
#ifdef _WIN32
  // Once this has run, no later call (libdatachannel's among them) can make
  // OpenSSL load its configuration file, and with it provider modules.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
}

void addSystemRoots(SSL_CTX* ctx) {
#ifdef _WIN32
  // OpenSSL's default locations are folders named when it was built, which
  // any local user may be able to create; Windows keeps its roots in the
  // certificate store.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(sys, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  CertCloseStore(sys, 0);
#else
  SSL_CTX_set_default_verify_paths(ctx);
#endif
}

}  // namespace farlook::host
