// The route patterns and query-parameter filters of the public API's HTTP
// bindings.
//
// Every method of the public API carries an HTTP binding. The program serves
// no HTTP, but it compiles one route pattern per binding at start-up, so a
// binding whose pattern program is broken stops the program before any
// command runs. Nothing reads the patterns afterwards but tests.
#ifndef KELTO_LANTERNIX_API_V202112_ROUTE_PATTERNS_H_
#define KELTO_LANTERNIX_API_V202112_ROUTE_PATTERNS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lanternix/api/v202112/pattern.h"

namespace kelto::lanternix {

// The request field paths that query parameters must not set, each split at
// its dots.
using QueryFilter = std::vector<std::vector<std::string>>;

// One binding as its schema file states it, with its pattern program.
struct Binding {
  std::string_view file;     // "lanternix/api/v202112/assets.proto"
  std::string_view service;  // "Assets"
  std::string_view method;   // "CreateAsset"
  std::string_view verb;     // "POST"
  std::string_view path;     // "/v202112/assets"
  std::string_view body;     // "asset", "*" or empty for none
  std::span<const int> ops;
  std::span<const std::string_view> pool;
  // Absent when the binding has no filter; present and possibly empty else.
  std::optional<std::span<const std::string_view>> filter;
};

// The bindings in the order they are built: file by file in registration
// order, methods in declaration order.
std::span<const Binding> Bindings();

// A compiled binding.
struct Route {
  const Binding* binding;
  // "pattern_" + service + "_" + method + "_0".
  std::string name;
  Pattern pattern;
  std::optional<QueryFilter> filter;
};

// Compiles every binding's pattern and builds its filter, in binding order.
// Fails with the first compile error.
errors::Result<std::vector<Route>> CompileRoutes(
    std::span<const Binding> bindings);

// Compiles the public API's routes once. On a compile error writes the
// fatal line of MustPattern and ends the process with exit status 1. Call
// it from the entry point before anything else runs; later calls return the
// same routes.
const std::vector<Route>& InitRoutePatterns();

// The compiled route named `name` ("pattern_Assets_CreateAsset_0"), or null;
// only after InitRoutePatterns.
const Route* FindRoute(std::string_view name);

}  // namespace kelto::lanternix

#endif  // KELTO_LANTERNIX_API_V202112_ROUTE_PATTERNS_H_
