#include "crypto/truststore/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/file/regular_file.h"
#include "crypto/truststore/certificate_blocks.h"

namespace kelto::truststore {
namespace {

namespace fs = std::filesystem;

std::string Cert(const std::string& body) {
  return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----";
}

const std::string kKey =
    "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/truststore_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Write("bundle.pem", Cert("A") + "\n");
    fs::create_directories(dir_ / "d1/sub");
    Write("d1/b.pem", "comment\n" + Cert("B") + "\n" + kKey);
    Write("d1/a.key", kKey);
    Write("d1/junk", "not a certificate");
    Write("d1/sub/x.pem", Cert("X") + "\n");
    fs::create_symlink(dir_ / "d1/b.pem", dir_ / "d1/0a1b2c3d.0");
    fs::create_directories(dir_ / "d2");
    fs::create_directories(dir_ / "empty");
    Write("d2/c.pem", Cert("C1") + "\n" + Cert("C2"));
    ASSERT_EQ(::mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
    // A certificate at the front of a file of the largest size read, and of
    // one a byte larger (sparse: nothing is written past the certificate).
    fs::create_directories(dir_ / "big");
    Write("big/limit.pem", Cert("L") + "\n");
    fs::resize_file(dir_ / "big/limit.pem", file::kMaxReadFileSize);
    Write("big/over.pem", Cert("O") + "\n");
    fs::resize_file(dir_ / "big/over.pem", file::kMaxReadFileSize + 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  static void Set(const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }

  fs::path dir_;
};

TEST_F(TrustStoreTest, FileAndDirectories) {
  const std::string d1 = (dir_ / "d1").string();
  const std::string d2 = (dir_ / "d2").string();
  const std::string bundle = (dir_ / "bundle.pem").string();
  const std::string missing = (dir_ / "missing.pem").string();
  const std::string fifo = (dir_ / "fifo.pem").string();
  const std::string big = (dir_ / "big").string();
  const std::string over = (dir_ / "big/over.pem").string();
  struct Case {
    std::string name;
    std::string cert_file;
    std::string cert_dir;
    std::string want;  // the roots, or the error's text
    bool ok;
  };
  const std::string b = Cert("B") + "\n";
  const std::string c = Cert("C1") + "\n" + Cert("C2") + "\n";
  const Case cases[] = {
      {"file only, taken whole", bundle, "", Cert("A") + "\n", true},
      // b.pem is found under its own name and its hashed link, and d1 is
      // named twice: each certificate is taken once.
      {"file and directories", bundle, d1 + ":" + d2 + ":" + d1,
       Cert("A") + "\n" + b + c, true},
      {"directories only when the file is missing", missing, d2 + "::" + d1,
       c + b, true},
      {"a directory that holds the bundle adds nothing", bundle, dir_.string(),
       Cert("A") + "\n", true},
      {"missing file, no directories", missing, "",
       "open " + missing + ": no such file or directory", false},
      {"missing file and directory", missing, (dir_ / "nodir").string(),
       "open " + missing + ": no such file or directory", false},
      {"directory without certificates", missing, (dir_ / "empty").string(),
       "open " + missing + ": no such file or directory", false},
      // Reading a pipe would wait for a writer forever.
      {"pipe as the file", fifo, "", "open " + fifo + ": not a regular file",
       false},
      {"pipe as the file, directories still read", fifo, d2, c, true},
      {"file over the largest size", over, "",
       "read " + over + ": larger than 16 MiB", false},
      {"file over the largest size, directories still read", over, d2, c, true},
      // over.pem is passed over like any file that cannot be read.
      {"directory with a file over the largest size", bundle, big,
       Cert("A") + "\n" + Cert("L") + "\n", true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Set("SSL_CERT_FILE", t.cert_file);
    Set("SSL_CERT_DIR", t.cert_dir);
    errors::Result<std::string> roots = SystemCertPool();
    const std::string got = roots.ok() ? *roots : roots.error().Message();
    if (got.size() > 4096) {  // would flood the log
      ADD_FAILURE() << got.size() << " bytes: " << got.substr(0, 200);
      continue;
    }
    ASSERT_EQ(roots.ok(), t.ok) << got;
    EXPECT_EQ(got, t.want);
  }
}

TEST(CertificateBlocksTest, KeepsOnlyCertificates) {
  struct Case {
    const char* name;
    std::string pem;
    std::vector<std::string> want;
  } cases[] = {
      {"among other text, a key and an unterminated block",
       "x\n" + Cert("A") + "\r\n" + kKey + Cert("B") +
           "\n-----BEGIN CERTIFICATE-----\nunterminated",
       {Cert("A"), Cert("B")}},
      {"back to back", Cert("A") + Cert("B"), {Cert("A"), Cert("B")}},
      {"a stray end line first",
       "-----END CERTIFICATE-----\n" + Cert("A"),
       {Cert("A")}},
      {"a key alone", kKey, {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    internal::ForEachCertificate(
        c.pem, [&](std::string_view cert) { got.emplace_back(cert); });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kelto::truststore
