/*
 * Runs openssl to write a key and a self-signed certificate into the test's directory, waiting for
 * it to exit before the key's mode is set.
 */
#include "certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "processes.h"

namespace TestSupport {

SelfSignedCertificate::SelfSignedCertificate(const TempDir& dir)
    : cert(dir.file("cert.pem")), key(dir.file("key.pem")) {
  // Clients match an IP address against subjectAltName.
  ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"});
  EXPECT_EQ(openssl.wait_exit(Seconds(30)), 0) << openssl.stderr_text();
  EXPECT_EQ(::chmod(key.c_str(), 0600), 0);
}

}  // namespace TestSupport
