// gRPC connections with the configured transport security, and the call
// authentication metadata.
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/concurrency/room.h"
#include "cli/internal/library_start.h"
#include "cli/internal/settings.h"
#include "crypto/truststore/trust_store.h"
#include "rpc/channel_args.h"

namespace kelto::cli {

void CallAuth::Add(std::string key, std::string value) {
  metadata_.emplace_back(std::move(key), std::move(value));
}

std::unique_ptr<rpc::CallContext> CallAuth::NewContext() const {
  auto ctx = std::make_unique<rpc::CallContext>();
  for (const auto& [key, value] : metadata_) ctx->AddMetadata(key, value);
  return ctx;
}

errors::Result<DialOptions> Settings::DefaultDialOptions() const {
  ASSIGN_OR_RETURN(std::string roots, TrustedRoots());
  return DialOptionsWith(std::move(roots));
}

errors::Result<std::string> Settings::TrustedRoots() const {
  if (IsPlaintext() || IsInsecure()) return std::string();
  // The same roots as the HTTPS uploads.
  errors::Result<std::string> roots = truststore::SystemCertPool();
  if (!roots.ok()) {
    return errors::Errorf("failed to read SystemCertPool: {}",
                          errors::W(roots.error()));
  }
  return roots;
}

DialOptions Settings::DialOptionsWith(std::string roots) const {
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
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots);
  return DialOptions{grpc::SslCredentials(options)};
}

errors::Result<std::shared_ptr<grpc::Channel>> Settings::Conn(
    const std::string& server_address, int max_receive_message_size) const {
  // The trust store first: reading it starts nothing of the library.
  ASSIGN_OR_RETURN(std::string roots, TrustedRoots());
  // Then what the library needs, before anything of it starts: its
  // credentials start it too. Its threads start with its first connection
  // only.
  auto short_of = [&](const errors::Error& cause, const std::string& need) {
    return errors::Errorf("grpc.Dial({}, {}, {}): {} ({})", server_address,
                          IsInsecure(), IsPlaintext(), cause, need);
  };
  if (errors::Error e =
          internal::CheckDescriptors(internal::kChannelDescriptors);
      !e.ok()) {
    return short_of(e, fmt::format("a connection needs {} free descriptors",
                                   internal::kChannelDescriptors));
  }
  if (!grpc_is_initialized()) {
    const int threads = internal::LibraryThreads();
    if (errors::Error e = internal::CheckThreads(threads); !e.ok()) {
      // The limits that hold threads, which the user can raise.
      const concurrency::Usage usage = concurrency::CurrentUsage();
      std::string need = fmt::format(
          "the gRPC library starts {} threads beside the "
          "program's {}",
          threads, usage.threads);
      if (const std::string limits = concurrency::ThreadLimits(usage);
          !limits.empty()) {
        need += ": " + limits;
      }
      return short_of(e, need);
    }
  }
  DialOptions options = DialOptionsWith(std::move(roots));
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
