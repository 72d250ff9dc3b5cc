/*
 * Generates the script for a small command tree, writes it to a temporary directory and has a real
 * bash run it, so the checks cover what the shell offers and not how the script is worded. The
 * fixture prepares the directory and the script for each test. Complete fills the variables that
 * bash would set, calls the completion function through Bash and returns the sorted offers.
 */
#include "cli/internal/framework/completion.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kelto::cli::framework {
namespace {

namespace fs = std::filesystem;

// Holds a flag for each kind of value completion: files with and without extensions, directories,
// choices, and parallel with no hint.
std::unique_ptr<Command> MakeTree() {
  auto root = std::make_unique<Command>("prog", "The program");
  root->PersistentFlags()
      .String("config", "", "", "config file")
      .MarkFilename({"yaml", "yml"});
  root->PersistentFlags().Bool("plain", "", false, "plain");
  root->PersistentFlags().Int("parallel", "p", 1, "workers");
  auto grp = std::make_unique<Command>("grp", "A group");
  auto dl = std::make_unique<Command>("download", "Downloads");
  dl->Flags().String("target", "t", ".", "where").MarkDirname();
  dl->Flags().Bool("force", "f", false, "overwrite");
  grp->AddCommand(std::move(dl));
  auto up = std::make_unique<Command>("upload", "Uploads");
  // -f takes a value here but is a bool in download, so the script has to look flags up by command
  // path.
  up->Flags().String("file", "f", "", "list file").MarkFilename();
  grp->AddCommand(std::move(up));
  root->AddCommand(std::move(grp));
  auto version = std::make_unique<Command>("version", "Prints version");
  version->Flags()
      .String("type", "", "yaml", "output type")
      .MarkChoices({"yaml", "json", "yml"});
  root->AddCommand(std::move(version));
  return root;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; tests in one process
    // share the name, so leftovers are removed first.
    dir_ = fs::temp_directory_path() /
           ("completion_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "subdir");
    std::ofstream(dir_ / "a.yaml") << "x";
    // Must be missing from the offers for --config, which accepts only yaml and yml.
    std::ofstream(dir_ / "b.txt") << "x";
    auto root = MakeTree();
    // The script lies in the directory being completed, which is why prog.bash is among the
    // expected files.
    script_ = dir_ / "prog.bash";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // bash reads it.
    std::ofstream(script_) << BashCompletionScript(*root);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a bash command in the test directory with the script loaded the
  // way the completion help says; returns its standard output.
  std::string Bash(const std::string& body, int* status = nullptr) {
    // The body is placed between single quotes, so it must not contain one; double quotes and $
    // reach the inner bash unchanged. Its error messages are merged into the result, so an
    // unexpected one fails the comparison.
    std::string cmd = "cd '" + dir_.string() + "' && bash -c '. <(cat " +
                      script_.string() + ")\n" + body + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the shell to end and returns a wait status, from which the exit code has to
    // be extracted.
    int rc = ::pclose(p);
    if (status != nullptr) *status = WEXITSTATUS(rc);
    return out;
  }

  // The completions offered for `words`, the last being the word under the
  // cursor, sorted and joined by blanks.
  std::string Complete(const std::vector<std::string>& words) {
    std::string array;
    // The quotes keep an empty word as a word of its own, which stands for a cursor after a blank.
    for (const std::string& w : words) array += " \"" + w + "\"";
    // The index counts from zero: for {"prog", "grp", ""} it is 2. At least one word is needed,
    // since size() - 1 would wrap around for an empty list.
    return Bash("COMP_WORDS=(" + array +
                ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                "\n_prog_complete\n"
                "printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort | "
                "tr \"\\n\" \" \" | sed \"s/ *$//\"");
  }

  fs::path dir_;
  fs::path script_;
};

TEST_F(CompletionTest, ScriptIsValidBashAndRegistersTheFunction) {
  // Starts at a value other than 0, so the check below passes only if Bash stored an exit code.
  int status = -1;
  EXPECT_EQ(Bash("bash -n " + script_.string(), &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Bash("complete -p prog"),
            "complete -o default -F _prog_complete prog\n");
}

TEST_F(CompletionTest, Completes) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string want;
  };
  // In {"prog", "--config", "grp", ""} the word grp is skipped as the value of --config, so the
  // path stays "prog" and the root's commands are offered. Bash splits --type=j into three words,
  // and the "=" keeps the next word marked as a value. The function is called directly, so the
  // fallback to file names does not show, and a choice without a match gives "".
  const std::vector<Case> cases = {
      {"root commands", {"prog", ""}, "grp help version"},
      {"root command prefix", {"prog", "ve"}, "version"},
      {"sub-commands", {"prog", "grp", ""}, "download upload"},
      {"after a persistent flag with a value",
       {"prog", "-p", "3", "grp", "d"},
       "download"},
      {"flag value named like a command is no command",
       {"prog", "--config", "grp", ""},
       "grp help version"},
      {"local and inherited flags",
       {"prog", "grp", "download", "--"},
       "--config --force --help --parallel --plain --target"},
      {"short flags too",
       {"prog", "grp", "download", "-"},
       "--config --force --help --parallel --plain --target -f -h -p -t"},
      {"directory value", {"prog", "grp", "download", "-t", ""}, "subdir"},
      {"directory value after equals",
       {"prog", "grp", "download", "--target", "=", ""},
       "subdir"},
      {"file value with extensions", {"prog", "--config", ""}, "a.yaml subdir"},
      {"file value without extensions",
       {"prog", "grp", "upload", "-f", ""},
       "a.yaml b.txt prog.bash subdir"},
      {"choices, not file names",
       {"prog", "version", "--type", ""},
       "json yaml yml"},
      {"choices by prefix", {"prog", "version", "--type", "y"}, "yaml yml"},
      {"choices after equals", {"prog", "version", "--type", "=", "j"}, "json"},
      {"no choice matches", {"prog", "version", "--type", "a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Complete(c.words), c.want);
  }
}

}  // namespace
}  // namespace kelto::cli::framework
