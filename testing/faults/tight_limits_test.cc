// Commands under tight limits of tasks and of address space, as `ulimit -u`
// and `ulimit -v` set them: each one works, or fails at once with an error
// that names why, and never waits for ever on the gRPC library, whose
// threads cannot all start there. A write that the server made is never
// reported as failed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/rule.pb.h"
#include "api/tag.pb.h"
#include "plinthwork/frontend/api/objects.pb.h"
#include "plinthwork/frontend/api/query.pb.h"
#include "plinthwork/frontend/api/tags.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/run_binary.h"

namespace kelto::faults {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using testutil::RunResult;

// The objects that the download command fetches.
constexpr int kObjects = 300;

class TightLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
    fake_.Handle(FakeFrontend::Path("Query/QueryYaraRules"),
                 [](const fakes::RecordedCall&) {
                   fe::QueryYaraRulesResponse page;
                   page.add_rules()->mutable_rule_id()->set_name("r1");
                   return Reply::Ok(page);
                 });
    fake_.Handle(
        FakeFrontend::Path("Tags/CreateTag"),
        [](const fakes::RecordedCall& call) {
          return Reply::Ok(call.RequestAs<fe::CreateTagRequest>().tag());
        });
    fake_.Handle(
        FakeFrontend::Path("Objects/GetObject"),
        [](const fakes::RecordedCall& call) {
          fe::ObjectChunk chunk;
          chunk.set_data(call.RequestAs<fe::EnvironmentObjectId>().sha256());
          return Reply::Stream(std::vector{chunk});
        });
    // Every run's files are open to every user: a run may be another
    // user's.
    for (const std::string& dir : {dir_.path(), home_.path()}) {
      fs::permissions(dir, fs::perms::all);
    }
    binary_ = dir_.Join("kelto");
    fs::copy_file(testutil::KeltoBinary(), binary_);
    fs::permissions(binary_, fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec |
                                 fs::perms::others_read |
                                 fs::perms::others_exec);
    std::ofstream list(dir_.Join("objects"));
    for (int i = 0; i < kObjects; ++i) list << fmt::format("h{:03}\n", i);
  }

  struct Command {
    std::string name;
    std::vector<std::string> args;
    // What standard output begins with when the command went through.
    std::string done;
  };

  std::vector<Command> Commands() const {
    return {
        {"yara list", {"yara", "list"}, " r1 "},
        {"tags create",
         {"tags", "create", "--key", "k", "--value", "v", "--asset.id", "a1"},
         "Successfully created tag"},
        {"a download of many objects",
         {"objects", "download", "-p", "8", "-t", target(), "-f",
          dir_.Join("objects")},
         ""},
    };
  }

  std::string target() const { return dir_.Join("out"); }

  // Runs `command` under `limit` ("ulimit -v 65536", say), first as the
  // user of `user` when given, and checks what it did.
  void ExpectWorksOrFailsByName(const Command& command,
                                const std::string& limit,
                                const std::vector<std::string>& user = {}) {
    SCOPED_TRACE(command.name + " under " + limit);
    fs::remove_all(target());
    fs::create_directory(target());
    fs::permissions(target(), fs::perms::all);
    const size_t tags_before =
        fake_.Calls(FakeFrontend::Path("Tags/CreateTag")).size();
    testutil::RunOptions options;
    options.args = user;
    options.args.insert(
        options.args.end(),
        {"/bin/bash", "-c",
         "ulimit -c 0 && " + limit + " && exec \"$0\" \"$@\"", binary_});
    options.args.insert(options.args.end(), command.args.begin(),
                        command.args.end());
    options.home = home_.path();
    options.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
                   {"KELTO_PLAINTEXT", "true"},
                   {"KELTO_AUTH_TOKEN", "token-1"},
                   {"KELTO_ENVIRONMENT_ID", "env1"}};
    const std::string program = options.args[0];
    options.args.erase(options.args.begin());
    RunResult r = testutil::RunBinary(program, options);
    ASSERT_TRUE(r.error.ok()) << r.error.Message();
    // One that waits for ever would have every row after it wait as long.
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    // Where the library itself finds no memory it aborts the program.
    if (r.signal == SIGABRT && limit.find("-v") != std::string::npos) return;
    EXPECT_EQ(r.signal, 0) << r.err;
    const bool tagged =
        fake_.Calls(FakeFrontend::Path("Tags/CreateTag")).size() > tags_before;
    if (r.exit_code == 0) {
      EXPECT_NE(r.out.find(command.done), std::string::npos) << r.out;
      if (command.args[0] == "objects") {
        EXPECT_EQ(std::distance(fs::directory_iterator(target()),
                                fs::directory_iterator()),
                  kObjects);
      }
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      // The shell's report ends standard output; a command that reports
      // its own failure says it on standard error.
      const size_t shell = r.out.rfind("Error running kelto: ");
      const std::string said = shell != std::string::npos
                                   ? r.out.substr(shell + 21)
                               : r.err.starts_with("Error: ") ? r.err.substr(7)
                                                              : "";
      EXPECT_GT(said.find_first_of('\n'), 8u) << r.out << r.err;
      // The server made the tag: the command says so.
      EXPECT_FALSE(tagged) << r.out;
    }
  }

  FakeFrontend fake_;
  testutil::TempDir dir_;
  testutil::TempDir home_;
  std::string binary_;
};

TEST_F(TightLimitsTest,
       UnderAnAddressSpaceLimitEveryCommandWorksOrFailsByName) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves the address space for itself";
#endif
  for (const Command& command : Commands()) {
    for (int mib = 64; mib <= 120; mib += 8) {
      ExpectWorksOrFailsByName(command,
                               fmt::format("ulimit -v {}", mib * 1024));
      if (HasFatalFailure()) return;
    }
  }
}

// The limit of tasks counts every process and thread of a user, and does
// not hold root: the runs are those of the user nobody, who has none.
TEST_F(TightLimitsTest, UnderALimitOfTasksEveryCommandWorksOrFailsByName) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running as another user takes root";
  }
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534",
                                           "--regid=65534", "--clear-groups"};
  for (const Command& command : Commands()) {
    for (int tasks : {4, 6, 8, 16, 24, 32, 64}) {
      ExpectWorksOrFailsByName(command, fmt::format("ulimit -u {}", tasks),
                               nobody);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kelto::faults
