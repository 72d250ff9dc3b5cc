/*
 * Keeps the table of HTTP bindings and turns it into named routes with compiled patterns.
 * CompileRoutes() walks the bindings in order, splits their query filters with BuildFilter() and
 * compiles their programs with NewPattern(). InitRoutePatterns() does this once for the built-in
 * table and stores the result in the list behind Compiled(), which FindRoute() searches.
 * InitRoutePatterns() has to run first, since until then that list is empty and lookups find
 * nothing.
 */
#include "lanternix/api/v202112/route_patterns.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace kelto::lanternix {
namespace {

// The three shapes of the bindings' path templates, all under "/v202112/":
// a literal ("/v202112/assets"), a variable over a literal and one more
// segment ("/v202112/{name=variants/*}") and a literal followed by a
// variable over one segment ("/v202112/detonations/{object_id=*}").
constexpr int kLiteralOps[] = {2, 0, 2, 1};
// Pushes pool[0], pool[1] and one free segment, joins the top two and captures the result as
// pool[2]. For "/v202112/tags/x" the variable name becomes "tags/x", with the literal included.
constexpr int kPrefixedVariableOps[] = {2, 0, 2, 1, 1, 0, 4, 2, 5, 2};
// Differs from the program above only in the join count. With 1, the join covers just the free
// segment, so for "/v202112/opinions/x" the variable object_id becomes "x".
constexpr int kLiteralThenVariableOps[] = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2};

// Puts the version at index 0, so the literal after it is at 1 and the variable name, if there is
// one, at 2. The three programs above have these indexes built in, so the order of the arguments
// matters.
#define KELTO_POOL(name, ...) \
  constexpr std::string_view name[] = {"v202112", __VA_ARGS__}
KELTO_POOL(kAssetsPool, "assets");
KELTO_POOL(kVariantsPool, "variants", "name");
KELTO_POOL(kDetonationsPool, "detonations", "object_id");
KELTO_POOL(kRelationshipsPool, "relationships");
KELTO_POOL(kRelationshipPool, "relationship");
KELTO_POOL(kRelationshipIdPool, "relationship", "relationship_id");
KELTO_POOL(kRulePool, "rule");
KELTO_POOL(kTagPool, "tag");
KELTO_POOL(kTagsPool, "tags", "name");
KELTO_POOL(kTriggersPool, "triggers");
KELTO_POOL(kOpinionsPool, "opinions", "object_id");
KELTO_POOL(kOpinionPool, "opinion");
KELTO_POOL(kCommentsPool, "comments", "object_id");
KELTO_POOL(kCommentPool, "comment");
#undef KELTO_POOL

constexpr std::string_view kAssetFilter[] = {"asset"};
constexpr std::string_view kObjectIdFilter[] = {"object_id"};
// An empty filter is not the same as kNoFilter: the first gives the route a filter with no paths,
// the second leaves the route's filter unset.
constexpr std::span<const std::string_view> kEmptyFilter;

constexpr std::string_view kAssets = "lanternix/api/v202112/assets.proto";
constexpr std::string_view kMimetra = "lanternix/api/v202112/mimetra.proto";
constexpr std::string_view kObjects = "lanternix/api/v202112/objects.proto";
constexpr std::string_view kRelation = "lanternix/api/v202112/relation.proto";
constexpr std::string_view kRules = "lanternix/api/v202112/rules.proto";
constexpr std::string_view kTags = "lanternix/api/v202112/tags.proto";
constexpr std::string_view kTriggers = "lanternix/api/v202112/triggers.proto";
constexpr std::string_view kUgc = "lanternix/api/v202112/ugc.proto";

constexpr std::nullopt_t kNoFilter = std::nullopt;

// Each row must pair a program with a pool of matching size: the two variable programs read
// pool[2], so a pool of two entries would fail to compile. A path may appear in several rows with
// different HTTP methods, as "/v202112/assets" does.
const Binding kBindings[] = {
    {kAssets, "Assets", "CreateAsset", "POST", "/v202112/assets", "asset",
     kLiteralOps, kAssetsPool, kAssetFilter},
    {kAssets, "Assets", "ListAssets", "GET", "/v202112/assets", "", kLiteralOps,
     kAssetsPool, kEmptyFilter},
    {kMimetra, "VariantDiscovery", "GetVariants", "GET",
     "/v202112/{name=variants/*}", "", kPrefixedVariableOps, kVariantsPool,
     kNoFilter},
    {kObjects, "Object", "CreateDetonation", "POST",
     "/v202112/detonations/{object_id=*}", "", kLiteralThenVariableOps,
     kDetonationsPool, kNoFilter},
    {kObjects, "Object", "GetDetonation", "GET",
     "/v202112/detonations/{object_id=*}", "", kLiteralThenVariableOps,
     kDetonationsPool, kNoFilter},
    {kRelation, "Relation", "ListRelationships", "GET",
     "/v202112/relationships", "", kLiteralOps, kRelationshipsPool,
     kEmptyFilter},
    {kRelation, "Relation", "CreateRelationship", "POST",
     "/v202112/relationship", "*", kLiteralOps, kRelationshipPool, kNoFilter},
    {kRelation, "Relation", "DeleteRelationship", "DELETE",
     "/v202112/{relationship_id=relationship/*}", "", kPrefixedVariableOps,
     kRelationshipIdPool, kNoFilter},
    {kRules, "Rules", "CreateRule", "POST", "/v202112/rule", "*", kLiteralOps,
     kRulePool, kNoFilter},
    {kRules, "Rules", "UpdateRule", "PATCH", "/v202112/rule", "*", kLiteralOps,
     kRulePool, kNoFilter},
    {kTags, "Tags", "CreateTag", "POST", "/v202112/tag", "tag", kLiteralOps,
     kTagPool, kNoFilter},
    {kTags, "Tags", "DeleteTag", "DELETE", "/v202112/{name=tags/*}", "",
     kPrefixedVariableOps, kTagsPool, kNoFilter},
    {kTriggers, "Triggers", "ListTriggerNotifications", "GET",
     "/v202112/triggers", "", kLiteralOps, kTriggersPool, kEmptyFilter},
    {kUgc, "UserGeneratedContent", "ListOpinions", "GET",
     "/v202112/opinions/{object_id=*}", "", kLiteralThenVariableOps,
     kOpinionsPool, kObjectIdFilter},
    {kUgc, "UserGeneratedContent", "CreateOpinion", "POST", "/v202112/opinion",
     "", kLiteralOps, kOpinionPool, kEmptyFilter},
    {kUgc, "UserGeneratedContent", "ListComments", "GET",
     "/v202112/comments/{object_id=*}", "", kLiteralThenVariableOps,
     kCommentsPool, kObjectIdFilter},
    {kUgc, "UserGeneratedContent", "CreateComment", "POST", "/v202112/comment",
     "", kLiteralOps, kCommentPool, kEmptyFilter},
};

// Splits each dotted field path into its parts: "asset" becomes {"asset"} and "a.b" would become
// {"a", "b"}. The order of the paths is kept.
QueryFilter BuildFilter(std::span<const std::string_view> paths) {
  QueryFilter filter;
  for (std::string_view path : paths) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t dot = path.find('.', start);
      // Without a further dot, `dot` is npos and the computed length is larger than what is left;
      // substr() cuts it to the end of the path, which gives the last part.
      parts.emplace_back(path.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    filter.push_back(std::move(parts));
  }
  return filter;
}

// The one list shared by InitRoutePatterns(), which fills it, and FindRoute(), which reads it. It
// is created on first use.
std::vector<Route>& Compiled() {
  static std::vector<Route> routes;
  return routes;
}

}  // namespace

std::span<const Binding> Bindings() { return kBindings; }

// The first pattern that fails to compile ends the function with its error, so a caller gets
// either a route for each binding, in the same order, or no routes.
errors::Result<std::vector<Route>> CompileRoutes(
    std::span<const Binding> bindings) {
  std::vector<Route> routes;
  routes.reserve(bindings.size());
  for (const Binding& b : bindings) {
    Route route;
    // Points into the caller's span, so the bindings must outlive the routes. The built-in table
    // meets this because it has static storage.
    route.binding = &b;
    // For example "pattern_Assets_CreateAsset_0". The suffix is fixed, so two bindings of the same
    // service and method would get equal names, and FindRoute() would return the earlier one.
    route.name = fmt::format("pattern_{}_{}_0", b.service, b.method);
    if (b.filter) route.filter = BuildFilter(*b.filter);
    // Copies the views into strings, because the compiled pattern owns its pool.
    std::vector<std::string> pool(b.pool.begin(), b.pool.end());
    ASSIGN_OR_RETURN(route.pattern,
                     NewPattern(1, b.ops, std::move(pool), "",
                                PatternOptions{.assume_colon_verb = true}));
    routes.push_back(std::move(route));
  }
  return routes;
}

const std::vector<Route>& InitRoutePatterns() {
  static std::once_flag once;
  // Concurrent first callers wait until the list is filled, and later calls skip the work. The
  // returned reference therefore refers to a complete list that does not change again.
  std::call_once(once, [] {
    auto routes = CompileRoutes(Bindings());
    if (!routes.ok()) {
      // Ends the process.
      MustPattern(routes.error());
    }
    // Reached only on success, since MustPattern() exits the process when given an error.
    Compiled() = std::move(routes).value();
  });
  return Compiled();
}

// Compares names one by one and does not trigger the compilation itself. Returns nullptr for an
// unknown name, and for any name before InitRoutePatterns() has run. The pointer stays valid
// because the list is not modified after it has been filled.
const Route* FindRoute(std::string_view name) {
  for (const Route& route : Compiled()) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

}  // namespace kelto::lanternix
