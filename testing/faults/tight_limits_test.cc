// Commands under tight limits of tasks, descriptors and address space, as
// `ulimit -u`, `-n` and `-v` set them: each one works, or fails at once with
// an error that names why, and never waits for ever on the gRPC library,
// whose threads cannot all start there. A write that the server made is
// never reported as failed. Work over many items runs as many at once as
// the limits leave room for, and no item fails for them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/behavior.pb.h"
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

// The user ids that some process runs as now: real, effective, saved or
// of the file system.
std::set<uid_t> UsersWithTasks() {
  std::set<uid_t> users;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      for (uid_t id; ids >> id;) users.insert(id);
    }
  }
  return users;
}

// A user id that no account has and no process runs as: the limit of tasks
// counts that user's tasks, so that its runs count theirs alone.
uid_t UserOfItsOwn() {
  const std::set<uid_t> busy = UsersWithTasks();
  uid_t uid = 47000 + static_cast<uid_t>(::getpid() % 1000) * 8;
  while (busy.count(uid) != 0 || ::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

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
    fake_.Handle(FakeFrontend::Path("Objects/CreateDetonation"),
                 [](const fakes::RecordedCall&) {
                   return Reply::Ok(orrindale::api::Detonation());
                 });
    fake_.Handle(FakeFrontend::Path("Rules/CreateRule"),
                 [](const fakes::RecordedCall&) {
                   return Reply::Ok(orrindale::api::Rule());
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
    std::ofstream digests(dir_.Join("digests"));
    std::ofstream rules(dir_.Join("rules.yar"));
    for (int i = 0; i < kObjects; ++i) {
      digests << fmt::format("{:064x}\n", i + 1);
      rules << fmt::format("rule r{} {{ condition: true }}\n", i);
    }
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

  // The command that runs what follows it as a user of its own (one per
  // test), with no supplementary groups.
  std::vector<std::string> OwnUser() {
    if (!own_uid_) own_uid_ = UserOfItsOwn();
    const std::string id = std::to_string(*own_uid_);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
            "--clear-groups"};
  }

  // Runs kelto with `args` into an empty target() under `limit` ("ulimit
  // -v 65536", say), first as the user of `user` when given, with `env`
  // besides its settings.
  RunResult RunUnder(const std::vector<std::string>& args,
                     const std::string& limit,
                     const std::vector<std::string>& user,
                     const std::map<std::string, std::string>& env = {}) {
    fs::remove_all(target());
    fs::create_directory(target());
    fs::permissions(target(), fs::perms::all);
    testutil::RunOptions options;
    options.args = user;
    options.args.insert(
        options.args.end(),
        {"/bin/bash", "-c",
         "ulimit -c 0 && " + limit + " && exec \"$0\" \"$@\"", binary_});
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.home = home_.path();
    options.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
                   {"KELTO_PLAINTEXT", "true"},
                   {"KELTO_AUTH_TOKEN", "token-1"},
                   {"KELTO_ENVIRONMENT_ID", "env1"}};
    options.env.insert(env.begin(), env.end());
    const std::string program = options.args[0];
    options.args.erase(options.args.begin());
    RunResult r = testutil::RunBinary(program, options);
    EXPECT_TRUE(r.error.ok()) << r.error.Message();
    return r;
  }

  // Runs `command` under `limit` ("ulimit -v 65536", say), first as the
  // user of `user` when given, and checks what it did; when `must_say` is
  // given, the command must fail saying it, and naming `limit`.
  void ExpectWorksOrFailsByName(const Command& command,
                                const std::string& limit,
                                const std::vector<std::string>& user = {},
                                const std::string& must_say = "") {
    SCOPED_TRACE(command.name + " under " + limit);
    const size_t tags_before =
        fake_.Calls(FakeFrontend::Path("Tags/CreateTag")).size();
    RunResult r = RunUnder(command.args, limit, user);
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
      if (!must_say.empty()) {
        // It names the limit that stopped it, as the shell sets it.
        EXPECT_NE(said.find(must_say), std::string::npos) << said;
        EXPECT_NE(said.find(": " + limit + ")"), std::string::npos) << said;
      }
      // The server made the tag: the command says so.
      EXPECT_FALSE(tagged) << r.out;
    }
    if (!must_say.empty()) {
      EXPECT_NE(r.exit_code, 0) << r.out;
    }
  }

  FakeFrontend fake_;
  std::optional<uid_t> own_uid_;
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
// not hold root: the runs are those of a user of their own, who has no
// other. Below the threads that the library starts and the program's own,
// which the command names where it finds too few, the command fails so,
// also where they would fit one at a time.
TEST_F(TightLimitsTest, UnderALimitOfTasksEveryCommandWorksOrFailsByName) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running as another user takes root";
  }
  RunResult two = RunUnder({"yara", "list"}, "ulimit -u 2", OwnUser());
  std::smatch counted;
  const std::regex threads(
      R"(the gRPC library starts (\d+) threads beside the program's \d+: ulimit -u 2\))");
  ASSERT_TRUE(std::regex_search(two.out, counted, threads)) << two.out;
  // The program's main thread at least.
  const int needed = std::stoi(counted[1]) + 1;
  for (const Command& command : Commands()) {
    for (int tasks : {4, 6, 8, 10, 14, 16, 24, 32, 64}) {
      const std::string limit = fmt::format("ulimit -u {}", tasks);
      ExpectWorksOrFailsByName(
          command, limit, OwnUser(),
          tasks < needed
              ? fmt::format("the gRPC library starts {} threads beside the "
                            "program's ",
                            counted[1].str())
              : "");
      if (HasFatalFailure()) return;
    }
  }
}

// Work over many items (objects downloaded or detonated, rules uploaded)
// asked to run more at once than the limits leave room for runs fewer, says
// so once, and does every item.
TEST_F(TightLimitsTest, ManyItemsRunAsManyAtOnceAsTheLimitsLeaveRoomFor) {
  struct Work {
    std::string name;
    std::vector<std::string> args;
    // A line of standard output for each item done.
    std::string done;
  };
  const Work download = {
      "download",
      {"objects", "download", "-t", target(), "-f", dir_.Join("objects")},
      " download complete\n"};
  const Work detonate = {"detonate",
                         {"objects", "detonate", "-f", dir_.Join("digests")},
                         "SUCCESS: Report at "};
  const Work rules = {"yara upload",
                      {"yara", "upload", dir_.Join("rules.yar")},
                      "] - Successfully created\n"};
  struct Row {
    const Work& work;
    std::string limit;
    int parallel;
    bool own_user;
  };
  std::vector<Row> rows = {
      {download, "ulimit -n 24", 32, false},
      {download, "ulimit -n 48", 64, false},
  };
#if !defined(__SANITIZE_ADDRESS__)
  for (const Work* work : {&download, &detonate, &rules}) {
    rows.push_back({*work, "ulimit -v 150000", 32, false});
  }
  rows.push_back({download, "ulimit -v 300000", 64, false});
#endif
  if (::geteuid() == 0) {
    for (const Work* work : {&download, &detonate, &rules}) {
      rows.push_back({*work, "ulimit -u 22", 32, true});
    }
    rows.push_back({download, "ulimit -u 30", 64, true});
  }
  const std::regex notice(R"(running (\d+) at once, not (\d+): (.*)\n)");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.work.name + " under " + row.limit);
    std::vector<std::string> args = row.work.args;
    args.insert(args.end(), {"-p", std::to_string(row.parallel)});
    RunResult r = RunUnder(
        args, row.limit, row.own_user ? OwnUser() : std::vector<std::string>{});
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t done = 0;
    for (size_t at = r.out.find(row.work.done); at != std::string::npos;
         at = r.out.find(row.work.done, at + 1)) {
      ++done;
    }
    EXPECT_EQ(done, static_cast<size_t>(kObjects)) << r.out << r.err;
    if (&row.work == &download) {
      EXPECT_EQ(std::distance(fs::directory_iterator(target()),
                              fs::directory_iterator()),
                kObjects);
    }
    std::smatch told;
    ASSERT_TRUE(std::regex_search(r.err, told, notice)) << r.err;
    EXPECT_LT(std::stoi(told[1]), row.parallel);
    EXPECT_GE(std::stoi(told[1]), 1);
    EXPECT_EQ(told[2], std::to_string(row.parallel));
    EXPECT_EQ(told[3], row.limit);
    EXPECT_EQ(r.err.find("at once", told.position(0) + told.length(0)),
              std::string::npos)
        << r.err;
  }
}

// Fewer objects than there is room for run all at once, and nothing is
// said of the limit.
TEST_F(TightLimitsTest, FewItemsUnderALimitRunAllAtOnceUntold) {
  std::ofstream(dir_.Join("few")) << "h000\nh001\nh002\n";
  RunResult r = RunUnder({"objects", "download", "-p", "32", "-t", target(),
                          "-f", dir_.Join("few")},
                         "ulimit -n 24", {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(target()), fs::directory_iterator()),
      3);
}

// A download that finds no descriptor for its file before it asked for
// anything, as when another process took the last ones meanwhile, gives its
// object back to a worker that is left; the last worker's failures are the
// objects' own.
TEST_F(TightLimitsTest, ADownloadShortOfADescriptorGivesItsObjectBack) {
  struct Row {
    int parallel;
    int failed;
  };
  for (const Row& row : {Row{8, 0}, Row{1, 5}}) {
    SCOPED_TRACE(row.parallel);
    const size_t asked_before =
        fake_.Calls(FakeFrontend::Path("Objects/GetObject")).size();
    RunResult r =
        RunUnder({"objects", "download", "-p", std::to_string(row.parallel),
                  "-t", target(), "-f", dir_.Join("objects")},
                 "true", {},
                 {{"LD_PRELOAD", KELTO_NO_DESCRIPTOR_SHIM},
                  {"KELTO_TEST_NO_DESCRIPTOR_NAME_PART", "_inprogress"},
                  {"KELTO_TEST_NO_DESCRIPTOR_TIMES", "5"}});
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.exit_code, row.failed == 0 ? 0 : 1) << r.err;
    std::vector<std::string> failures;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" download failed: ") != std::string::npos) {
        EXPECT_NE(line.find("too many open files"), std::string::npos) << line;
        failures.push_back(line);
      }
    }
    EXPECT_EQ(failures.size(), static_cast<size_t>(row.failed)) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(target()),
                            fs::directory_iterator()),
              kObjects - row.failed);
    EXPECT_EQ(fake_.Calls(FakeFrontend::Path("Objects/GetObject")).size() -
                  asked_before,
              static_cast<size_t>(kObjects - row.failed));
  }
}

}  // namespace
}  // namespace kelto::faults
