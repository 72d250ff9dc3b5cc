#include "cli/internal/yara/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/internal/yara/yara_test_env.h"
#include "plinthwork/frontend/api/rules.grpc.pb.h"
#include "rpc/status_error.h"
#include "yara/parser.h"
#include "yara/rule_file.h"

namespace kelto::cli::yara {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::RecordedCall;
using fakes::Reply;

// The name of the rule a canonical rule text defines.
std::string RuleName(const std::string& definition) {
  size_t start = definition.find("rule ") + 5;
  return definition.substr(start, definition.find(' ', start) - start);
}

// A file of `count` varied rules, the same for the same arguments: tags,
// meta entries, every kind of string and modifier, conditions of every
// shape, comments and imports between rules, and private and global rules
// among them.
std::string GeneratedRules(int count, uint64_t seed) {
  uint64_t state = seed;
  auto below = [&state](int n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % static_cast<uint64_t>(n));
  };
  const char* const texts[] = {
      "\"MZ\"",
      "\"cmd.exe\" wide ascii",
      "\"tab\\there\" nocase",
      "\"\\x00\\x01q\\\"\" fullword",
      "\"k\" xor(1-9)",
      "\"key\" xor",
      "\"b64\" base64",
      "\"w\" base64wide(\""
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\")",
      "\"p\" private wide",
      "\"z\" xor(7)"};
  const char* const regexes[] = {"/[a-z]{4,8}\\.exe/", "/ab+c/is",
                                 "/\\x4d\\x5a.{2,9}/ wide", "/x\\/y/i nocase"};
  const char* const hexes[] = {
      "{ 4D 5A ?? [2-4] 90 }", "{ 4D ( 01 | 02 03 ) ?A B? }", "{ E8 [-] 00 }",
      "{ 6A [4] ( 10 | 20 ( 30 | 40 ) ) } private", "{ 4D [0-0] 5A [1-] 00 }"};
  const char* const terms[] = {
      "$s0 at 0",
      "$s0 in (0..1KB)",
      "#s0 > 2",
      "@s0[1] < 100",
      "!s0[1] == 4",
      "filesize < 2MB",
      "uint16(0) == 0x5A4D",
      "pe.number_of_sections > 2 and pe.is_dll()",
      "math.entropy(0, filesize) >= 7.25",
      "for all i in (1..#s0) : (@s0[i] < filesize)",
      "for any s in pe.sections : (s.name == \".text\")",
      "2 of ($s*)",
      "50% of them",
      "none of them",
      "-1 < ~2 \\ 3 % 4",
      "\"a\" icontains \"A\"",
      "pe.version_info[\"x\"] matches /y/i",
      "defined pe.x",
      "for any of ($s0, $s1) : ($ at 0)",
      "1 of ($s*) in (0..100)",
      "all of them at 5",
      "not true"};
  std::string out = "import \"pe\"\nimport \"math\"\n\n";
  for (int i = 0; i < count; ++i) {
    if (i % 17 == 5) out += "private ";
    if (i % 23 == 7) out += "global ";
    out += "rule r" + std::to_string(i);
    if (below(3) == 0) out += " : t" + std::to_string(below(5)) + " u";
    out += "\n{\n";
    if (below(2) == 0) {
      out += "  meta:\n    author = \"me \\\"q\\\"\"\n    n = -" +
             std::to_string(below(100)) + "\n    ok = true\n";
    }
    int strings = 2 + below(4);
    out += "  strings:\n";
    for (int k = 0; k < strings; ++k) {
      out += "    $s" + std::to_string(k) + " = ";
      switch (below(3)) {
        case 0:
          out += texts[below(std::size(texts))];
          break;
        case 1:
          out += regexes[below(std::size(regexes))];
          break;
        default:
          out += hexes[below(std::size(hexes))];
          break;
      }
      out += "  // string " + std::to_string(k) + "\n";
    }
    out += "  condition:\n    any of them";
    for (int t = below(4); t > 0; --t) {
      out += std::string(below(2) == 0 ? " and (" : " or (") +
             terms[below(std::size(terms))] + ")";
    }
    out += "\n}\n";
    if (i % 11 == 0) out += "/* between\n rules */ // and more\n";
  }
  return out;
}

class UploadTest : public YaraCommandTest {
 protected:
  // Lets every CreateRule call succeed.
  void AcceptAll() {
    fake_.Handle(CreatePath(), [](const RecordedCall&) {
      return Reply::Ok(::orrindale::api::Rule());
    });
  }

  std::vector<fe::CreateRuleRequest> CreateRequests(size_t from = 0) const {
    std::vector<fe::CreateRuleRequest> out;
    std::vector<RecordedCall> calls = fake_.Calls(CreatePath());
    for (size_t i = from; i < calls.size(); ++i) {
      out.push_back(calls[i].RequestAs<fe::CreateRuleRequest>());
    }
    return out;
  }
  std::vector<std::string> CreatedNames(size_t from = 0) const {
    std::vector<std::string> names;
    for (const auto& req : CreateRequests(from)) {
      names.push_back(RuleName(req.rule_definition()));
    }
    return names;
  }
};

constexpr char kUsagePrefix[] = "Usage:\n  kelto yara upload [flags]\n";

// Several files in one directory: each kept rule is sent in its canonical
// text, private and global rules are reported and skipped, a file of
// comments and imports sends nothing, a file that does not parse is
// reported and the next file still goes ahead; the run then fails.
TEST_F(UploadTest, FilesOfADirectory) {
  AcceptAll();
  Write("rules/a.yar",
        "import \"pe\"\n"
        "// a comment\n"
        "rule first : t1 t2 {\n"
        "  meta:\n    author = \"me\"\n"
        "  strings:\n    $s = \"abc\" wide ascii\n"
        "  condition:\n    $s and pe.is_pe\n"
        "}\n"
        "private rule hidden { condition: true }\n"
        "global rule everywhere { condition: true }\n"
        "rule second { condition: filesize < 10 }\n");
  const std::string broken = "rule broken { condition: }\n";
  Write("rules/b_broken.yar", broken);
  Write("rules/c_comments.yar",
        "// only a comment\n/* and a block */\nimport \"pe\"\n");
  Write("rules/d_last.yar", "rule last { condition: true }");

  testutil::RunResult r = Run("yara upload rules");

  std::vector<fe::CreateRuleRequest> reqs = CreateRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].rule_definition(),
            "rule first : t1 t2 {\n"
            "  meta:\n    author = \"me\"\n"
            "  strings:\n    $s = \"abc\" ascii wide\n"
            "  condition:\n    $s and pe.is_pe\n"
            "}\n");
  EXPECT_EQ(RuleName(reqs[1].rule_definition()), "second");
  EXPECT_EQ(reqs[2].rule_definition(),
            "rule last {\n  condition:\n    true\n}\n");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  for (const auto& req : reqs) {
    EXPECT_EQ(req.environment_id(), "env1");
    EXPECT_EQ(req.status(), ::orrindale::api::STATUS_ACTIVE);
    EXPECT_EQ(req.replace_version(), 0);
    EXPECT_FALSE(req.has_env_id());
    EXPECT_EQ(req.replace_rule_name(), "");
  }
#pragma GCC diagnostic pop
  EXPECT_EQ(fake_.Calls(CreatePath())[0].MetadataValues("authorization"),
            std::vector<std::string>{"token-1"});

  const std::string summary =
      "upload incomplete: 0 rules failed, 1 file could not be read or parsed";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "[rules/a.yar - Rule: \"first\"] - Successfully created\n"
            "[rules/a.yar - Rule: \"second\"] - Successfully created\n"
            "[rules/d_last.yar - Rule: \"last\"] - Successfully created\n" +
                ShellErrorLine(summary));
  errors::Result<::kelto::yara::RuleFile> parse =
      ::kelto::yara::ParseRuleFile(broken);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(
      r.err.rfind(
          "parseRules(file: <rules/b_broken.yar>): " + parse.error().Message() +
              "[rules/a.yar - Rule: \"hidden\"]: skipping rule "
              "\"hidden\" as private rules aren't supported\n"
              "[rules/a.yar - Rule: \"everywhere\"]: skipping rule "
              "\"everywhere\" as global rules aren't supported\n"
              "Error: " +
              summary + "\n" + kUsagePrefix,
          0),
      0u)
      << r.err;
}

// What a run over generated rule files sends and prints, against the
// record in testdata: every request text and its order, the success lines
// and the collected failures (some rules refused by the server, private
// and global ones skipped). Set KELTO_UPDATE_GOLDEN=1 to rewrite the record
// after an intended change of the canonical text.
//
// The generator and its seeds are fixed, so a rewritten record is read,
// not taken on trust; every changed line must follow from the change meant:
// - "== requests": each changed rule still says what its source says (the
//   same strings, modifiers, meta and tags; a condition that matches the
//   same files), written in the new canonical form.
// - "== stdout": one success line per rule sent and not refused, in the
//   order of the files and of the rules in them.
// - "== stderr": per file, the skip line of each private and global rule,
//   then the refusal of each rule whose name ends in "13".
// - The sections still add up: successes and refusals are the 467 requests,
//   and with the skipped rules they are all 520 generated. A rule that
//   comes or goes, or lines that change places, mean that what is uploaded
//   changed, not only how it is written.
TEST_F(UploadTest, GeneratedFilesMatchTheRecord) {
  fake_.Handle(CreatePath(), [](const RecordedCall& call) {
    std::string name =
        RuleName(call.RequestAs<fe::CreateRuleRequest>().rule_definition());
    if (name.size() > 2 && name.substr(name.size() - 2) == "13") {
      return Reply::Error(grpc::StatusCode::INVALID_ARGUMENT, "refused");
    }
    return Reply::Ok(::orrindale::api::Rule());
  });
  Write("gen/a.yar", GeneratedRules(400, 1));
  Write("gen/b.yar", GeneratedRules(120, 2));

  testutil::RunResult r = Run("yara upload gen");

  // The record leaves out the run's final summary, which says only how
  // many failed.
  std::string record = "== stdout\n" + r.out.substr(0, r.out.find("Error ")) +
                       "== stderr\n" + r.err.substr(0, r.err.find("Error: ")) +
                       "== requests\n";
  for (const fe::CreateRuleRequest& req : CreateRequests()) {
    record += req.rule_definition();
  }
  const char* source_dir = std::getenv("KELTO_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "KELTO_SOURCE_DIR not set";
  const std::filesystem::path golden = std::filesystem::path(source_dir) /
                                       "cli/internal/yara/testdata/"
                                       "generated_upload.txt";
  if (std::getenv("KELTO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << record;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(CreateRequests().size(), 467u);
  EXPECT_TRUE(record == want.str()) << "differs from " << golden;
}

// Rule files in Latin-1 are common: bytes that are not UTF-8 go out as
// escapes of the same bytes, so the request is valid and the rule arrives.
TEST_F(UploadTest, BytesThatAreNotUtf8) {
  AcceptAll();
  Write("latin1.yar",
        "rule cafe { meta: author = \"Ren\xE9\" strings: $a = \"d\xE9j\xE0\" "
        "condition: $a }\n");
  testutil::RunResult r = Run("yara upload latin1.yar");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<fe::CreateRuleRequest> reqs = CreateRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rule_definition(),
            "rule cafe {\n  meta:\n    author = \"Ren\\xE9\"\n  strings:\n"
            "    $a = \"d\\xE9j\\xE0\"\n  condition:\n    $a\n}\n");
}

// Sub-directories are entered only with -r; the argument itself is always
// walked, however it is written.
TEST_F(UploadTest, Directories) {
  AcceptAll();
  Write("tree/top.yar", "rule top { condition: true }\n");
  Write("tree/sub/inner.yar", "rule inner { condition: true }\n");
  Write("tree/sub/deeper/deep.yar", "rule deep { condition: true }\n");
  const std::string omitted =
      "-r not specified, omitting directory \"tree/sub\"\n";
  struct Case {
    std::string name;
    std::string command_line;
    std::vector<std::string> want_rules;
    std::string want_err;
  };
  const Case cases[] = {
      {"without -r", "yara upload tree", {"top"}, omitted},
      {"trailing slash", "yara upload tree/", {"top"}, omitted},
      {"dot elements", "yara upload ./tree/.", {"top"}, omitted},
      {"recursive", "yara upload -r tree", {"deep", "inner", "top"}, ""},
      {"a file", "yara upload tree/sub/inner.yar", {"inner"}, ""},
      {"nothing", "yara upload", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = fake_.Calls(CreatePath()).size();
    testutil::RunResult r = Run(c.command_line);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(CreatedNames(before), c.want_rules);
  }
}

// Links are read as files: a link to a rule file uploads its rules, a link
// to a directory cannot be read.
TEST_F(UploadTest, SymbolicLinks) {
  AcceptAll();
  Write("src/real.yar", "rule real { condition: true }\n");
  std::filesystem::create_directories(Path("links"));
  std::filesystem::create_symlink("../src/real.yar", Path("links/a_file"));
  std::filesystem::create_directory_symlink("../src", Path("links/b_dir"));

  testutil::RunResult r = Run("yara upload links");

  EXPECT_EQ(CreatedNames(), std::vector<std::string>{"real"});
  EXPECT_EQ(r.exit_code, 1);
  // The summary starts a line of its own after the open-ended message.
  EXPECT_EQ(r.err.rfind("failed to read contents of \"links/b_dir\": read "
                        "links/b_dir: is a directory\n"
                        "Error: upload incomplete: 0 rules failed, 1 file "
                        "could not be read or parsed\n",
                        0),
            0u)
      << r.err;
}

// Rules nested as deep as the parser takes are printed again by the
// workers, on their threads' stacks, and sent.
TEST_F(UploadTest, RulesNestedToTheParsersLimit) {
  AcceptAll();
  const int n = ::kelto::yara::kMaxNesting;
  auto repeat = [](const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  Write("deep.yar", "rule parens { condition: " + repeat("(", n) + "true" +
                        repeat(")", n) + " }\n" + "rule calls { condition: " +
                        repeat("f(", n) + repeat(")", n) + " }\n" +
                        "rule indexes { condition: " + repeat("a[", n) + "0" +
                        repeat("]", n) + " }\n");

  testutil::RunResult r = Run("yara upload deep.yar");

  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CreatedNames(),
            (std::vector<std::string>{"parens", "calls", "indexes"}));
}

// A huge file is read only up to the parser's limit and refused; the next
// file still goes ahead.
TEST_F(UploadTest, HugeFile) {
  AcceptAll();
  std::filesystem::create_directories(Path("z"));
  {
    // Sparse: one byte past the limit without writing it all.
    std::ofstream(Path("z/a_huge"), std::ios::binary);
    std::filesystem::resize_file(Path("z/a_huge"),
                                 ::kelto::yara::kMaxSourceBytes + 1);
  }
  Write("z/b.yar", "rule b { condition: true }\n");

  testutil::RunResult r = Run("yara upload z");

  EXPECT_EQ(CreatedNames(), std::vector<std::string>{"b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("parseRules(file: <z/a_huge>): error parsing rules: "
                        "yara: rule text larger than 64 MiB (67108865 bytes)\n"
                        "Error: upload incomplete: 0 rules failed, 1 file "
                        "could not be read or parsed\n",
                        0),
            0u)
      << r.err.substr(0, 300);
}

// What is not a regular file (a named pipe, a device, met by the walk or
// named on the command line) is refused unread and counted, so that the run
// neither blocks on it nor reads it forever; the other files go ahead.
TEST_F(UploadTest, NonRegularFilesAreRefused) {
  AcceptAll();
  std::filesystem::create_directories(Path("d"));
  ASSERT_EQ(mkfifo(Path("d/a_fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", Path("d/b_zero"));
  Write("d/c.yar", "rule c { condition: true }\n");
  ASSERT_EQ(mkfifo(Path("named_fifo").c_str(), 0600), 0);

  testutil::RunResult r =
      Run("yara upload d named_fifo", {}, std::chrono::seconds(20));

  EXPECT_EQ(CreatedNames(), std::vector<std::string>{"c"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err.rfind("failed to open \"d/a_fifo\": open d/a_fifo: not a regular "
                  "file\n"
                  "failed to open \"d/b_zero\": open d/b_zero: not a regular "
                  "file\n"
                  "failed to open \"named_fifo\": open named_fifo: not a "
                  "regular file\n"
                  "Error: upload incomplete: 0 rules failed, 3 files could "
                  "not be read or parsed\n",
                  0),
      0u)
      << r.err;
}

// A list file adds its non-empty lines after the positional arguments; a
// path that does not exist fails its walk, the others still go ahead, and
// the run fails with the walk's error.
TEST_F(UploadTest, ListFileAndMissingPath) {
  AcceptAll();
  Write("one.yar", "rule one { condition: true }\n");
  Write("two.yar", "rule two { condition: true }\n");
  Write("list.txt", "one.yar\n\nmissing.yar\r\n");

  testutil::RunResult r = Run("yara upload two.yar -f list.txt");

  EXPECT_EQ(CreatedNames(), (std::vector<std::string>{"two", "one"}));
  const std::string walk_error =
      "filepath.Walk(<uploadFilePath of \"missing.yar\">, ...): lstat "
      "missing.yar: no such file or directory";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "[two.yar - Rule: \"two\"] - Successfully created\n"
            "[one.yar - Rule: \"one\"] - Successfully created\n" +
                ShellErrorLine(walk_error));
  EXPECT_EQ(r.err.rfind(walk_error + "\nError: " + walk_error + "\n", 0), 0u)
      << r.err;
}

// Failures before any work: nothing is sent.
TEST_F(UploadTest, SetUpFailures) {
  Write("r.yar", "rule r { condition: true }\n");
  struct Case {
    std::string name;
    std::string command_line;
    std::map<std::string, std::string> env;
    std::string want_error;
  };
  const Case cases[] = {
      {"negative attempts",
       "yara upload --attempts -1 r.yar",
       {},
       "invalid argument \"-1\" for \"--attempts\" flag: must be 0 or more"},
      {"parallel 0",
       "yara upload r.yar",
       {{"KELTO_PARALLEL", "0"}},
       "parallel needs to be a positive number, but was set to 0"},
      {"list file missing",
       "yara upload -f nope.txt r.yar",
       {},
       "os.Open(\"nope.txt\"): open nope.txt: no such file or directory"},
      {"list file is a directory",
       "yara upload -f . r.yar",
       {},
       "strutils.ReaderToLines(<file of: \".\">): read .: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RunResult r = Run(c.command_line, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, ShellErrorLine(c.want_error));
    EXPECT_EQ(r.err.rfind("Error: " + c.want_error + "\n" + kUsagePrefix, 0),
              0u)
        << r.err;
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

// Only Unavailable is retried, at once, up to --attempts more times.
TEST_F(UploadTest, Retries) {
  Write("r.yar", "rule r { condition: true }\n");
  const Reply unavailable =
      Reply::Error(grpc::StatusCode::UNAVAILABLE, "try later");
  const std::string unavailable_failure =
      "[r.yar - Rule: \"r\"]: c.CreateRule error: rpc error: code = "
      "Unavailable desc = try later\n";
  struct Case {
    std::string name;
    std::string flags;
    std::vector<Reply> replies;
    std::string want_failure;  // empty: created
  };
  const Case cases[] = {
      {"unavailable twice, then created",
       "",
       {unavailable, unavailable, Reply::Ok(::orrindale::api::Rule())},
       ""},
      {"unavailable always, default attempts", "",
       std::vector<Reply>(6, unavailable), unavailable_failure},
      {"unavailable always, two attempts", "--attempts 2",
       std::vector<Reply>(3, unavailable), unavailable_failure},
      {"no retry with --attempts 0",
       "--attempts 0",
       {unavailable},
       unavailable_failure},
      {"invalid argument is not retried",
       "",
       {Reply::Error(grpc::StatusCode::INVALID_ARGUMENT, "bad rule")},
       "[r.yar - Rule: \"r\"]: c.CreateRule error: rpc error: code = "
       "InvalidArgument desc = bad rule\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = fake_.Calls(CreatePath()).size();
    for (const Reply& reply : c.replies) fake_.Script(CreatePath(), reply);

    testutil::RunResult r = Run("yara upload " + c.flags + " r.yar");

    EXPECT_EQ(fake_.Calls(CreatePath()).size() - before, c.replies.size());
    if (c.want_failure.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "[r.yar - Rule: \"r\"] - Successfully created\n");
      EXPECT_EQ(r.err, "");
    } else {
      const std::string summary =
          "upload incomplete: 1 rule failed, 0 files could not be read or "
          "parsed";
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, ShellErrorLine(summary));
      EXPECT_EQ(r.err.rfind(c.want_failure + "Error: " + summary + "\n", 0), 0u)
          << r.err;
    }
  }
}

// With --replace_existing_rules the rules are listed first (pages of 500,
// stopping at a repeated token); a listed name is sent as a replacement of
// the last version listed for it.
TEST_F(UploadTest, ReplaceExistingRules) {
  AcceptAll();
  fake_.Script(QueryPath(), Reply::Ok(Page({MakeRule("a", 3)}, "t1")));
  fake_.Script(QueryPath(),
               Reply::Ok(Page({MakeRule("b", 7), MakeRule("a", 4)}, "t1")));
  Write("r.yar",
        "rule a { condition: true }\n"
        "rule b { condition: true }\n"
        "rule c { condition: true }\n");

  testutil::RunResult r = Run("yara upload --replace_existing_rules r.yar");

  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<RecordedCall> queries = fake_.Calls(QueryPath());
  ASSERT_EQ(queries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    fe::QueryFilter filter =
        queries[i].RequestAs<fe::QueryYaraRulesRequest>().filter();
    EXPECT_EQ(filter.page_token(), i == 0 ? "" : "t1");
    EXPECT_EQ(filter.page_limit(), 500u);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(std::vector<std::string>(filter.environment_id().begin(),
                                       filter.environment_id().end()),
              std::vector<std::string>{"env1"});
#pragma GCC diagnostic pop
    EXPECT_TRUE(filter.environment_ids().empty());
  }
  std::map<std::string, int64_t> versions;
  for (const auto& req : CreateRequests()) {
    versions[RuleName(req.rule_definition())] = req.replace_version();
  }
  EXPECT_EQ(versions,
            (std::map<std::string, int64_t>{{"a", 4}, {"b", 7}, {"c", 0}}));
  EXPECT_EQ(r.out,
            "[r.yar - Rule: \"a\"] - Successfully updated\n"
            "[r.yar - Rule: \"b\"] - Successfully updated\n"
            "[r.yar - Rule: \"c\"] - Successfully created\n");
}

// At most `parallel` rules are in flight, and a file's rules are all done
// before the next file's start.
TEST_F(UploadTest, ParallelBound) {
  std::mutex mu;
  std::condition_variable changed;
  int in_flight = 0;
  int most = 0;
  std::vector<std::string> events;  // "+name" at start, "-name" at end
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  fake_.Handle(CreatePath(), [&](const RecordedCall& call) {
    std::string name =
        RuleName(call.RequestAs<fe::CreateRuleRequest>().rule_definition());
    std::unique_lock<std::mutex> lock(mu);
    most = std::max(most, ++in_flight);
    events.push_back("+" + name);
    changed.notify_all();
    // Hold each call until three have been in flight at once (or the run
    // is given up), so that they overlap however slowly the run is
    // scheduled and a fourth one, were it sent, would be seen.
    changed.wait_until(lock, give_up, [&] { return most >= 3; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
    --in_flight;
    events.push_back("-" + name);
    return Reply::Ok(::orrindale::api::Rule());
  });
  std::string first, second;
  for (int i = 0; i < 5; ++i) {
    first += "rule a" + std::to_string(i) + " { condition: true }\n";
    second += "rule b" + std::to_string(i) + " { condition: true }\n";
  }
  Write("p/1.yar", first);
  Write("p/2.yar", second);

  testutil::RunResult r = Run("yara upload p", {{"KELTO_PARALLEL", "3"}});

  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(most, 3);
  ASSERT_EQ(events.size(), 20u);
  auto first_b = std::find_if(events.begin(), events.end(),
                              [](auto& e) { return e[1] == 'b'; });
  EXPECT_EQ(first_b - events.begin(), 10) << "file 2 started before file 1 "
                                             "was done";
}

// UploadRule checks its text before anything is sent.
TEST_F(UploadTest, UploadRuleChecksTheText) {
  auto channel = fake_.NewChannel();
  CallAuth auth;
  struct Case {
    std::string name;
    std::string rule;
    errors::Error want;  // empty: a syntax error
  };
  const Case cases[] = {
      {"empty", "", ErrRuleRequired},
      {"two rules", "rule a { condition: true }\nrule b { condition: true }\n",
       ErrOneRuleAtATime},
      {"no rule", "// nothing here\n", ErrOneRuleAtATime},
      {"syntax error", "rule a { condition: }\n", errors::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<::orrindale::api::Rule> got =
        UploadRule(auth, *channel, "env1", c.rule, 0);
    ASSERT_FALSE(got.ok());
    if (c.want.ok()) {
      EXPECT_NE(errors::As<::kelto::yara::SyntaxError>(got.error()), nullptr)
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error(), c.want) << got.error().Message();
    }
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(UploadTest, UploadRuleKeepsTheStatusCode) {
  auto channel = fake_.NewChannel();
  CallAuth auth;
  auth.Add("authorization", "t");
  fake_.Script(CreatePath(), Reply::Error(grpc::StatusCode::NOT_FOUND, "gone"));
  fake_.Script(CreatePath(), Reply::Ok(MakeRule("a", 9)));

  errors::Result<::orrindale::api::Rule> failed =
      UploadRule(auth, *channel, "env1", "rule a { condition: true }\n", 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "c.CreateRule error: rpc error: code = NotFound desc = gone");
  EXPECT_EQ(rpc::Code(failed.error()), grpc::StatusCode::NOT_FOUND);

  errors::Result<::orrindale::api::Rule> created =
      UploadRule(auth, *channel, "env1", "rule a { condition: true }\n", 2);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->rule_id().version(), 9);
  EXPECT_EQ(fake_.Calls(CreatePath())[1]
                .RequestAs<fe::CreateRuleRequest>()
                .replace_version(),
            2);
}

}  // namespace
}  // namespace kelto::cli::yara
