// The relay stand-in's TLS (https/wss) server, with a self-signed
// certificate made at start: the listener, and each session's TLS handshake,
// HTTP request and plain answers (the upgrade and the WebSocket are in files
// of their own, see relay_standin_tls.h).
#include "tests/relay_standin/relay_standin_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace vorn::relaystandin::internal {
namespace {

// Makes a short-lived P-256 certificate and key in memory, loads both into the layer's TLS context
// and runs the shared server on that layer. The certificate is made while the layer is
// constructed, before the server starts accepting, so every handshake finds it in place. The
// caller gets the same PEM for its client to trust.
std::string PEM(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // Copied by length before BIO_free releases the memory that data points into.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::string MakeCertificate(ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour back tolerates a client clock slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay stand-in"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, key, EVP_sha256());
  const std::string cert_pem = PEM([cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
  const std::string key_pem =
      PEM([key](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx.use_certificate_chain(net::buffer(cert_pem));
  ctx.use_private_key(net::buffer(key_pem), ssl::context::pem);
  return cert_pem;
}

// The header's extern declarations suppress implicit instantiation, so linking needs these
// definitions.
template void BasicSession<TLSLayer>::Start();
template void BasicSession<TLSLayer>::ReadRequest();
template void BasicSession<TLSLayer>::Reply(int, std::string, std::string_view);

std::unique_ptr<Server> ServeTLS(State& state, std::string& certificate_pem) {
  auto server = std::make_unique<BasicServer<TLSLayer>>(state);
  certificate_pem = server->layer().certificate;
  return server;
}

}  // namespace vorn::relaystandin::internal
