// The objects commands' workers when an allocation fails: that item fails
// with "out of memory" and leaves nothing behind, and the other items go
// on. In-process, with chosen allocations failing; and in the kelto
// program run afresh for each allocation that fails, where what the
// workers use is set up for the first time in the run, as it is for real.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/concurrency/thread.h"
#include "base/file/directory.h"
#include "cli/internal/objects/detonate.h"
#include "cli/internal/objects/download.h"
#include "cli/internal/objects/download_test_content.h"
#include "cli/internal/objects/upload_job.h"
#include "cli/internal/settings.h"
#include "intake/httpintake/client/client.h"
#include "testing/alloc_fault/alloc_fault.h"
#include "testing/alloc_fault/fail_in_turn.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/httpfake/intake_server.h"
#include "testing/output_room.h"
#include "testing/run_binary.h"
#include "testing/sha256_hex.h"

namespace kelto::objects {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
namespace fs = std::filesystem;
using fakes::FakeFrontend;
using fakes::Reply;
using testutil::AllocFault;
using testutil::FailAllocations;
using testutil::OnlyTheNth;
using testutil::OutputRoom;
using testutil::RunResult;

// Any allocation of the workers, but not of the RPC library: it ends the
// process when one fails. The workers are the threads other than the one
// that starts them. Once it has failed, the cryptography library, which
// allocates with the C library's allocator, finds no memory either.
const AllocFault kAnyOfTheWorkers{.min_size = 0,
                                  .max_size = SIZE_MAX,
                                  .every = INT_MAX,
                                  .other_threads_only = true,
                                  .spared_library = "libgrpc",
                                  .starved_library = "libcrypto"};

// The kelto program with `args`, in `home`, talking plaintext with a token
// to the fakes that `env` names, with two workers.
testutil::RunOptions Kelto(const testutil::TempDir& home,
                           std::vector<std::string> args,
                           std::map<std::string, std::string> env) {
  testutil::RunOptions options;
  options.args = std::move(args);
  options.home = home.path();
  options.env = std::move(env);
  options.env["KELTO_PLAINTEXT"] = "true";
  options.env["KELTO_AUTH_TOKEN"] = "token-1";
  options.env["KELTO_PARALLEL"] = "2";
  return options;
}

// A run of the program that ended by itself, with nothing thrown out of
// its workers.
void ExpectNoCrash(const RunResult& r) {
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.signal, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
}

// The rest of the line of `text` after the first `start`, or empty.
// Lines of the workers and of the library's log may run into each other,
// so `start` may come after the beginning of its line.
std::string LineAfter(const std::string& text, const std::string& start) {
  const size_t at = text.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

// Runs `options` with each allocation of the workers failing in turn
// (testutil::FailEachAllocationInTurn): every run ends by itself and
// passes `check`, and some allocation was failed.
// `workers` narrows the allocations to those of a range of sizes.
void FailEachAllocationOfTheWorkers(
    const testutil::RunOptions& options,
    const std::function<void(const RunResult&)>& check,
    const AllocFault& workers = kAnyOfTheWorkers) {
  const testutil::InTurn in_turn = testutil::FailEachAllocationInTurn(
      testutil::KeltoBinary(), options, workers,
      [&](long n, const RunResult& r) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ExpectNoCrash(r);
        check(r);
      });
  EXPECT_GT(in_turn.allocations, 10);
  EXPECT_GT(in_turn.failed, 0);
}

// Whether an item failed for want of memory: "out of memory", or a step
// that found none ("could not start a worker: out of memory"), or a hash
// that the cryptography library, finding none itself, could not start.
bool ForWantOfMemory(const std::string& reason) {
  return reason.ends_with("out of memory") ||
         reason.find("the cryptography library could not start the digest") !=
             std::string::npos;
}

// How many times `what` occurs in `text`.
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

class DownloadOutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) parts_.push_back(std::string(1 << 20, 'a' + i));
    std::string whole;
    for (const std::string& p : parts_) whole += p;
    hash_ = testutil::Sha256Hex(whole);
    fake_.Handle(path_, [this](const fakes::RecordedCall&) {
      return Reply::Stream(testcontent::Chunks(parts_));
    });
    channel_ = fake_.NewChannel();
    errors::Result<file::Directory> target =
        file::Directory::Open(target_.path());
    ASSERT_TRUE(target.ok()) << target.error().Message();
    target_dir_.emplace(std::move(*target));
  }

  // Downloads on this thread, as a worker does, with `fault` armed.
  errors::Error Download(const AllocFault& fault, long* matched = nullptr) {
    FailAllocations fail(fault);
    errors::Error e = concurrency::CatchOutOfMemory(
        [&] { return DownloadFile(auth_, *channel_, hash_, *target_dir_); });
    if (matched != nullptr) *matched = fail.matched();
    return e;
  }

  const std::string path_ = FakeFrontend::Path("Objects/GetObject");
  std::vector<std::string> parts_;
  std::string hash_;
  FakeFrontend fake_;
  std::shared_ptr<grpc::Channel> channel_;
  cli::CallAuth auth_;
  testutil::TempDir target_;
  std::optional<file::Directory> target_dir_;
};

// The largest allocations of a download are the chunks it receives into:
// when there is no memory for them, the download fails with its reason and
// no partial file stays; once there is, the next download completes.
TEST_F(DownloadOutOfMemoryTest, NoMemoryForTheChunks) {
  errors::Error e = Download(
      {.min_size = 512 * 1024, .max_size = SIZE_MAX, .this_thread_only = true});
  EXPECT_EQ(e.Message(), "out of memory");
  EXPECT_TRUE(fs::is_empty(target_.path()));
  ASSERT_EQ(fake_.AwaitEnded(path_, 1, std::chrono::seconds(20)).size(), 1u);

  EXPECT_TRUE(Download({}).ok());
  EXPECT_TRUE(fs::exists(fs::path(target_.path()) / hash_));
}

// Whichever allocation of the downloading thread fails, the download
// either goes on without what it could not have (the hashing thread) or
// fails with "out of memory"; it never crashes and never leaves a partial
// file. The RPC library's own allocations are spared: it ends the process
// when one fails.
TEST_F(DownloadOutOfMemoryTest, AnyAllocationOfTheWorkerFails) {
  const AllocFault every_one{.min_size = 0,
                             .max_size = SIZE_MAX,
                             .every = INT_MAX,
                             .this_thread_only = true,
                             .spared_library = "libgrpc"};
  long allocations = 0;
  ASSERT_TRUE(Download(every_one, &allocations).ok());
  ASSERT_GT(allocations, 10);
  fs::remove(fs::path(target_.path()) / hash_);
  int failed = 0;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " +
                 std::to_string(allocations));
    const AllocFault nth = OnlyTheNth(every_one, n);
    errors::Error e = Download(nth);
    if (e.ok()) {
      EXPECT_TRUE(fs::exists(fs::path(target_.path()) / hash_));
      fs::remove(fs::path(target_.path()) / hash_);
    } else {
      ++failed;
      EXPECT_TRUE(errors::Is(e, concurrency::ErrOutOfMemory)) << e.Message();
    }
    EXPECT_TRUE(fs::is_empty(target_.path()));
  }
  EXPECT_GT(failed, 0);
}

// The same in the program, over two downloads at once: whichever
// allocation of its workers fails, each download completes whole or fails
// for want of memory, no partial file stays, and the exit status says
// whether one failed.
TEST(ProgramOutOfMemoryTest, AnyAllocationOfTheDownloadWorkersFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's library must be the first one loaded";
#endif
  std::map<std::string, std::vector<std::string>> chunks;
  for (const std::string name : {"first", "second"}) {
    std::vector<std::string> two = {name + " object", " in two chunks"};
    chunks[testutil::Sha256Hex(two[0] + two[1])] = two;
  }
  FakeFrontend fake;
  fake.Handle(
      FakeFrontend::Path("Objects/GetObject"),
      [&](const fakes::RecordedCall& call) {
        return Reply::Stream(testcontent::Chunks(
            chunks[call.RequestAs<fe::EnvironmentObjectId>().sha256()]));
      });
  testutil::TempDir home;
  const fs::path target = fs::path(home.path()) / "target";
  fs::create_directory(target);
  std::vector<std::string> args = {"objects", "download", "-t", target};
  for (const auto& [hash, _] : chunks) args.push_back(hash);
  FailEachAllocationOfTheWorkers(
      Kelto(home, args,
            {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake.address()}}),
      [&](const RunResult& r) {
        int out_of_memory = 0;
        for (const auto& [hash, content] : chunks) {
          const bool complete =
              r.out.find(hash + " download complete\n") != std::string::npos;
          const std::string reason =
              LineAfter(r.err, hash + " download failed: ");
          const bool failed = ForWantOfMemory(reason);
          EXPECT_TRUE(failed || reason.empty()) << reason;
          EXPECT_NE(complete, failed) << r.out << r.err;
          out_of_memory += failed;
          std::ifstream file(target / hash, std::ios::binary);
          std::stringstream kept;
          kept << file.rdbuf();
          EXPECT_EQ(kept.str(), complete ? content[0] + content[1] : "");
          fs::remove(target / hash);
        }
        EXPECT_EQ(r.exit_code, out_of_memory == 0 ? 0 : 1) << r.out << r.err;
        EXPECT_TRUE(fs::is_empty(target));
        fs::remove_all(target);
        fs::create_directory(target);
      });
}

// Each file's first pass hashes through a buffer of 1 MiB, the largest
// allocation of an upload. A slot that finds no memory for it gives the
// file back and ends while other slots run, and another slot uploads it;
// the last slot's failures are the files' own: on one slot, when every
// other buffer finds no memory, those files fail with "out of memory" and
// are named in the summary, and the others upload.
TEST(UploadOutOfMemoryTest, NoMemoryForTheHashingBuffer) {
  struct Case {
    std::string name;
    int parallel;
    AllocFault fault;
    // Files that fail.
    int failed;
  };
  const AllocFault buffer{.min_size = 1 << 20, .max_size = 1 << 20};
  AllocFault every_other = buffer;
  every_other.every = 2;
  AllocFault once = buffer;
  once.once = true;
  const Case cases[] = {
      {"one slot, every other buffer", 1, every_other, 4},
      {"four slots, one buffer", 4, once, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    testutil::TempDir dir;
    fs::create_directory(dir.Join("d"));
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
      paths.push_back(dir.Join("d/f" + std::to_string(i)));
      std::ofstream(paths.back()) << "content " << i;
    }
    std::unique_ptr<httpintake::Client> client =
        httpintake::Client::New(server.BaseURL());
    UploadOptions options;
    options.asset = "tok";
    options.parallel = c.parallel;
    std::ostringstream out, err;
    errors::Error result;
    int failed_allocations = 0;
    {
      FailAllocations fail(c.fault);
      result = ObjectsUpload(options, {dir.Join("d")}, *client, out, err);
      failed_allocations = fail.failed();
    }
    EXPECT_EQ(failed_allocations, c.parallel == 1 ? c.failed : 1);
    int uploaded = 0;
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      const bool done =
          out.str().find("Uploaded file \"" + path + "\"") != std::string::npos;
      const bool out_of_memory =
          err.str().find("uploadFile(\"" + path + "\"): out of memory\n") !=
          std::string::npos;
      EXPECT_NE(done, out_of_memory) << out.str() << err.str();
      uploaded += done;
      if (out_of_memory) {
        EXPECT_NE(result.Message().find("\"" + path + "\""), std::string::npos)
            << result.Message();
      }
    }
    EXPECT_EQ(uploaded, 8 - c.failed);
    if (c.failed > 0) {
      EXPECT_EQ(result.Message().rfind("failed to upload paths: ", 0), 0u)
          << result.Message();
    } else {
      EXPECT_TRUE(result.ok()) << result.Message();
      EXPECT_EQ(err.str(), "");
    }
    EXPECT_EQ(server.Uploads().size(), static_cast<size_t>(uploaded));
  }
}

// Whichever allocation of the program's uploading workers of a size from
// `min_size` to `max_size` fails, each file fails once, for want of
// trusted certificates or of memory, and is named in the summary. The
// workers hash each file, encode its request and read the trusted
// certificates (none: an empty file), and stop there, before any request
// goes out over HTTPS. Past that point, the reply's JSON document
// allocates as it is destroyed, which ends the process when that
// allocation fails. Each of the several hundred allocations fails in
// turn, since what a set-up that a worker could meet leaves behind can
// turn on one of them: one of the first allocations of the cryptography
// library's look-up of its digests, failing while the other worker waits
// for that look-up, leaves the other to fail without naming the want of
// memory. The tests below split them by size, a third or so each, so that
// each part runs within the time bound on a busy machine.
void FailEachUploadWorkersAllocation(size_t min_size, size_t max_size) {
  testutil::FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  testutil::TempDir home;
  std::ofstream(home.Join("roots.pem")).close();
  fs::create_directory(home.Join("d"));
  const std::vector<std::string> paths = {"d/f0", "d/f1"};
  for (const std::string& path : paths) {
    std::ofstream(home.Join(path)) << "content of " << path;
  }
  const std::string no_roots =
      " POST \"/v2021.05/upload\": failed to read SystemCertPool: no trusted "
      "certificates found";
  testutil::RunOptions options = Kelto(
      home, {"objects", "upload", "--asset", "tok", "--attempts", "1", "d"},
      {{"KELTO_INTAKE_SERVER_ADDRESS",
        "https://127.0.0.1:" + std::to_string(server.port())},
       {"SSL_CERT_FILE", home.Join("roots.pem")}});
  options.unset_env = {"SSL_CERT_DIR"};
  AllocFault workers = kAnyOfTheWorkers;
  workers.min_size = min_size;
  workers.max_size = max_size;
  FailEachAllocationOfTheWorkers(
      options,
      [&](const RunResult& r) {
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(
            r.out.rfind("Error running kelto: failed to upload paths: ", 0), 0u)
            << r.out;
        for (const std::string& path : paths) {
          const std::string reason =
              LineAfter(r.err, "uploadFile(\"" + path + "\"): ");
          EXPECT_TRUE(reason.ends_with(no_roots) || ForWantOfMemory(reason))
              << r.err;
          EXPECT_NE(r.out.find("\"" + path + "\""), std::string::npos) << r.out;
        }
      },
      workers);
  EXPECT_TRUE(server.Instructions().empty());
}

TEST(ProgramOutOfMemoryTest, AnyAllocationOfTheUploadWorkersBelow32BytesFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's library must be the first one loaded";
#endif
  FailEachUploadWorkersAllocation(0, 31);
}

TEST(ProgramOutOfMemoryTest,
     AnyAllocationOfTheUploadWorkersOf32To39BytesFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's library must be the first one loaded";
#endif
  FailEachUploadWorkersAllocation(32, 39);
}

TEST(ProgramOutOfMemoryTest, AnyAllocationOfTheUploadWorkersFrom40BytesFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's library must be the first one loaded";
#endif
  FailEachUploadWorkersAllocation(40, SIZE_MAX);
}

// Each of `hashes` has both of its lines in `text`, the first for `verb`
// ("Triggering"), the second a success or a failure for want of memory;
// returns how many failed so.
int ExpectEachHashEnds(const std::vector<std::string>& hashes,
                       const std::string& verb, const std::string& text) {
  int succeeded = 0;
  for (const std::string& hash : hashes) {
    EXPECT_NE(
        text.find("--- " + verb + " Detonation for Hash: [" + hash + "]\n"),
        std::string::npos)
        << text;
    succeeded += Occurrences(
        text, "SUCCESS: Report at " + DetonationReportLink(hash) + "\n");
  }
  const int out_of_memory = Occurrences(text, "FAILURE: out of memory\n");
  EXPECT_EQ(succeeded + out_of_memory, static_cast<int>(hashes.size())) << text;
  return out_of_memory;
}

// Whichever allocation of the detonating workers fails, each hash gets
// both of its lines and either succeeds or fails with "out of memory": a
// line that finds no memory is printed later, and nothing leaves the
// workers. The RPC library's own allocations are spared: it ends the
// process when one fails.
TEST(DetonateOutOfMemoryTest, AnyAllocationOfTheWorkersFails) {
  FakeFrontend fake;
  fake.Handle(FakeFrontend::Path("Objects/CreateDetonation"),
              [](const fakes::RecordedCall&) {
                return Reply::Ok(orrindale::api::Detonation());
              });
  std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
  cli::CallAuth auth;
  const std::vector<std::string> hashes = {testutil::Sha256Hex("a"),
                                           testutil::Sha256Hex("b")};
  auto detonate = [&](const AllocFault& fault, std::string* text,
                      long* matched = nullptr) {
    OutputRoom room(1 << 16);
    std::ostream out(&room);
    errors::Error e;
    {
      FailAllocations fail(fault);
      e = DetonateHashes(auth, *channel, hashes, /*retrieve=*/false,
                         /*parallel=*/2, out, out);
      if (matched != nullptr) *matched = fail.matched();
    }
    *text = room.str();
    return e;
  };
  const AllocFault every_one{.min_size = 0,
                             .max_size = SIZE_MAX,
                             .every = INT_MAX,
                             .other_threads_only = true,
                             .spared_library = "libgrpc"};
  long allocations = 0;
  std::string text;
  ASSERT_TRUE(detonate(every_one, &text, &allocations).ok()) << text;
  ASSERT_GT(allocations, 10);
  int failed = 0;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " +
                 std::to_string(allocations));
    const AllocFault nth = OnlyTheNth(every_one, n);
    errors::Error e = detonate(nth, &text);
    if (!e.ok()) {
      ++failed;
      EXPECT_TRUE(errors::Is(e, concurrency::ErrOutOfMemory)) << e.Message();
    }
    const int out_of_memory = ExpectEachHashEnds(hashes, "Triggering", text);
    EXPECT_EQ(e.ok(), out_of_memory == 0) << text;
  }
  EXPECT_GT(failed, 0);
}

// The same in the program, run afresh for each allocation that fails,
// triggering and retrieving; the exit status says whether a hash failed.
TEST(ProgramOutOfMemoryTest, AnyAllocationOfTheDetonateWorkersFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's library must be the first one loaded";
#endif
  FakeFrontend fake;
  for (const char* method :
       {"Objects/CreateDetonation", "Objects/GetDetonation"}) {
    fake.Handle(FakeFrontend::Path(method), [](const fakes::RecordedCall&) {
      return Reply::Ok(orrindale::api::Detonation());
    });
  }
  const std::vector<std::string> hashes = {testutil::Sha256Hex("a"),
                                           testutil::Sha256Hex("b")};
  const struct {
    std::vector<std::string> flags;
    std::string verb;
  } cases[] = {{{}, "Triggering"}, {{"-r"}, "Retrieving"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    testutil::TempDir home;
    std::vector<std::string> args = {"objects", "detonate"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), hashes.begin(), hashes.end());
    FailEachAllocationOfTheWorkers(
        Kelto(home, args,
              {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake.address()}}),
        [&](const RunResult& r) {
          const int out_of_memory = ExpectEachHashEnds(hashes, c.verb, r.out);
          EXPECT_EQ(r.exit_code, out_of_memory == 0 ? 0 : 1) << r.out << r.err;
        });
  }
}

}  // namespace
}  // namespace kelto::objects
