#include "intake/httpintake/client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string_view>

#include "base/errors/base_error.h"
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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CurlError(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') {
    return strutils::TerminalSafe(detail);
  }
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

// Canonical MIME header capitalisation: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(const std::string& key) {
  std::string out = key;
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                      std::strchr("!#$%&'*+.^_`|~", c) != nullptr)) {
      return key;  // not a token: left unchanged
    }
  }
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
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
  bool done = false;
};

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* head = static_cast<ReplyHead*>(user);
  const size_t n = size * nmemb;
  if (n == 0 || data[0] == '\r' || data[0] == '\n') {
    long status = 0;
    curl_easy_getinfo(head->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) head->done = true;
  }
  return n;
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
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

struct UploadState {
  MultipartBody* body;
  errors::Error read_error;
  const CallContext* ctx;
  errors::Error ctx_error;
  // Abort once no byte has moved either way for this long.
  std::chrono::seconds stall_limit;
  // The whole body has been handed to the HTTP client.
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

// The text of a failed upload transfer. A server that drops the
// connection while the body goes out shows as a failed send or receive or,
// on a kept-alive connection, as a request that the HTTP client wanted to
// send again on a new connection but could not replay.
std::string UploadFailure(CURLcode rc, const char* detail, bool body_done) {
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

int UploadProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t,
                   curl_off_t ulnow) {
  auto* state = static_cast<UploadState*>(user);
  const CallContext& ctx = *state->ctx;
  if (ctx.cancelled) {
    errors::Error err = ctx.cancelled();
    if (!err.ok()) {
      state->ctx_error = err;
      return 1;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (ctx.deadline && now >= *ctx.deadline) {
    state->ctx_error = errors::ContextDeadlineExceeded();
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
  return std::unique_ptr<Client>(new Client(std::move(base_url)));
}

Client::~Client() {
  for (void* h : handles_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!handles_.empty()) {
      void* h = handles_.back();
      handles_.pop_back();
      curl_easy_reset(static_cast<CURL*>(h));
      return h;
    }
  }
  return curl_easy_init();
}

void Client::ReturnHandle(void* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  handles_.push_back(handle);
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

errors::Error Client::AddObject(const CallContext& ctx, Reader& file_to_add,
                                const std::string& asset_id,
                                const api::File& file_meta) {
  // 1. The request body, encoded once and sent again on each retry.
  api::ObjectIntakeRequest request;
  request.mutable_asset()->set_id(asset_id);
  *request.add_files() = file_meta;
  errors::Result<std::string> json = EncodeObjectIntakeRequest(request);
  if (!json.ok()) {
    return errors::Newf("marshalling file metadata into JSON: {}",
                        errors::W(json.error()));
  }

  // 2. The instruction URL. Without a scheme the address would be taken
  // for something else entirely (a host name for a scheme, say).
  if (!IsHttpURL(base_)) {
    return errors::Errorf(
        "parse {}: the intake address needs http:// or https://",
        strutils::Quote(base_));
  }
  CURLU* url = curl_url();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url_guard(
      url, curl_url_cleanup);
  CURLUcode uc =
      curl_url_set(url, CURLUPART_URL, base_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    return errors::Errorf("parse {}: {}", strutils::Quote(base_),
                          curl_url_strerror(uc));
  }
  char* raw_path = nullptr;
  std::string base_path;
  if (curl_url_get(url, CURLUPART_PATH, &raw_path, 0) == CURLUE_OK &&
      raw_path != nullptr) {
    base_path = raw_path;
    curl_free(raw_path);
  }
  if (base_path == "/") base_path = "";
  std::string path = JoinUploadPath(base_path);
  curl_url_set(url, CURLUPART_PATH, path.c_str(), 0);
  char* raw_url = nullptr;
  curl_url_get(url, CURLUPART_URL, &raw_url, 0);
  std::string instruction_url = raw_url ? raw_url : base_;
  if (raw_url) curl_free(raw_url);

  // 3. The instruction request under the retry policy.
  UploadInstructions instructions;
  if (errors::Error roots = CheckRoots(instruction_url); !roots.ok()) {
    return errors::Newf("POST {}: {}", strutils::Quote(kUploadPath),
                        errors::W(roots));
  }
  auto attempt = [&]() -> errors::Error {
    instructions = UploadInstructions();
    CURL* h = static_cast<CURL*>(TakeHandle());
    BoundedBody body{kMaxInstructionReply, /*stop=*/true};
    ReplyHead head{h};
    char error_buf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, instruction_url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(json->size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(limits_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(limits_.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(limits_.request_timeout.count()));
    UseRoots(h);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    ReturnHandle(h);
    if (rc != CURLE_OK && !head.done) {
      errors::Error cause =
          errors::Errorf("Post {}: {}", strutils::Quote(instruction_url),
                         CurlError(rc, error_buf));
      return errors::Newf("POST {}: {}", strutils::Quote(kUploadPath),
                          errors::W(cause));
    }
    if (status != 200 && status != 400) {
      return errors::Newf("POST {} response has status code {}, want 200",
                          strutils::Quote(kUploadPath), status);
    }
    if (rc != CURLE_OK) {
      // The reply's headers came; its body did not come whole.
      std::string cause;
      if (body.over) {
        cause = fmt::format("the reply is larger than {} bytes",
                            kMaxInstructionReply);
      } else if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                 rc == CURLE_GOT_NOTHING) {
        cause = "the reply was cut short";
      } else {
        cause = CurlError(rc, error_buf);
      }
      return errors::Newf("json.Decode({}): {}",
                          strutils::ServerText(body.data),
                          errors::W(errors::New(cause)));
    }
    errors::Result<UploadInstructions> decoded =
        DecodeUploadInstructions(body.data);
    if (!decoded.ok()) {
      return errors::Newf("json.Decode({}): {}",
                          strutils::ServerText(body.data),
                          errors::W(decoded.error()));
    }
    instructions = std::move(decoded).value();
    if (instructions.file_actions.size() > 1) {
      return errors::Newf(
          "returned multiple upload instructions: {}",
          strutils::ServerText(FormatInstructions(instructions.file_actions)));
    }
    if (instructions.file_actions.empty()) {
      return errors::Newf("{}: {}", errors::W(ErrNoFileActions()),
                          strutils::ServerText(instructions.message));
    }
    return errors::OK();
  };
  auto notify = [](const errors::Error& err, Duration wait) {
    log::Warningf(
        "httpintake.Client.AddObject: failed to get upload instructions, will "
        "retry in {}: {}",
        strutils::FormatDuration(wait), err);
  };
  RETURN_IF_ERROR(RetryWithBackoff(policy_, backoff_env_, attempt, notify));

  // 4. Only "UPLOAD" sends the bytes.
  const UploadInstruction& instruction = instructions.file_actions.front();
  if (instruction.action != "UPLOAD") return errors::OK();

  // 5-7. The upload request.
  std::string method = instruction.method.empty() ? "GET" : instruction.method;
  if (!IsToken(method)) {
    return errors::Newf("NewRequestWithContext(): {}",
                        errors::W(errors::Errorf("net/http: invalid method {}",
                                                 QuoteServer(method))));
  }
  CURLU* upload_url = curl_url();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> upload_guard(
      upload_url, curl_url_cleanup);
  uc = curl_url_set(upload_url, CURLUPART_URL, instruction.upload_url.c_str(),
                    CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK || HasControlBreak(instruction.upload_url)) {
    return errors::Newf(
        "NewRequestWithContext(): {}",
        errors::W(errors::Errorf(
            "parse {}: {}", QuoteServer(instruction.upload_url),
            uc != CURLUE_OK ? curl_url_strerror(uc)
                            : "invalid control character in URL")));
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(upload_url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      scheme != nullptr) {
    scheme_text = scheme;
    curl_free(scheme);
  }
  std::transform(scheme_text.begin(), scheme_text.end(), scheme_text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme_text != "http" && scheme_text != "https") {
    return errors::Newf(
        "NewRequestWithContext(): {}",
        errors::W(errors::Errorf("unsupported protocol scheme {}",
                                 QuoteServer(scheme_text))));
  }

  if (errors::Error roots = CheckRoots(instruction.upload_url); !roots.ok()) {
    return errors::Newf("doing HTTP request: {}", errors::W(roots));
  }

  std::map<std::string, std::string> header_map;
  for (const auto& [name, value] : instruction.headers) {
    if (HasControlBreak(name) || HasControlBreak(value) || !IsToken(name)) {
      return errors::Newf(
          "NewRequestWithContext(): {}",
          errors::W(errors::Errorf("invalid header {}", QuoteServer(name))));
    }
    if (IsTransportHeader(name)) continue;
    header_map[CanonicalHeaderKey(name)] = value;
  }

  std::string file_name =
      file_meta.file_path().empty() ? "uploaded_file" : file_meta.file_path();
  MultipartBody body(RandomBoundary(), instruction.fields,
                     instruction.file_field, file_name, &file_to_add);
  header_map["Content-Type"] = body.ContentType();

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : header_map) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // Send at once: no "Expect: 100-continue" round trip.
  headers = curl_slist_append(headers, "Expect:");

  CURL* h = static_cast<CURL*>(TakeHandle());
  UploadState state{&body, errors::OK(), &ctx, errors::OK(),
                    limits_.stall_timeout};
  // Enough of the reply to quote it, cut, in an error.
  BoundedBody reply{strutils::kMaxQuotedText + 4, /*stop=*/false};
  char error_buf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, instruction.upload_url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &state);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, UploadProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(limits_.connect_timeout.count()));
  // The stall limit is watched by `UploadProgress`; the only overall limit
  // is the caller's deadline, if any.
  std::chrono::milliseconds left{0};
  if (ctx.deadline) {
    left = std::max(std::chrono::ceil<std::chrono::milliseconds>(
                        *ctx.deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  UseRoots(h);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  const std::string location = redirect != nullptr ? redirect : "";
  curl_slist_free_all(headers);
  ReturnHandle(h);

  if (rc != CURLE_OK) {
    errors::Error cause;
    if (!state.read_error.ok()) {
      cause = state.read_error;
    } else if (!state.ctx_error.ok()) {
      cause = state.ctx_error;
    } else if (state.stalled) {
      cause = errors::Errorf("{} {}: no data sent or received for {}", method,
                             QuoteServer(instruction.upload_url),
                             strutils::FormatDuration(limits_.stall_timeout));
    } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx.deadline &&
               (state.sending || left <= limits_.connect_timeout)) {
      // Once the body goes out, the transfer's only time limit is the one
      // derived from the deadline above; curl's clock can fire it a moment
      // before ours sees it pass. Before, the nearer of that and the
      // connect limit applies.
      cause = errors::ContextDeadlineExceeded();
    } else {
      cause = errors::Errorf("{} {}: {}", method,
                             QuoteServer(instruction.upload_url),
                             UploadFailure(rc, error_buf, state.body_done));
    }
    return errors::Newf("doing HTTP request: {}", errors::W(cause));
  }
  if (status >= 400) {
    return errors::Newf("object upload had response code {} with body: {}",
                        status, strutils::ServerText(reply.data));
  }
  // Redirects are not followed, so nothing was stored.
  if (status >= 300) {
    return errors::Newf("unexpected redirect {} to {}", status,
                        QuoteServer(location));
  }
  return errors::OK();
}

}  // namespace kelto::httpintake
