// `kelto objects download` end to end: the real binary against the fake
// frontend.
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "cli/internal/objects/download_test_content.h"
#include "cli/internal/objects/e2e_env.h"
#include "crypto/hashes/content_digest.h"
#include "crypto/hashes/sha256.h"
#include "plinthwork/frontend/api/objects.pb.h"
#include "testing/alloc_fault/alloc_fault.h"
#include "testing/closed_port.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/rawh2/raw_h2_server.h"
#include "testing/sha256_hex.h"

namespace kelto::objects {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using rawh2::RawH2Server;
using testcontent::Chunks;
using testcontent::ReadFile;
using testutil::RunResult;
using testutil::Sha256Hex;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
    target_ = home_.Join("target");
    fs::create_directories(target_);
  }

  RunResult Run(const std::string& args, int parallel = 4,
                const std::string& work_dir = "",
                std::function<void(int pid)> while_running = nullptr,
                bool stdout_reader_gone = false) {
    return e2e::RunKelto(
        home_.path(), "objects download " + args,
        {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
         {"KELTO_PARALLEL", std::to_string(parallel)}},
        work_dir, std::move(while_running), stdout_reader_gone);
  }

  // `objects download -p <parallel>` of `hashes` into an emptied target
  // directory, run under an address-space limit of `kib` KiB, with no core
  // dump.
  testutil::RunOptions UnderAddressLimit(const std::string& kib,
                                         const std::vector<std::string>& hashes,
                                         const std::string& parallel = "32") {
    fs::remove_all(target_);
    fs::create_directories(target_);
    testutil::RunOptions options;
    options.args = {"-c",
                    "ulimit -c 0; ulimit -v " + kib + "; exec \"$0\" \"$@\"",
                    testutil::KeltoBinary(),
                    "objects",
                    "download",
                    "-p",
                    parallel,
                    "-t",
                    target_};
    options.args.insert(options.args.end(), hashes.begin(), hashes.end());
    options.home = home_.path();
    options.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
                   {"KELTO_PLAINTEXT", "true"},
                   {"KELTO_AUTH_TOKEN", "token-1"}};
    return options;
  }

  // Checks how a run of UnderAddressLimit over the keys of `content` (each
  // object's whole content) ended, and returns how many downloads
  // completed. Every kept file is whole and no partial file is left. Each
  // download either completes or fails with its reason, and the exit
  // status and the report follow from them; nothing ends the process.
  size_t ExpectEndUnderAddressLimit(
      const RunResult& r, const std::map<std::string, std::string>& content) {
    EXPECT_FALSE(r.timed_out);
    size_t kept = 0;
    for (const std::string& name : Entries()) {
      if (name.starts_with("_inprogress")) {
        ADD_FAILURE() << "partial file " << name;
        continue;
      }
      auto it = content.find(name);
      if (it == content.end()) {
        ADD_FAILURE() << "unexpected file " << name;
      } else {
        EXPECT_EQ(ReadFile(fs::path(target_) / name), it->second) << name;
        ++kept;
      }
    }
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    size_t complete = 0;
    for (const auto& [hash, _] : content) {
      const bool done =
          r.out.find(hash + " download complete\n") != std::string::npos;
      const size_t failed = r.err.find(hash + " download failed: ");
      EXPECT_NE(done, failed != std::string::npos) << hash << "\n"
                                                   << r.out << r.err;
      if (failed != std::string::npos) {
        const size_t reason = failed + hash.size() + 18;
        EXPECT_LT(reason, r.err.find('\n', failed)) << r.err;
      }
      complete += done;
    }
    EXPECT_EQ(kept, complete);
    EXPECT_EQ(r.exit_code, complete == content.size() ? 0 : 1)
        << r.out << r.err;
    if (complete < content.size()) {
      EXPECT_NE(r.out.find("Error running kelto: "), std::string::npos)
          << r.out;
    }
    return complete;
  }

  // What sends `signal` to the program once a partial file in `dir` holds
  // bytes, for Run's `while_running`.
  static std::function<void(int pid)> SignalOncePartial(std::string dir,
                                                        int signal) {
    return [dir, signal](int pid) {
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < give_up) {
        std::error_code error;  // `dir` may not be there yet
        for (const auto& e : fs::directory_iterator(dir, error)) {
          if (e.path().filename().string().starts_with("_inprogress") &&
              e.file_size() > 0) {
            kill(pid, signal);
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ADD_FAILURE() << "no partial file appeared";
    };
  }

  // The names in the target directory, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const std::string path_ = FakeFrontend::Path("Objects/GetObject");
  testutil::TempDir home_;
  std::string target_;
  FakeFrontend fake_;
};

TEST_F(DownloadTest, WritesEachObjectWholeWithOwnerOnlyMode) {
  std::string big(700 * 1024, 'x');  // longer than the copy buffer
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  } cases[] = {
      {"no chunks: an empty file", {}},
      {"one empty chunk", {""}},
      {"many chunks of mixed sizes",
       {"a", "", big, "bc", std::string(1 << 20, 'y'), "d"}},
  };
  std::vector<std::string> hashes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    fs::create_directories(target_);
    fake_.Script(path_, Reply::Stream(Chunks(c.chunks)));
    std::string want;
    for (const std::string& p : c.chunks) want += p;
    const std::string hash = Sha256Hex(want);
    hashes.push_back(hash);
    RunResult r = Run("-t " + target_ + " " + hash);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, hash + " download complete\n");
    EXPECT_EQ(r.err, "");
    fs::path file = fs::path(target_) / hash;
    EXPECT_EQ(ReadFile(file), want);
    EXPECT_EQ(Entries(), std::vector<std::string>{hash});
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Each request names only the object's SHA-256, with the caller's token.
  ASSERT_EQ(fake_.Calls(path_).size(), hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    const auto& call = fake_.Calls(path_)[i];
    fe::EnvironmentObjectId want;
    want.set_sha256(hashes[i]);
    EXPECT_EQ(call.RequestAs<fe::EnvironmentObjectId>().SerializeAsString(),
              want.SerializeAsString());
    EXPECT_EQ(call.MetadataValues("authorization"),
              std::vector<std::string>{"token-1"});
  }
}

// Content is checked against a hash that is a digest in hex (MD5, SHA-1
// or SHA-256): a stream that ends cleanly with other content, or too little
// of it, fails that hash and leaves nothing; other hash texts are taken on
// trust.
TEST_F(DownloadTest, KeepsOnlyContentThatMatchesItsDigest) {
  using hashes::HashType;
  using testutil::DigestHex;
  std::string upper = Sha256Hex("abc");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string upper_md5 = DigestHex(hashes::MD5, "abc");
  for (char& c : upper_md5) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name;
    std::string hash;
    std::vector<std::string> chunks;
    // The kind the content is checked against and fails; the invalid kind
    // when the content is kept.
    HashType fails;
  } cases[] = {
      {"other content",
       Sha256Hex("expected content"),
       {"other ", "content"},
       hashes::SHA256},
      {"content cut short",
       Sha256Hex("the whole object"),
       {"the whole "},
       hashes::SHA256},
      {"nothing for an object with content",
       Sha256Hex("x"),
       {},
       hashes::SHA256},
      {"MD5: content cut short",
       DigestHex(hashes::MD5, "the whole object"),
       {"the whole "},
       hashes::MD5},
      {"MD5: nothing", DigestHex(hashes::MD5, "x"), {}, hashes::MD5},
      {"SHA-1: other content",
       DigestHex(hashes::SHA1, "expected content"),
       {"other ", "content"},
       hashes::SHA1},
      {"SHA-1: 40 hex digits of no content",
       std::string(40, 'c'),
       {"anything"},
       hashes::SHA1},
      {"upper-case digits", upper, {"a", "bc"}, HashType()},
      {"MD5 in upper-case digits", upper_md5, {"a", "bc"}, HashType()},
      {"SHA-1 of the content",
       DigestHex(hashes::SHA1, "whole"),
       {"who", "le"},
       HashType()},
      {"no digest: 64 characters, not all hex",
       Sha256Hex("y").substr(0, 63) + "g",
       {"anything"},
       HashType()},
      {"no digest: 48 hex digits",
       std::string(48, 'c'),
       {"anything"},
       HashType()},
      {"no digest: a name", "object-1", {"anything"}, HashType()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    fs::create_directories(target_);
    fake_.Script(path_, Reply::Stream(Chunks(c.chunks)));
    RunResult r = Run("-t " + target_ + " " + c.hash);
    std::string content;
    for (const std::string& p : c.chunks) content += p;
    if (c.fails == HashType()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, c.hash + " download complete\n");
      EXPECT_EQ(Entries(), std::vector<std::string>{c.hash});
      EXPECT_EQ(ReadFile(fs::path(target_) / c.hash), content);
      continue;
    }
    const std::string failure = fmt::format(
        "content does not match its {} (got {})",
        hashes::ContentDigestName(c.fails), DigestHex(c.fails, content));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, e2e::ShellFailure(failure));
    EXPECT_EQ(r.err.rfind(c.hash + " download failed: " + failure + "\n", 0),
              0u)
        << r.err;
    EXPECT_EQ(Entries(), std::vector<std::string>{});
  }
}

// An installation whose cryptography library offers no SHA-256 (its
// configuration loads only the provider without algorithms): the content
// cannot be checked, and the download says why and keeps nothing.
TEST_F(DownloadTest, LibraryWithoutSha256KeepsNothing) {
  const std::string config = home_.Join("openssl.cnf");
  std::ofstream(config) << "openssl_conf = init\n"
                           "[init]\nproviders = providers\n"
                           "[providers]\nnull = null\n"
                           "[null]\nactivate = 1\n";
  const std::string hash = Sha256Hex("content");
  fake_.Script(path_, Reply::Stream(Chunks({"con", "tent"})));

  RunResult r =
      e2e::RunKelto(home_.path(), "objects download -t " + target_ + " " + hash,
                    {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
                     {"OPENSSL_CONF", config}});

  const std::string failure =
      "SHA-256: the cryptography library could not find SHA-256: "
      "error:0308010C:digital envelope routines::unsupported";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, e2e::ShellFailure(failure));
  EXPECT_EQ(r.err.rfind(hash + " download failed: " + failure + "\n", 0), 0u)
      << r.err;
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(DownloadTest, StreamErrorAfterDataLeavesNothingBehind) {
  fake_.Script(
      path_,
      Reply::Stream(Chunks({"part one", std::string(300000, 'z')}),
                    grpc::Status(grpc::StatusCode::INTERNAL, "disk on fire")));
  RunResult r = Run("--target_directory " + target_ + " " + kHashA);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind(
                "Error running kelto: io.Copy(" + target_ + "/_inprogress", 0),
            0u)
      << r.out;
  std::string tail =
      "_" + kHashA + "): rpc error: code = Internal desc = disk on fire\n";
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  EXPECT_EQ(
      r.err.rfind(
          kHashA + " download failed: io.Copy(" + target_ + "/_inprogress", 0),
      0u)
      << r.err;
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

// A stream that could not be started (nothing listens at the address, or
// the request could not be sent) fails naming the call and the hash, not a
// temporary file that the user never asked for; once the call reached the
// server, its failures, the server's status for the object among them, are
// the copy's. Nothing is left behind either way.
TEST_F(DownloadTest, FailureNamesTheStepThatFailed) {
  testutil::ClosedPort closed;
  ASSERT_FALSE(closed.address().empty());
  fake_.Handle(path_, [](const fakes::RecordedCall&) {
    return Reply::Error(grpc::StatusCode::NOT_FOUND, "no such object");
  });
  const struct {
    std::string name;
    std::string address;
    std::string hash;
    std::string shown_hash;  // as the lines show it
    // How the failure begins and ends.
    std::string start;
    std::string end;
  } cases[] = {
      {"nothing listens", closed.address(), kHashA, kHashA,
       "client.GetObject(" + kHashA +
           "): rpc error: code = Unavailable desc = failed to connect to all "
           "addresses",
       "Connection refused"},
      {"a request that is not UTF-8", fake_.address(), "\xff\xfe", "\\xff\\xfe",
       "client.GetObject(\\xff\\xfe): encoding the request: proto: field "
       "orrindale.plinthwork.frontend.api.EnvironmentObjectId.sha256 contains "
       "invalid UTF-8",
       ""},
      {"the server has no such object", fake_.address(), kHashA, kHashA,
       "io.Copy(" + target_ + "/_inprogress",
       "_" + kHashA + "): rpc error: code = NotFound desc = no such object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = e2e::RunKelto(
        home_.path(), "objects download -t " + target_ + " " + c.hash,
        {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", c.address}});
    EXPECT_EQ(r.exit_code, 1);
    const std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(line.starts_with(c.shown_hash + " download failed: " + c.start))
        << line;
    EXPECT_TRUE(line.ends_with(c.end)) << line;
    EXPECT_TRUE(r.out.starts_with("Error running kelto: " + c.start)) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.end + "\n")) << r.out;
    EXPECT_EQ(Entries(), std::vector<std::string>{});
  }
  // Only the last was sent.
  EXPECT_EQ(fake_.Calls(path_).size(), 1u);
}

// The same two steps whatever way the address is written: a stream that
// found no server fails as its call, before any request went out, and one
// that the server answered with its own status as the copy into the
// temporary file. Each form resolves in its own way, so each could tell
// the call apart from the stream differently.
TEST_F(DownloadTest, FailureNamesTheStepThatFailedUnderEveryAddressForm) {
  const errors::Error why = rawh2::Unavailable();
  ASSERT_TRUE(why.ok()) << "no raw HTTP/2 server here: " << why.Message();
  testutil::ClosedPort closed_v4;
  testutil::ClosedPort closed_v6(testutil::ClosedPort::Family::kIpv6);
  ASSERT_FALSE(closed_v4.address().empty());
  ASSERT_FALSE(closed_v6.address().empty());
  const std::string port_v4 =
      closed_v4.address().substr(closed_v4.address().rfind(':') + 1);
  // Nobody binds a name of this test's own directory.
  testutil::TempDir sockets;
  const std::string abstract =
      "kelto-download-" + fs::path(sockets.path()).filename().string();
  const std::string refused = ": Connection refused";
  const struct {
    std::string name;
    rawh2::Listen listen;  // of the server that answers
    // The address, written from a server's ("127.0.0.1:<port>",
    // "[::1]:<port>", a path or an abstract name).
    std::function<std::string(const std::string&)> form;
    std::string nobody;  // where nothing listens
    std::string cause;   // how the failure to connect ends there
  } forms[] = {
      {"host and port", rawh2::Listen::kIpv4,
       [](const std::string& a) { return a; }, closed_v4.address(), refused},
      {"ipv4:", rawh2::Listen::kIpv4,
       [](const std::string& a) { return "ipv4:" + a; },
       "ipv4:" + closed_v4.address(), refused},
      {"ipv6:", rawh2::Listen::kIpv6,
       [](const std::string& a) { return "ipv6:" + a; },
       "ipv6:" + closed_v6.address(), refused},
      {"unix:", rawh2::Listen::kUnix,
       [](const std::string& a) { return "unix:" + a; },
       "unix:" + sockets.Join("none.sock"), ": No such file or directory"},
      {"unix-abstract:", rawh2::Listen::kUnixAbstract,
       [](const std::string& a) { return "unix-abstract:" + a; },
       "unix-abstract:" + abstract, refused},
      {"dns:///", rawh2::Listen::kIpv4,
       [](const std::string& a) { return "dns:///" + a; },
       "dns:///" + closed_v4.address(), refused},
      {"localhost:", rawh2::Listen::kIpv4,
       [](const std::string& a) {
         return "localhost:" + a.substr(a.rfind(':') + 1);
       },
       "localhost:" + port_v4, refused},
  };
  const rawh2::Headers not_found = {{":status", "200"},
                                    {"content-type", "application/grpc"},
                                    {"grpc-status", "5"},
                                    {"grpc-message", "no such object"}};
  auto download = [&](const std::string& address) {
    return e2e::RunKelto(home_.path(),
                         "objects download -t " + target_ + " " + kHashA,
                         {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", address}});
  };
  auto expect_failure = [&](const RunResult& r, const std::string& start,
                            const std::string& end) {
    EXPECT_EQ(r.exit_code, 1);
    const std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(line.starts_with(kHashA + " download failed: " + start))
        << line;
    EXPECT_TRUE(line.ends_with(end)) << line;
    EXPECT_TRUE(r.out.starts_with("Error running kelto: " + start)) << r.out;
    EXPECT_TRUE(r.out.ends_with(end + "\n")) << r.out;
    EXPECT_EQ(Entries(), std::vector<std::string>{});
  };
  for (const auto& form : forms) {
    {
      SCOPED_TRACE(form.name + " nothing listens, " + form.nobody);
      expect_failure(download(form.nobody),
                     "client.GetObject(" + kHashA +
                         "): rpc error: code = Unavailable desc = failed to "
                         "connect to all addresses",
                     form.cause);
    }
    RawH2Server::Reply reply{not_found, "", std::nullopt};
    reply.listen = form.listen;
    errors::Result<std::unique_ptr<RawH2Server>> server =
        RawH2Server::Start(reply);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    const std::string address = form.form((*server)->address());
    SCOPED_TRACE(form.name + " the server has no such object, " + address);
    expect_failure(
        download(address), "io.Copy(" + target_ + "/_inprogress",
        "_" + kHashA + "): rpc error: code = NotFound desc = no such object");
    const std::vector<RawH2Server::Request> requests = (*server)->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header(":path"), path_);
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

// A chunk that does not decode fails the download with that reason, not as
// the stream's end: no name keeps a truncated file, and none is told a
// wrong digest.
TEST_F(DownloadTest, UndecodableChunkFailsTheDownload) {
  const std::string whole = "part one, part two";
  const struct {
    std::string name;
    std::string hash;
  } cases[] = {
      {"MD5 of the whole content", testutil::DigestHex(hashes::MD5, whole)},
      {"SHA-1 of the whole content", testutil::DigestHex(hashes::SHA1, whole)},
      {"no digest", "object-1"},
      {"SHA-256 of the whole content", Sha256Hex(whole)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fe::ObjectChunk> chunks = Chunks({"part one"});
    chunks.push_back(testcontent::UndecodableChunk(", part"));
    chunks.push_back(Chunks({" two"})[0]);
    fake_.Script(path_, Reply::Stream(chunks));
    RunResult r = Run("-t " + target_ + " " + c.hash);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::string tail =
        "_" + c.hash +
        "): decoding the reply: proto: cannot parse invalid wire-format data\n";
    EXPECT_EQ(r.err.rfind(c.hash + " download failed: io.Copy(" + target_ +
                              "/_inprogress",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find(tail), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
    EXPECT_EQ(Entries(), std::vector<std::string>{});
  }
}

// A chunk sent compressed is refused as it comes, never inflated: 64 MiB of
// zeros take some 64 KiB on the wire, and inflated first they would pass
// the receive limit only after taking the memory.
TEST_F(DownloadTest, CompressedChunkIsRefusedUninflated) {
  fake_.Script(
      path_, Reply::Stream(Chunks({std::string(64 << 20, '0')})).Compressed());
  RunResult r = Run("-t " + target_ + " " + kHashA);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with("_" + kHashA +
                              "): rpc error: code = Unimplemented desc = "
                              "Compression algorithm 'gzip' is disabled.\n"))
      << r.out;
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(DownloadTest, ExistingDestinationFailsAloneAndIsKept) {
  const std::string hash_b = Sha256Hex("new b");
  std::ofstream(fs::path(target_) / kHashA) << "old content";
  fake_.Script(path_, Reply::Stream(Chunks({"new b"})));
  RunResult r = Run("-t " + target_ + " " + kHashA + " " + hash_b);
  EXPECT_EQ(r.exit_code, 1);
  std::string failure = target_ + "/" + kHashA + " already exists";
  EXPECT_EQ(r.out,
            hash_b + " download complete\n" + e2e::ShellFailure(failure));
  EXPECT_EQ(r.err.rfind(kHashA + " download failed: " + failure + "\n", 0), 0u)
      << r.err;
  EXPECT_EQ(ReadFile(fs::path(target_) / kHashA), "old content");
  EXPECT_EQ(ReadFile(fs::path(target_) / hash_b), "new b");
  ASSERT_EQ(fake_.Calls(path_).size(), 1u);
  EXPECT_EQ(fake_.Calls(path_)[0].RequestAs<fe::EnvironmentObjectId>().sha256(),
            hash_b);
}

// Hash texts that are no plain file name never reach the server and never
// create anything outside (or inside) the target directory.
TEST_F(DownloadTest, RefusesHashesThatAreNoPlainFileName) {
  fs::path outside = fs::path(home_.path()) / "escaped";
  const std::string outside_file = home_.Join("outside");
  std::ofstream(outside_file) << "x";
  struct Case {
    std::string name;
    std::string hash;
    std::string want_err;
  } cases[] = {
      {"parent directory", "..", home_.path() + " already exists"},
      {"the directory itself", ".", target_ + " already exists"},
      {"the empty text, the directory itself too", "",
       target_ + " already exists"},
      {"separator to a new name", "../escaped",
       "os.CreateTemp(" + target_ +
           ", _inprogres*_../escaped): pattern contains path separator"},
      {"nested name", "sub/x",
       "os.CreateTemp(" + target_ +
           ", _inprogres*_sub/x): pattern contains path separator"},
      // Looked for inside the target, as its path joined with the target
      // names it, not from the root.
      {"absolute path of a file that exists", outside_file,
       "os.CreateTemp(" + target_ + ", _inprogres*_" + outside_file +
           "): pattern contains path separator"},
      // Cleaned as the join cleans it, though "x" does not exist.
      {"parent directory through a missing one", "x/../..",
       home_.path() + " already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run("-t " + target_ + " '" + c.hash + "'");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, e2e::ShellFailure(c.want_err));
  }
  // The empty text and a NUL byte can only come from a list file.
  std::string list = home_.Join("list.txt");
  std::ofstream(list, std::ios::binary) << "ab" << '\0' << "cd\n";
  RunResult r = Run("-t " + target_ + " -f " + list);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("Error running kelto: os.CreateTemp(" + target_, 0), 0u)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("): invalid argument\n")) << r.out;

  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(Entries(), std::vector<std::string>{});
}

TEST_F(DownloadTest, ChecksBeforeContactingTheServer) {
  std::string file = home_.Join("plain");
  std::ofstream(file) << "x";
  std::string missing = home_.Join("missing");
  struct Case {
    std::string name;
    std::string args;
    std::string want_out;
  } cases[] = {
      {"missing target", "-t " + missing + " " + kHashA,
       e2e::ShellFailure("the target directory does not exist: " + missing)},
      {"target is a file", "-t " + file + " " + kHashA,
       e2e::ShellFailure("the target is not a directory: " + file)},
      {"missing list file", "-t " + target_ + " -f " + missing,
       e2e::ShellFailure("os.Open(\"" + missing + "\"): open " + missing +
                         ": no such file or directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.want_out);
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(DownloadTest, NoHashesSucceedsSilently) {
  RunResult r = Run("-t " + target_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(DownloadTest, ListFileFollowsArgumentsAndDefaultTargetIsWorkingDir) {
  const std::string hash_a = Sha256Hex("A"), hash_b = Sha256Hex("B");
  std::string list = home_.Join("list.txt");
  std::ofstream(list) << "\n" << hash_b << "\n\n";
  fake_.Script(path_, Reply::Stream(Chunks({"A"})));
  fake_.Script(path_, Reply::Stream(Chunks({"B"})));
  RunResult r = Run(hash_a + " -f " + list, 1, target_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            hash_a + " download complete\n" + hash_b + " download complete\n");
  EXPECT_EQ(ReadFile(fs::path(target_) / hash_a), "A");
  EXPECT_EQ(ReadFile(fs::path(target_) / hash_b), "B");
}

// Two at a time. Each call but the last is held until another one is in
// flight, so downloads overlap however fast they go; a third at once would
// be seen arriving while two are held. The pause before each call's end
// only widens that window: passing does not depend on it.
TEST_F(DownloadTest, RunsAtMostParallelDownloadsAtOnce) {
  const size_t kDownloads = 6;
  fake_.Handle(path_, [&](const fakes::RecordedCall& call) {
    // The last one may find the others done.
    if (call.index + 1 < kDownloads) {
      EXPECT_TRUE(fake_.AwaitOverlap(call, 2, std::chrono::seconds(20)))
          << "call " << call.index << " overlapped none";
    }
    return Reply::Stream(Chunks({"data"}))
        .WithPauses(
            {std::chrono::milliseconds(0), std::chrono::milliseconds(100)});
  });
  std::string args = "-t " + target_;
  for (size_t i = 0; i < kDownloads; ++i) args += " h" + std::to_string(i);
  RunResult r = Run(args, 2);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fake_.Calls(path_).size(), kDownloads);
  EXPECT_EQ(fake_.PeakInFlight(path_), 2u);
  EXPECT_EQ(Entries().size(), kDownloads);
}

// An interrupted download removes its partial file, keeps every other file
// and ends by the signal that interrupted it, as a shell sees (`$?` is
// 128 + the signal number) and a loop over downloads stops on.
TEST_F(DownloadTest, SignalRemovesPartialFile) {
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGINT", SIGINT},   {"SIGTERM", SIGTERM},
               {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
               {"SIGUSR1", SIGUSR1}, {"SIGALRM", SIGALRM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    fs::create_directories(target_);
    std::ofstream(fs::path(target_) / kHashB) << "earlier download";
    fake_.Script(path_, Reply::Stream(Chunks(std::vector<std::string>(
                                          100, std::string(1000, 'x'))))
                            .WithDelay(std::chrono::milliseconds(100)));
    // No core file of SIGQUIT in the test's directory.
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    rlimit no_core{0, core.rlim_max};
    setrlimit(RLIMIT_CORE, &no_core);
    RunResult r = Run("-t " + target_ + " " + kHashA, 4, "",
                      SignalOncePartial(target_, c.signal));
    setrlimit(RLIMIT_CORE, &core);
    EXPECT_EQ(r.signal, c.signal) << r.out << r.err;
    EXPECT_EQ(Entries(), std::vector<std::string>{kHashB});
    EXPECT_EQ(ReadFile(fs::path(target_) / kHashB), "earlier download");
  }
}

// The target directory is moved away while a download is in flight, and a
// link to another directory put in its place. The download in flight that
// fails or is interrupted leaves nothing in the moved directory, one that
// completes is kept there; the downloads after it are looked for, made
// and kept there too (a name that exists only behind the link is no
// reason to fail, one that exists in the moved directory is), and nothing
// is made through the link.
TEST_F(DownloadTest, TargetDirectoryMovedMidwayKeepsItsFilesTogether) {
  using Files = std::map<std::string, std::string>;
  const std::string moved = home_.Join("moved");
  const std::string elsewhere = home_.Join("elsewhere");
  const std::string whole = Sha256Hex("whole");
  const std::string after = Sha256Hex("after");
  // Downloaded after the move, one of them already in the target directory
  // and one only behind the link.
  const Files later = {{after, "after"}, {"taken", "new"}, {"decoy", "decoy"}};
  const Files behind_link = {{"decoy", "not this one"}};
  // Each file in `dir` with its content.
  auto contents = [](const std::string& dir) {
    Files files;
    for (const auto& e : fs::directory_iterator(dir)) {
      files[e.path().filename().string()] = ReadFile(e.path());
    }
    return files;
  };
  const struct {
    const char* name;
    std::string hash;
    Reply reply;
    int signal;  // sent once the moved directory holds a partial file
    Files left;  // in the moved directory
  } cases[] = {
      {"the stream fails",
       kHashA,
       Reply::Stream(Chunks({"part one"}),
                     grpc::Status(grpc::StatusCode::INTERNAL, "disk on fire")),
       0,
       {{after, "after"}, {"taken", "old"}, {"decoy", "decoy"}}},
      // The fake holds the rest until the client is gone.
      {"interrupted",
       kHashA,
       Reply::Stream(Chunks({"part one", "part two"}))
           .WithPauses({std::chrono::milliseconds(0), std::chrono::minutes(2)}),
       SIGTERM,
       {{"taken", "old"}}},
      {"completes",
       whole,
       Reply::Stream(Chunks({"who", "le"})),
       0,
       {{whole, "whole"},
        {after, "after"},
        {"taken", "old"},
        {"decoy", "decoy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target_);
    fs::remove_all(moved);
    fs::remove_all(elsewhere);
    fs::create_directories(target_);
    fs::create_directories(elsewhere);
    std::ofstream(fs::path(target_) / "taken") << "old";
    std::ofstream(fs::path(elsewhere) / "decoy") << "not this one";
    // The first download's partial file is made before its call.
    fake_.Handle(path_, [&](const fakes::RecordedCall& call) {
      const std::string hash =
          call.RequestAs<fe::EnvironmentObjectId>().sha256();
      if (hash == c.hash) {
        fs::rename(target_, moved);
        fs::create_directory_symlink(elsewhere, target_);
        return c.reply;
      }
      return Reply::Stream(Chunks({later.at(hash)}));
    });
    // One at a time, in this order: each later download starts after the
    // move.
    RunResult r =
        Run("-t " + target_ + " " + c.hash + " " + after + " taken decoy", 1,
            "", c.signal != 0 ? SignalOncePartial(moved, c.signal) : nullptr);
    if (c.signal != 0) {
      EXPECT_EQ(r.signal, c.signal) << r.out << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      for (const std::string& hash : {after, std::string("decoy")}) {
        EXPECT_NE(r.out.find(hash + " download complete\n"), std::string::npos)
            << r.out;
      }
      EXPECT_NE(r.err.find("taken download failed: " + target_ +
                           "/taken already exists\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(contents(moved), c.left);
    EXPECT_EQ(contents(elsewhere), behind_link);
  }
}

// `kelto objects download ... | true`: the first line printed meets a
// reader that went away; the downloads still in flight leave no partial
// file, and the process dies of SIGPIPE as a pipeline expects.
TEST_F(DownloadTest, ClosedOutputPipeRemovesPartialFiles) {
  const std::string content = "quick object";
  const std::string quick = Sha256Hex(content);
  fake_.Handle(path_, [&](const fakes::RecordedCall& call) {
    if (call.RequestAs<fe::EnvironmentObjectId>().sha256() == quick) {
      return Reply::Stream(Chunks({content}));
    }
    return Reply::Stream(Chunks(std::vector<std::string>(100, "slow")))
        .WithDelay(std::chrono::milliseconds(50));
  });
  RunResult r = Run("-t " + target_ + " " + kHashA + " " + quick + " " + kHashB,
                    3, "", nullptr, /*stdout_reader_gone=*/true);
  EXPECT_EQ(r.signal, SIGPIPE) << r.err;
  EXPECT_EQ(Entries(), std::vector<std::string>{quick});
  EXPECT_EQ(ReadFile(fs::path(target_) / quick), content);
}

// The same hash twice, both downloads at once: the first to finish takes
// the name, the second fails with the name taken instead of replacing it.
// Likewise a file that another program creates meanwhile stays.
TEST_F(DownloadTest, FileThatAppearsMeanwhileIsNotReplaced) {
  const std::string content = "the object";
  const std::string hash = Sha256Hex(content);
  const fs::path destination = fs::path(target_) / hash;
  fake_.Handle(path_, [&](const fakes::RecordedCall& call) {
    // Both streams are open before either sends a byte.
    EXPECT_TRUE(fake_.AwaitOverlap(call, 2, std::chrono::seconds(20)));
    return Reply::Stream(Chunks({content}));
  });
  // The run failed for the name taken, which holds `kept`.
  auto expect_name_taken = [&](const RunResult& r, const std::string& kept) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(hash + " download failed: " + destination.string() +
                              " already exists\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(Entries(), std::vector<std::string>{hash});
    EXPECT_EQ(ReadFile(destination), kept);
  };
  RunResult r = Run("-t " + target_ + " " + hash + " " + hash, 2);
  EXPECT_EQ(r.out,
            hash + " download complete\n" +
                e2e::ShellFailure(destination.string() + " already exists"));
  expect_name_taken(r, content);

  // Another program writes the name while the object streams in.
  fs::remove(destination);
  fake_.Handle(path_, [&](const fakes::RecordedCall&) {
    std::ofstream(destination) << "written meanwhile";
    return Reply::Stream(Chunks({content}));
  });
  expect_name_taken(Run("-t " + target_ + " " + hash, 2), "written meanwhile");
}

// Hash texts come from the command line or a list file as they are; the
// lines that show them escape what a terminal would act on.
TEST_F(DownloadTest, HashTextsAreShownEscaped) {
  const std::string title = "\x1b]0;owned\x07";  // retitles a terminal
  const std::string not_utf8 = "\xff\xfe";
  fake_.Handle(path_, [](const fakes::RecordedCall&) {
    return Reply::Stream(Chunks({"x"}));
  });
  std::ofstream(home_.Join("list")) << title << "\n" << not_utf8 << "\n";
  RunResult r = Run("-t " + target_ + " -f " + home_.Join("list"), 1);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.rfind("\\x1b]0;owned\\x07 download complete\n", 0), 0u)
      << r.out;
  EXPECT_EQ(r.err.rfind("\\xff\\xfe download failed: ", 0), 0u) << r.err;
  for (const std::string& text : {r.out, r.err}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07\xff"), std::string::npos) << text;
  }
}

// 300 downloads, 32 at a time, under a limit of 56 open descriptors: each
// download in flight holds one descriptor, for its file, besides the
// command's own (44 in all at that parallelism, the limit leaving room
// for a dozen more), so every one completes. The first 32 calls are held
// until all of them are in flight.
TEST_F(DownloadTest, BulkDownloadsFitASmallDescriptorLimit) {
  constexpr int kDownloads = 300, kParallel = 32;
  fake_.Handle(path_, [&](const fakes::RecordedCall& call) {
    if (call.index < kParallel) {
      EXPECT_TRUE(fake_.AwaitOverlap(call, kParallel, std::chrono::seconds(20)))
          << "call " << call.index << " did not see all the others";
    }
    const std::string hash = call.RequestAs<fe::EnvironmentObjectId>().sha256();
    return Reply::Stream(Chunks({hash, "!"}));
  });
  testutil::RunOptions options;
  options.args = {"objects", "download", "-p", std::to_string(kParallel),
                  "-t",      target_};
  for (int i = 0; i < kDownloads; ++i) {
    options.args.push_back(fmt::format("h{:03}", i));
  }
  options.home = home_.path();
  options.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
                 {"KELTO_PLAINTEXT", "true"},
                 {"KELTO_AUTH_TOKEN", "token-1"}};
  options.open_files_limit = 56;
  RunResult r = testutil::RunBinary(testutil::KeltoBinary(), options);
  const std::string first_failure = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(r.exit_code, 0) << first_failure;
  EXPECT_EQ(first_failure, "");
  EXPECT_EQ(fake_.PeakInFlight(path_), size_t{kParallel});
  std::vector<std::string> names = Entries();
  EXPECT_EQ(names.size(), size_t{kDownloads});
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFile(fs::path(target_) / name), name + "!");
  }
}

// Under a limit of open descriptors too tight for the gRPC library to
// start, the downloads fail with a named error before the library is
// started, which would abort the program; nothing is left behind.
TEST_F(DownloadTest, TooFewDescriptorsForAConnectionIsANamedError) {
  fake_.Handle(path_, [](const fakes::RecordedCall&) {
    return Reply::Stream(Chunks({"x"}));
  });
  const std::vector<std::string> commands[] = {
      {"objects", "download", "-t", target_, "a1"},
      {"yara", "download", "-t", target_},
  };
  for (const std::vector<std::string>& command : commands) {
    for (uint64_t limit : {7, 8, 9}) {
      SCOPED_TRACE(command[0] + " under ulimit -n " + std::to_string(limit));
      testutil::RunOptions options;
      options.args = command;
      options.home = home_.path();
      options.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
                     {"KELTO_PLAINTEXT", "true"},
                     {"KELTO_AUTH_TOKEN", "token-1"},
                     {"KELTO_ENVIRONMENT_ID", "env1"}};
      options.open_files_limit = limit;
      RunResult r = testutil::RunBinary(testutil::KeltoBinary(), options);
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "Error running kelto: grpc.Dial(" + fake_.address() +
                           ", false, true): too many open files (a "
                           "connection needs 5 free descriptors)\n");
      EXPECT_TRUE(Entries().empty());
    }
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

// Under an address-space limit: 32 slow downloads at once, every worker
// and the library's threads alive together, all complete in 1.5 GB and in
// 600 MB (small thread stacks, few allocator arenas).
TEST_F(DownloadTest, SlowDownloadsAllCompleteUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves the address space for itself";
#endif
  fake_.Handle(path_, [](const fakes::RecordedCall& call) {
    const std::string hash = call.RequestAs<fe::EnvironmentObjectId>().sha256();
    return Reply::Stream(Chunks(std::vector<std::string>(4, hash)))
        .WithDelay(std::chrono::milliseconds(100));
  });
  std::vector<std::string> hashes;
  std::map<std::string, std::string> content;
  for (int i = 0; i < 32; ++i) {
    hashes.push_back(fmt::format("h{:02}", i));
    for (int chunk = 0; chunk < 4; ++chunk)
      content[hashes.back()] += hashes.back();
  }
  for (const char* kib : {"1500000", "600000"}) {
    SCOPED_TRACE(std::string("ulimit -v ") + kib);
    testutil::RunOptions options = UnderAddressLimit(kib, hashes);
    RunResult r = testutil::RunBinary("/bin/sh", options);
    EXPECT_EQ(ExpectEndUnderAddressLimit(r, content), 32u) << r.err;
  }
}

// Receiving reuses the heap memory of the message before: a process that
// handed it back to the system after each chunk would fault the pages of
// the next chunk in again, some 20 to 70 faults per MiB. The faults of a
// long stream less those of a short one (start-up, buffers made once) show
// it.
TEST_F(DownloadTest, ReceivingKeepsItsHeapMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own ways";
#endif
  // Faults of a run that downloads `mib` chunks of 1 MiB.
  auto faults_of = [&](int mib) -> long {
    std::vector<fe::ObjectChunk> chunks(mib);
    hashes::Sha256 sha;
    for (int i = 0; i < mib; ++i) {
      chunks[i].set_data(std::string(1 << 20, static_cast<char>(i)));
      sha.Update(chunks[i].data());
    }
    const std::string hash = testutil::DigestText(sha.Finish());
    fake_.Script(path_, Reply::Stream(chunks));
    chunks.clear();
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    RunResult r = Run("-t " + target_ + " " + hash);
    getrusage(RUSAGE_CHILDREN, &after);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::file_size(fs::path(target_) / hash), size_t(mib) << 20);
    fs::remove(fs::path(target_) / hash);
    return after.ru_minflt - before.ru_minflt;
  };
  // The allocator's own adjustments make its trimming come and go from run
  // to run; two long runs rarely both escape it.
  const long short_run = faults_of(32);
  const long long_run = std::max(faults_of(160), faults_of(160));
  EXPECT_LT(long_run - short_run, 12 * (160 - 32))
      << "32 MiB: " << short_run << " faults, 160 MiB: " << long_run;
}

// A download that runs out of memory fails alone: its line says so and
// leaves no partial file, the others complete, and the run ends with its
// usual report and status. The program runs with the allocations of a
// large chunk failing (a fault preloaded into it).
TEST_F(DownloadTest, OutOfMemoryFailsThatDownloadAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's library must be the first one loaded";
#endif
  const std::vector<std::string> large(3, std::string(3 << 20, 'L'));
  const std::string large_hash = Sha256Hex(large[0] + large[1] + large[2]);
  const std::string small_a = Sha256Hex("small a");
  const std::string small_b = Sha256Hex("small b");
  fake_.Handle(path_, [&](const fakes::RecordedCall& call) {
    const std::string hash = call.RequestAs<fe::EnvironmentObjectId>().sha256();
    if (hash == large_hash) return Reply::Stream(Chunks(large));
    return Reply::Stream(Chunks({hash == small_a ? "small a" : "small b"}));
  });
  const testutil::AllocFault fault{.min_size = 2 << 20, .max_size = 64 << 20};
  RunResult r =
      e2e::RunKelto(home_.path(),
                    "objects download -t " + target_ + " " + small_a + " " +
                        large_hash + " " + small_b,
                    {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
                     {"KELTO_PARALLEL", "2"},
                     {"LD_PRELOAD", KELTO_ALLOC_FAULT_PRELOAD},
                     {testutil::FailAllocationsEnvName(),
                      testutil::FailAllocationsEnvValue(fault)}});
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(large_hash + " download failed: out of memory\n"),
            std::string::npos)
      << r.err;
  for (const std::string& hash : {small_a, small_b}) {
    EXPECT_NE(r.out.find(hash + " download complete\n"), std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find(e2e::ShellFailure("out of memory")), std::string::npos)
      << r.out;
  std::vector<std::string> want = {small_a, small_b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(), want);
}

// Under an address-space limit of 600 MB, 32 downloads of 2 MiB at once,
// at the default parallelism and at 32, all complete: threads and heap
// arenas leave room for every worker and its buffers. Where the buffers
// of some downloads cannot be had, those downloads fail by name ("out of
// memory") and leave no partial file, every other one completes or fails
// with its reason, and the run ends with its report and status. A real
// limit that tight fails the gRPC library's own allocations as soon as the
// program's, and the library then ends the process (by an abort or a
// fault, reporting nothing), so in that row every fifth allocation of a
// chunk's size fails instead (a fault preloaded into the program) while
// the limit stays.
TEST_F(DownloadTest, OutOfMemoryUnderAnAddressSpaceLimitIsNoCrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves the address space for itself";
#endif
  std::map<std::string, std::vector<std::string>> chunks;
  std::map<std::string, std::string> content;
  std::vector<std::string> hashes;
  for (int i = 0; i < 32; ++i) {
    std::vector<std::string> two = {
        std::string(1 << 20, 'a' + i % 26),
        std::string(1 << 20, 'A' + i % 26) + std::to_string(i)};
    hashes.push_back(Sha256Hex(two[0] + two[1]));
    content[hashes.back()] = two[0] + two[1];
    chunks[hashes.back()] = std::move(two);
  }
  fake_.Handle(path_, [&](const fakes::RecordedCall& call) {
    const std::string hash = call.RequestAs<fe::EnvironmentObjectId>().sha256();
    return Reply::Stream(Chunks(chunks[hash]))
        .WithDelay(std::chrono::milliseconds(50));
  });
  const struct {
    const char* name;
    const char* parallel;
    bool buffers_fail;
  } cases[] = {
      {"parallel 8", "8", false},
      {"parallel 32", "32", false},
      {"parallel 32, every fifth chunk buffer failing", "32", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RunOptions options =
        UnderAddressLimit("600000", hashes, c.parallel);
    if (c.buffers_fail) {
      const testutil::AllocFault fault{
          .min_size = 1 << 20, .max_size = 64 << 20, .every = 5};
      options.env[testutil::FailAllocationsEnvName()] =
          testutil::FailAllocationsEnvValue(fault);
      options.env["LD_PRELOAD"] = KELTO_ALLOC_FAULT_PRELOAD;
    }
    RunResult r = testutil::RunBinary("/bin/sh", options);
    const size_t complete = ExpectEndUnderAddressLimit(r, content);
    if (!c.buffers_fail) {
      EXPECT_EQ(complete, content.size()) << r.err;
      continue;
    }
    EXPECT_NE(r.err.find(" download failed: out of memory\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace kelto::objects
