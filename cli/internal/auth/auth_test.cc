// `kelto auth` end to end against the fake frontend, and the reading of the
// pasted token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/file/regular_file.h"
#include "cli/internal/auth/login.h"
#include "plinthwork/frontend/api/auth.pb.h"
#include "plinthwork/frontend/api/user.pb.h"
#include "testing/closed_directory.h"
#include "testing/fakes/frontend_command_test.h"

namespace kelto::cli::auth {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using testutil::RunResult;

// Full method paths, used both to script the fake's replies and to pick out the calls it recorded.
const std::string kGetUserData = FakeFrontend::Path("User/GetUserData");
const std::string kMaintenance =
    FakeFrontend::Path("Auth/GenerateMaintenanceToken");

TEST(ReadWordTest, ReadsOneWord) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The rows with a leading line end matter most: a plain stream extraction skips line ends and
  // would return "tok" for "\ntok\n", while ReadWord must stop at the first one and return
  // nothing.
  const Case cases[] = {
      {"plain", "tok\n", "tok"},
      {"blanks before", " \t tok\n", "tok"},
      {"rest of line dropped", "tok more\n", "tok"},
      {"carriage return", "tok\r\n", "tok"},
      {"no line end", "tok", "tok"},
      {"empty line", "\ntok\n", ""},
      {"blanks then line end", "   \ntok\n", ""},
      {"end of input", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    EXPECT_EQ(ReadWord(in), c.want);
  }
}

// The tests share one pattern: script replies on fake_, run a command line, then compare its
// output, the credentials file and the calls that reached the fake.
class AuthTest : public fakes::FrontendCommandTest {
 protected:
  std::filesystem::path Credentials() const {
    return ConfigDir() / "credentials.yaml";
  }
  // The address is known only at run time, so the text is built on each call. It says http because
  // these runs use plaintext; LoginWithPlaintextOffNamesHttps checks the other scheme.
  std::string Prompt() const {
    return "\nGo to http://" + fake_.address() +
           "/generate-auth-token/ in your browser and login if needed.\n"
           "Paste the generated auth token displayed in your browser here:\n"
           "\n";
  }
  static fe::UserData User(const std::string& id, const std::string& org) {
    fe::UserData data;
    data.mutable_user()->mutable_id()->set_id(id);
    data.mutable_user()->mutable_organization_id()->set_id(org);
    return data;
  }
  // KELTO_AUTH_TOKEN has to be unset here, because a configured token takes precedence over the
  // pasted one in the call, as ConfiguredTokenWinsOverPastedOne shows.
  Options Paste(std::string text) {
    return {.unset = {"KELTO_AUTH_TOKEN"}, .stdin_text = std::move(text)};
  }
};

// The whole path of a successful login: the first word of the pasted line is stored, sent as the
// authorization of the user lookup, and joined in the file by the ids from the reply.
TEST_F(AuthTest, LoginTranscript) {
  fake_.Script(kGetUserData, Reply::Ok(User("u1", "o1")));
  RunResult r = Run("auth login", Paste("  secret-tok trailing\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Prompt() + "kelto auth token successfully saved!\n");
  // The token must not be echoed. The exact comparison of r.out covers standard output, and this
  // covers the error stream.
  EXPECT_EQ(r.err.find("secret-tok"), std::string::npos);
  EXPECT_EQ(Read(Credentials()),
            "auth_token: secret-tok\nuser_id: u1\norganization_id: o1\n");
  // The file holds a token, so only its owner may read or write it.
  EXPECT_EQ(Mode(Credentials()), 0600);
  auto calls = fake_.Calls(kGetUserData);
  ASSERT_EQ(calls.size(), 1u);
  // The request body is empty; the server learns who asks from the call metadata alone.
  EXPECT_EQ(calls[0].request->ByteSizeLong(), 0u);
  EXPECT_EQ(calls[0].MetadataValues("authorization"),
            std::vector<std::string>{"secret-tok"});
}

// A blank line, a line of blanks and the end of input all count as an empty token. Login must stop
// before it writes the file or calls the server.
TEST_F(AuthTest, EmptyPasteKeepsStoredCredentials) {
  const std::string stored =
      "auth_token: old\nuser_id: u0\norganization_id: o0\n";
  for (const std::string& input :
       {std::string("\n"), std::string("   \n"), std::string("")}) {
    SCOPED_TRACE(testing::PrintToString(input));
    // Restored on each pass, so that damage done by one input cannot affect the check of the next.
    Write(Credentials(), stored);
    RunResult r = Run("auth login", Paste(input));
    ExpectFailure(r, "auth token cannot be empty", Prompt());
    EXPECT_EQ(Read(Credentials()), stored);
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

// A token that call metadata cannot carry is refused before anything is
// stored, and not shown.
TEST_F(AuthTest, UnsendableTokenKeepsStoredCredentials) {
  const std::string stored =
      "auth_token: old\nuser_id: u0\norganization_id: o0\n";
  // A C++ hex escape takes in every hex digit that follows it. Each escape here is followed by a
  // character that is not one, so the literals need no splitting.
  const std::string tokens[] = {
      "t\xc3\xb6k",  // non-ASCII
      "tok\x1b[2J",  // escape
      "to\x7fk",     // delete
      "t\x01ok",     // other control character
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(testing::PrintToString(token));
    Write(Credentials(), stored);
    RunResult r = Run("auth login", Paste(token + "\n"));
    ExpectFailure(
        r, "auth token cannot hold control characters or non-ASCII characters",
        Prompt());
    EXPECT_EQ(r.err.find(token), std::string::npos);
    EXPECT_EQ(Read(Credentials()), stored);
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

// Pins the order of steps in login: the token is saved before the lookup, and the ids only after
// it succeeds. When the lookup fails, the file therefore pairs the new token with the old ids, and
// the call itself carried the old user id u0.
TEST_F(AuthTest, UserDataFailureKeepsNewTokenWithOldIdentity) {
  Write(Credentials(), "auth_token: old\nuser_id: u0\norganization_id: o0\n");
  fake_.Script(kGetUserData,
               Reply::Error(grpc::StatusCode::UNAUTHENTICATED, "bad token"));
  RunResult r = Run("auth login", Paste("new-tok\n"));
  ExpectFailure(
      r,
      "failed to get user data: rpc error: code = Unauthenticated desc = "
      "bad token",
      Prompt());
  EXPECT_EQ(Read(Credentials()),
            "auth_token: new-tok\nuser_id: u0\norganization_id: o0\n");
  auto calls = fake_.Calls(kGetUserData);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].MetadataValues("user-id"), std::vector<std::string>{"u0"});
}

// The two tokens part ways here: the configured one authorizes the lookup, while the pasted one is
// stored with the ids that the lookup returned. A warning tells the user about it.
TEST_F(AuthTest, ConfiguredTokenWinsOverPastedOne) {
  fake_.Script(kGetUserData, Reply::Ok(User("u7", "o7")));
  RunResult r = Run("auth login", {.env = {{"KELTO_AUTH_TOKEN", "cfg-tok"}},
                                   .stdin_text = "pasted\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("pasted"), std::string::npos);
  auto calls = fake_.Calls(kGetUserData);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].MetadataValues("authorization"),
            std::vector<std::string>{"cfg-tok"});
  EXPECT_EQ(Read(Credentials()),
            "auth_token: pasted\nuser_id: u7\norganization_id: o7\n");
}

TEST_F(AuthTest, LoginWithPlaintextOffNamesHttps) {
  // Without plaintext the page is https; the call then fails on the
  // plaintext fake, after the prompt.
  RunResult r =
      Run("auth login",
          {.env = {{"KELTO_PLAINTEXT", "false"}, {"KELTO_INSECURE", "true"}},
           .unset = {"KELTO_AUTH_TOKEN"},
           .stdin_text = "tok\n"});
  EXPECT_EQ(r.exit_code, 1);
  // A search from position 0 that must return 0 is a test for a prefix; the rest of the output is
  // checked separately below.
  EXPECT_EQ(r.out.rfind("\nGo to https://" + fake_.address() +
                            "/generate-auth-token/ in your browser",
                        0),
            0u)
      << r.out;
  // Checked only up to the status code, since the description after it comes from the transport
  // and can vary.
  EXPECT_NE(r.out.find("failed to get user data: rpc error: code = "
                       "Unavailable"),
            std::string::npos)
      << r.out;
  fake_.ClearScript();
}

TEST_F(AuthTest, Logout) {
  // Never signed in: an empty credentials file is written.
  RunResult r = Run("auth logout");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out successfully\n");
  EXPECT_EQ(Read(Credentials()),
            "auth_token: \"\"\nuser_id: \"\"\norganization_id: \"\"\n");

  // Signing out also removes the separate auth_token file, while credentials.yaml stays, with its
  // three values emptied.
  Write(Credentials(), "auth_token: t\nuser_id: u\norganization_id: o\n");
  Write(ConfigDir() / "auth_token", "t\n");
  r = Run("auth logout");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Read(Credentials()),
            "auth_token: \"\"\nuser_id: \"\"\norganization_id: \"\"\n");
  EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "auth_token"));
  // Signing out is purely local: neither run contacts the server.
  EXPECT_TRUE(fake_.Calls().empty());
}

// A configuration directory closed to new files, with the credentials file
// itself writable: the file is emptied in place, so the token is gone. Where
// another process holds the file's lock, signing out says once what it
// waits for, and goes on once the other lets go.
TEST_F(AuthTest, LogoutInClosedDirectoryStillRemovesTheToken) {
  const std::string stored = "auth_token: t\nuser_id: u\norganization_id: o\n";
  const std::string waiting = "WARN: waiting for the lock on " +
                              Credentials().string() +
                              ", which another process holds\n";
  const struct {
    std::string name;
    bool held;
  } cases[] = {{"nobody holds the lock", false},
               {"held until kelto says it waits", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the directory is closed, because the file has to exist by then: it can be
    // changed afterwards but not created.
    Write(Credentials(), stored);
    testutil::ClosedDirectory closed(ConfigDir().string());
    if (!closed.ok()) GTEST_SKIP() << "cannot close a directory here";
    // The lock belongs to this open file, so kelto's own open of the same path conflicts with it.
    // O_CLOEXEC keeps started programs from inheriting the descriptor and sharing the lock.
    file::ScopedFd held(::open(Credentials().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    if (c.held) {
      ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    }
    bool let_go = false;
    std::string while_waiting;
    // Waits for the full message, then reads the file before unlocking; the other way round, kelto
    // could clear it first and the snapshot would prove nothing. let_go makes later calls return
    // at once. Were the message never printed, the lock would stay held while kelto waits for it.
    RunResult r = Run("auth logout", {.on_stderr = [&](const std::string& err) {
                        if (let_go || err.find(waiting) == std::string::npos) {
                          return;
                        }
                        while_waiting = Read(Credentials());
                        let_go = ::flock(held.get(), LOCK_UN) == 0;
                      }});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Logged out successfully\n");
    // Exact equality also proves that the message came once only, and that it stays away when
    // nobody holds the lock.
    EXPECT_EQ(r.err, c.held ? waiting : "");
    EXPECT_EQ(let_go, c.held);
    // Until then the file was as it was.
    EXPECT_EQ(while_waiting, c.held ? stored : "");
    EXPECT_EQ(Read(Credentials()),
              "auth_token: \"\"\nuser_id: \"\"\norganization_id: \"\"\n");
  }
}

// The same directory under a file size limit that the cleared file
// passes: signing out fails with the system's reason and the credentials
// file stays whole, whether the cleared file is longer or shorter.
TEST_F(AuthTest, LogoutInClosedDirectoryPastSizeLimitKeepsTheFile) {
  struct Case {
    std::string name;
    std::string credentials;
    uint64_t limit;
  };
  // The cleared file takes 47 bytes, which is over both limits. The first stored file has 44
  // bytes, so clearing would lengthen it; the second has 82, so clearing would shorten it. With a
  // limit of 16, a plain overwrite could put 16 bytes in place before failing and leave a mixture
  // of old and new text.
  const Case cases[] = {
      {"cleared file longer, no size at all",
       "auth_token: t\nuser_id: u\norganization_id: o\n", 0},
      {"cleared file shorter",
       "auth_token: token-of-some-length\nuser_id: user-42\n"
       "organization_id: organization-7\n",
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Credentials(), c.credentials);
    testutil::ClosedDirectory closed(ConfigDir().string());
    if (!closed.ok()) GTEST_SKIP() << "cannot close a directory here";
    RunResult r = Run("auth logout", {.file_size_limit = c.limit});
    ExpectFailure(r, "failed to clear the stored credentials: os.WriteFile(\"" +
                         Credentials().string() + "\"): write " +
                         Credentials().string() + ": file too large");
    // The failure must leave every byte as it was, not just report an error.
    EXPECT_EQ(Read(Credentials()), c.credentials);
  }
}

TEST_F(AuthTest, LogoutReportsCredentialsLeftBehind) {
  // A directory where the credentials file belongs cannot be replaced.
  std::filesystem::create_directories(Credentials() / "x");
  RunResult r = Run("auth logout");
  EXPECT_EQ(r.exit_code, 1);
  // Only the start is compared, as the rest is the system's reason.
  EXPECT_EQ(r.out.rfind("Error running kelto: failed to clear the stored "
                        "credentials: ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("Logged out successfully"), std::string::npos);
}

// The fake listens on the address without "api.", so a recorded call proves that the command
// dropped the prefix before dialing.
TEST_F(AuthTest, MaintenanceDialsTheAddressWithoutApi) {
  fe::GenerateMaintenanceTokenResponse reply;
  reply.set_token("mtok-1");
  fake_.Script(kMaintenance, Reply::Ok(reply));
  RunResult r =
      Run("auth maintenance", {.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS",
                                        "api." + fake_.address()}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "mtok-1\n");
  auto calls = fake_.Calls(kMaintenance);
  ASSERT_EQ(calls.size(), 1u);
  // Compares wire bytes, which pins the field numbers too: 0a 06 opens field 1 with 6 bytes, and
  // inside it 0a 04 opens field 1 with the 4 bytes of "env1", 8 in all. The literal is split
  // because the "e" would otherwise be read as part of the \x04 escape.
  EXPECT_EQ(calls[0]
                .RequestAs<fe::GenerateMaintenanceTokenRequest>()
                .SerializeAsString(),
            std::string("\x0a\x06\x0a\x04"
                        "env1",
                        8));
  EXPECT_EQ(calls[0].MetadataValues("authorization"),
            std::vector<std::string>{"token-1"});

  // An empty token prints an empty line.
  fake_.Script(kMaintenance, Reply::Ok(fe::GenerateMaintenanceTokenResponse()));
  r = Run("auth maintenance");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
}

// With both settings missing, the environment is reported first; the token is named only once the
// environment is set.
TEST_F(AuthTest, MaintenanceFailures) {
  RunResult r = Run("auth maintenance",
                    {.unset = {"KELTO_ENVIRONMENT_ID", "KELTO_AUTH_TOKEN"}});
  ExpectFailure(r, "environment_id required for command, but not set");

  r = Run("auth maintenance", {.unset = {"KELTO_AUTH_TOKEN"}});
  ExpectFailure(r,
                "auth_token required for command, but not set - Run \"kelto "
                "auth login\" to fix");
  // Checked before the next reply is scripted, since the last run does reach the server.
  EXPECT_TRUE(fake_.Calls().empty());

  fake_.Script(kMaintenance,
               Reply::Error(grpc::StatusCode::PERMISSION_DENIED, "no"));
  r = Run("auth maintenance");
  // The server's error is passed on without added context, unlike the login lookup, which puts
  // "failed to get user data" before it.
  ExpectFailure(r, "rpc error: code = PermissionDenied desc = no");
}

TEST_F(AuthTest, GroupAloneShowsUsage) {
  RunResult r = Run("auth");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Usage goes to the error stream even though the exit code is 0.
  EXPECT_NE(r.err.find("  maintenance Generate a mainenance token for the "
                       "provided environment"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kelto::cli::auth
