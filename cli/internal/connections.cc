// gRPC connections with the configured transport security, and the call
// authentication metadata.
#include <fcntl.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/errors/os_error.h"
#include "cli/internal/settings.h"
#include "crypto/truststore/trust_store.h"
#include "rpc/channel_args.h"

namespace kelto::cli {
namespace {

// The descriptors that the gRPC library takes as it starts (two event
// pollers, each with its wakeup), and the connection's socket. Where it
// finds none for its start it aborts the program; short of the socket, the
// call fails with a status of its own.
constexpr int kChannelDescriptors = 5;

// Fails with the system's error when fewer than `count` descriptors can be
// opened now; opens none for good.
errors::Error CheckDescriptors(int count) {
  std::vector<int> taken;
  errors::Error failed;
  for (int i = 0; i < count; ++i) {
    const int fd = taken.empty() ? ::eventfd(0, EFD_CLOEXEC)
                                 : ::fcntl(taken[0], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      failed = errors::Errno(errno);
      break;
    }
    taken.push_back(fd);
  }
  for (int fd : taken) ::close(fd);
  return failed;
}

}  // namespace

void CallAuth::Add(std::string key, std::string value) {
  metadata_.emplace_back(std::move(key), std::move(value));
}

std::unique_ptr<rpc::CallContext> CallAuth::NewContext() const {
  auto ctx = std::make_unique<rpc::CallContext>();
  for (const auto& [key, value] : metadata_) ctx->AddMetadata(key, value);
  return ctx;
}

errors::Result<DialOptions> Settings::DefaultDialOptions() const {
  if (IsPlaintext()) {
    return DialOptions{grpc::InsecureChannelCredentials()};
  }
  if (IsInsecure()) {
    // TLS that accepts any certificate chain and any host name.
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(
        std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    return DialOptions{grpc::experimental::TlsCredentials(options)};
  }
  // The same roots as the HTTPS uploads.
  errors::Result<std::string> roots = truststore::SystemCertPool();
  if (!roots.ok()) {
    return errors::Errorf("failed to read SystemCertPool: {}",
                          errors::W(roots.error()));
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = *roots;
  return DialOptions{grpc::SslCredentials(options)};
}

errors::Result<std::shared_ptr<grpc::Channel>> Settings::Conn(
    const std::string& server_address, int max_receive_message_size) const {
  // Before anything of the library starts: its credentials start it too.
  if (errors::Error short_of = CheckDescriptors(kChannelDescriptors);
      !short_of.ok()) {
    return errors::Errorf(
        "grpc.Dial({}, {}, {}): {} (a connection needs {} "
        "free descriptors)",
        server_address, IsInsecure(), IsPlaintext(), short_of,
        kChannelDescriptors);
  }
  ASSIGN_OR_RETURN(DialOptions options, DefaultDialOptions());
  grpc::ChannelArguments args = rpc::ChannelArgs(max_receive_message_size);
  std::shared_ptr<grpc::Channel> channel = nullptr;
  if (options.credentials != nullptr) {
    channel =
        grpc::CreateCustomChannel(server_address, options.credentials, args);
  }
  if (channel == nullptr) {
    return errors::Errorf("grpc.Dial({}, {}, {}): {}", server_address,
                          IsInsecure(), IsPlaintext(),
                          "the channel could not be created");
  }
  // A connection lasts until the process exits: it is never torn down. The
  // library's teardown waits for threads of its own, which under a tight
  // limit on threads or memory may never have started.
  // Settings are used on the main thread only, so the list needs no lock.
  static auto* kept = new std::vector<std::shared_ptr<grpc::Channel>>;
  kept->push_back(channel);
  return channel;
}

errors::Result<std::shared_ptr<grpc::Channel>> Settings::PlinthworkConn(
    int max_receive_message_size) const {
  return Conn(PlinthworkAPIAddr(), max_receive_message_size);
}

errors::Result<std::shared_ptr<grpc::Channel>> Settings::GRPCIntakeConn(
    int max_receive_message_size) const {
  return Conn(GRPCIntakeAddr(), max_receive_message_size);
}

errors::Result<CallAuth> Settings::AuthContext() const {
  ASSIGN_OR_RETURN(std::string token, GetAuthToken());
  CallAuth auth;
  // gRPC aborts the program on a metadata value it cannot send (a NUL byte,
  // a control character, a byte above ASCII), so such values fail here; the
  // error does not show the value, which may be secret.
  auto add = [&auth](const char* key, std::string value) -> errors::Error {
    for (unsigned char c : value) {
      if (c < 0x20 || c > 0x7e) {
        return errors::Errorf(
            "header key \"{}\" contains value with non-printable ASCII "
            "characters",
            key);
      }
    }
    auth.Add(key, std::move(value));
    return errors::OK();
  };
  RETURN_IF_ERROR(add("authorization", std::move(token)));
  if (errors::Result<std::string> user = GetUserID(); user.ok()) {
    RETURN_IF_ERROR(add("user-id", std::move(*user)));
  }
  errors::Result<std::string> org = GetOrganizationID();
  if (!org.ok()) return auth;
  RETURN_IF_ERROR(add("organization-id", std::move(*org)));
  return auth;
}

}  // namespace kelto::cli
