// HTTPS on the real server with a self-signed certificate made by openssl
// for the test: TLS only, its cookie marked Secure, and the settings that
// refuse to start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"
#include "files.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"
#include "tls_client.h"

namespace {

using TestSupport::ChildProcess;
using TestSupport::HttpConnection;
using TestSupport::ServerOptions;
using TestSupport::ServerProcess;
using TestSupport::TempDir;

// A certificate for 127.0.0.1 and its key (mode 0600) in dir.
struct Certificate {
  explicit Certificate(const TempDir& dir) : cert(dir.file("cert.pem")), key(dir.file("key.pem")) {
    // Running openssl to its end in the constructor means both files exist before a server or
    // client opens them. With -nodes the key is stored unencrypted, so loading it needs no
    // passphrase. The subjectAltName entry matters because clients connect by IP address, and
    // verification matches that against an IP entry rather than relying on the CN.
    ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                          "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor; a failure here is recorded and the test runs on.
    EXPECT_EQ(openssl.wait_exit(TestSupport::Seconds(30)), 0) << openssl.stderr_text();
    // The server refuses a key that its group can read, as the 0640 case below shows, so the mode
    // is set explicitly instead of relying on openssl or the umask.
    EXPECT_EQ(::chmod(key.c_str(), 0600), 0);
  }
  // Both members are paths inside dir, not PEM text, so they are usable only while the directory
  // exists.
  std::string cert;
  std::string key;
};

ServerOptions https_options(const Certificate& certificate, int http_port) {
  ServerOptions o;
  o.env = {{"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)},
           {"ORDERBOARD_HTTPS_CERT", certificate.cert},
           {"ORDERBOARD_HTTPS_KEY", certificate.key}};
  return o;
}

// A client that checks the server's certificate against the test's own.
std::unique_ptr<TestSupport::TlsClient> client(const Certificate& certificate, int port) {
  return std::make_unique<TestSupport::TlsClient>(port, certificate.cert);
}

TEST(HttpsEndToEnd, ServesTlsOnlyWithASecureSessionCookie) {
  TempDir dir;
  const Certificate certificate(dir);
  // Chosen before the start because the same number goes into the settings, the expected start
  // line and both clients.
  const int http_port = TestSupport::free_port();
  ServerProcess server(https_options(certificate, http_port));
  ASSERT_TRUE(server.ready());
  // The https scheme in this line shows that the certificate settings took effect, and waiting for
  // it keeps the first request from racing the web listener.
  EXPECT_TRUE(server.wait_for_stderr("web https://127.0.0.1:" + std::to_string(http_port) + "/"))
      << server.stderr_text();

  auto tls = client(certificate, http_port);
  const auto health = tls->get("/healthz");
  ASSERT_TRUE(health) << tls->error();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  // Under HTTPS a browser is told to use nothing else for this host.
  EXPECT_EQ(health->header("strict-transport-security"), "max-age=31536000");
  const auto created = tls->request("POST", "/api/orders",
                                   {{"Authorization", TestSupport::basic_authorization("alice", "secret")},
                                    {"Content-Type", "application/json"}},
                                   R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  const auto login = tls->request("POST", "/api/login",
                                 {{"X-Orderboard-Request", "1"}, {"Content-Type", "application/json"}},
                                 R"({"user":"alice","password":"secret"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  const std::string cookie = login->header("set-cookie");
  // One contiguous substring is matched, so reordering the attributes would fail here even though
  // browsers would treat the cookie alike.
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict; Secure"), std::string::npos) << cookie;

  // Plain HTTP to the same port gets no HTTP answer at all: the TLS
  // handshake fails and the server closes the connection.
  HttpConnection plain(http_port);
  // Sending can succeed because TCP connects before any TLS check; the refusal only shows when
  // reading.
  ASSERT_TRUE(plain.send_request("GET", "/healthz", {{"Connection", "close"}}));
  EXPECT_FALSE(plain.read_response());
  EXPECT_TRUE(plain.closed_by_peer());
  // The server goes on serving TLS.
  const auto again = tls->get("/api/orders");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(HttpsEndToEnd, UnusableCertificateOrKeySettingsStopTheStartWithOneErrorLine) {
  TempDir dir;
  const Certificate certificate(dir);
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  const std::string open_key = TestSupport::write_file(dir, "open-key.pem", "", 0640);
  // Only the path is made, never the file, which yields the "No such file or directory" text.
  const std::string missing = dir.file("missing.pem");
  const std::string not_pem = TestSupport::write_file(dir, "junk.pem", "not a certificate\n", 0600);
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::string http = "127.0.0.1:" + std::to_string(TestSupport::free_port());
  struct Case {
    Env env;
    std::string error;
  };
  // Each case breaks one thing and keeps the rest valid, so the message can be pinned to it. The
  // last one names both settings because the certificate and key are reported as a pair.
  const Case cases[] = {
      {{{"ORDERBOARD_HTTP", http}, {"ORDERBOARD_HTTPS_CERT", certificate.cert}, {"ORDERBOARD_HTTPS_KEY", open_key}},
       "Error: ORDERBOARD_HTTPS_KEY: " + open_key +
           " is readable by group or others; make it readable by its owner alone (chmod 600)\n"},
      {{{"ORDERBOARD_HTTP", http}, {"ORDERBOARD_HTTPS_CERT", certificate.cert}},
       "Error: ORDERBOARD_HTTPS_KEY: must be set with ORDERBOARD_HTTPS_CERT\n"},
      {{{"ORDERBOARD_HTTP", http}, {"ORDERBOARD_HTTPS_KEY", certificate.key}},
       "Error: ORDERBOARD_HTTPS_CERT: must be set with ORDERBOARD_HTTPS_KEY\n"},
      {{{"ORDERBOARD_HTTPS_CERT", certificate.cert}, {"ORDERBOARD_HTTPS_KEY", certificate.key}},
       "Error: ORDERBOARD_HTTPS_CERT: needs ORDERBOARD_HTTP\n"},
      {{{"ORDERBOARD_HTTP", http}, {"ORDERBOARD_HTTPS_CERT", certificate.cert}, {"ORDERBOARD_HTTPS_KEY", missing}},
       "Error: ORDERBOARD_HTTPS_KEY: cannot read " + missing + ": No such file or directory\n"},
      {{{"ORDERBOARD_HTTP", http}, {"ORDERBOARD_HTTPS_CERT", not_pem}, {"ORDERBOARD_HTTPS_KEY", certificate.key}},
       "Error: ORDERBOARD_HTTPS_CERT, ORDERBOARD_HTTPS_KEY: cannot use " + not_pem + " and " + certificate.key +
           " (a PEM certificate and its PEM private key)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Env env = c.env;
    env.emplace_back("ORDERBOARD_CREDENTIALS", credentials);
    // The argument is a fresh port for each run, separate from the web address in ORDERBOARD_HTTP.
    ChildProcess server({TestSupport::binary_path("server"), std::to_string(TestSupport::free_port())}, env);
    // Waiting for the exit first also means the error text is complete when it is compared.
    EXPECT_EQ(server.wait_exit(), 1);
    // Equality, not a search: a second error line or a missing newline fails the case.
    EXPECT_EQ(TestSupport::without_start_notes(server.stderr_text()), c.error);
  }
}

}  // namespace
