// The yara upload's workers when an allocation fails, in-process with
// chosen allocations failing: that rule fails with "out of memory", listed
// among the failures like any other, and the other rules go on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/internal/settings.h"
#include "cli/internal/yara/upload.h"
#include "testing/alloc_fault/alloc_fault.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/output_room.h"
#include "testing/run_binary.h"

namespace kelto::cli::yara {
namespace {

using fakes::FakeFrontend;
using fakes::Reply;
using testutil::AllocFault;
using testutil::FailAllocations;
using testutil::OnlyTheNth;
using testutil::OutputRoom;

// Whichever allocation of the uploading workers fails, each rule is listed
// once among the failures, with the server's refusal or with "out of
// memory", and the run ends with its summary: nothing leaves the workers.
// The RPC library's own allocations are spared: it ends the process when
// one fails.
TEST(YaraUploadOutOfMemoryTest, AnyAllocationOfTheWorkersFails) {
  FakeFrontend fake;
  fake.Handle(
      FakeFrontend::Path("Rules/CreateRule"), [](const fakes::RecordedCall&) {
        return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT, "refused");
      });
  std::shared_ptr<grpc::Channel> channel = fake.NewChannel();
  CallAuth auth;
  testutil::TempDir dir;
  const std::string path = dir.Join("rules.yar");
  std::ofstream(path) << "rule first { condition: true }\n"
                         "rule second { condition: false }\n";
  auto upload = [&](const AllocFault& fault, std::string* failures,
                    long* matched = nullptr) {
    OutputRoom out_room(1 << 16), err_room(1 << 16);
    std::ostream out(&out_room), err(&err_room);
    errors::Error e;
    {
      FailAllocations fail(fault);
      e = UploadRuleFiles(auth, channel, "env1", {}, /*attempts=*/0,
                          /*workers=*/2, /*recursive=*/false, {path}, out, err);
      if (matched != nullptr) *matched = fail.matched();
    }
    *failures = err_room.str();
    return e;
  };
  const AllocFault every_one{.min_size = 0,
                             .max_size = SIZE_MAX,
                             .every = INT_MAX,
                             .other_threads_only = true,
                             .spared_library = "libgrpc"};
  const std::string summary =
      "upload incomplete: 2 rules failed, 0 files could not be read or parsed";
  long allocations = 0;
  std::string failures;
  ASSERT_EQ(upload(every_one, &failures, &allocations).Message(), summary)
      << failures;
  ASSERT_GT(allocations, 10);
  int out_of_memory = 0;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " +
                 std::to_string(allocations));
    const AllocFault nth = OnlyTheNth(every_one, n);
    EXPECT_EQ(upload(nth, &failures).Message(), summary);
    std::istringstream lines(failures);
    std::vector<std::string> listed;
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    ASSERT_EQ(listed.size(), 2u) << failures;
    for (const std::string& line : listed) {
      const bool refused = line.find("refused") != std::string::npos;
      const std::string tail = "]: out of memory";
      const bool no_memory =
          line.size() > tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
      EXPECT_NE(refused, no_memory) << line;
      out_of_memory += no_memory;
    }
    EXPECT_EQ(listed[0].rfind("[" + path + " - Rule: \"first\"]: ", 0), 0u)
        << failures;
    EXPECT_EQ(listed[1].rfind("[" + path + " - Rule: \"second\"]: ", 0), 0u)
        << failures;
  }
  EXPECT_GT(out_of_memory, 0);
}

}  // namespace
}  // namespace kelto::cli::yara
