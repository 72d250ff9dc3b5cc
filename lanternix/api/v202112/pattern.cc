/*
 * Checks a route program by simulating only the depth of its stack, and builds the compiled
 * pattern in the same pass. No path is matched here: NewPattern() reads pairs of opcode and
 * operand, stops at the first broken rule and otherwise moves the pool and verb into the result.
 * Failures pass through Invalid(), which logs the specific reason and returns one shared error.
 * MustPattern() turns such an error into the end of the process.
 */
#include "lanternix/api/v202112/pattern.h"

#include <grpc/support/log.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace kelto::lanternix {
namespace {

errors::Error Invalid(const std::string& reason) {
  gpr_log(GPR_INFO, "%s", reason.c_str());
  return ErrInvalidPattern();
}

bool InPool(int index, const std::vector<std::string>& pool) {
  return index >= 0 && static_cast<size_t>(index) < pool.size();
}

// "2006/01/02 15:04:05" in local time.
std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

const errors::Error& ErrInvalidPattern() {
  // Built on first use, which C++ makes thread-safe and independent of the order in which other
  // files initialize their statics.
  static const errors::Error err = errors::New("invalid pattern");
  return err;
}

errors::Result<Pattern> NewPattern(int version, std::span<const int> ops,
                                   std::vector<std::string> pool,
                                   std::string verb, PatternOptions options) {
  if (version != 1) {
    return Invalid("unsupported version: " + std::to_string(version));
  }
  // The loop reads ops[i + 1] without a bounds check and relies on this test.
  if (ops.size() % 2 != 0) {
    return Invalid("odd number of ops codes: " + std::to_string(ops.size()));
  }
  Pattern p;
  int stack = 0;
  bool push_m_seen = false;
  for (size_t i = 0; i < ops.size(); i += 2) {
    int code = ops[i];
    int operand = ops[i + 1];
    switch (static_cast<OpCode>(code)) {
      case OpCode::kNop:
        // Leaves the switch and the rest of the loop body, so a no-op is neither stored nor
        // counted.
        continue;
      case OpCode::kPush:
        if (push_m_seen) ++p.tail_len;
        ++stack;
        break;
      case OpCode::kPushM:
        if (push_m_seen) {
          return Invalid("pushM appears twice");
        }
        push_m_seen = true;
        ++stack;
        break;
      case OpCode::kLitPush:
        if (!InPool(operand, pool)) {
          return Invalid("negative literal index or index out of range: " +
                         std::to_string(operand));
        }
        if (push_m_seen) ++p.tail_len;
        ++stack;
        break;
      case OpCode::kConcatN:
        if (operand <= 0) {
          return Invalid("negative concat size: " + std::to_string(operand));
        }
        // A join replaces N entries with one: depth 3 and N = 2 give 2. As N is at least 1, it
        // cannot raise the maximum.
        stack -= operand;
        if (stack < 0) {
          return Invalid("stack underflow");
        }
        ++stack;
        break;
      case OpCode::kCapture:
        if (!InPool(operand, pool)) {
          return Invalid("variable name index out of bound: " +
                         std::to_string(operand));
        }
        p.vars.push_back(pool[operand]);
        // The stored operand changes meaning from pool index to position in vars: the first
        // capture of pool[2] is stored as 0.
        operand = static_cast<int>(p.vars.size()) - 1;
        --stack;
        if (stack < 0) {
          return Invalid("stack underflow");
        }
        break;
      default:
        return Invalid("invalid opcode: " + std::to_string(code));
    }
    // Records the peak, not the final depth. {2,0, 2,1, 1,0, 4,2, 5,2} passes through 1, 2, 3, 2,
    // 1 and yields 3.
    if (p.stack_size < stack) p.stack_size = stack;
    p.ops.push_back(Op{static_cast<OpCode>(code), operand});
  }
  p.pool = std::move(pool);
  p.verb = std::move(verb);
  p.assume_colon_verb = options.assume_colon_verb;
  return p;
}

Pattern MustPattern(errors::Result<Pattern> result) {
  if (!result.ok()) {
    std::string line =
        LogTimestamp() +
        " FATAL: Pattern initialization failed: " + result.error().Message() +
        "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  return std::move(result).value();
}

}  // namespace kelto::lanternix
