/*
 * Builds the rule text piece by piece from one pseudo-random stream: YaraCorpus draws the shape of
 * each rule, and the helpers TextString, RegexString, HexString and Term draw its parts from the
 * same Random object. Every draw moves the shared state, so adding, removing or reordering one
 * changes all the text after it. The count only ends the loop, so a smaller corpus is a prefix of
 * a larger one.
 */
#include "bench/yara_corpus.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace kelto::bench {
namespace {

// A small fixed generator, so that the corpus never changes between runs.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // The state advances modulo 2^64 through unsigned wrap-around. The shift keeps the top 31 bits,
  // because the low bits of such a generator repeat with short periods.
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Gives 0 to n - 1. n must be positive, since the remainder by zero is undefined.
  int Below(int n) {
    return static_cast<int>(Next() % static_cast<uint32_t>(n));
  }
  bool OneIn(int n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

// Backslashes are doubled so that the escapes reach the rule file: "tab\\there" is written as
// tab\there, and the YARA parser turns \t into a tab.
constexpr const char* kWords[] = {
    "kernel32",       "CreateFileA",   "VirtualAlloc", "cmd.exe",
    "powershell",     "http://",       "MZ",           "This program",
    "GetProcAddress", "LoadLibraryA",  "\\x00\\x01",   "tab\\there",
    "quote\\\"d",     "backslash\\\\", "UPX!",
};

std::string TextString(Random& r) {
  std::string s = fmt::format("\"{}{}\"", kWords[r.Below(std::size(kWords))],
                              r.Below(1000));
  // xor and base64 are rare in real rule sets, and they are what costs a
  // compiler most: one text string in 40 carries each.
  int kind = r.Below(40);
  // Of the 40 values, 0-6 and 7-13 give the common modifier pairs, 16-22 private wide, and 23-39
  // leave the string bare.
  if (kind < 7) {
    s += " wide ascii";
  } else if (kind < 14) {
    s += " nocase fullword";
  } else if (kind == 14) {
    // The upper bound is 2 to 201, so the range stays ascending and within one byte.
    s += r.OneIn(2) ? " xor" : fmt::format(" xor(1-{})", 2 + r.Below(200));
  } else if (kind == 15) {
    s += r.OneIn(2) ? " base64" : " base64wide";
  } else if (kind < 23) {
    s += " private wide";
  }
  return s;
}

std::string RegexString(Random& r) {
  constexpr const char* kPatterns[] = {
      "[a-z]{4,8}\\.exe", "https?:\\/\\/[^\\/]+\\/[a-z0-9]+",
      "ab+c(d|e)*f",      "\\x4d\\x5a.{10,40}PE",
      "[0-9a-f]{32}",
  };
  std::string s = fmt::format("/{}/", kPatterns[r.Below(std::size(kPatterns))]);
  // The flags must touch the closing slash, as in /ab+c(d|e)*f/is, so they come before the spaced
  // modifiers.
  if (r.OneIn(3)) s += "i";
  if (r.OneIn(4)) s += "s";
  if (r.OneIn(3)) s += " wide ascii";
  return s;
}

std::string HexString(Random& r) {
  std::string s = "{ ";
  int n = 4 + r.Below(12);
  for (int i = 0; i < n; ++i) {
    switch (r.Below(10)) {
      case 0:
        s += "?? ";
        break;
      case 1:
        s += fmt::format("?{:X} ", r.Below(16));
        break;
      case 2:
        // A jump is written only between other tokens, as a hex string may not end in one. Its
        // bounds are 0-3 and 4-11, so the lower never exceeds the upper. At either end an
        // alternation takes its place.
        if (i > 0 && i + 1 < n) {
          s += fmt::format("[{}-{}] ", r.Below(4), 4 + r.Below(8));
          break;
        }
        [[fallthrough]];
      case 3:
        s += fmt::format("( {:02X} | {:02X} {:02X} ) ", r.Below(256),
                         r.Below(256), r.Below(256));
        break;
      default:
        s += fmt::format("{:02X} ", r.Below(256));
        break;
    }
  }
  // A fixed first byte keeps the hex strings from starting with wildcards.
  return "{ 4D " + s.substr(2) + "}";
}

std::string Term(Random& r, int strings) {
  // k stays below the number of strings declared, so a term never names an undefined one.
  int k = r.Below(strings);
  switch (r.Below(14)) {
    case 0:
      return fmt::format("$s{} at {}", k, r.Below(1024));
    case 1:
      return fmt::format("$s{} in (0..{}KB)", k, 1 + r.Below(64));
    case 2:
      return fmt::format("#s{} > {}", k, r.Below(5));
    case 3:
      return fmt::format("for all i in (1..#s{0}) : (@s{0}[i] < filesize)", k);
    case 4:
      return "pe.number_of_sections > 2";
    case 5:
      return "math.entropy(0, filesize) >= 7.25";
    case 6:
      return "uint16(0) == 0x5A4D and uint32(uint32(0x3C)) == 0x4550";
    case 7:
      // Asks for at least one string and at most as many as the rule has.
      return fmt::format("{} of ($s*)", 1 + r.Below(strings));
    case 8:
      return "filesize < 2MB";
    case 9:
      return fmt::format("(!s{0}[1] + {1} * 2) \\ 3 >= {1} % 7", k,
                         r.Below(100));
    case 10:
      return "for any s in pe.sections : (s.name == \".text\" and "
             "s.raw_data_size > 0)";
    case 11:
      return fmt::format("not $s{} or pe.is_dll()", k);
    case 12:
      return "50% of them";
    default:
      return fmt::format("for any of ($s*) : ($ at pe.entry_point + {})",
                         r.Below(16));
  }
}

}  // namespace

std::string YaraCorpus(int count) {
  Random r(20261215);
  std::string out = "import \"pe\"\nimport \"math\"\n\n";
  // The inserter holds the string itself, not a position in it, so it stays valid between the
  // direct appends to out.
  auto it = std::back_inserter(out);
  for (int i = 0; i < count; ++i) {
    fmt::format_to(it, "rule generated_{}", i);
    if (r.OneIn(3)) fmt::format_to(it, " : tag{} family{}", r.Below(9), i % 7);
    out += "\n{\n";
    if (!r.OneIn(4)) {
      fmt::format_to(it,
                     "  meta:\n    author = \"bench\"\n    score = {}\n"
                     "    delta = -{}\n    active = {}\n",
                     r.Below(100), r.Below(50), r.OneIn(2) ? "true" : "false");
    }
    int strings = 1 + r.Below(6);
    out += "  strings:\n";
    for (int k = 0; k < strings; ++k) {
      int kind = r.Below(5);
      std::string value = kind < 3    ? TextString(r)
                          : kind == 3 ? RegexString(r)
                                      : HexString(r);
      fmt::format_to(it, "    $s{} = {}  // string {}\n", k, value, k);
    }
    // "them" covers strings that no later term picks, which a YARA compiler would otherwise reject
    // as unreferenced.
    out += "  condition:\n    (any of them)";
    int terms = r.Below(4);
    for (int t = 0; t < terms; ++t) {
      fmt::format_to(it, " {} ({})", r.OneIn(2) ? "and" : "or",
                     Term(r, strings));
    }
    out += "\n}\n\n";
  }
  return out;
}

}  // namespace kelto::bench
