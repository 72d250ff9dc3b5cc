/*
 * Runs an httplib server on a background thread and answers its requests with replies that a test
 * prepared beforehand. `Start` registers the two endpoints, binds the port and starts the thread;
 * `Stop` wakes the waiting handlers and joins it. A handler takes the next scripted reply, else
 * draws a random fault, else falls back to a default, and notes what it received. `mu_` guards the
 * scripts, records, fault generator and stop flag; handlers release it before they wait or call a
 * test's callback. Settings such as the thread count and the callbacks are read without it, so
 * they must be in place before `Start`.
 */
#include "testing/httpfake/intake_server.h"

#include <httplib.h>

#include <algorithm>
#include <string_view>

#include "crypto/hashes/sha256.h"

namespace kelto::testutil {

namespace {

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty.
void ReplaceAll(std::string& s, const std::string& from,
                const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Drops the connection without a reply. The server library writes a status
// line and headers before any body, so they are those of an interim 100,
// which a client does not take for the reply; the body that follows them
// fails before its first byte, and the library drops the connection.
void ResetReply(httplib::Response& res) {
  res.status = 100;
  res.set_content_provider(
      1024, "application/json",
      [](size_t, size_t, httplib::DataSink&) { return false; });
}

}  // namespace

// Held through the base class so that `Start` can put a TLS server in its place; the header needs
// no httplib include this way.
struct FakeIntakeServer::Impl {
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
};

FakeIntakeServer::FakeIntakeServer() : impl_(std::make_unique<Impl>()) {}

// The handlers capture `this`, so the server thread has to be joined before the members go away.
FakeIntakeServer::~FakeIntakeServer() { Stop(); }

void FakeIntakeServer::UseTls(std::string cert_file, std::string key_file) {
  cert_file_ = std::move(cert_file);
  key_file_ = std::move(key_file);
}

// Valid only after `Start` has succeeded: until then `port_` is 0 or -1.
std::string FakeIntakeServer::BaseURL() const {
  return (cert_file_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(port_) + base_path_;
}

// Leaves out the base path, because the upload routes are registered without it.
std::string FakeIntakeServer::UploadURL() const {
  return (cert_file_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(port_) + "/upload/file";
}

// `extra` is spliced in as raw JSON after the last member, so it must begin with a comma, as in
// ,"x":1 for one more member. Nothing is escaped: `upload_url` must be free of quotes and
// backslashes.
std::string FakeIntakeServer::UploadInstructionBody(
    const std::string& upload_url, const std::string& extra) {
  return "{\"fileActions\":[{\"uploadUrl\":\"" + upload_url +
         "\",\"fileField\":\"file\",\"method\":\"POST\",\"action\":\"UPLOAD\"" +
         extra + "}]}";
}

void FakeIntakeServer::ScriptInstruction(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  instruction_script_.push_back(std::move(reply));
}

void FakeIntakeServer::ScriptUpload(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  upload_script_.push_back(std::move(reply));
}

// Seeding again restarts the same sequence of draws, while the counts of earlier faults are kept.
// With parallel requests, the order of arrival decides which request gets which draw.
void FakeIntakeServer::InjectFaults(const FaultRates& rates) {
  std::lock_guard<std::mutex> lock(mu_);
  rates_ = rates;
  rng_state_ = rates.seed;
}

FaultCounts FakeIntakeServer::InjectedFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  return fault_counts_;
}

int FakeIntakeServer::DrawFault(double rate) {
  if (rate <= 0) return 0;
  // splitmix64: small, seedable and good enough for fault decisions.
  auto next = [this] {
    uint64_t z = (rng_state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    // Keeps the top 53 bits and divides by 2^53, which gives a double from 0 up to but excluding
    // 1; a rate of 1 therefore fails each draw.
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
  };
  if (next() >= rate) return 0;
  return next() < rates_.reset_share ? -1 : 500;
}

void FakeIntakeServer::HoldUploadsUntilInFlight(
    int count, std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_count_ = count;
  hold_until_ = std::chrono::steady_clock::now() + bound;
}

// Locks `mu_` itself, so the caller must not hold it. The predicate makes a spurious wakeup
// harmless and returns at once if the stop came first.
bool FakeIntakeServer::Wait(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeIntakeServer::SetReply(const FakeReply& reply,
                                const std::string& content_type,
                                httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // A plain reply goes out whole; the provider below is needed only to pace it or cut it short.
  if (reply.trickle.count() <= 0 && reply.cut_after < 0) {
    res.set_content(reply.body, content_type);
    return;
  }
  const std::string body = reply.body;
  const size_t send = reply.cut_after < 0
                          ? body.size()
                          : std::min<size_t>(reply.cut_after, body.size());
  const std::chrono::milliseconds pause = reply.trickle;
  // The library calls this after `SetReply` has returned, hence the copies. The full body size is
  // announced, but with a 10-byte body and `cut_after` 4 the first call writes 4 bytes and the
  // next, at offset 4, returns false and drops the connection.
  auto provide = [this, body, send, pause](size_t offset, size_t,
                                           httplib::DataSink& sink) {
    // Past what is to be sent: the connection drops, the reply cut short.
    if (offset >= send) return false;
    if (pause.count() <= 0) {
      sink.write(body.data() + offset, send - offset);
      return true;
    }
    sink.write(body.data() + offset, 1);
    return Wait(pause);
  };
  res.set_content_provider(body.size(), content_type, provide);
}

std::vector<InstructionRequest> FakeIntakeServer::Instructions() {
  std::lock_guard<std::mutex> lock(mu_);
  return instructions_;
}

std::vector<UploadRecord> FakeIntakeServer::Uploads() {
  std::lock_guard<std::mutex> lock(mu_);
  return uploads_;
}

// Above 0 at the end of a test, it shows that the client sent fewer requests than were scripted.
size_t FakeIntakeServer::UnconsumedScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  return instruction_script_.size() + upload_script_.size();
}

bool FakeIntakeServer::Start(const std::string& base_path, int port) {
  base_path_ = base_path;
  if (!cert_file_.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(cert_file_.c_str(),
                                                    key_file_.c_str());
    if (!tls->is_valid()) return false;
    // Swapped in before the routes are registered below, as they belong to the server object.
    impl_->server = std::move(tls);
  }
  httplib::Server& srv = *impl_->server;
  const int threads = threads_;
  // The library owns the queue it gets here. A held or delayed handler blocks its worker, so the
  // thread count also caps how many uploads can overlap.
  srv.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

  auto instruction_handler = [this](const httplib::Request& req,
                                    httplib::Response& res) {
    const InstructionRequest request{
        req.path, req.get_header_value("Content-Type"), req.body};
    FakeReply reply;
    bool scripted = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      instructions_.push_back(request);
      if (!instruction_script_.empty()) {
        reply = instruction_script_.front();
        instruction_script_.pop_front();
        scripted = true;
      } else if (int fault = DrawFault(rates_.instruction); fault != 0) {
        scripted = true;
        if (fault < 0) {
          reply.reset = true;
          ++fault_counts_.instruction_reset;
        } else {
          reply.status = fault;
          reply.body = "{\"message\":\"injected fault\"}";
          ++fault_counts_.instruction_500;
        }
      }
    }
    if (!scripted && answer_instructions_) {
      if (std::optional<FakeReply> answer = answer_instructions_(request)) {
        reply = std::move(*answer);
        scripted = true;
      }
    }
    if (!scripted) reply.body = UploadInstructionBody(UploadURL());
    // Both this hook and the delay also come before a reset.
    if (reply.before_reply) reply.before_reply();
    if (reply.delay.count() > 0) Wait(reply.delay);
    if (reply.reset) {
      ResetReply(res);
      return;
    }
    ReplaceAll(reply.body, "{upload}", UploadURL());
    SetReply(reply, "application/json", res);
  };
  srv.Post(base_path_ + "/v2021.05/upload", instruction_handler);

  auto upload_handler = [this](const httplib::Request& req,
                               httplib::Response& res,
                               const httplib::ContentReader& content_reader) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The peak is updated under the lock so that two arrivals cannot overwrite each other's
      // maximum, and so that a held upload cannot miss the notification between its check and its
      // sleep.
      max_in_flight_ = std::max(max_in_flight_.load(), ++in_flight_);
    }
    in_flight_cv_.notify_all();
    UploadRecord rec;
    rec.path = req.path;
    rec.method = req.method;
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    rec.content_type = req.get_header_value("Content-Type");
    FakeReply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!upload_script_.empty()) {
        reply = upload_script_.front();
        upload_script_.pop_front();
      } else if (int fault = DrawFault(rates_.upload); fault != 0) {
        if (fault < 0) {
          // A reset mid-body: the connection drops with the body unread.
          reply.reset = true;
          reply.stall_after = 0;
          ++fault_counts_.upload_reset;
        } else {
          reply.status = fault;
          reply.body = "injected fault";
          ++fault_counts_.upload_500;
        }
      }
    }
    bool stalled = false;
    std::string content;
    {
      hashes::Sha256 sha;
      bool in_file = false;
      std::string field;
      rec.complete = content_reader(
          [&](const httplib::MultipartFormData& part) {
            in_file = !part.filename.empty();
            if (in_file) {
              rec.file_field = part.name;
              rec.file_name = part.filename;
            } else {
              field = part.name;
              // Creates the entry at once, so that a field with an empty value is recorded too.
              rec.fields[field];
            }
            return true;
          },
          [&](const char* data, size_t len) {
            if (in_file) {
              // A chunk that would pass the limit is refused whole. With `stall_after` 1000 and
              // chunks of 600 bytes, the second would make 1200, so size and digest cover just the
              // first 600; a file of exactly 1000 bytes does not stall.
              if (reply.stall_after >= 0 &&
                  rec.size + len > static_cast<uint64_t>(reply.stall_after)) {
                stalled = true;
                return false;
              }
              sha.Update(std::string_view(data, len));
              if (keep_content_) content.append(data, len);
              rec.size += len;
            } else {
              rec.fields[field].append(data, len);
            }
            return true;
          });
      // A failed digest is recorded as its error text, which matches no
      // digest a test expects.
      errors::Result<std::string> digest = sha.Finish();
      rec.sha256 = digest.ok() ? *digest : digest.error().Message();
    }
    if (stalled) rec.complete = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The peak never falls, so once it reaches the count later uploads pass straight through.
      // Without a hold the count is 0 and this returns at once.
      in_flight_cv_.wait_until(lock, hold_until_, [this] {
        return stopping_ || max_in_flight_ >= hold_count_;
      });
    }
    if (reply.delay.count() > 0) Wait(reply.delay);
    rec.reply_status = reply.reset ? 0 : reply.status;
    if (keep_content_ && rec.complete && !stalled && rec.reply_status == 200) {
      // Called without `mu_`, so the callback may use the fake's accessors, though this upload is
      // not yet among `Uploads`.
      keep_content_(rec, std::move(content));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stored before the reply leaves, so a client that has its answer finds the upload recorded.
      uploads_.push_back(rec);
    }
    // Also before the reply: a client that sends its next upload on getting the answer is not
    // counted twice in the peak.
    --in_flight_;
    if (reply.reset || stalled) {
      ResetReply(res);
      return;
    }
    SetReply(reply, "text/plain", res);
  };
  srv.Post("/upload/.*", upload_handler);
  srv.Put("/upload/.*", upload_handler);

  if (port == 0) {
    port_ = srv.bind_to_any_port("127.0.0.1");
  } else {
    port_ = srv.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
  // The library's stop acts only on a running server, so a `Stop` right after `Start` could
  // otherwise join a thread that goes on listening.
  while (!impl_->server->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// May be called again, or without a `Start`. The flag is set first because the join waits for
// handlers still in a delay or hold; it is never cleared, so a stopped fake cannot wait again.
void FakeIntakeServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  in_flight_cv_.notify_all();
  if (thread_.joinable()) {
    impl_->server->stop();
    thread_.join();
  }
}

}  // namespace kelto::testutil
