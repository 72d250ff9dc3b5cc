// The yara upload's workers when an allocation fails: that rule fails with
// "out of memory", listed among the failures like any other, and the other
// rules go on. In-process, with chosen allocations failing; and in the
// kelto program run afresh for each allocation that fails, where what the
// workers use is set up for the first time in the run, as it is for real.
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
#include "testing/alloc_fault/fail_in_turn.h"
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

// Any allocation of the workers, but not of the RPC library: it ends the
// process when one fails. The workers are the threads other than the one
// that starts them.
const AllocFault kAnyOfTheWorkers{.min_size = 0,
                                  .max_size = SIZE_MAX,
                                  .every = INT_MAX,
                                  .other_threads_only = true,
                                  .spared_library = "libgrpc"};

// The rules "first" and "second" of the file at `path` are each listed
// once in `failures`, in that order, with the server's refusal or with "out
// of memory"; returns how many found no memory.
int ExpectEachRuleListedOnce(const std::string& path,
                             const std::string& failures) {
  std::istringstream lines(failures);
  std::vector<std::string> listed;
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  EXPECT_EQ(listed.size(), 2u) << failures;
  if (listed.size() != 2) return 0;
  int out_of_memory = 0;
  for (const std::string& line : listed) {
    const bool refused = line.find("refused") != std::string::npos;
    const bool no_memory = line.ends_with("]: out of memory");
    EXPECT_NE(refused, no_memory) << line;
    out_of_memory += no_memory;
  }
  EXPECT_EQ(listed[0].rfind("[" + path + " - Rule: \"first\"]: ", 0), 0u)
      << failures;
  EXPECT_EQ(listed[1].rfind("[" + path + " - Rule: \"second\"]: ", 0), 0u)
      << failures;
  return out_of_memory;
}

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
  const std::string summary =
      "upload incomplete: 2 rules failed, 0 files could not be read or parsed";
  long allocations = 0;
  std::string failures;
  ASSERT_EQ(upload(kAnyOfTheWorkers, &failures, &allocations).Message(),
            summary)
      << failures;
  ASSERT_GT(allocations, 10);
  int out_of_memory = 0;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " +
                 std::to_string(allocations));
    const AllocFault nth = OnlyTheNth(kAnyOfTheWorkers, n);
    EXPECT_EQ(upload(nth, &failures).Message(), summary);
    out_of_memory += ExpectEachRuleListedOnce(path, failures);
  }
  EXPECT_GT(out_of_memory, 0);
}

// The same in the program, run afresh for each allocation that fails.
TEST(ProgramOutOfMemoryTest, AnyAllocationOfTheUploadWorkersFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's library must be the first one loaded";
#endif
  FakeFrontend fake;
  fake.Handle(
      FakeFrontend::Path("Rules/CreateRule"), [](const fakes::RecordedCall&) {
        return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT, "refused");
      });
  testutil::TempDir home;
  std::ofstream(home.Join("rules.yar")) << "rule first { condition: true }\n"
                                           "rule second { condition: false }\n";
  testutil::RunOptions options;
  options.args = {"yara", "upload", "rules.yar"};
  options.home = home.path();
  options.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake.address()},
                 {"KELTO_PLAINTEXT", "true"},
                 {"KELTO_AUTH_TOKEN", "token-1"},
                 {"KELTO_ENVIRONMENT_ID", "env1"},
                 {"KELTO_PARALLEL", "2"}};
  int out_of_memory = 0;
  const testutil::InTurn in_turn = testutil::FailEachAllocationInTurn(
      testutil::KeltoBinary(), options, kAnyOfTheWorkers,
      [&](long n, const testutil::RunResult& r) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_TRUE(r.error.ok()) << r.error.Message();
        EXPECT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(r.signal, 0) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out,
                  "Error running kelto: upload incomplete: 2 rules "
                  "failed, 0 files could not be read or parsed\n");
        // The failures come before the framework's report.
        out_of_memory += ExpectEachRuleListedOnce(
            "rules.yar", r.err.substr(0, r.err.find("Error: ")));
      });
  EXPECT_GT(in_turn.allocations, 10);
  EXPECT_GT(in_turn.failed, 0);
  EXPECT_GT(out_of_memory, 0);
}

}  // namespace
}  // namespace kelto::cli::yara
