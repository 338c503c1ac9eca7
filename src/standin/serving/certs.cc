/*
 * Keeps a local CA and a server certificate signed by it in one directory, and makes only what is
 * absent or no longer fits. EnsureCertificates first builds the lists of names, then loads or
 * makes the CA, then checks the server certificate against that CA and those names, and last sets
 * the file modes. The CA has to be settled first, since a new one makes the server certificate on
 * disk fail its check. What lasts between runs is in four PEM files; in memory, KeyPtr and CertPtr
 * own the OpenSSL objects.
 */
#include "standin/serving/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "standin/serving/address.h"

namespace standin {
namespace {

// The free function is a template argument, so the deleter holds no data and the smart pointer
// needs no function pointer at run time.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

constexpr long kDay = 24 * 3600;

// The error OpenSSL queued last, after what we were doing.
ploz::Error OpenSslError(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  // Empties the rest of the queue, so that a later failure does not report an entry left over from
  // this one.
  ERR_clear_error();
  return ploz::Error(what + ": " + buf);
}

// Private keys are readable by the owner only; certificates by everyone,
// since clients are handed a copy of the CA. The mode is set whatever the
// umask (a service's is often 0077) and whatever an older file had.
constexpr mode_t kKeyMode = 0600;
constexpr mode_t kCertMode = 0644;

// Returns null on failure with no descriptor left open; otherwise the caller must fclose the
// stream. An existing file is emptied at once, so a write that fails later does not bring the old
// content back.
FILE* OpenForWrite(const std::string& path, bool secret) {
  const mode_t mode = secret ? kKeyMode : kCertMode;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  // open applies its mode only to a file it creates, and less the umask: 0644 under 0077 becomes
  // 0600. fchmod corrects both cases before any content is written.
  if (fchmod(fd, mode) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "w");
  // fdopen takes over the descriptor only when it succeeds, so on failure it is still ours to
  // close.
  if (!f) close(fd);
  return f;
}

// Null stands for a file that cannot be opened as well as for one that does not parse;
// EnsureCertificates and ServerCertUsable treat both as a reason to make a new pair.
KeyPtr ReadKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return nullptr;
  KeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  return k;
}

CertPtr ReadCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return nullptr;
  CertPtr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  return c;
}

[[nodiscard]] std::optional<ploz::Error> WriteKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = OpenForWrite(path, true);
  if (!f) return ploz::Error("cannot write " + path);
  bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the expression so that it runs even after a failed write. Its result
  // counts too, because buffered data may reach the disk only here.
  ok = (fclose(f) == 0) && ok;
  if (!ok) return OpenSslError("cannot write " + path);
  return std::nullopt;
}

[[nodiscard]] std::optional<ploz::Error> WriteCert(const std::string& path, X509* c) {
  FILE* f = OpenForWrite(path, false);
  if (!f) return ploz::Error("cannot write " + path);
  bool ok = PEM_write_X509(f, c) == 1;
  ok = (fclose(f) == 0) && ok;
  if (!ok) return OpenSslError("cannot write " + path);
  return std::nullopt;
}

// Builds one extension from its text form and appends it. The context supplies what some values
// are computed from: "hash" reads the public key of cert, and "keyid:always" copies the key
// identifier of issuer, so both must be set beforehand. X509_add_ext stores a copy, hence the free
// on either outcome.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Fills in what the CA and the server certificate have in common. The result has no issuer,
// extensions or signature yet; the caller adds them in that order, as the signature covers the
// rest.
CertPtr NewCert(EVP_PKEY* subjectKey, const char* commonName, long days) {
  CertPtr c(X509_new());
  if (!c) return nullptr;
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  // A random serial keeps a regenerated certificate distinct from the old one.
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit clear, the DER integer needs no leading zero byte to stay positive: a first
  // byte of 0xff becomes 0x7f, and the serial fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starts an hour in the past, so a client whose clock runs slightly behind does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * kDay);
  X509_set_pubkey(c.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ploz-standin"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return c;
}

[[nodiscard]] std::optional<ploz::Error> MakeCa(const CertPaths& p, KeyPtr* key, CertPtr* cert) {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return OpenSslError("cannot create the CA key");
  CertPtr c = NewCert(k.get(), "ploz-standin local CA", 3650);
  if (!c) return OpenSslError("cannot create the CA certificate");
  // Issuer and subject are the same name, and the certificate is signed with its own key below: a
  // self-signed root. pathlen:0 lets it sign server certificates but no further CA.
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  if (!AddExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(c.get(), c.get(), NID_subject_key_identifier, "hash")) {
    return OpenSslError("cannot set the CA extensions");
  }
  if (X509_sign(c.get(), k.get(), EVP_sha256()) <= 0) return OpenSslError("cannot sign the CA");
  // If only the key gets written, it does not match the certificate on disk, and the next
  // EnsureCertificates makes a new CA.
  std::optional<ploz::Error> e = WriteKey(p.caKey, k.get());
  if (!e) e = WriteCert(p.caCert, c.get());
  *key = std::move(k);
  *cert = std::move(c);
  return e;
}

// 127.0.0.1 first, then each listen address not named yet. Only literals
// reach the extension text, so no address can add a name of its own.
[[nodiscard]] std::optional<ploz::Error> IpNames(const std::vector<std::string>& listenAddresses,
                                                 std::vector<std::string>* out) {
  out->assign({"127.0.0.1"});
  for (const std::string& a : listenAddresses) {
    if (IsWildcardAddress(a)) continue;  // no client dials it
    // Sized for the larger of the two families. The parsed bytes are not used; the call only
    // proves that the text is a literal.
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1) {
      return ploz::Error("not an IP address for the certificate: " + a);
    }
    if (std::find(out->begin(), out->end(), a) == out->end()) out->push_back(a);
  }
  return std::nullopt;
}

// localhost first, then each name not named yet. Only host names reach the
// extension text, so no name can add another of its own.
[[nodiscard]] std::optional<ploz::Error> DnsNames(const std::vector<std::string>& names,
                                                  std::vector<std::string>* out) {
  out->assign({"localhost"});
  for (const std::string& n : names) {
    if (!IsDnsName(n)) return ploz::Error("not a host name for the certificate: " + n);
    if (std::find(out->begin(), out->end(), n) == out->end()) out->push_back(n);
  }
  return std::nullopt;
}

// True only if the pair on disk can serve as it is: key and certificate match, this CA signed it,
// it lasts long enough and it covers each wanted name. Names it carries beyond those do not count
// against it.
bool ServerCertUsable(const CertPaths& p, X509* ca, const std::vector<std::string>& ipNames,
                      const std::vector<std::string>& dnsNames) {
  CertPtr c = ReadCert(p.serverCert);
  KeyPtr k = ReadKey(p.serverKey);
  if (!c || !k || X509_check_private_key(c.get(), k.get()) != 1) return false;
  EVP_PKEY* caPub = X509_get0_pubkey(ca);
  if (!caPub || X509_verify(c.get(), caPub) != 1) return false;
  // Renews ahead of expiry: a certificate made for 397 days is replaced by the first start with 30
  // days or less to go. X509_cmp_time returns 0 on error, which <= 0 also takes as a reason to
  // renew.
  time_t soon = time(nullptr) + 30 * kDay;
  if (X509_cmp_time(X509_get0_notAfter(c.get()), &soon) <= 0) return false;
  for (const std::string& ip : ipNames) {
    if (X509_check_ip_asc(c.get(), ip.c_str(), 0) != 1) return false;
  }
  for (const std::string& n : dnsNames) {
    if (X509_check_host(c.get(), n.c_str(), n.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
      return false;
    }
  }
  return true;
}

[[nodiscard]] std::optional<ploz::Error> MakeServerCert(const CertPaths& p, EVP_PKEY* caKey,
                                                        X509* ca,
                                                        const std::vector<std::string>& ipNames,
                                                        const std::vector<std::string>& dnsNames) {
  std::string altNames;
  for (const std::string& n : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + n;
  for (const std::string& ip : ipNames) altNames += ",IP:" + ip;
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return OpenSslError("cannot create the server key");
  CertPtr c = NewCert(k.get(), "localhost", 397);
  if (!c) return OpenSslError("cannot create the server certificate");
  X509_set_issuer_name(c.get(), X509_get_subject_name(ca));
  if (!AddExt(c.get(), ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(c.get(), ca, NID_key_usage, "critical,digitalSignature") ||
      !AddExt(c.get(), ca, NID_ext_key_usage, "serverAuth") ||
      !AddExt(c.get(), ca, NID_subject_alt_name, altNames.c_str()) ||
      !AddExt(c.get(), ca, NID_authority_key_identifier, "keyid:always")) {
    return OpenSslError("cannot set the server certificate extensions");
  }
  if (X509_sign(c.get(), caKey, EVP_sha256()) <= 0) {
    return OpenSslError("cannot sign the server certificate");
  }
  if (std::optional<ploz::Error> e = WriteKey(p.serverKey, k.get())) return e;
  return WriteCert(p.serverCert, c.get());
}

}  // namespace

// The braces fill CertPaths by position, so this order must follow the order of its fields.
CertPaths CertPathsIn(const std::string& dir) {
  return {dir + "/ca.pem", dir + "/ca.key", dir + "/server.pem", dir + "/server.key"};
}

std::optional<ploz::Error> EnsureCertificates(const std::string& dir,
                                              const std::vector<std::string>& listenAddresses,
                                              const std::vector<std::string>& dnsNames) {
  std::vector<std::string> ipNames, hostNames;
  // Both lists are checked before any file is touched, so a bad name in the settings leaves the
  // existing certificates as they were.
  if (std::optional<ploz::Error> e = IpNames(listenAddresses, &ipNames)) return e;
  if (std::optional<ploz::Error> e = DnsNames(dnsNames, &hostNames)) return e;
  CertPaths p = CertPathsIn(dir);
  KeyPtr caKey = ReadKey(p.caKey);
  CertPtr ca = ReadCert(p.caCert);
  // A new CA means that clients holding a copy of the old one must get the new one, so a readable,
  // matching pair is always kept.
  if (!caKey || !ca || X509_check_private_key(ca.get(), caKey.get()) != 1) {
    if (std::optional<ploz::Error> e = MakeCa(p, &caKey, &ca)) return e;
  }
  if (!ServerCertUsable(p, ca.get(), ipNames, hostNames)) {
    if (std::optional<ploz::Error> e = MakeServerCert(p, caKey.get(), ca.get(), ipNames, hostNames))
      return e;
  }
  // Files kept from an earlier start may carry the mode of an earlier umask.
  for (const auto& [path, mode] :
       {std::pair{p.caCert, kCertMode}, std::pair{p.serverCert, kCertMode},
        std::pair{p.caKey, kKeyMode}, std::pair{p.serverKey, kKeyMode}}) {
    if (chmod(path.c_str(), mode) != 0) return ploz::Error("cannot set the mode of " + path);
  }
  return std::nullopt;
}

}  // namespace standin
