/*
 * Answers the platform's calls from one in-memory State. Start seeds it with a demo environment
 * and asset, ties the intake server's callbacks to it, and registers one free function per
 * frontend method through Serve, which parses the request and holds the lock while the function
 * runs. Uploads come in through the intake callback and become stored objects, which the query,
 * tag, object and detonation handlers then find by digest or id. Helpers that take a State expect
 * their caller to hold its lock.
 */
#include "testing/platform/platform.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/environment.pb.h"
#include "api/organization.pb.h"
#include "api/rule.pb.h"
#include "api/tag.pb.h"
#include "base/text/strutils/fold.h"
#include "crypto/hashes/content_digest.h"
#include "lanternix/api/v202112/assets.grpc.pb.h"
#include "plinthwork/frontend/api/auth.pb.h"
#include "plinthwork/frontend/api/environments.pb.h"
#include "plinthwork/frontend/api/objects.pb.h"
#include "plinthwork/frontend/api/organizations.pb.h"
#include "plinthwork/frontend/api/query.pb.h"
#include "plinthwork/frontend/api/rules.pb.h"
#include "plinthwork/frontend/api/tags.pb.h"
#include "plinthwork/frontend/api/user.pb.h"
#include "yara/parser.h"

namespace kelto::platform {

namespace api = ::orrindale::api;
namespace fe = ::orrindale::plinthwork::frontend::api;
namespace pub = ::orrindale::lanternix::api::v202112;
using fakes::FakeFrontend;
using fakes::RecordedCall;
using fakes::Reply;

namespace {

constexpr char kOrganization[] = "demo-org";
constexpr char kUser[] = "demo-user";
// The upload token of the asset that the platform starts with, the one
// scripts/demo uploads to.
constexpr char kDemoAssetToken[] = "demo-token";
// Object content goes out in chunks of this many bytes, far below the
// client's message limit.
constexpr size_t kChunkBytes = 64 * 1024;

}  // namespace

// Everything the frontend handlers share, under `mu`.
struct FakePlatform::State {
  // An uploaded file, found by any of its digests.
  struct StoredObject {
    // Drawn from next_id, which starts at 1, so 0 is not the id of a stored object.
    int64_t id = 0;
    std::string sha256;
    std::string sha1;
    std::string md5;
    std::string content;
    // Empty until CreateDetonation fills it; a later request for the same object replaces it.
    std::optional<api::Detonation> detonation;
  };

  // Not recursive: Serve and the intake callbacks take it, so a handler or helper that locked it
  // again would hang.
  std::mutex mu;
  // The next number of a made id, shared by every kind of id.
  int64_t next_id = 1;
  std::vector<api::Environment> environments;
  // In order of creation, which QueryAssets relies on to sort by age without comparing times.
  std::vector<pub::Asset> assets;
  // FindObject returns pointers into this vector, so they hold only under the lock and until the
  // next object is added.
  std::vector<StoredObject> objects;
  // The rules of each environment at HEAD, by environment id then name.
  std::map<std::string, std::map<std::string, api::Rule>> rules;
  std::vector<api::Tag> tags;
};

namespace {

using State = FakePlatform::State;
using StoredObject = State::StoredObject;

// Whole seconds only, so things made within the same second carry equal times and cannot be
// ordered by them.
google::protobuf::Timestamp Now() {
  google::protobuf::Timestamp ts;
  ts.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count());
  return ts;
}

std::string NewId(State& s, const char* prefix) {
  // The counter is shared, so numbers skip within one kind: on a fresh platform the first
  // environment made is "env-1", and an asset made next is "asset-2". Uploaded objects take
  // numbers from it too.
  return fmt::format("{}-{}", prefix, s.next_id++);
}

Reply NotFound(const std::string& what) {
  return Reply::Error(grpc::StatusCode::NOT_FOUND, what + " not found");
}

// The environment `id`; null when there is none.
const api::Environment* FindEnvironment(const State& s, const std::string& id) {
  for (const api::Environment& env : s.environments) {
    if (env.id().id() == id) return &env;
  }
  return nullptr;
}

// The failure for a request that names environment `id`, when it is
// missing or unknown.
std::optional<Reply> CheckEnvironment(const State& s, const std::string& id) {
  // The helpers that read an environment from a request give an empty string when none is named,
  // and that ends here as INVALID_ARGUMENT rather than as NOT_FOUND.
  if (id.empty()) {
    return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT,
                        "an environment id is required");
  }
  if (FindEnvironment(s, id) == nullptr) {
    return NotFound(fmt::format("environment \"{}\"", id));
  }
  return std::nullopt;
}

// The one environment that a query filter names, in the list that the
// commands still fill or in the newer one.
std::string FilterEnvironment(const fe::QueryFilter& filter) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Only the first id counts, and this list wins when both are filled. The field is marked
  // deprecated, hence the silenced warning around it.
  if (filter.environment_id_size() > 0) return filter.environment_id(0);
#pragma GCC diagnostic pop
  if (filter.environment_ids_size() > 0) return filter.environment_ids(0).id();
  return "";
}

// The object that hex digest `hash` (MD5, SHA-1 or SHA-256, either case)
// names; null when there is none.
StoredObject* FindObject(State& s, const std::string& hash) {
  // Only the wanted digest is folded, so stored digests have to be in lower case to be found.
  const std::string want = strutils::ToLowerAscii(hash);
  for (StoredObject& object : s.objects) {
    // The three kinds differ in length (64, 40 and 32 hex digits), so one comparison with each is
    // enough and the caller need not say which kind it has.
    if (want == object.sha256 || want == object.sha1 || want == object.md5) {
      return &object;
    }
  }
  return nullptr;
}

// Looks up by whichever identifier the request has set; one with none set finds nothing, which the
// callers turn into NOT_FOUND.
StoredObject* FindObject(State& s, const api::ObjectId& id) {
  switch (id.identifier_case()) {
    case api::ObjectId::kSha256:
      return FindObject(s, id.sha256());
    case api::ObjectId::kSha1:
      return FindObject(s, id.sha1());
    case api::ObjectId::kMd5:
      return FindObject(s, id.md5());
    case api::ObjectId::kId:
      for (StoredObject& object : s.objects) {
        if (object.id == id.id()) return &object;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// Describes the object without its content, of which only the size is told; GetObject sends the
// bytes.
api::Object ObjectOf(const StoredObject& stored) {
  api::Object object;
  object.set_id(stored.id);
  object.set_sha256(stored.sha256);
  object.set_sha1(stored.sha1);
  object.set_md5(stored.md5);
  object.set_size(static_cast<int64_t>(stored.content.size()));
  return object;
}

// The platform does not run rules; it stands in with a plain scan: a rule
// matches an object whose content holds one of the rule's text strings as
// written (letter case aside for a "nocase" string).
bool Matches(const api::Rule& rule, const std::string& content) {
  errors::Result<std::vector<yara::Rule>> parsed =
      yara::ParseRules(rule.definition());
  // A definition that does not parse matches nothing instead of failing the query.
  if (!parsed.ok()) return false;
  // Folded once here, as several nocase strings may be looked for in the same content.
  const std::string folded = strutils::ToLowerAscii(content);
  for (const yara::Rule& r : *parsed) {
    for (const yara::String& str : r.strings) {
      // An empty string would be found at position 0 of any content and so match every object. A
      // rule with no text strings matches nothing, and its condition is not looked at.
      if (str.kind != yara::String::Kind::kText || str.value.empty()) continue;
      if (str.modifiers.nocase) {
        // Both sides are folded, so "EvIl" in the rule finds "eVIL" in the content.
        if (folded.find(strutils::ToLowerAscii(str.value)) !=
            std::string::npos) {
          return true;
        }
      } else if (content.find(str.value) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// The rule named in a query of the form `rule.name == r"<name>"`, as
// getmatches asks; nullopt for any other query.
std::optional<std::string> RuleNameQuery(const std::string& query) {
  constexpr std::string_view kPrefix = "rule.name == r\"";
  // The prefix is 15 characters and itself ends in a quote. A query equal to the prefix would pass
  // the check for a closing quote with that same character, and the length below would wrap
  // around; requiring at least one character more rules this out.
  if (query.size() <= kPrefix.size() ||
      query.compare(0, kPrefix.size(), kPrefix) != 0 || query.back() != '"') {
    return std::nullopt;
  }
  // For rule.name == r"abc", 19 characters, this takes 19 - 15 - 1 = 3 characters from position
  // 15: abc. An empty name between the quotes gives an empty string, not nullopt.
  return query.substr(kPrefix.size(), query.size() - kPrefix.size() - 1);
}

// The upload token that the JSON body of an instruction request names;
// empty when it names none.
std::string RequestedToken(const std::string& body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
  // object and so ends in the empty token too.
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object()) return "";
  auto asset = request.find("asset");
  if (asset == request.end() || !asset->is_object()) return "";
  auto id = asset->find("id");
  // The type is checked first because get would throw on an id that is a number or null.
  if (id == asset->end() || !id->is_string()) return "";
  return id->get<std::string>();
}

// The refusal of an instruction request whose upload token names no asset,
// nullopt for one that names an asset. The intake server says no with a
// 400 that holds no instruction, only a message.
std::optional<testutil::FakeReply> CheckUploadToken(
    State& s, const testutil::InstructionRequest& req) {
  const std::string token = RequestedToken(req.body);
  // A request without a token skips the search and is refused like one with an unknown token, with
  // an empty name in the message.
  if (!token.empty()) {
    for (const pub::Asset& asset : s.assets) {
      if (asset.upload_token().id() == token) return std::nullopt;
    }
  }
  // A list of one pair that starts with a string becomes a JSON object, so the body is {"message":
  // "..."} and not an array.
  const nlohmann::json message = {
      {"message", fmt::format("asset \"{}\" not found", token)}};
  return testutil::FakeReply{.status = 400, .body = message.dump()};
}

// --- User and Auth

Reply GetUserData(State& s, const google::protobuf::Empty&) {
  fe::UserData data;
  api::User* user = data.mutable_user();
  user->mutable_id()->set_id(kUser);
  user->set_user_type(api::USER);
  user->set_given_name("Demo");
  user->set_family_name("User");
  user->set_email("demo@kelto.example");
  user->mutable_organization_id()->set_id(kOrganization);
  // There is one user, who sees every environment, those made by CreateEnvironment included.
  for (const api::Environment& env : s.environments) {
    *data.mutable_environments()->add_environments() = env;
  }
  return Reply::Ok(data);
}

Reply GenerateMaintenanceToken(State& s,
                               const fe::GenerateMaintenanceTokenRequest& req) {
  if (auto failed = CheckEnvironment(s, req.environment_id().id())) {
    return *failed;
  }
  fe::GenerateMaintenanceTokenResponse reply;
  // The token is made up from the shared counter and not stored.
  reply.set_token(NewId(s, "maintenance"));
  return Reply::Ok(reply);
}

// --- Environments and Organizations

Reply GetEnvironments(State& s, const fe::GetEnvironmentsRequest&) {
  api::Environments reply;
  for (const api::Environment& env : s.environments) {
    *reply.add_environments() = env;
  }
  return Reply::Ok(reply);
}

Reply CreateEnvironment(State& s, const api::CreateEnvironmentRequest& req) {
  // Only an empty name is refused. Two environments may share a name, since lookups go by id.
  if (req.environment().name().empty()) {
    return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT,
                        "an environment name is required");
  }
  api::Environment env;
  env.mutable_id()->set_id(NewId(s, "env"));
  env.set_name(req.environment().name());
  *env.mutable_create_time() = Now();
  env.mutable_organization_id()->set_id(kOrganization);
  s.environments.push_back(env);
  return Reply::Ok(env);
}

// A fixed answer that needs no state; the default environment it names is the one that Start adds.
Reply ListOrganizations(State&, const fe::ListOrganizationsRequest&) {
  fe::ListOrganizationsResponse reply;
  api::Organization* org = reply.add_organizations();
  org->mutable_identifier()->set_id(kOrganization);
  org->set_name("Demo organization");
  org->set_type(api::ORGANIZATION_TYPE_RESEARCH);
  org->add_domains()->set_domain("demo.kelto.example");
  org->set_new_user_type(api::USER);
  org->mutable_default_private_environment_id()->set_id(kDemoEnvironment);
  return Reply::Ok(reply);
}

// --- Assets

pub::Asset NewAsset(State& s, const std::string& label,
                    const std::string& environment_id,
                    const std::string& token) {
  pub::Asset asset;
  // One token serves as public id, upload token and, behind "assets/", as resource name: "asset-3"
  // gives "assets/asset-3". CheckEntity accepts either form.
  asset.set_name("assets/" + token);
  asset.mutable_public_id()->set_id(token);
  // The platform uses the upload token's id as the asset's id too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  asset.mutable_id()->set_id(token);
#pragma GCC diagnostic pop
  asset.mutable_upload_token()->set_id(token);
  asset.set_label(label);
  *asset.mutable_create_time() = Now();
  asset.mutable_environment_id()->set_id(environment_id);
  // The environment is not checked here: CreateAsset does so beforehand, and Start adds the demo
  // environment first.
  s.assets.push_back(asset);
  return asset;
}

Reply CreateAsset(State& s, const pub::CreateAssetRequest& req) {
  if (auto failed = CheckEnvironment(s, req.asset().environment_id().id())) {
    return *failed;
  }
  if (req.asset().label().empty()) {
    return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT,
                        "an asset label is required");
  }
  // The id is drawn only after both checks, so a refused request uses up no number.
  return Reply::Ok(NewAsset(s, req.asset().label(),
                            req.asset().environment_id().id(),
                            NewId(s, "asset")));
}

// --- Query

Reply QueryAssets(State& s, const fe::QueryAssetsRequest& req) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const std::string env = FilterEnvironment(req.filter());
#pragma GCC diagnostic pop
  if (auto failed = CheckEnvironment(s, env)) return *failed;
  fe::QueryAssetsResponse reply;
  for (const pub::Asset& made : s.assets) {
    if (made.environment_id().id() != env) continue;
    api::Asset* asset = reply.add_assets();
    // The frontend's asset message differs from the one stored: its name is the label given at
    // creation, not the "assets/..." resource name.
    asset->mutable_identifier()->set_id(made.public_id().id());
    asset->set_name(made.label());
    *asset->mutable_create_time() = made.create_time();
    asset->mutable_token()->set_id(made.upload_token().id());
    asset->mutable_environment_id()->set_id(env);
  }
  // Made in order, so newest first is the reverse.
  if (req.order_direction() == fe::DEC) {
    std::reverse(reply.mutable_assets()->begin(),
                 reply.mutable_assets()->end());
  }
  return Reply::Ok(reply);
}

// Every uploaded object belongs to every environment. A query is not
// evaluated, except one for the matches of a rule.
Reply QueryObjects(State& s, const fe::QueryObjectsRequest& req) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const fe::QueryFilter& filter = req.filter();
#pragma GCC diagnostic pop
  const std::string env = FilterEnvironment(filter);
  if (auto failed = CheckEnvironment(s, env)) return *failed;
  const api::Rule* rule = nullptr;
  // Any query of another form gives nullopt, and then every object is returned.
  std::optional<std::string> rule_name = RuleNameQuery(filter.query());
  if (rule_name) {
    // Indexing adds an empty rule map for an environment that has none yet. The check above keeps
    // unknown ids from getting one.
    auto found = s.rules[env].find(*rule_name);
    if (found != s.rules[env].end()) rule = &found->second;
  }
  std::vector<const StoredObject*> found;
  for (const StoredObject& object : s.objects) {
    // A query for a rule that does not exist leaves the rule null and gives an empty list, not an
    // error.
    if (rule_name && (rule == nullptr || !Matches(*rule, object.content))) {
      continue;
    }
    found.push_back(&object);
  }
  // Otherwise the objects stay in the order they arrived, whatever direction is asked for.
  if (req.order_by() == fe::QueryObjectsRequest::RAW_SIZE) {
    const bool descending = req.order_direction() == fe::DEC;
    // Stable, so objects of equal size keep their order of arrival in both directions.
    std::stable_sort(
        found.begin(), found.end(),
        [descending](const StoredObject* a, const StoredObject* b) {
          // Each direction has its own strict comparison. Negating the ascending one would call
          // equal sizes "less", which sorting does not allow.
          return descending ? a->content.size() > b->content.size()
                            : a->content.size() < b->content.size();
        });
  }
  fe::QueryObjectsResponse reply;
  for (const StoredObject* object : found) {
    *reply.add_objects() = ObjectOf(*object);
  }
  return Reply::Ok(reply);
}

// Every rule of the environment on one page, in name order.
Reply QueryYaraRules(State& s, const fe::QueryYaraRulesRequest& req) {
  const std::string env = FilterEnvironment(req.filter());
  if (auto failed = CheckEnvironment(s, env)) return *failed;
  fe::QueryYaraRulesResponse reply;
  // The map is keyed by name, so walking it gives the name order.
  for (const auto& [name, rule] : s.rules[env]) *reply.add_rules() = rule;
  return Reply::Ok(reply);
}

// The platform analyses nothing: a known environment has the same few
// addresses and host names, from the ranges kept for documentation.
Reply QueryIPAddresses(State& s, const fe::QueryIPAddressesRequest& req) {
  // Only the environment is read from the request; the rest of the filter has no effect on the
  // answer.
  if (auto failed = CheckEnvironment(s, FilterEnvironment(req.filter()))) {
    return *failed;
  }
  fe::QueryIPAddressesResponse reply;
  for (const char* ip : {"192.0.2.10", "198.51.100.23", "203.0.113.7"}) {
    reply.add_ip_addresses()->set_ip(ip);
  }
  return Reply::Ok(reply);
}

Reply QueryHostnames(State& s, const fe::QueryHostnamesRequest& req) {
  if (auto failed = CheckEnvironment(s, FilterEnvironment(req.filter()))) {
    return *failed;
  }
  fe::QueryHostnamesResponse reply;
  for (const char* host : {"c2.demo.example", "updates.demo.example"}) {
    reply.add_hostnames()->set_hostname(host);
  }
  return Reply::Ok(reply);
}

// --- Rules

// The environment of a rule request: the newer field, else the text one
// that the commands still fill.
template <typename Request>
std::string RuleEnvironment(const Request& req) {
  if (!req.env_id().id().empty()) return req.env_id().id();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return req.environment_id();
#pragma GCC diagnostic pop
}

// A new rule is version 1; replacing one names the version at HEAD and
// makes the next.
Reply CreateRule(State& s, const fe::CreateRuleRequest& req) {
  const std::string env = RuleEnvironment(req);
  if (auto failed = CheckEnvironment(s, env)) return *failed;
  errors::Result<std::vector<yara::Rule>> parsed =
      yara::ParseRules(req.rule_definition());
  // The rule is stored under the name in its definition, so there must be exactly one: an empty
  // definition is refused as well as one with two rules. The parser's error may be read only when
  // parsing failed.
  if (!parsed.ok() || parsed->size() != 1) {
    return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT,
                        parsed.ok() ? "the definition must hold one rule"
                                    : parsed.error().Message());
  }
  const std::string& name = parsed->front().name;
  std::map<std::string, api::Rule>& rules = s.rules[env];
  auto existing = rules.find(name);
  // A version other than 0 asks to replace a rule, so there has to be one; 0 asks for a new one.
  if (existing == rules.end() && req.replace_version() != 0) {
    return NotFound(fmt::format("rule \"{}\"", name));
  }
  if (existing != rules.end()) {
    const int64_t head = existing->second.rule_id().version();
    if (req.replace_version() == 0) {
      return Reply::Error(grpc::StatusCode::ALREADY_EXISTS,
                          fmt::format("rule \"{}\" already exists", name));
    }
    // Keeps one client from overwriting another's change unseen. If two clients both read version
    // 3, the first replacement makes version 4, and the second, still naming 3, is refused.
    if (req.replace_version() != head) {
      return Reply::Error(grpc::StatusCode::FAILED_PRECONDITION,
                          fmt::format("rule \"{}\" is at version {}, not {}",
                                      name, head, req.replace_version()));
    }
  }
  api::Rule rule;
  rule.mutable_rule_id()->mutable_environment_id()->set_id(env);
  rule.mutable_rule_id()->set_name(name);
  // After the checks the named version is 0 for a new rule or the one at HEAD, so this gives 1 or
  // the next: 0 + 1 = 1, 3 + 1 = 4.
  rule.mutable_rule_id()->set_version(req.replace_version() + 1);
  rule.set_status(req.status());
  rule.set_definition(req.rule_definition());
  *rule.mutable_update_time() = Now();
  // Overwrites the whole entry; earlier versions are not kept.
  rules[name] = rule;
  return Reply::Ok(rule);
}

Reply DeleteRule(State& s, const fe::DeleteRuleRequest& req) {
  const std::string env = RuleEnvironment(req);
  if (auto failed = CheckEnvironment(s, env)) return *failed;
  std::map<std::string, api::Rule>& rules = s.rules[env];
  auto existing = rules.find(req.rule_name());
  if (existing == rules.end()) {
    return NotFound(fmt::format("rule \"{}\"", req.rule_name()));
  }
  const int64_t head = existing->second.rule_id().version();
  // The version at HEAD must be named exactly. Stored versions start at 1, so 0 is refused here,
  // though in a tag's rule id it stands for HEAD.
  if (req.delete_version() != head) {
    return Reply::Error(
        grpc::StatusCode::FAILED_PRECONDITION,
        fmt::format("rule \"{}\" is at version {}, not {}", req.rule_name(),
                    head, req.delete_version()));
  }
  // The version goes with the rule, so creating one of the same name later starts again at 1. Tags
  // on the deleted rule stay.
  rules.erase(existing);
  return Reply::Ok(google::protobuf::Empty());
}

// --- Tags

// The failure for a tag whose entity names nothing of its environment.
std::optional<Reply> CheckEntity(State& s, const std::string& env,
                                 const api::EntityId& entity) {
  // Assets, rules and objects must exist; an entity of another kind, or none, is let through.
  switch (entity.identifier_case()) {
    case api::EntityId::kAssetId:
      // By its id or by its resource name, which `plinthwork mkasset` shows
      // as the id.
      for (const pub::Asset& asset : s.assets) {
        if (asset.public_id().id() == entity.asset_id().id() ||
            asset.name() == entity.asset_id().id()) {
          return std::nullopt;
        }
      }
      return NotFound(fmt::format("asset \"{}\"", entity.asset_id().id()));
    case api::EntityId::kRuleId: {
      const api::RuleId& id = entity.rule_id();
      // With the rule at version 3, an id with version 0 or 3 passes and one with version 2 is not
      // found, as only HEAD is stored.
      auto found = s.rules[env].find(id.name());
      // Version 0 stands for the rule at HEAD.
      if (found == s.rules[env].end() ||
          (id.version() != 0 &&
           id.version() != found->second.rule_id().version())) {
        return NotFound(
            fmt::format("rule \"{}\" at version {}", id.name(), id.version()));
      }
      return std::nullopt;
    }
    case api::EntityId::kObjectId:
      // The environment plays no part, since every object belongs to all of them.
      if (FindObject(s, entity.object_id()) == nullptr) {
        return NotFound("object");
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Reply CreateTag(State& s, const fe::CreateTagRequest& req) {
  const std::string env = req.tag().environment_id().id();
  if (auto failed = CheckEnvironment(s, env)) return *failed;
  if (req.tag().value().empty()) {
    return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT,
                        "a tag value is required");
  }
  // Has to follow the environment check: looking up a rule indexes the rules by environment and
  // would add an entry for an unknown one.
  if (auto failed = CheckEntity(s, env, req.tag().entity_id())) {
    return *failed;
  }
  api::Tag tag = req.tag();
  // Replaces any name the client sent. DeleteTag finds the tag by this name alone, and the shared
  // counter keeps it unique.
  tag.set_name(NewId(s, "tag"));
  s.tags.push_back(tag);
  return Reply::Ok(tag);
}

Reply DeleteTag(State& s, const fe::DeleteTagRequest& req) {
  auto found = std::find_if(
      s.tags.begin(), s.tags.end(),
      [&req](const api::Tag& tag) { return tag.name() == req.name(); });
  // Deleting the same tag a second time ends here, as the first call removed it.
  if (found == s.tags.end()) {
    return NotFound(fmt::format("tag \"{}\"", req.name()));
  }
  s.tags.erase(found);
  return Reply::Ok(google::protobuf::Empty());
}

// --- Objects

Reply GetObject(State& s, const fe::EnvironmentObjectId& req) {
  // FindObject takes any of the three digests, so an MD5 or SHA-1 in this field finds the object
  // too.
  const StoredObject* object = FindObject(s, req.sha256());
  if (object == nullptr) {
    return NotFound(fmt::format("object \"{}\"", req.sha256()));
  }
  std::vector<fe::ObjectChunk> chunks;
  // Content of 150000 bytes goes out as 65536, 65536 and 18928; substr cuts the last chunk short
  // at the end. Empty content gives a stream with no chunks.
  for (size_t at = 0; at < object->content.size(); at += kChunkBytes) {
    chunks.emplace_back().set_data(object->content.substr(at, kChunkBytes));
  }
  return Reply::Stream(chunks);
}

Reply CreateDetonation(State& s, const fe::CreateDetonationRequest& req) {
  StoredObject* object = FindObject(s, req.detonation().object_id());
  if (object == nullptr) return NotFound("object");
  api::Detonation detonation;
  // Named by SHA-256, whichever identifier the request used.
  detonation.mutable_object_id()->set_sha256(object->sha256);
  detonation.set_sha256(object->sha256);
  detonation.set_sample_id(NewId(s, "sample"));
  detonation.set_overview("no behavior observed");
  // Kept with the object for GetDetonation to return. Asking again stores a new one with a new
  // sample id.
  object->detonation = detonation;
  return Reply::Ok(detonation);
}

Reply GetDetonation(State& s, const fe::GetDetonationRequest& req) {
  const StoredObject* object = FindObject(s, req.object_id());
  if (object == nullptr) return NotFound("object");
  // Nothing is detonated on upload, so an object that is present still gives NOT_FOUND until
  // CreateDetonation has been called for it.
  if (!object->detonation) return NotFound("detonation of the object");
  return Reply::Ok(*object->detonation);
}

// Lets `answer` reply to every call of `path` with the state locked.
template <typename Request>
void Serve(fakes::FakeServer& server, const std::shared_ptr<State>& state,
           const std::string& path, Reply (*answer)(State&, const Request&)) {
  // The handler holds its own share of the state, so the state lives as long as the handler does,
  // whichever of platform and server goes first.
  server.Handle(path, [state, answer](const RecordedCall& call) {
    // Parsed before the lock is taken, so that the lock covers only the work on the state.
    Request request = call.RequestAs<Request>();
    std::lock_guard<std::mutex> lock(state->mu);
    return answer(*state, request);
  });
}

}  // namespace

FakePlatform::FakePlatform() : state_(std::make_shared<State>()) {}

FakePlatform::~FakePlatform() = default;

errors::Error FakePlatform::Start() {
  {
    // Held for this block only and released before any callback or handler is set. Start is meant
    // to be called once: a second call would add the demo environment and asset again.
    std::lock_guard<std::mutex> lock(state_->mu);
    api::Environment env;
    env.mutable_id()->set_id(kDemoEnvironment);
    env.set_name("Demo environment");
    *env.mutable_create_time() = Now();
    env.mutable_organization_id()->set_id(kOrganization);
    env.mutable_default_asset_id()->set_id(kDemoAssetToken);
    env.mutable_default_asset_token()->set_id(kDemoAssetToken);
    state_->environments.push_back(env);
    // A fixed token instead of one from NewId, so that scripts can know it beforehand; the counter
    // stays at 1.
    NewAsset(*state_, "Demo asset", kDemoEnvironment, kDemoAssetToken);
  }
  // Digests are taken once, as the file arrives; a file whose digests
  // cannot be taken is not kept.
  intake_.KeepContent(
      [state = state_](const testutil::UploadRecord& rec, std::string content) {
        errors::Result<std::string> sha1 =
            hashes::ContentDigestHex(hashes::SHA1, content);
        errors::Result<std::string> md5 =
            hashes::ContentDigestHex(hashes::MD5, content);
        // Hashing is done before the lock is taken, so a large upload does not hold up the
        // frontend's calls.
        if (!sha1.ok() || !md5.ok()) return;
        std::lock_guard<std::mutex> lock(state->mu);
        // The same content sent again is dropped, and the first object keeps its id and
        // detonation. Check and insertion share one lock, so two uploads of the same file at once
        // cannot both be added.
        if (FindObject(*state, rec.sha256) != nullptr) return;
        StoredObject object;
        object.id = state->next_id++;
        object.sha256 = rec.sha256;
        object.sha1 = std::move(*sha1);
        object.md5 = std::move(*md5);
        // Moved only now, as both digests above were taken from it.
        object.content = std::move(content);
        state->objects.push_back(std::move(object));
      });
  intake_.AnswerInstructions(
      [state = state_](const testutil::InstructionRequest& req) {
        std::lock_guard<std::mutex> lock(state->mu);
        return CheckUploadToken(*state, req);
      });
  // Both callbacks are set before the server starts, so the first request already finds them.
  if (!intake_.Start()) {
    return errors::New("cannot start the intake server");
  }
  grpc_intake_.StoreFilters();
  if (grpc_intake_.address().empty()) {
    return errors::New("cannot start the gRPC intake server");
  }
  // An empty address is taken to mean that the server is not running, as for the gRPC intake
  // server above.
  if (frontend_.address().empty()) {
    return errors::New("cannot start the frontend server");
  }

  auto path = [](std::string_view method) {
    return FakeFrontend::Path(method);
  };
  // The request type is deduced from the function's second parameter. The path is only text, so
  // the compiler cannot tell when it is paired with the wrong function.
  Serve(frontend_, state_, path("User/GetUserData"), GetUserData);
  Serve(frontend_, state_, path("Auth/GenerateMaintenanceToken"),
        GenerateMaintenanceToken);
  Serve(frontend_, state_, path("Environments/GetEnvironments"),
        GetEnvironments);
  Serve(frontend_, state_, path("Environments/CreateEnvironment"),
        CreateEnvironment);
  Serve(frontend_, state_, path("Organizations/ListOrganizations"),
        ListOrganizations);
  // This service belongs to another API package than the rest, so its path is built from its own
  // full name.
  Serve(frontend_, state_,
        fakes::MethodPath(pub::Assets::service_full_name(), "CreateAsset"),
        CreateAsset);
  Serve(frontend_, state_, path("Query/QueryAssets"), QueryAssets);
  Serve(frontend_, state_, path("Query/QueryObjects"), QueryObjects);
  Serve(frontend_, state_, path("Query/QueryYaraRules"), QueryYaraRules);
  Serve(frontend_, state_, path("Query/QueryIPAddresses"), QueryIPAddresses);
  Serve(frontend_, state_, path("Query/QueryHostnames"), QueryHostnames);
  Serve(frontend_, state_, path("Rules/CreateRule"), CreateRule);
  Serve(frontend_, state_, path("Rules/DeleteRule"), DeleteRule);
  Serve(frontend_, state_, path("Tags/CreateTag"), CreateTag);
  Serve(frontend_, state_, path("Tags/DeleteTag"), DeleteTag);
  Serve(frontend_, state_, path("Objects/GetObject"), GetObject);
  Serve(frontend_, state_, path("Objects/CreateDetonation"), CreateDetonation);
  Serve(frontend_, state_, path("Objects/GetDetonation"), GetDetonation);
  return errors::OK();
}

std::string FakePlatform::UploadsListing() {
  std::string listing;
  // Reads the intake server's own records, not the stored objects, so it needs no lock on the
  // state and also lists uploads that ended early.
  for (const testutil::UploadRecord& up : intake_.Uploads()) {
    listing += fmt::format("{} {} {}\n", up.file_name, up.size,
                           up.complete ? up.sha256 : "incomplete");
  }
  return listing;
}

}  // namespace kelto::platform
