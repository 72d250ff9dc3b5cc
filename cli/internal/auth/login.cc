/*
 * Signs a user in from the terminal: AuthLogin prompts, ReadWord takes one pasted word,
 * IsSendableToken vets it, and the token is saved before GetUserData asks whose it is. If that
 * call fails, the final SetDefaultCredentials, which adds the user and organization ids, is not
 * reached, while the token stays saved. NewLoginCmd captures the Settings by reference, so they
 * must outlive the command.
 */
#include "cli/internal/auth/login.h"

#include <google/protobuf/empty.pb.h>

#include <vector>

#include "plinthwork/frontend/api/user.grpc.pb.h"
#include "rpc/call.h"

namespace kelto::cli::auth {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

// The line feed is left out because ReadWord treats it apart, as the end of the read.
bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Accepts bytes from 0x20 (space) to 0x7e (tilde). An empty token passes, so AuthLogin tests for
// emptiness first.
bool IsSendableToken(const std::string& token) {
  for (unsigned char c : token) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

errors::Error AuthLogin(Settings& settings, Command& cmd) {
  // The connection comes first, so an error in getting it returns before the user is asked for
  // anything.
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());

  std::ostream& out = cmd.Out();
  // The web application lives on the frontend's host without "api.".
  out << "\n"
      << "Go to " << settings.GetScheme() << "://"
      << settings.PlinthworkFrontendAddr()
      << "/generate-auth-token/ in your browser and login if needed.\n"
      << "Paste the generated auth token displayed in your browser here:\n";
  out.flush();
  std::string token = ReadWord(cmd.In());
  out << "\n";
  out.flush();
  // Storing nothing would throw away a working sign-in.
  if (token.empty()) return errors::New("auth token cannot be empty");
  // Call metadata carries printable ASCII only: a token with other bytes
  // would be stored and then make every later call fail. The error does
  // not show the token, which is secret.
  if (!IsSendableToken(token)) {
    return errors::New(
        "auth token cannot hold control characters or non-ASCII characters");
  }

  if (errors::Error err = settings.SetDefaultAuthToken(token); !err.ok()) {
    return errors::Errorf("failed to save auth token: {}", errors::W(err));
  }
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  errors::Result<fe::UserData> data =
      rpc::Call(*channel, KELTO_RPC_METHOD(fe::User, GetUserData), *context,
                google::protobuf::Empty());
  if (!data.ok()) {
    return errors::Errorf("failed to get user data: {}",
                          errors::W(data.error()));
  }
  const std::string& user_id = data->user().id().id();
  const std::string& org_id = data->user().organization_id().id();
  out << "kelto auth token successfully saved!\n";
  out.flush();
  return settings.SetDefaultCredentials(token, user_id, org_id);
}

}  // namespace

std::string ReadWord(std::istream& in) {
  std::string word;
  std::istream::int_type c;
  while ((c = in.get()) != std::istream::traits_type::eof()) {
    // This line end is consumed, and an empty line gives an empty word instead of the next line's
    // text.
    if (c == '\n') return word;
    if (!IsSpace(c)) break;
  }
  if (c == std::istream::traits_type::eof()) return word;
  word.push_back(static_cast<char>(c));
  // Peeking leaves the white space that ends the word in the stream: from " ab c" the result is
  // "ab" and " c" stays unread.
  while ((c = in.peek()) != std::istream::traits_type::eof() && c != '\n' &&
         !IsSpace(c)) {
    word.push_back(static_cast<char>(in.get()));
  }
  return word;
}

std::unique_ptr<Command> NewLoginCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "login", "Authenticate the kelto CLI, by going through the login steps");
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return AuthLogin(settings, c);
  });
  return cmd;
}

}  // namespace kelto::cli::auth
