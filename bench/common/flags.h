// The command lines of the benchmarks: flags that each take the argument
// after them as their value ("--name VALUE"), and free arguments, the
// binaries to compare.
//
//   int runs = 5;
//   std::vector<std::string> free;
//   bench::Flags flags;
//   flags.Count("--runs", &runs);
//   if (!flags.Parse(argc, argv, &free)) { /* usage */ }
//   const std::string kelto = bench::KeltoBinary(free);
//
// Numbers are read as atoi and strtoull read them: what does not parse is
// 0, and nothing is refused; each benchmark checks what it cannot run with
// and says how it is used.
#ifndef KELTO_BENCH_COMMON_FLAGS_H_
#define KELTO_BENCH_COMMON_FLAGS_H_

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelto::bench {

class Flags {
 public:
  // Declares the flag `name` ("--runs"); `set` gets each value it is given.
  void Add(const std::string& name, std::function<void(const char*)> set);
  // A flag whose value is a number.
  void Int(const std::string& name, int* value);
  // A flag whose value is a count of at least 1 (a smaller one gives 1).
  void Count(const std::string& name, int* value);
  // A flag whose value is a size (a negative one wraps around).
  void Size(const std::string& name, size_t* value);

  // Gives each declared flag the argument after it, and puts every other
  // argument of argv[1..argc) in `free`, in order. False when one of those
  // starts with "--": a flag that is not declared, or a declared flag with
  // nothing after it (a benchmark that takes any free argument as a binary
  // to run may go on).
  bool Parse(int argc, char** argv, std::vector<std::string>* free) const;

 private:
  std::map<std::string, std::function<void(const char*)>> flags_;
};

// The value of the environment variable `name`; "" when it is not set.
std::string EnvValue(const char* name);

// The kelto program a benchmark runs: its last free argument, else
// KELTO_BINARY's value; "" when neither is given.
std::string KeltoBinary(const std::vector<std::string>& free);

}  // namespace kelto::bench

#endif  // KELTO_BENCH_COMMON_FLAGS_H_
