// `DownloadFile` in-process against the fake frontend, for what needs a
// short stall limit.
#include "cli/internal/objects/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/run_binary.h"

namespace kelto::objects {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;

std::vector<fe::ObjectChunk> Chunks(const std::vector<std::string>& parts) {
  std::vector<fe::ObjectChunk> out;
  for (const std::string& p : parts) out.emplace_back().set_data(p);
  return out;
}

// A stream that stops bringing bytes is given up once the stall limit has
// passed without one, whether it sends nothing at all or keeps sending
// empty chunks; nothing is left in the target directory.
TEST(DownloadFileTest, GivesUpOnStreamWithoutBytes) {
  struct Case {
    std::string name;
    Reply reply;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"one chunk, then silence", Reply::Stream(Chunks({"first bytes", "more"}))
                                      .WithDelay(std::chrono::seconds(30))});
  cases.push_back({"empty chunks without end",
                   Reply::Stream(Chunks(std::vector<std::string>(1000, "")))
                       .WithDelay(std::chrono::milliseconds(20))});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFrontend fake;
    fake.Script(FakeFrontend::Path("Objects/GetObject"), std::move(c.reply));
    std::unique_ptr<fe::Objects::Stub> stub =
        fe::Objects::NewStub(fake.NewChannel());
    testutil::TempDir target;
    cli::CallAuth auth;
    errors::Error err =
        DownloadFile(auth, *stub, std::string(64, 'b'), target.path(),
                     std::chrono::milliseconds(300));
    EXPECT_EQ(
        err.Message().rfind("io.Copy(" + target.path() + "/_inprogress", 0), 0u)
        << err.Message();
    EXPECT_TRUE(err.Message().ends_with("): no data received for 300ms"))
        << err.Message();
    EXPECT_TRUE(fs::is_empty(target.path()));
  }
}

}  // namespace
}  // namespace kelto::objects
