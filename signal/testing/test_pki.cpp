/*
 * Builds a throw-away PKI with OpenSSL. make_test_ca creates a self-signed P-256 CA and writes its
 * certificate and its key as two separate PEM files. make_test_leaf reads those two files back,
 * issues a server certificate whose subjectAltName lists the given names, and writes the leaf
 * followed by the CA certificate. Each OpenSSL failure that is checked becomes a
 * std::runtime_error through check. TempDir and ScopedEnv are scope guards for a test's directory
 * and for one environment variable, such as the SSL_CERT_FILE that makes a client trust the CA.
 */
#include "signal/testing/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace molvex_signal::testing {

namespace {

// The deleters free keys and certificates on every exit path, including when check throws partway
// through building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version field 2 is X.509 v3, which the extensions added afterwards require.
  X509_set_version(cert.get(), 2);
  // One generator is shared by every certificate in the process and seeded once. Shifting the
  // 64-bit draw right by two leaves at most 62 bits, so the value stays positive after the cast to
  // int64_t.
  static std::mt19937_64 serials{std::random_device{}()};
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), static_cast<int64_t>(serials() >> 2));
  // The certificate is valid from an hour in the past, which tolerates small clock differences,
  // until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject certificates give extensions such as the subject key identifier "hash"
  // the data they are derived from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext keeps its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void write_pem(const std::filesystem::path& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open output");
  for (X509* c : certs) PEM_write_X509(f, c);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

Key read_key(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  check(f != nullptr, "open key");
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  check(key != nullptr, "read key");
  return key;
}

Cert read_cert(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  check(f != nullptr, "open cert");
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  check(cert != nullptr, "read cert");
  return cert;
}

}  // namespace

TestCa make_test_ca(const std::filesystem::path& dir, const std::string& name) {
  Key key = new_key();
  Cert cert = new_cert(key.get(), name);
  // The issuer name equals the subject name and the certificate is signed with its own key, so it
  // is self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  TestCa ca{dir / (name + "-ca.pem"), dir / (name + "-ca.key")};
  write_pem(ca.cert_file, {cert.get()}, nullptr);
  write_pem(ca.key_file, {}, key.get());
  return ca;
}

TestLeaf make_test_leaf(const TestCa& ca, const std::filesystem::path& dir, const std::string& file_stem,
                        const std::vector<std::string>& names) {
  // The CA key and certificate come from the files make_test_ca wrote, so a leaf can be issued by
  // an earlier CA as long as those files still exist.
  Key ca_key = read_key(ca.key_file);
  Cert ca_cert = read_cert(ca.cert_file);
  Key key = new_key();
  // The common name is the first name, or the file stem when no names are given; with no names, no
  // subjectAltName is added.
  Cert cert = new_cert(key.get(), names.empty() ? file_stem : names.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");
  TestLeaf leaf{dir / (file_stem + ".pem"), dir / (file_stem + ".key")};
  // The CA certificate follows the leaf in the file, so a server loading it can send the whole
  // chain.
  write_pem(leaf.cert_file, {cert.get(), ca_cert.get()}, nullptr);
  write_pem(leaf.key_file, {}, key.get());
  return leaf;
}

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is held in a writable
  // std::string.
  std::string pattern = (std::filesystem::temp_directory_path() / "molvex-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Whether the variable existed is remembered apart from its value, so a variable set to the
  // empty string is restored rather than removed.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

}  // namespace molvex_signal::testing
