// The objects commands' workers when an allocation fails, in-process with
// chosen allocations failing: that item fails with "out of memory" and
// leaves nothing behind, and the other items go on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/concurrency/thread.h"
#include "cli/internal/objects/detonate.h"
#include "cli/internal/objects/download.h"
#include "cli/internal/objects/download_test_content.h"
#include "cli/internal/objects/upload_job.h"
#include "cli/internal/settings.h"
#include "intake/httpintake/client/client.h"
#include "testing/alloc_fault/alloc_fault.h"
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
  }

  // Downloads on this thread, as a worker does, with `fault` armed.
  errors::Error Download(const AllocFault& fault, long* matched = nullptr) {
    FailAllocations fail(fault);
    errors::Error e = concurrency::CatchOutOfMemory(
        [&] { return DownloadFile(auth_, *channel_, hash_, target_.path()); });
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

// Each file's first pass hashes through a buffer of 1 MiB, the largest
// allocation of an upload. When every other one fails, those files fail
// with "out of memory" and are named in the summary; the others upload.
TEST(UploadOutOfMemoryTest, NoMemoryForTheHashingBuffer) {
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
  options.parallel = 4;
  std::ostringstream out, err;
  errors::Error result;
  int failed = 0;
  {
    FailAllocations fail(
        {.min_size = 1 << 20, .max_size = 1 << 20, .every = 2});
    result = ObjectsUpload(options, {dir.Join("d")}, *client, out, err);
    failed = fail.failed();
  }
  EXPECT_EQ(failed, 4);
  int uploaded = 0;
  std::string named;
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
  EXPECT_EQ(uploaded, 8 - failed);
  EXPECT_EQ(result.Message().rfind("failed to upload paths: ", 0), 0u)
      << result.Message();
  EXPECT_EQ(server.Uploads().size(), static_cast<size_t>(uploaded));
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
                         /*parallel=*/2, out);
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
    int succeeded = 0;
    for (const std::string& hash : hashes) {
      EXPECT_NE(
          text.find("--- Triggering Detonation for Hash: [" + hash + "]\n"),
          std::string::npos)
          << text;
      succeeded +=
          text.find("SUCCESS: Report at " + DetonationReportLink(hash) +
                    "\n") != std::string::npos;
    }
    int out_of_memory = 0;
    for (size_t at = text.find("FAILURE: out of memory\n");
         at != std::string::npos;
         at = text.find("FAILURE: out of memory\n", at + 1)) {
      ++out_of_memory;
    }
    EXPECT_EQ(succeeded + out_of_memory, 2) << text;
    EXPECT_EQ(e.ok(), out_of_memory == 0) << text;
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace kelto::objects
