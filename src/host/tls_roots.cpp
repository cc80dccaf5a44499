#include "host/tls_roots.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace farlook::host {

void addSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
#ifdef _WIN32
  // OpenSSL's default locations are folders of the machine it was built on;
  // Windows keeps its roots in the certificate store.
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
#endif
}

}  // namespace farlook::host
