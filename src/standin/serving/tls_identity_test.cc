#include "standin/serving/tls_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standin/serving/certs.h"
#include "standin/serving/httplib_config.h"
#include "standin/serving/serve_loop.h"

namespace standin {
namespace {

constexpr long kDay = 24 * 3600;

// A key and a certificate for CN name, valid from `from` to `to` days from
// now, signed by issuer (itself when null), PEM-written to dir/name.pem and
// dir/name.key.
struct Made {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string certPath, keyPath;
};
Made MakeCert(const std::string& dir, const std::string& name, long from, long to,
              const Made* issuer = nullptr) {
  Made m;
  m.key = EVP_EC_gen("P-256");
  m.cert = X509_new();
  X509_set_version(m.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert),
                   static_cast<long>(std::hash<std::string>()(name) & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(m.cert), from * kDay);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), to * kDay);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(m.cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(m.cert, X509_get_subject_name(issuer ? issuer->cert : m.cert));
  X509_sign(m.cert, issuer ? issuer->key : m.key, EVP_sha256());
  m.certPath = dir + "/" + name + ".pem";
  m.keyPath = dir + "/" + name + ".key";
  FILE* f = fopen(m.certPath.c_str(), "w");
  PEM_write_X509(f, m.cert);
  fclose(f);
  f = fopen(m.keyPath.c_str(), "w");
  PEM_write_PrivateKey(f, m.key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  return m;
}

std::string Der(X509* c) {
  unsigned char* p = nullptr;
  int n = i2d_X509(c, &p);
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

// What one handshake from a client limited to maxVersion and suites (at
// TLS 1.2 and below) got: the protocol and suite, or nothing.
struct Handshake {
  bool ok = false;
  std::string protocol, suite;
  std::string leaf;   // DER of the certificate the server sent
  int chainSize = 0;  // certificates the server sent
};
struct Client {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  ~Client() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
};
Handshake Connect(Client* c, int port, int maxVersion, const char* suites) {
  Handshake h;
  c->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(c->ctx, maxVersion);
  SSL_CTX_set_security_level(c->ctx, 0);  // let the client offer old protocols
  if (suites && SSL_CTX_set_cipher_list(c->ctx, suites) != 1) return h;
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (connect(c->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return h;
  c->ssl = SSL_new(c->ctx);
  SSL_set_fd(c->ssl, c->fd);
  if (SSL_connect(c->ssl) != 1) {
    ERR_clear_error();
    return h;
  }
  h.ok = true;
  h.protocol = SSL_get_version(c->ssl);
  h.suite = SSL_get_cipher_name(c->ssl);
  if (X509* peer = SSL_get1_peer_certificate(c->ssl)) {
    h.leaf = Der(peer);
    X509_free(peer);
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(c->ssl)) h.chainSize = sk_X509_num(chain);
  return h;
}

// One GET of the "up" page on an open connection; the status line.
std::string Get(Client* c) {
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (SSL_write(c->ssl, req.data(), static_cast<int>(req.size())) <= 0) return "write failed";
  std::string got;
  while (got.find("\r\n\r\nup") == std::string::npos) {
    char buf[512];
    int n = SSL_read(c->ssl, buf, sizeof buf);
    if (n <= 0) return "read failed";
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

class TlsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tls-identity-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      thread_.join();
    }
    std::filesystem::remove_all(dir_);
  }
  // Serves "up" over TLS with identity_.
  int Serve() {
    server_ = std::make_unique<httplib::SSLServer>(
        [this](SSL_CTX& ctx) { return identity_.Configure(&ctx); });
    EXPECT_TRUE(server_->is_valid());
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("up", "text/plain");
    });
    return BindAndServe(*server_, "127.0.0.1", 0, &thread_);
  }
  std::string dir_;
  TlsIdentity identity_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

TEST_F(TlsIdentityTest, OffersAeadSuitesOnlyAtTls12AndTls13) {
  ASSERT_EQ(EnsureCertificates(dir_, {}), std::nullopt);
  const CertPaths p = CertPathsIn(dir_);
  ASSERT_EQ(identity_.Load(p.serverCert, p.serverKey), std::nullopt);
  const int port = Serve();
  ASSERT_GT(port, 0);
  struct Case {
    int maxVersion;
    const char* suites;    // offered at TLS 1.2 and below; null: the client's defaults
    const char* protocol;  // empty: refused
    const char* suite;
  } cases[] = {
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", "", ""},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", "", ""},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", "", ""},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", "", ""},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // A client that offers CBC first still gets an AEAD suite: the server's order counts.
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {TLS1_1_VERSION, nullptr, "", ""},
      {TLS1_VERSION, nullptr, "", ""},
      {TLS1_3_VERSION, nullptr, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suites ? c.suites : "defaults") + " up to " +
                 std::to_string(c.maxVersion));
    Client client;
    Handshake h = Connect(&client, port, c.maxVersion, c.suites);
    EXPECT_EQ(h.ok, *c.protocol != '\0');
    EXPECT_EQ(h.protocol, c.protocol);
    EXPECT_EQ(h.suite, c.suite);
    if (h.ok) {
      EXPECT_EQ(Get(&client), "HTTP/1.1 200 OK");
    }
  }
}

TEST_F(TlsIdentityTest, LoadRefusesWhatCannotServeAndKeepsWhatItHad) {
  Made root = MakeCert(dir_, "root", -1, 30);
  Made good = MakeCert(dir_, "good", -1, 30, &root);
  Made expired = MakeCert(dir_, "expired", -30, -1, &root);
  Made early = MakeCert(dir_, "early", 1, 30, &root);
  const std::string junk = dir_ + "/junk.pem";
  std::FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
  std::fclose(f);
  // The server's certificate first, then its issuer: the chain clients follow.
  const std::string chain = dir_ + "/chain.pem";
  std::filesystem::copy_file(good.certPath, chain);
  {
    std::FILE* c = std::fopen(chain.c_str(), "a");
    PEM_write_X509(c, root.cert);
    std::fclose(c);
  }
  const std::string damaged = dir_ + "/damaged.pem";
  std::filesystem::copy_file(good.certPath, damaged);
  {
    std::FILE* c = std::fopen(damaged.c_str(), "a");
    std::fputs("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", c);
    std::fclose(c);
  }

  ASSERT_EQ(identity_.Load(chain, good.keyPath), std::nullopt);
  const int port = Serve();
  ASSERT_GT(port, 0);
  struct Case {
    std::string cert, key;
    std::string error;  // the start of the message
  } cases[] = {
      {dir_ + "/missing.pem", good.keyPath, "cannot read " + dir_ + "/missing.pem: No such file"},
      {good.certPath, dir_ + "/missing.key", "cannot read " + dir_ + "/missing.key: No such file"},
      {good.keyPath, good.keyPath, "no certificate in " + good.keyPath},
      {junk, good.keyPath, "no certificate in " + junk},
      {damaged, good.keyPath, "damaged certificate chain in " + damaged},
      {good.certPath, good.certPath, "no private key in " + good.certPath},
      {good.certPath, root.keyPath,
       "the key in " + root.keyPath + " does not belong to the certificate in " + good.certPath},
      {expired.certPath, expired.keyPath,
       "the certificate in " + expired.certPath + " has expired"},
      {early.certPath, early.keyPath, "the certificate in " + early.certPath + " is not valid yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    std::optional<ploz::Error> e = identity_.Load(c.cert, c.key);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message().substr(0, c.error.size()), c.error) << e->message();
    // Still the chain loaded first, whole, and what Reload reads again.
    Client client;
    Handshake h = Connect(&client, port, TLS1_3_VERSION, nullptr);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.leaf, Der(good.cert));
    EXPECT_EQ(h.chainSize, 2);
    EXPECT_EQ(identity_.certPath(), chain);
  }
  for (Made* m : {&root, &good, &expired, &early}) {
    X509_free(m->cert);
    EVP_PKEY_free(m->key);
  }
}

TEST_F(TlsIdentityTest, AReloadReachesNewHandshakesOnlyAndAFailedOneChangesNothing) {
  Made first = MakeCert(dir_, "first", -1, 30);
  Made second = MakeCert(dir_, "second", -1, 30);
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  std::filesystem::copy_file(first.certPath, cert);
  std::filesystem::copy_file(first.keyPath, key);
  ASSERT_EQ(identity_.Load(cert, key), std::nullopt);
  const int port = Serve();
  ASSERT_GT(port, 0);

  Client before;
  ASSERT_TRUE(Connect(&before, port, TLS1_3_VERSION, nullptr).ok);
  EXPECT_EQ(Get(&before), "HTTP/1.1 200 OK");

  // Renewed the way certificate tools do it: new files moved over the old.
  std::filesystem::copy_file(second.certPath, cert + ".new");
  std::filesystem::copy_file(second.keyPath, key + ".new");
  std::filesystem::rename(cert + ".new", cert);
  std::filesystem::rename(key + ".new", key);
  ASSERT_EQ(identity_.Reload(), std::nullopt);
  Client after;
  Handshake h = Connect(&after, port, TLS1_3_VERSION, nullptr);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.leaf, Der(second.cert));
  // The connection made before goes on with the certificate it had.
  EXPECT_EQ(Get(&before), "HTTP/1.1 200 OK");
  X509* kept = SSL_get0_peer_certificate(before.ssl);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Der(kept), Der(first.cert));

  // Half renewed: the key no longer matches. Nothing changes.
  std::filesystem::copy_file(first.keyPath, key, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(identity_.Reload().has_value());
  Client later;
  h = Connect(&later, port, TLS1_3_VERSION, nullptr);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.leaf, Der(second.cert));
  for (Made* m : {&first, &second}) {
    X509_free(m->cert);
    EVP_PKEY_free(m->key);
  }
}

// A service's umask is often 0077; clients are handed a copy of the CA.
TEST_F(TlsIdentityTest, GeneratedFilesGetTheirModesWhateverTheUmask) {
  const mode_t old = umask(0077);
  ASSERT_EQ(EnsureCertificates(dir_, {}), std::nullopt);
  const CertPaths p = CertPathsIn(dir_);
  // A second start finds files an older version left with the umask's mode.
  for (bool again : {false, true}) {
    SCOPED_TRACE(again ? "kept from an earlier start" : "made now");
    if (again) {
      chmod(p.caCert.c_str(), 0600);
      chmod(p.serverCert.c_str(), 0600);
      chmod(p.caKey.c_str(), 0644);
      ASSERT_EQ(EnsureCertificates(dir_, {}), std::nullopt);
    }
    struct Case {
      std::string path;
      mode_t mode;
    } cases[] = {{p.caCert, 0644}, {p.serverCert, 0644}, {p.caKey, 0600}, {p.serverKey, 0600}};
    for (const Case& c : cases) {
      struct stat st {};
      ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    }
  }
  umask(old);
}

}  // namespace
}  // namespace standin
