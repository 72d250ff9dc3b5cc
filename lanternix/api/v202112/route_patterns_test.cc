/*
 * Checks the constant binding table against the HTTP annotations of the registered descriptors,
 * then checks the routes compiled from it. The helpers form a small template compiler that turns
 * each annotated path into opcodes, a string pool and variable names, so the table's programs are
 * compared with a second, separate derivation. The later tests start from InitRoutePatterns or
 * CompileRoutes and look at names, shapes, filters and failure. All expected lists are ordered, so
 * a method moved in a schema file shows up as a mismatch.
 */
#include "lanternix/api/v202112/route_patterns.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "google/api/annotations.pb.h"
#include "google/api/http.pb.h"

namespace kelto::lanternix {
namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::MethodDescriptor;

constexpr char kPackage[] = "orrindale.lanternix.api.v202112";

// A path template compiled the way a gateway generator does it: literals
// push themselves, "*" pushes any segment, "**" the rest, and a variable
// compiles its sub-template, joins its segments and captures the result.
// Pool entries are added in the order of first use.
struct Program {
  // Flat pairs of opcode and operand, so the length is even: 1 any segment, 2 literal, 3 the rest,
  // 4 join, 5 capture. Opcodes 2 and 5 take an index into `pool`, 4 takes a segment count, and 1
  // and 3 carry a filler 0.
  std::vector<int> ops;
  std::vector<std::string> pool;
  std::vector<std::string> vars;
};

// Returns the index of an equal entry if there is one, so a string used twice takes one slot;
// otherwise it appends. The table's pools are compared element by element, which makes the order
// of these calls part of the result.
int PoolIndex(Program& p, const std::string& s) {
  auto it = std::find(p.pool.begin(), p.pool.end(), s);
  if (it != p.pool.end()) return static_cast<int>(it - p.pool.begin());
  p.pool.push_back(s);
  return static_cast<int>(p.pool.size()) - 1;
}

void CompileSegment(Program& p, const std::string& segment) {
  if (segment == "*") {
    p.ops.insert(p.ops.end(), {1, 0});
  } else if (segment == "**") {
    p.ops.insert(p.ops.end(), {3, 0});
  } else {
    p.ops.insert(p.ops.end(), {2, PoolIndex(p, segment)});
  }
}

// An empty piece is kept, so the result has at least one element. On the last piece `slash` is
// npos and the huge count passed to substr is cut at the end of the string.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

Program CompileTemplate(const std::string& path) {
  Program p;
  EXPECT_EQ(path.front(), '/');
  size_t i = 1;
  while (i < path.size()) {
    if (path[i] == '{') {
      // The brace is matched before any slash is looked for, because a variable's sub-template may
      // hold slashes of its own.
      size_t close = path.find('}', i);
      std::string inner = path.substr(i + 1, close - i - 1);
      size_t eq = inner.find('=');
      std::string var = inner.substr(0, eq);
      // A bare "{id}" means the same as "{id=*}": exactly one segment.
      std::string sub = eq == std::string::npos ? "*" : inner.substr(eq + 1);
      std::vector<std::string> segments = Split(sub);
      // The segments must be compiled before the variable's name enters the pool; the other way
      // round every later index would shift.
      for (const std::string& s : segments) CompileSegment(p, s);
      p.ops.insert(p.ops.end(), {4, static_cast<int>(segments.size()), 5,
                                 PoolIndex(p, var)});
      p.vars.push_back(var);
      i = close + 1;
      if (i < path.size()) ++i;  // the slash after the variable
    } else {
      size_t slash = path.find('/', i);
      CompileSegment(p, path.substr(i, slash - i));
      i = slash == std::string::npos ? path.size() : slash + 1;
    }
  }
  return p;
}

// The verb and path of an HTTP rule.
std::pair<std::string, std::string> VerbAndPath(
    const google::api::HttpRule& r) {
  // A rule of another kind, such as PUT, gives an empty pair and so cannot equal a binding that
  // names a verb.
  switch (r.pattern_case()) {
    case google::api::HttpRule::kGet:
      return {"GET", r.get()};
    case google::api::HttpRule::kPost:
      return {"POST", r.post()};
    case google::api::HttpRule::kDelete:
      return {"DELETE", r.delete_()};
    case google::api::HttpRule::kPatch:
      return {"PATCH", r.patch()};
    default:
      return {"", ""};
  }
}

TEST(RoutePatternsTest, BindingsFollowTheRegisteredDescriptors) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Every method of every file, in registration and declaration order.
  const char* files[] = {"assets", "mimetra", "objects",  "relation",
                         "rules",  "tags",    "triggers", "ugc"};
  std::vector<const MethodDescriptor*> methods;
  for (const char* name : files) {
    const auto* file = pool->FindFileByName(
        std::string("lanternix/api/v202112/") + name + ".proto");
    // Fatal, since the file is dereferenced right below.
    ASSERT_NE(file, nullptr) << name;
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        methods.push_back(file->service(s)->method(m));
      }
    }
  }
  auto bindings = Bindings();
  // Pins the size of the API: a method added to a schema file fails here until the table and this
  // number both follow. The next assertion keeps `methods[i]` in range.
  ASSERT_EQ(methods.size(), 17u);
  ASSERT_EQ(bindings.size(), methods.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    const Binding& b = bindings[i];
    const MethodDescriptor* m = methods[i];
    SCOPED_TRACE(std::string(b.service) + "." + std::string(b.method));
    EXPECT_EQ(m->full_name(), std::string(kPackage) + "." +
                                  std::string(b.service) + "." +
                                  std::string(b.method));
    EXPECT_EQ(m->file()->name(), b.file);
    ASSERT_TRUE(m->options().HasExtension(google::api::http));
    const google::api::HttpRule& rule =
        m->options().GetExtension(google::api::http);
    auto [verb, path] = VerbAndPath(rule);
    EXPECT_EQ(verb, b.verb);
    EXPECT_EQ(path, b.path);
    EXPECT_EQ(rule.body(), b.body);

    // The constant program is the template's compiled form.
    Program want = CompileTemplate(path);
    // Spans have no equality operator, so both sides are compared as vectors.
    EXPECT_EQ(std::vector<int>(b.ops.begin(), b.ops.end()), want.ops);
    EXPECT_EQ(std::vector<std::string>(b.pool.begin(), b.pool.end()),
              want.pool);

    // A filter exists when the body is not "*" and a request field is bound
    // by neither the body nor the path; it lists the body and path fields.
    std::vector<std::string> bound = want.vars;
    // The body field goes in front of the path variables, the order in which the table lists them.
    // CreateAsset has the body "asset" and no variable, so `bound` is {"asset"}; its
    // idempotency_key is left free, and the filter is therefore present.
    if (!rule.body().empty() && rule.body() != "*") {
      bound.insert(bound.begin(), rule.body());
    }
    bool free_field = false;
    for (int f = 0; f < m->input_type()->field_count(); ++f) {
      const std::string& name = m->input_type()->field(f)->name();
      if (std::find(bound.begin(), bound.end(), name) == bound.end()) {
        free_field = true;
      }
    }
    // A "*" body takes in every field, leaving nothing for the query. ListAssets has no body and
    // no variable, so nothing is bound, its page_size is free, and the filter exists but is empty.
    bool want_filter = rule.body() != "*" && free_field;
    ASSERT_EQ(b.filter.has_value(), want_filter);
    if (want_filter) {
      EXPECT_EQ(std::vector<std::string>(b.filter->begin(), b.filter->end()),
                bound);
    }
  }
}

TEST(RoutePatternsTest, AllPatternsCompileAtStartUp) {
  const std::vector<Route>& routes = InitRoutePatterns();
  std::vector<std::string> names;
  for (const Route& r : routes) names.push_back(r.name);
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "pattern_Assets_CreateAsset_0", "pattern_Assets_ListAssets_0",
          "pattern_VariantDiscovery_GetVariants_0",
          "pattern_Object_CreateDetonation_0", "pattern_Object_GetDetonation_0",
          "pattern_Relation_ListRelationships_0",
          "pattern_Relation_CreateRelationship_0",
          "pattern_Relation_DeleteRelationship_0", "pattern_Rules_CreateRule_0",
          "pattern_Rules_UpdateRule_0", "pattern_Tags_CreateTag_0",
          "pattern_Tags_DeleteTag_0",
          "pattern_Triggers_ListTriggerNotifications_0",
          "pattern_UserGeneratedContent_ListOpinions_0",
          "pattern_UserGeneratedContent_CreateOpinion_0",
          "pattern_UserGeneratedContent_ListComments_0",
          "pattern_UserGeneratedContent_CreateComment_0"}));
  // A second call returns the same routes.
  EXPECT_EQ(&InitRoutePatterns(), &routes);
}

TEST(RoutePatternsTest, CompiledShapesAndFilters) {
  // FindRoute may be used only after this call, and the test can be run on its own.
  InitRoutePatterns();
  struct Case {
    std::string name;
    std::vector<std::string> vars;
    // The two literals of "/v202112/assets" give 2; the listed routes with a variable need 3.
    int stack;
    // nullopt means no filter at all, while an empty QueryFilter means a filter that bars no
    // field; the comparison below tells the two apart.
    std::optional<QueryFilter> filter;
  };
  const Case cases[] = {
      {"pattern_Assets_CreateAsset_0", {}, 2, QueryFilter{{"asset"}}},
      {"pattern_Assets_ListAssets_0", {}, 2, QueryFilter{}},
      {"pattern_VariantDiscovery_GetVariants_0", {"name"}, 3, std::nullopt},
      {"pattern_Object_GetDetonation_0", {"object_id"}, 3, std::nullopt},
      {"pattern_Relation_CreateRelationship_0", {}, 2, std::nullopt},
      {"pattern_Relation_DeleteRelationship_0",
       {"relationship_id"},
       3,
       std::nullopt},
      {"pattern_Tags_DeleteTag_0", {"name"}, 3, std::nullopt},
      {"pattern_Tags_CreateTag_0", {}, 2, std::nullopt},
      {"pattern_Triggers_ListTriggerNotifications_0", {}, 2, QueryFilter{}},
      {"pattern_UserGeneratedContent_ListOpinions_0",
       {"object_id"},
       3,
       QueryFilter{{"object_id"}}},
      {"pattern_UserGeneratedContent_ListComments_0",
       {"object_id"},
       3,
       QueryFilter{{"object_id"}}},
      {"pattern_UserGeneratedContent_CreateComment_0", {}, 2, QueryFilter{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Route* route = FindRoute(c.name);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->pattern.vars, c.vars);
    EXPECT_EQ(route->pattern.stack_size, c.stack);
    EXPECT_EQ(route->pattern.tail_len, 0);
    EXPECT_EQ(route->pattern.verb, "");
    EXPECT_TRUE(route->pattern.assume_colon_verb);
    EXPECT_EQ(route->filter, c.filter);
  }
  // Eight of the seventeen routes have a filter and five of those are empty, which leaves the
  // three non-empty ones listed above.
  int filters = 0;
  int empty = 0;
  for (const Route& r : InitRoutePatterns()) {
    if (r.filter) {
      ++filters;
      if (r.filter->empty()) ++empty;
    }
  }
  EXPECT_EQ(filters, 8);
  EXPECT_EQ(empty, 5);
  EXPECT_EQ(FindRoute("pattern_Assets_DeleteAsset_0"), nullptr);
}

TEST(RoutePatternsTest, ABrokenBindingFailsTheCompile) {
  // Three numbers cannot form pairs: the last opcode 2 has no operand.
  constexpr int kOdd[] = {2, 0, 2};
  constexpr std::string_view kPool[] = {"v202112"};
  // A valid binding comes first, so the error has to come from the second entry and fail the whole
  // call.
  const Binding broken[] = {
      Bindings()[0],
      {"x.proto", "S", "M", "GET", "/v202112", "", kOdd, kPool, std::nullopt},
  };
  auto got = CompileRoutes(broken);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), ErrInvalidPattern()));
}

}  // namespace
}  // namespace kelto::lanternix
