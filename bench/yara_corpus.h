// A generated corpus of varied YARA rules for the parser benchmark.
#ifndef KELTO_BENCH_YARA_CORPUS_H_
#define KELTO_BENCH_YARA_CORPUS_H_

#include <string>

namespace kelto::bench {

// One rule file of `count` rules that use every part of the rule syntax:
// tags, meta entries, text strings with modifiers, regular expressions, hex
// strings with wildcards, jumps and alternations, and conditions with
// operators, string references, loops, modules and "of" sets. The text is
// the same for the same count, and valid for a YARA compiler as well (each
// string is referenced, modules are imported).
std::string YaraCorpus(int count);

}  // namespace kelto::bench

#endif  // KELTO_BENCH_YARA_CORPUS_H_
