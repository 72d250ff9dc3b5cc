// A generated corpus of varied YARA rules for the parser benchmark.
#ifndef KELTO_BENCH_YARA_CORPUS_H_
#define KELTO_BENCH_YARA_CORPUS_H_

#include <string>

namespace kelto::bench {

// One rule file of `count` rules that use most of the rule syntax: tags,
// meta entries, text strings with modifiers, regular expressions, hex
// strings with wildcards, jumps and alternations, and conditions with
// operators, string references, loops, modules and "of" sets. The text is
// the same for the same count, and a YARA compiler of the 4.2 series takes
// it as well (each string is referenced, modules are imported, and no newer
// syntax such as "~" in hex strings is used).
std::string YaraCorpus(int count);

}  // namespace kelto::bench

#endif  // KELTO_BENCH_YARA_CORPUS_H_
