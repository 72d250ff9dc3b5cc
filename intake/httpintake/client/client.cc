#include "intake/httpintake/client/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string_view>

#include "base/concurrency/thread.h"
#include "base/errors/base_error.h"
#include "base/errors/os_error.h"
#include "base/file/path.h"
#include "base/log/log.h"
#include "base/text/strutils/duration.h"
#include "base/text/strutils/fold.h"
#include "base/text/strutils/quote.h"
#include "base/text/strutils/terminal.h"
#include "crypto/truststore/trust_store.h"
#include "intake/httpintake/api/intake.pb.h"
#include "intake/httpintake/api/request_json.h"
#include "intake/httpintake/api/upload_instructions.h"

namespace kelto::httpintake {

namespace api = orrindale::plinthwork::intake::http::api;

namespace {

constexpr char kUploadPath[] = "/v2021.05/upload";

using HeaderMap = std::map<std::string, std::string>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CurlError(CURLcode code, const std::string& detail) {
  if (!detail.empty()) return strutils::TerminalSafe(detail);
  return curl_easy_strerror(code);
}

// A text the server chose, quoted in an error: cut, then quoted.
std::string QuoteServer(const std::string& s) {
  return strutils::Quote(strutils::Truncate(s));
}

bool IsHttpURL(const std::string& url) {
  return strutils::HasPrefixFold(url, "http://") ||
         strutils::HasPrefixFold(url, "https://");
}

bool HasControlBreak(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::strchr("!#$%&'*+-.^_`|~", c) != nullptr)) {
      return false;
    }
  }
  return true;
}

// Canonical MIME header capitalisation: "content-type" -> "Content-Type".
// What is not a token is left as it is.
std::string CanonicalHeaderKey(const std::string& key) {
  if (!IsToken(key)) return key;
  std::string out = key;
  bool upper = true;
  for (char& c : out) {
    c = upper ? strutils::UpperAscii(c) : strutils::FoldAscii(c);
    upper = c == '-';
  }
  return out;
}

struct FreeURL {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using ParsedURL = std::unique_ptr<CURLU, FreeURL>;

// Parses `text` into `url`. Any scheme is taken, so that the caller can
// name the wrong one.
CURLUcode ParseURL(const std::string& text, ParsedURL& url) {
  url.reset(curl_url());
  return curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                      CURLU_NON_SUPPORT_SCHEME);
}

// The part `what` of `url`; empty when it has none.
std::string URLPart(CURLU* url, CURLUPart what) {
  char* raw = nullptr;
  if (curl_url_get(url, what, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return "";
  }
  std::string part = raw;
  curl_free(raw);
  return part;
}

// A request that a limit of this machine stopped before it went out:
// "socket: too many open files".
class LimitError : public errors::ErrorObject {
 public:
  LimitError(std::string text, errors::Error cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<errors::Error> Unwrapped() const override {
    if (cause_.ok()) return {};
    return {cause_};
  }

 private:
  std::string text_;
  errors::Error cause_;
};

errors::Error Limit(std::string text, errors::Error cause = errors::OK()) {
  return errors::Error(
      std::make_shared<LimitError>(std::move(text), std::move(cause)));
}

// The error of a call that met a limit of the machine before any of its
// requests went out; its text is that of `err`.
class NothingSentError : public errors::ErrorObject {
 public:
  explicit NothingSentError(errors::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<errors::Error> Unwrapped() const override { return {err_}; }

 private:
  errors::Error err_;
};

// "out of memory" before anything was sent, made once, so that reporting
// it needs no memory.
const errors::Error& NothingSentOutOfMemory() {
  static const errors::Error* err =
      new errors::Error(std::make_shared<NothingSentError>(
          Limit("out of memory", concurrency::ErrOutOfMemory)));
  return *err;
}

// What a transfer's callbacks saw of its connection.
struct Outgoing {
  // Set when a request of the call is about to go out, on a connection
  // made or kept.
  bool* call_sent = nullptr;
  bool sent = false;
  // The error of the last socket that could not be made, and its address.
  int socket_errno = 0;
  sockaddr_storage socket_address{};
};

// Makes the sockets of the connections, noting why one could not be made:
// libcurl reports that only as a connection it could not make
// (CURLE_COULDNT_CONNECT), with no error number (CURLINFO_OS_ERRNO is 0).
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* outgoing = static_cast<Outgoing*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                          address->protocol);
  if (fd >= 0) return fd;
  outgoing->socket_errno = errno;
  std::memcpy(&outgoing->socket_address, &address->addr,
              std::min<size_t>(address->addrlen, sizeof(sockaddr_storage)));
  return CURL_SOCKET_BAD;
}

// Called once a connection is up and before the request goes out on it.
int BeforeRequest(void* user, char*, char*, int, int) {
  auto* outgoing = static_cast<Outgoing*>(user);
  outgoing->sent = true;
  *outgoing->call_sent = true;
  return CURL_PREREQFUNC_OK;
}

// "127.0.0.1:8080", "[::1]:8080".
std::string SocketAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
  }
  return "?";
}

// What libcurl says when it cannot start the look-up of a host's name:
// that takes a socket pair and a thread.
constexpr char kLookupNotStarted[] = "getaddrinfo() thread failed to start";

// Why the look-up could not start: without a descriptor for its socket
// pair, the pair that is tried here fails too.
std::string LookupStartFailure() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return errors::ErrnoText(errno);
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return "could not start a thread for it";
}

// The limit of this machine that ended the transfer to `url`, with `rc`
// and curl's text `detail`, before its request went out; OK when it ended
// for something else.
errors::Error MachineLimit(CURLcode rc, const std::string& detail,
                           const Outgoing& outgoing, const std::string& url) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      switch (outgoing.socket_errno) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          return Limit(fmt::format("dial tcp {}: socket: {}",
                                   SocketAddress(outgoing.socket_address),
                                   errors::ErrnoText(outgoing.socket_errno)),
                       errors::Errno(outgoing.socket_errno));
        default:
          return errors::OK();
      }
    case CURLE_COULDNT_RESOLVE_HOST: {
      if (detail != kLookupNotStarted) return errors::OK();
      ParsedURL parsed;
      const std::string host = ParseURL(url, parsed) == CURLUE_OK
                                   ? URLPart(parsed.get(), CURLUPART_HOST)
                                   : url;
      return Limit(fmt::format("lookup {}: {}", strutils::TerminalSafe(host),
                               LookupStartFailure()));
    }
    case CURLE_OUT_OF_MEMORY:
      if (outgoing.sent) return errors::OK();
      return Limit("out of memory", concurrency::ErrOutOfMemory);
    default:
      return errors::OK();
  }
}

// A reply body read up to a limit. Past it, the reply either ends (`stop`)
// or its rest is read and thrown away.
struct BoundedBody {
  size_t limit;
  bool stop;
  std::string data;
  bool over = false;
};

size_t CollectBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<BoundedBody*>(user);
  const size_t n = size * nmemb;
  const size_t room = body->limit - body->data.size();
  body->data.append(data, std::min(n, room));
  if (n <= room) return n;
  body->over = true;
  return body->stop ? 0 : n;
}

// Notes when the headers of the final reply have arrived: after that, a
// failure is one of reading the reply's body.
struct ReplyHead {
  CURL* handle;
  // For an upload: whether its body has gone out whole. Once it has, a 2xx
  // head says the file is stored and ends the transfer, so that a body
  // still to come is neither read nor waited for.
  const bool* body_sent = nullptr;
  bool done = false;
};

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* head = static_cast<ReplyHead*>(user);
  const size_t n = size * nmemb;
  if (n == 0 || data[0] == '\r' || data[0] == '\n') {
    long status = 0;
    curl_easy_getinfo(head->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    head->done = true;
    if (head->body_sent != nullptr && *head->body_sent && status < 300) {
      // A body known to be empty is let end, which keeps the connection
      // for the next request.
      curl_off_t length = -1;
      curl_easy_getinfo(head->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                        &length);
      if (length != 0) return 0;
    }
  }
  return n;
}

// Why a reply's body did not come whole, once its headers had come.
std::string BodyFailure(CURLcode rc, const std::string& detail) {
  if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
      rc == CURLE_GOT_NOTHING) {
    return "the reply was cut short";
  }
  return CurlError(rc, detail);
}

// What both requests set alike on `h`: the address, the headers, where the
// reply's body and curl's error text go, and the protocols and connect
// limit.
void SetRequestOptions(CURL* h, const std::string& url, curl_slist* headers,
                       BoundedBody* reply, char* error_buf,
                       std::chrono::seconds connect_timeout,
                       Outgoing* outgoing) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(kKeptConnections));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, outgoing);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, BeforeRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, outgoing);
}

std::string FormatMap(const HeaderMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// The %+v text of a list of instructions.
std::string FormatInstructions(const std::vector<UploadInstruction>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const UploadInstruction& in = list[i];
    if (i > 0) out += " ";
    out += "{FileField:" + in.file_field + " Method:" + in.method +
           " FilePath:" + in.file_path + " UploadURL:" + in.upload_url +
           " Fields:" + FormatMap(in.fields) +
           " Headers:" + FormatMap(in.headers) + " Action:" + in.action + "}";
  }
  return out + "]";
}

// The instruction request's body, encoded once and sent again on each
// retry.
errors::Result<std::string> InstructionRequestBody(const std::string& asset_id,
                                                   const api::File& file_meta) {
  api::ObjectIntakeRequest request;
  request.mutable_asset()->set_id(asset_id);
  *request.add_files() = file_meta;
  errors::Result<std::string> json = EncodeObjectIntakeRequest(request);
  if (!json.ok()) {
    return errors::Newf("marshalling file metadata into JSON: {}",
                        errors::W(json.error()));
  }
  return json;
}

// The address of the instruction request: `base` with the upload path
// joined to its own.
errors::Result<std::string> InstructionURL(const std::string& base) {
  // Without a scheme the address would be taken for something else
  // entirely (a host name for a scheme, say).
  if (!IsHttpURL(base)) {
    return errors::Errorf(
        "parse {}: the intake address needs http:// or https://",
        strutils::Quote(base));
  }
  ParsedURL url;
  if (CURLUcode uc = ParseURL(base, url); uc != CURLUE_OK) {
    return errors::Errorf("parse {}: {}", strutils::Quote(base),
                          curl_url_strerror(uc));
  }
  std::string base_path = URLPart(url.get(), CURLUPART_PATH);
  if (base_path == "/") base_path = "";
  const std::string path = JoinUploadPath(base_path);
  curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0);
  std::string joined = URLPart(url.get(), CURLUPART_URL);
  return joined.empty() ? base : joined;
}

// What one instruction request brought back.
struct InstructionReply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  // The headers of the final reply arrived before any failure.
  bool head_done = false;
  BoundedBody body{kMaxInstructionReply, /*stop=*/true};
  std::string curl_detail;
  // The limit of the machine that stopped the request before it went out.
  errors::Error limit;
};

// Posts `json` to `url` on `h`; `sent` is set once it is about to go out.
InstructionReply PostInstructionRequest(CURL* h, const std::string& url,
                                        const std::string& json,
                                        const TransportLimits& limits,
                                        bool& sent) {
  InstructionReply reply;
  ReplyHead head{h};
  Outgoing outgoing{&sent};
  char error_buf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/json");
  SetRequestOptions(h, url, headers, &reply.body, error_buf,
                    limits.connect_timeout, &outgoing);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(limits.request_timeout.count()));
  reply.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  reply.head_done = head.done;
  reply.curl_detail = error_buf;
  if (reply.rc != CURLE_OK) {
    reply.limit = MachineLimit(reply.rc, reply.curl_detail, outgoing, url);
  }
  return reply;
}

// An instruction reply whose body could not be read or decoded.
errors::Error DecodeError(const std::string& body, errors::Error cause) {
  return errors::Newf("json.Decode({}): {}", strutils::ServerText(body),
                      errors::W(std::move(cause)));
}

// The body of an instruction reply, or why the request failed.
errors::Result<std::string> InstructionReplyBody(const std::string& url,
                                                 InstructionReply reply) {
  if (reply.rc != CURLE_OK && !reply.head_done) {
    errors::Error cause =
        !reply.limit.ok()
            ? errors::Errorf("Post {}: {}", strutils::Quote(url),
                             errors::W(reply.limit))
            : errors::Errorf("Post {}: {}", strutils::Quote(url),
                             CurlError(reply.rc, reply.curl_detail));
    return errors::Newf("POST {}: {}", strutils::Quote(kUploadPath),
                        errors::W(cause));
  }
  if (reply.status != 200 && reply.status != 400) {
    return errors::Newf("POST {} response has status code {}, want 200",
                        strutils::Quote(kUploadPath), reply.status);
  }
  if (reply.rc == CURLE_OK) return std::move(reply.body.data);
  // The reply's headers came; its body did not come whole.
  const std::string cause =
      reply.body.over ? fmt::format("the reply is larger than {} bytes",
                                    kMaxInstructionReply)
                      : BodyFailure(reply.rc, reply.curl_detail);
  return DecodeError(reply.body.data, errors::New(cause));
}

// The one instruction of the reply `body`.
errors::Result<UploadInstruction> SingleInstruction(const std::string& body) {
  errors::Result<UploadInstructions> decoded = DecodeUploadInstructions(body);
  if (!decoded.ok()) return DecodeError(body, decoded.error());
  std::vector<UploadInstruction>& actions = decoded->file_actions;
  if (actions.size() > 1) {
    return errors::Newf("returned multiple upload instructions: {}",
                        strutils::ServerText(FormatInstructions(actions)));
  }
  if (actions.empty()) {
    return errors::Newf("{}: {}", errors::W(ErrNoFileActions()),
                        strutils::ServerText(decoded->message));
  }
  return std::move(actions.front());
}

void WarnRetry(const errors::Error& err, Duration wait) {
  log::Warningf(
      "httpintake.Client.AddObject: failed to get upload instructions, will "
      "retry in {}: {}",
      strutils::FormatDuration(wait), err);
}

// The upload request cannot be made, for `cause`.
errors::Error RequestError(errors::Error cause) {
  return errors::Newf("NewRequestWithContext(): {}",
                      errors::W(std::move(cause)));
}

// The method of the upload request: the instruction's, GET when it names
// none.
errors::Result<std::string> UploadMethod(const std::string& named) {
  std::string method = named.empty() ? "GET" : named;
  if (!IsToken(method)) {
    return RequestError(
        errors::Errorf("net/http: invalid method {}", QuoteServer(method)));
  }
  return method;
}

// Fails unless `url` is a well-formed http or https address.
errors::Error CheckUploadURL(const std::string& url) {
  ParsedURL parsed;
  const CURLUcode uc = ParseURL(url, parsed);
  if (uc != CURLUE_OK || HasControlBreak(url)) {
    return RequestError(
        errors::Errorf("parse {}: {}", QuoteServer(url),
                       uc != CURLUE_OK ? curl_url_strerror(uc)
                                       : "invalid control character in URL"));
  }
  const std::string scheme =
      strutils::ToLowerAscii(URLPart(parsed.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return RequestError(
        errors::Errorf("unsupported protocol scheme {}", QuoteServer(scheme)));
  }
  return errors::OK();
}

// Headers that frame the message or concern the connection rather than
// the resource. They are the HTTP client's own: taken from an instruction,
// one could give the request a second framing or none, or send it to
// another host than the one it goes to.
bool IsTransportHeader(std::string_view name) {
  static constexpr std::string_view kOwn[] = {
      "Content-Length", "Transfer-Encoding", "Host",
      "Connection",     "Keep-Alive",        "TE",
      "Trailer",        "Upgrade",           "Expect"};
  for (std::string_view own : kOwn) {
    if (strutils::EqualFold(name, own)) return true;
  }
  return strutils::HasPrefixFold(name, "Proxy-");
}

// The instruction's headers as the upload sends them: names in canonical
// case, the HTTP client's own left out. Fails on a header that cannot be
// sent as it is.
errors::Result<HeaderMap> UploadHeaders(const HeaderMap& named) {
  HeaderMap headers;
  for (const auto& [name, value] : named) {
    if (HasControlBreak(name) || HasControlBreak(value) || !IsToken(name)) {
      return RequestError(
          errors::Errorf("invalid header {}", QuoteServer(name)));
    }
    if (IsTransportHeader(name)) continue;
    headers[CanonicalHeaderKey(name)] = value;
  }
  return headers;
}

// What the callbacks of the upload transfer share.
struct UploadState {
  MultipartBody* body;
  errors::Error read_error;
  const UploadCancellation* cancellation;
  errors::Error cancellation_error;
  // Abort once no byte has moved either way for this long.
  std::chrono::seconds stall_limit;
  // The whole body has been handed to the HTTP client, which asks for more
  // only once what it had is sent: all of it but the chunked framing's last
  // line has gone out.
  bool body_done = false;
  // The body has begun to go out: the connection is up and the stall
  // limit applies from here on.
  bool sending = false;
  // Bytes of the body sent and of the reply's body received so far, and
  // when that count last changed.
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_moved;
  bool stalled = false;
};

size_t ReadBody(char* buf, size_t size, size_t nitems, void* user) {
  auto* state = static_cast<UploadState*>(user);
  if (!state->sending) {
    state->sending = true;
    state->last_moved = std::chrono::steady_clock::now();
  }
  errors::Result<size_t> n = state->body->Read(buf, size * nitems);
  if (!n.ok()) {
    state->read_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) state->body_done = true;
  return *n;
}

int UploadProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t,
                   curl_off_t ulnow) {
  auto* state = static_cast<UploadState*>(user);
  const UploadCancellation& cancellation = *state->cancellation;
  if (cancellation.cancelled) {
    errors::Error err = cancellation.cancelled();
    if (!err.ok()) {
      state->cancellation_error = err;
      return 1;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (cancellation.deadline && now >= *cancellation.deadline) {
    state->cancellation_error = errors::ContextDeadlineExceeded();
    return 1;
  }
  if (!state->sending) return 0;
  if (dlnow + ulnow != state->moved) {
    state->moved = dlnow + ulnow;
    state->last_moved = now;
  } else if (now - state->last_moved >= state->stall_limit) {
    state->stalled = true;
    return 1;
  }
  return 0;
}

// What the upload request brought back.
struct UploadReply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  // The headers of the final reply arrived before any failure.
  bool head_done = false;
  // Where a redirect pointed.
  std::string location;
  // Enough of the reply to quote it, cut, in an error.
  BoundedBody body{strutils::kMaxQuotedText + 4, /*stop=*/false};
  std::string curl_detail;
  // The transfer's time limit, set from the caller's deadline; 0 for none.
  std::chrono::milliseconds time_limit{0};
  // The limit of the machine that stopped the request before it went out.
  errors::Error limit;
};

// Sends the body of `state` to `url` on `h`; `sent` is set once the
// request is about to go out.
UploadReply SendUpload(CURL* h, UploadState& state, const std::string& method,
                       const std::string& url, const HeaderMap& headers,
                       std::chrono::seconds connect_timeout, bool& sent) {
  curl_slist* lines = nullptr;
  for (const auto& [name, value] : headers) {
    lines = curl_slist_append(lines, (name + ": " + value).c_str());
  }
  // Send at once: no "Expect: 100-continue" round trip.
  lines = curl_slist_append(lines, "Expect:");

  UploadReply reply;
  ReplyHead head{h, &state.body_done};
  Outgoing outgoing{&sent};
  char error_buf[CURL_ERROR_SIZE] = {0};
  SetRequestOptions(h, url, lines, &reply.body, error_buf, connect_timeout,
                    &outgoing);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &state);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                   static_cast<long>(kUploadBufferSize));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, UploadProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  // The stall limit is watched by `UploadProgress`; the only overall limit
  // is the caller's deadline, if any.
  if (const auto& deadline = state.cancellation->deadline) {
    reply.time_limit =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(
                     *deadline - std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(1));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(reply.time_limit.count()));
  }
  reply.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr) reply.location = redirect;
  curl_slist_free_all(lines);
  reply.head_done = head.done;
  reply.curl_detail = error_buf;
  if (reply.rc != CURLE_OK) {
    reply.limit = MachineLimit(reply.rc, reply.curl_detail, outgoing, url);
  }
  return reply;
}

// The text of a failed upload transfer. A server that drops the
// connection while the body goes out shows as a failed send or receive or,
// on a kept-alive connection, as a request that the HTTP client wanted to
// send again on a new connection but could not replay.
std::string TransferFailure(CURLcode rc, const std::string& detail,
                            bool body_done) {
  constexpr char kClosed[] =
      "connection closed by the server while sending the body";
  switch (rc) {
    case CURLE_SEND_FAIL_REWIND:
      return kClosed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      if (!body_done) return kClosed;
      break;
    default:
      break;
  }
  return CurlError(rc, detail);
}

// Why the upload transfer of `method` to `url` failed: the file's read
// error, the caller's cancellation or deadline, the stall limit, or what
// the HTTP client says. A failure reply whose body did not come whole
// names its status.
errors::Error UploadTransferError(const UploadReply& reply,
                                  const UploadState& state,
                                  const std::string& method,
                                  const std::string& url,
                                  const TransportLimits& limits) {
  auto doing = [](errors::Error cause) {
    return errors::Newf("doing HTTP request: {}", errors::W(std::move(cause)));
  };
  if (!state.read_error.ok()) return doing(state.read_error);
  if (!state.cancellation_error.ok()) return doing(state.cancellation_error);
  if (!reply.limit.ok()) {
    return doing(errors::Errorf("{} {}: {}", method, QuoteServer(url),
                                errors::W(reply.limit)));
  }
  // Once the body goes out, the transfer's only time limit is the one
  // derived from the deadline; curl's clock can fire it a moment before
  // ours sees it pass. Before, the nearer of that and the connect limit
  // applies.
  if (reply.rc == CURLE_OPERATION_TIMEDOUT && state.cancellation->deadline &&
      (state.sending || reply.time_limit <= limits.connect_timeout)) {
    return doing(errors::ContextDeadlineExceeded());
  }
  auto stall = [&] {
    return errors::Errorf("{} {}: no data sent or received for {}", method,
                          QuoteServer(url),
                          strutils::FormatDuration(limits.stall_timeout));
  };
  if (reply.head_done && reply.status >= 400) {
    errors::Error cause =
        state.stalled ? stall()
                      : errors::New(BodyFailure(reply.rc, reply.curl_detail));
    return errors::Newf("response code {} got error reading body: {}",
                        reply.status, errors::W(std::move(cause)));
  }
  if (state.stalled) return doing(stall());
  return doing(errors::Errorf(
      "{} {}: {}", method, QuoteServer(url),
      TransferFailure(reply.rc, reply.curl_detail, state.body_done)));
}

// Fails unless the upload's reply says the file was stored.
errors::Error UploadReplyError(const UploadReply& reply) {
  if (reply.status >= 400) {
    return errors::Newf("object upload had response code {} with body: {}",
                        reply.status, strutils::ServerText(reply.body.data));
  }
  // Redirects are not followed, so nothing was stored.
  if (reply.status >= 300) {
    return errors::Newf("unexpected redirect {} to {}", reply.status,
                        QuoteServer(reply.location));
  }
  return errors::OK();
}

}  // namespace

const errors::Error& ErrNoFileActions() {
  static const errors::Error* err =
      new errors::Error(errors::Newf("returned no upload instructions"));
  return *err;
}

std::string JoinUploadPath(const std::string& base_path) {
  std::string joined = base_path.empty() ? std::string(kUploadPath)
                                         : base_path + "/" + kUploadPath;
  return file::CleanPath(joined);
}

Client::Client(std::string base_url)
    : base_(std::move(base_url)), backoff_env_(BackoffEnv::Real()) {}

std::unique_ptr<Client> Client::New(std::string base_url) {
  GlobalInit();
  ErrNoFileActions();
  NothingSentOutOfMemory();
  return std::unique_ptr<Client>(new Client(std::move(base_url)));
}

Client::~Client() {
  for (void* h : handles_) curl_easy_cleanup(static_cast<CURL*>(h));
}

bool MetLimitBeforeSending(const errors::Error& err) {
  return errors::As<NothingSentError>(err) != nullptr;
}

void* Client::TakeHandle() {
  void* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!handles_.empty()) {
      h = handles_.back();
      handles_.pop_back();
      curl_easy_reset(static_cast<CURL*>(h));
    }
  }
  if (h == nullptr) h = curl_easy_init();
  if (h != nullptr) UseRoots(h);
  return h;
}

void Client::ReturnHandle(void* handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (handles_.size() < idle_limit_) {
      handles_.push_back(handle);
      return;
    }
  }
  CloseHandle(handle);
}

void Client::CloseHandle(void* handle) {
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

void Client::KeepIdleHandles(size_t handles) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_limit_ = handles;
  while (handles_.size() > idle_limit_) {
    CloseHandle(handles_.back());
    handles_.pop_back();
  }
}

errors::Error Client::CheckRoots(const std::string& url) {
  std::call_once(roots_once_,
                 [this] { roots_ = truststore::SystemCertPool(); });
  if (roots_.ok() || !strutils::HasPrefixFold(url, "https://"))
    return errors::OK();
  return errors::Errorf("failed to read SystemCertPool: {}",
                        errors::W(roots_.error()));
}

void Client::UseRoots(void* handle) {
  if (!roots_.ok()) return;
  CURL* h = static_cast<CURL*>(handle);
  // Exactly the roots the gRPC connections use, and none of the TLS
  // library's own defaults besides.
  curl_blob blob{roots_->data(), roots_->size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
}

errors::Error Client::AddObject(const UploadCancellation& cancellation,
                                Reader& file_to_add,
                                const std::string& asset_id,
                                const api::File& file_meta) {
  bool sent = false;
  try {
    errors::Error err =
        Add(cancellation, file_to_add, asset_id, file_meta, sent);
    if (err.ok() || sent || errors::As<LimitError>(err) == nullptr) return err;
    try {
      return errors::Error(std::make_shared<NothingSentError>(std::move(err)));
    } catch (const std::bad_alloc&) {
      return NothingSentOutOfMemory();
    }
  } catch (const std::bad_alloc&) {
    // Once a request may have gone out, the caller cannot make the call
    // again as if nothing had happened.
    if (sent) throw;
    return NothingSentOutOfMemory();
  }
}

errors::Error Client::Add(const UploadCancellation& cancellation,
                          Reader& file_to_add, const std::string& asset_id,
                          const api::File& file_meta, bool& sent) {
  ASSIGN_OR_RETURN(const std::string json,
                   InstructionRequestBody(asset_id, file_meta));
  ASSIGN_OR_RETURN(const std::string url, InstructionURL(base_));
  ASSIGN_OR_RETURN(const UploadInstruction instruction,
                   FetchInstruction(url, json, sent));
  if (instruction.action != kActionUpload) return errors::OK();
  const std::string file_name =
      file_meta.file_path().empty() ? "uploaded_file" : file_meta.file_path();
  return Upload(cancellation, instruction, file_name, file_to_add, sent);
}

errors::Result<UploadInstruction> Client::FetchInstruction(
    const std::string& url, const std::string& json, bool& sent) {
  if (errors::Error roots = CheckRoots(url); !roots.ok()) {
    return errors::Newf("POST {}: {}", strutils::Quote(kUploadPath),
                        errors::W(roots));
  }
  UploadInstruction instruction;
  auto attempt = [&]() -> errors::Error {
    CURL* h = static_cast<CURL*>(TakeHandle());
    if (h == nullptr)
      return Permanent(Limit("out of memory", concurrency::ErrOutOfMemory));
    InstructionReply reply =
        PostInstructionRequest(h, url, json, limits_, sent);
    const bool limited = !reply.limit.ok();
    // What the handle holds goes back to the machine, for the other calls.
    if (limited) {
      CloseHandle(h);
    } else {
      ReturnHandle(h);
    }
    errors::Result<std::string> body =
        InstructionReplyBody(url, std::move(reply));
    // A limit of the machine is not waited out: the caller hears of it at
    // once.
    if (!body.ok()) return limited ? Permanent(body.error()) : body.error();
    ASSIGN_OR_RETURN(instruction, SingleInstruction(*body));
    return errors::OK();
  };
  RETURN_IF_ERROR(RetryWithBackoff(policy_, backoff_env_, attempt, WarnRetry));
  return instruction;
}

errors::Error Client::Upload(const UploadCancellation& cancellation,
                             const UploadInstruction& instruction,
                             const std::string& file_name, Reader& file,
                             bool& sent) {
  ASSIGN_OR_RETURN(const std::string method, UploadMethod(instruction.method));
  RETURN_IF_ERROR(CheckUploadURL(instruction.upload_url));
  if (errors::Error roots = CheckRoots(instruction.upload_url); !roots.ok()) {
    return errors::Newf("doing HTTP request: {}", errors::W(roots));
  }
  ASSIGN_OR_RETURN(HeaderMap headers, UploadHeaders(instruction.headers));
  ASSIGN_OR_RETURN(std::string boundary, RandomBoundary());
  MultipartBody body(std::move(boundary), instruction.fields,
                     instruction.file_field, file_name, &file);
  headers["Content-Type"] = body.ContentType();

  UploadState state{&body, errors::OK(), &cancellation, errors::OK(),
                    limits_.stall_timeout};
  CURL* h = static_cast<CURL*>(TakeHandle());
  if (h == nullptr) {
    return errors::Newf(
        "doing HTTP request: {}",
        errors::W(Limit("out of memory", concurrency::ErrOutOfMemory)));
  }
  const UploadReply reply = SendUpload(h, state, method, instruction.upload_url,
                                       headers, limits_.connect_timeout, sent);
  if (reply.limit.ok()) {
    ReturnHandle(h);
  } else {
    CloseHandle(h);
  }
  // The head of a 2xx reply to the whole body says the file is stored,
  // whatever then befell the reply's body: the transfer may even have been
  // ended there on purpose. Calling that a failure would send it again.
  const bool stored = state.body_done && reply.head_done && reply.status < 300;
  if (reply.rc != CURLE_OK && !stored) {
    return UploadTransferError(reply, state, method, instruction.upload_url,
                               limits_);
  }
  return UploadReplyError(reply);
}

}  // namespace kelto::httpintake
