/*
 * Checks how a command tree parses words, picks a command, runs hooks and reports errors, usage
 * and help. Each table case builds a new Tree, passes one argument list to the root's Execute, and
 * then compares the returned error, the two captured streams and the record. The leaf and the
 * commands built with Ok() write what they received into that one record string, so an empty
 * record shows that none of them ran. Expected texts are spelled out, so a change to a name,
 * default or help string in Tree has to be repeated in them.
 */
#include "cli/internal/framework/command.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kelto::cli::framework {
namespace {

// The separator depends on whether anything has been written yet, so a leading empty word leaves
// no trace: {"", "a"} gives "a", while {"a", ""} gives "a,".
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

// A small tree: prog (persistent env, -p parallel, plain) with the group
// grp holding leaf and fail, plus exact, req and ranged at the root.
class Tree {
 public:
  // The run functions capture this and the root is given the addresses of out_ and err_, so a Tree
  // has to stay at the address where it was built.
  Tree() {
    root_ = std::make_unique<Command>("prog", "The program");
    // Persistent flags are declared once here but are accepted by the commands below; the leaf's
    // action reads env and parallel through its own Command.
    root_->PersistentFlags().String("env", "", "", "environment");
    root_->PersistentFlags().Int("parallel", "p", 4, "workers");
    root_->PersistentFlags().Bool("plain", "", false, "plain");
    // Running the program with no words prints the usage and returns the result of Usage(), which
    // RootUsageListsChildrenSorted expects to be a success.
    root_->set_run(
        [](Command& c, const std::vector<std::string>&) { return c.Usage(); });

    // grp gets neither a run function nor an argument rule. Named alone it prints its usage and
    // succeeds, and a word after it that matches no child is an unknown command.
    auto grp = std::make_unique<Command>("grp", "A group");
    auto leaf = std::make_unique<Command>("leaf <ARG>", "A leaf");
    // The line break is deliberate test data: the help output has to keep it, and it shows this
    // text in place of the short "A leaf".
    leaf->set_long_help("A leaf that records\nwhat it was given.");
    leaf->Flags().String("name", "n", "", "a name");
    leaf->Flags().Bool("all", "a", false, "all");
    leaf->Flags().Bool("verbose", "v", false, "verbose");
    // No shorthand is given, so error messages name this flag as "--timeout" alone, where parallel
    // appears as "-p, --parallel".
    leaf->Flags().Duration("timeout", "", std::chrono::seconds(5), "timeout");
    // The fields are appended in a fixed order so that one string comparison covers arguments,
    // values and the changed mark. The getters are dereferenced without a check, so the names and
    // types used here must match the flags declared above and on the root.
    leaf->set_run([this](Command& c, const std::vector<std::string>& args) {
      record_ = "args=[" + Join(args) + "]";
      record_ += " name=" + *c.GetString("name");
      record_ += std::string(" all=") + (*c.GetBool("all") ? "1" : "0");
      record_ += std::string(" v=") + (*c.GetBool("verbose") ? "1" : "0");
      record_ += " env=" + *c.GetString("env");
      record_ += " p=" + std::to_string(*c.GetInt("parallel"));
      // The text form is recorded, not a count, so the value 1m30s is expected back as "1m30s" and
      // the default as "5s".
      record_ += " t=" + c.LookupFlag("timeout")->ValueString();
      // The value alone cannot tell a flag that was given as empty from one left out. With --env=
      // the record has "env=" and "changed=env"; without the flag it has "env=" and "changed=-".
      record_ += std::string(" changed=") +
                 (c.LookupFlag("env")->changed() ? "env" : "-");
      return errors::OK();
    });
    grp->AddCommand(std::move(leaf));
    auto fail = std::make_unique<Command>("fail", "Always fails");
    // Returns an error without touching record_, so the test can follow the message from the
    // action to the caller and to the error stream.
    fail->set_run([](Command&, const std::vector<std::string>&) {
      return errors::New("boom");
    });
    grp->AddCommand(std::move(fail));
    root_->AddCommand(std::move(grp));

    // The text after the first word is a placeholder for the usage line; lookups and Name() use
    // "exact" alone.
    auto exact = std::make_unique<Command>("exact <ONE>", "Takes one");
    exact->set_args(ExactArgs(1));
    exact->set_run(Ok());
    root_->AddCommand(std::move(exact));
    auto ranged = std::make_unique<Command>("ranged", "Takes one or two");
    // Both ends are inclusive: two arguments pass, while none and three are refused.
    ranged->set_args(RangeArgs(1, 2));
    ranged->set_run(Ok());
    root_->AddCommand(std::move(ranged));
    auto none = std::make_unique<Command>("none", "Takes none");
    none->set_args(NoArgs());
    none->set_run(Ok());
    root_->AddCommand(std::move(none));
    auto req = std::make_unique<Command>("req", "Needs flags");
    // zeta is declared before asset on purpose. The error for missing flags lists them as "asset",
    // "zeta", so it has to sort by name and not follow the order of declaration.
    req->Flags().String("zeta", "", "", "z").MarkRequired();
    req->Flags().String("asset", "", "", "a").MarkRequired();
    req->set_run(Ok());
    root_->AddCommand(std::move(req));

    // Set on the root alone, after the children were added, yet the output of the children is
    // captured here too; StreamsAreInherited checks that link.
    root_->SetOut(&out_);
    root_->SetErr(&err_);
  }

  // The words leave out the program's name: {"grp", "leaf"} stands for the command line "prog grp
  // leaf".
  errors::Error Run(const std::vector<std::string>& args) {
    return root_->Execute(args);
  }
  Command& root() { return *root_; }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  const std::string& record() const { return record_; }

 private:
  // The name is taken from the Command passed at run time, so one function serves several
  // commands, and the record still tells which of them ran, as in "exact args=[y]". It also makes
  // the record non-empty even when there are no arguments.
  RunFunc Ok() {
    return [this](Command& c, const std::vector<std::string>& args) {
      record_ = c.Name() + " args=[" + Join(args) + "]";
      return errors::OK();
    };
  }

  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::string record_;
};

// What the leaf records after its arguments when no flag is given. It has to follow both the order
// in which the leaf appends its fields and the defaults declared in Tree.
constexpr char kDefaults[] = "name= all=0 v=0 env= p=4 t=5s changed=-";

// Covers the accepted ways of writing flags. The expected text is the leaf's whole record, so a
// case also fails if a flag that was not given changes its value.
TEST(CommandTest, FlagSyntax) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // A cluster is read letter by letter: in -avnfoo, a and v are bools and take nothing, then n
  // needs a value and gets the rest, "foo". With -avn nothing is left, so n takes the next word. A
  // value is taken as it stands, even "-v" or "-3", and only the first "=" separates, so
  // --name=x=y gives "x=y". A bool takes a value only through "=", which is why in "--all false"
  // the second word becomes an argument.
  const std::vector<Case> cases = {
      {"bare", {"grp", "leaf"}, std::string("args=[] ") + kDefaults},
      {"long with value",
       {"grp", "leaf", "--name", "x"},
       "args=[] name=x all=0 v=0 env= p=4 t=5s changed=-"},
      {"long with equals",
       {"grp", "leaf", "--name=x=y"},
       "args=[] name=x=y all=0 v=0 env= p=4 t=5s changed=-"},
      {"long with empty equals",
       {"grp", "leaf", "--name="},
       "args=[] name= all=0 v=0 env= p=4 t=5s changed=-"},
      {"short with value",
       {"grp", "leaf", "-n", "x"},
       "args=[] name=x all=0 v=0 env= p=4 t=5s changed=-"},
      {"short glued",
       {"grp", "leaf", "-nx"},
       "args=[] name=x all=0 v=0 env= p=4 t=5s changed=-"},
      {"short equals",
       {"grp", "leaf", "-n=x"},
       "args=[] name=x all=0 v=0 env= p=4 t=5s changed=-"},
      {"value starting with dash",
       {"grp", "leaf", "--name", "-v"},
       "args=[] name=-v all=0 v=0 env= p=4 t=5s changed=-"},
      {"negative short value",
       {"grp", "leaf", "-p", "-3"},
       "args=[] name= all=0 v=0 env= p=-3 t=5s changed=-"},
      {"bool bare",
       {"grp", "leaf", "--all"},
       "args=[] name= all=1 v=0 env= p=4 t=5s changed=-"},
      {"bool false",
       {"grp", "leaf", "--all=false"},
       "args=[] name= all=0 v=0 env= p=4 t=5s changed=-"},
      {"bool does not take the next word",
       {"grp", "leaf", "--all", "false"},
       "args=[false] name= all=1 v=0 env= p=4 t=5s changed=-"},
      {"clustered bools",
       {"grp", "leaf", "-av"},
       "args=[] name= all=1 v=1 env= p=4 t=5s changed=-"},
      {"cluster ending in a value",
       {"grp", "leaf", "-avnfoo"},
       "args=[] name=foo all=1 v=1 env= p=4 t=5s changed=-"},
      {"cluster taking the next word",
       {"grp", "leaf", "-avn", "foo"},
       "args=[] name=foo all=1 v=1 env= p=4 t=5s changed=-"},
      {"double dash ends flags",
       {"grp", "leaf", "a", "--", "-n", "x", "--"},
       "args=[a,-n,x,--] name= all=0 v=0 env= p=4 t=5s changed=-"},
      {"single dash is an argument",
       {"grp", "leaf", "-"},
       std::string("args=[-] ") + kDefaults},
      {"interleaved",
       {"grp", "leaf", "a1", "--name", "x", "a2", "-a", "a3"},
       "args=[a1,a2,a3] name=x all=1 v=0 env= p=4 t=5s changed=-"},
      {"duration",
       {"grp", "leaf", "--timeout", "1m30s"},
       "args=[] name= all=0 v=0 env= p=4 t=1m30s changed=-"},
      {"persistent before the command words",
       {"--env", "E", "-p", "7", "grp", "leaf", "x"},
       "args=[x] name= all=0 v=0 env=E p=7 t=5s changed=env"},
      {"persistent between the command words",
       {"grp", "--env=E", "leaf", "x"},
       "args=[x] name= all=0 v=0 env=E p=4 t=5s changed=env"},
      {"persistent after the command words",
       {"grp", "leaf", "x", "--env", "E"},
       "args=[x] name= all=0 v=0 env=E p=4 t=5s changed=env"},
      {"persistent with a value named like a command",
       {"--env", "grp", "grp", "leaf"},
       "args=[] name= all=0 v=0 env=grp p=4 t=5s changed=env"},
      {"empty persistent value counts as given",
       {"grp", "leaf", "--env="},
       "args=[] name= all=0 v=0 env= p=4 t=5s changed=env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree per case keeps flag values, records and stream contents of one case out of the
    // next.
    Tree tree;
    errors::Error err = tree.Run(c.args);
    // ASSERT leaves the whole test at the first case that fails to run, because its record would
    // be of no use; the EXPECT checks below let the later cases go on.
    ASSERT_TRUE(err.ok()) << err.Message() << "\n" << tree.err();
    EXPECT_EQ(tree.record(), c.want);
    EXPECT_EQ(tree.err(), "");
  }
}

// Covers flags that cannot be parsed. Each case must return the exact message, print it ahead of a
// usage text, and never reach the command's action.
TEST(CommandTest, FlagErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // In a cluster the message shows only what is left from the failing letter on: for -avz, a and v
  // are accepted first, so the text says 'z' in -z. An unknown long flag is named without its
  // value, so --nope=1 is reported as --nope. The last case uses a flag that exists, but only on
  // leaf, so exact does not know it.
  const std::vector<Case> cases = {
      {"unknown long", {"grp", "leaf", "--nope"}, "unknown flag: --nope"},
      {"unknown long with value",
       {"grp", "leaf", "--nope=1"},
       "unknown flag: --nope"},
      {"unknown short",
       {"grp", "leaf", "-z"},
       "unknown shorthand flag: 'z' in -z"},
      {"unknown short in a cluster",
       {"grp", "leaf", "-avz"},
       "unknown shorthand flag: 'z' in -z"},
      {"missing long value",
       {"grp", "leaf", "--name"},
       "flag needs an argument: --name"},
      {"missing short value",
       {"grp", "leaf", "-n"},
       "flag needs an argument: 'n' in -n"},
      {"missing value in a cluster",
       {"grp", "leaf", "-an"},
       "flag needs an argument: 'n' in -n"},
      {"bad int",
       {"grp", "leaf", "-p", "abc"},
       "invalid argument \"abc\" for \"-p, --parallel\" flag: parsing "
       "\"abc\": invalid syntax"},
      {"bad bool",
       {"grp", "leaf", "--all=maybe"},
       "invalid argument \"maybe\" for \"-a, --all\" flag: parsing "
       "\"maybe\": invalid syntax"},
      {"bad duration",
       {"grp", "leaf", "--timeout", "5"},
       "invalid argument \"5\" for \"--timeout\" flag: missing unit in "
       "duration \"5\""},
      {"three dashes", {"grp", "leaf", "---x"}, "bad flag syntax: ---x"},
      {"leaf flag on another command",
       {"exact", "one", "--name", "x"},
       "unknown flag: --name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    errors::Error err = tree.Run(c.args);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(tree.record(), "");
    // The error, then the usage of the command that was chosen.
    EXPECT_EQ(tree.err().rfind("Error: " + c.want + "\nUsage:\n", 0), 0u)
        << tree.err();
    EXPECT_EQ(tree.out(), "");
  }
}

// Argument rules and required flags are checked before the action, so a refused call leaves the
// record empty.
TEST(CommandTest, ArgumentRulesAndRequiredFlags) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;  // empty: runs
  };
  // A required flag counts as set once it is given, whatever its value: --zeta= and --asset=
  // satisfy the rule with empty strings. Only the flags still missing are listed, so with --zeta z
  // the message names asset alone.
  const std::vector<Case> cases = {
      {"exact ok", {"exact", "a"}, ""},
      {"exact none", {"exact"}, "accepts 1 arg(s), received 0"},
      {"exact two", {"exact", "a", "b"}, "accepts 1 arg(s), received 2"},
      {"range low", {"ranged"}, "accepts between 1 and 2 arg(s), received 0"},
      {"range high",
       {"ranged", "a", "b", "c"},
       "accepts between 1 and 2 arg(s), received 3"},
      {"range ok", {"ranged", "a", "b"}, ""},
      {"no args", {"none", "x"}, "unknown command \"x\" for \"prog none\""},
      {"required both",
       {"req"},
       "required flag(s) \"asset\", \"zeta\" not set"},
      {"required one",
       {"req", "--zeta", "z"},
       "required flag(s) \"asset\" not set"},
      {"required given empty", {"req", "--zeta=", "--asset="}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    errors::Error err = tree.Run(c.args);
    if (c.want_err.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      // Ok() puts at least the command's name into the record, so a non-empty record proves that
      // the action ran.
      EXPECT_NE(tree.record(), "");
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(tree.record(), "");
    // This works because every case starts with the name of a child of the root; a case with a
    // flag in front would need another way to find its command.
    Command* cmd = tree.root().FindChild(c.args[0]);
    // The whole stream is compared: one error line, the usage of the chosen command, and one blank
    // line at the end that UsageString itself does not contain.
    EXPECT_EQ(tree.err(),
              "Error: " + c.want_err + "\n" + cmd->UsageString() + "\n");
  }
}

// An error from the action itself is treated like a parsing error: it comes back with its message
// unchanged and is printed with the usage. fail declares no flags, so only the built-in help flag
// is listed under "Flags", while the root's flags appear under "Global Flags".
TEST(CommandTest, FailingRunPrintsErrorAndUsage) {
  Tree tree;
  errors::Error err = tree.Run({"grp", "fail"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_EQ(tree.err(),
            "Error: boom\n"
            "Usage:\n"
            "  prog grp fail [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for fail\n"
            "\n"
            "Global Flags:\n"
            "      --env string     environment\n"
            "  -p, --parallel int   workers (default 4)\n"
            "      --plain          plain\n"
            "\n");
  EXPECT_EQ(tree.out(), "");
}

// An unknown word fails with the same error whether or not names close to
// it are suggested; the suggestions (sub-commands of the command the word
// was given to, at most two edits away or starting with the word) go
// between the error and the pointer to the help.
TEST(CommandTest, UnknownCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_error;
    // Everything that has to follow the error line, up to the end of the stream.
    std::string want_hint;
  };
  // "lef" is one edit from leaf and "laef" two, while "leaves" needs three (f to v, then e and s)
  // and gets no suggestion. "l" is also three edits away but is accepted as a prefix. "GRP" would
  // need three replacements, so it matches only when case is ignored. "hep" is one edit from help
  // and two each from grp and req, so all three are listed.
  const Case cases[] = {
      {"at the root",
       {"bogus"},
       "unknown command \"bogus\" for \"prog\"",
       "Run 'prog --help' for usage.\n"},
      {"at the root before a group",
       {"--env", "E", "bogus", "grp"},
       "unknown command \"bogus\" for \"prog\"",
       "Run 'prog --help' for usage.\n"},
      {"in a group",
       {"grp", "lef"},
       "unknown command \"lef\" for \"prog grp\"",
       "\nDid you mean this?\n\tleaf\n\nRun 'prog grp --help' for usage.\n"},
      {"in a group after flags",
       {"--plain", "grp", "-p", "3", "lef", "x"},
       "unknown command \"lef\" for \"prog grp\"",
       "\nDid you mean this?\n\tleaf\n\nRun 'prog grp --help' for usage.\n"},
      {"two edits away",
       {"grp", "laef"},
       "unknown command \"laef\" for \"prog grp\"",
       "\nDid you mean this?\n\tleaf\n\nRun 'prog grp --help' for usage.\n"},
      {"three edits away",
       {"grp", "leaves"},
       "unknown command \"leaves\" for \"prog grp\"",
       "Run 'prog grp --help' for usage.\n"},
      {"a prefix further away",
       {"grp", "l"},
       "unknown command \"l\" for \"prog grp\"",
       "\nDid you mean this?\n\tleaf\n\nRun 'prog grp --help' for usage.\n"},
      {"letter case aside",
       {"GRP"},
       "unknown command \"GRP\" for \"prog\"",
       "\nDid you mean this?\n\tgrp\n\nRun 'prog --help' for usage.\n"},
      // Added as grp, req and help; listed sorted by name.
      {"several in the order of the usage",
       {"hep"},
       "unknown command \"hep\" for \"prog\"",
       "\nDid you mean this?\n\tgrp\n\thelp\n\treq\n\n"
       "Run 'prog --help' for usage.\n"},
      {"only names of the command the word was given to",
       {"grp", "req"},
       "unknown command \"req\" for \"prog grp\"",
       "Run 'prog grp --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    errors::Error err = tree.Run(c.args);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.want_error);
    // Comparing the full stream also proves that the long usage text is not printed here, only the
    // pointer to the help.
    EXPECT_EQ(tree.err(), "Error: " + c.want_error + "\n" + c.want_hint);
    EXPECT_EQ(tree.out(), "");
    EXPECT_EQ(tree.record(), "");
  }
}

// Shared by the tests that expect grp's usage after an error, on its own, and as part of its help.
// fail comes before leaf although it was added later, because children are sorted by name. It ends
// with a single line break; the error path adds one more.
constexpr char kGroupUsage[] =
    "Usage:\n"
    "  prog grp [flags]\n"
    "  prog grp [command]\n"
    "\n"
    "Available Commands:\n"
    "  fail        Always fails\n"
    "  leaf        A leaf\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for grp\n"
    "\n"
    "Global Flags:\n"
    "      --env string     environment\n"
    "  -p, --parallel int   workers (default 4)\n"
    "      --plain          plain\n"
    "\n"
    "Use \"prog grp [command] --help\" for more information about a "
    "command.\n";

// A group that refuses any word with NoArgs reports a typo with its usage,
// and the names close to it before that.
TEST(CommandTest, NoArgsAtAGroupSuggestsSubCommands) {
  Tree tree;
  // With this rule the unmatched word is refused by NoArgs, and the full usage follows the
  // suggestions in place of the one-line pointer to the help.
  tree.root().FindChild("grp")->set_args(NoArgs());
  // "fial" is two edits from fail but three from leaf, so only fail may be suggested.
  errors::Error err = tree.Run({"grp", "fial"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "unknown command \"fial\" for \"prog grp\"");
  EXPECT_EQ(tree.err(),
            "Error: unknown command \"fial\" for \"prog grp\"\n"
            "\nDid you mean this?\n\tfail\n\n" +
                std::string(kGroupUsage) + "\n");
  EXPECT_EQ(tree.out(), "");
}

TEST(CommandTest, GroupWithoutSubCommandPrintsUsageAndSucceeds) {
  // The vector type is written out because a loop over a braced list cannot deduce its element
  // type from nested braces.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"grp"},
        std::vector<std::string>{"--plain", "grp"}}) {
    Tree tree;
    errors::Error err = tree.Run(args);
    EXPECT_TRUE(err.ok()) << err.Message();
    // The usage goes to the error stream even though the call succeeds; only help that was asked
    // for goes to standard output.
    EXPECT_EQ(tree.err(), kGroupUsage);
    EXPECT_EQ(tree.out(), "");
  }
}

// Tree never adds help, yet it has to be listed, in its sorted place among the others. The root's
// persistent flags stand under "Flags" here because they are its own; the same flags are "Global
// Flags" in the usage of grp, leaf and fail.
TEST(CommandTest, RootUsageListsChildrenSorted) {
  Tree tree;
  ASSERT_TRUE(tree.Run({}).ok());
  EXPECT_EQ(tree.err(),
            "Usage:\n"
            "  prog [flags]\n"
            "  prog [command]\n"
            "\n"
            "Available Commands:\n"
            "  exact       Takes one\n"
            "  grp         A group\n"
            "  help        Help about any command\n"
            "  none        Takes none\n"
            "  ranged      Takes one or two\n"
            "  req         Needs flags\n"
            "\n"
            "Flags:\n"
            "      --env string     environment\n"
            "  -h, --help           help for prog\n"
            "  -p, --parallel int   workers (default 4)\n"
            "      --plain          plain\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a "
            "command.\n");
}

TEST(CommandTest, HelpGoesToStandardOutput) {
  // Local flags are sorted by long name, with help among them, and each section pads its own
  // columns. Defaults appear only for timeout and parallel; empty strings and false bools show
  // none.
  const std::string leaf_help =
      "A leaf that records\n"
      "what it was given.\n"
      "\n"
      "Usage:\n"
      "  prog grp leaf <ARG> [flags]\n"
      "\n"
      "Flags:\n"
      "  -a, --all                all\n"
      "  -h, --help               help for leaf\n"
      "  -n, --name string        a name\n"
      "      --timeout duration   timeout (default 5s)\n"
      "  -v, --verbose            verbose\n"
      "\n"
      "Global Flags:\n"
      "      --env string     environment\n"
      "  -p, --parallel int   workers (default 4)\n"
      "      --plain          plain\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // The help flag and the help command must give the same text for leaf, and other valid flags on
  // the line do not alter it. grp has no long help, so its text starts with the short "A group".
  const std::vector<Case> cases = {
      {"long flag", {"grp", "leaf", "--help"}, leaf_help},
      {"short flag with other flags",
       {"grp", "leaf", "-n", "x", "-h"},
       leaf_help},
      {"help command", {"help", "grp", "leaf"}, leaf_help},
      {"group help", {"grp", "-h"}, "A group\n\n" + std::string(kGroupUsage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    errors::Error err = tree.Run(c.args);
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(tree.out(), c.want);
    EXPECT_EQ(tree.err(), "");
    // Asking for help takes the place of running the command, even when other flags were parsed.
    EXPECT_EQ(tree.record(), "");
  }
}

// An unknown topic is not an error for the caller: the call succeeds, and the message followed by
// the root's usage goes to the error stream.
TEST(CommandTest, HelpForUnknownTopic) {
  Tree tree;
  ASSERT_TRUE(tree.Run({"help", "bogus"}).ok());
  EXPECT_EQ(tree.err().rfind("Unknown help topic \"bogus\"\nUsage:\n  prog", 0),
            0u)
      << tree.err();
}

TEST(CommandTest, StreamsAreInherited) {
  Tree tree;
  // The leaf is two levels below the root and grp sets no stream of its own, so this also covers
  // passing through a command in between.
  Command* leaf = tree.root().FindChild("grp")->FindChild("leaf");
  // Addresses are compared because the point is that both commands share one stream object, not
  // that two streams hold equal text.
  EXPECT_EQ(&leaf->Out(), &tree.root().Out());
  std::ostringstream own;
  leaf->SetOut(&own);
  EXPECT_EQ(&leaf->Out(), &own);
  // The output and error streams are set separately: giving the leaf its own output leaves its
  // error stream inherited.
  EXPECT_EQ(&leaf->Err(), &tree.root().Err());
}

// The root's hook sees the parsed flags of the chosen command before it
// runs, also for help; it does not run when parsing fails.
TEST(CommandTest, PersistentPreRunSeesParsedFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // what the hook saw, then what ran
  };
  // For --help the hook runs but the command does not, so nothing follows the bar. An unknown flag
  // or an unknown command fails earlier, and the hook never runs.
  const Case cases[] = {
      {{"grp", "leaf", "x", "--env", "e1"},
       "hook leaf env=e1 | args=[x] name= all=0 v=0 env=e1 p=4 t=5s "
       "changed=env"},
      {{"--env=e2", "exact", "y"}, "hook exact env=e2 | exact args=[y]"},
      {{"grp", "leaf", "--help"}, "hook leaf env= | "},
      {{"grp", "leaf", "--nope"}, ""},
      {{"nothing"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Tree tree;
    std::string seen;
    tree.root().set_persistent_pre_run([&](Command& cmd) {
      seen = "hook " + cmd.Name() + " env=" + *cmd.GetString("env") + " | ";
    });
    (void)tree.Run(c.args);
    // The hook's text is put in front of the command's record. When the hook did not run, seen is
    // empty and the result is just "".
    EXPECT_EQ(seen.empty() ? "" : seen + tree.record(), c.want);
  }
}

// Every flags-parsed hook on the way from the root runs, root first, with
// the parsed flags and before the nearest pre-run hook; a group's own
// pre-run hook takes the root's place but does not stop the root's
// flags-parsed hook. None runs when parsing fails.
TEST(CommandTest, FlagsParsedHooksRunBeforeThePreRunHook) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the hooks that ran, then what the command recorded
  };
  // For leaf the path is root, grp, leaf, so both parsed hooks run, and grp's pre-run hook is the
  // nearest one. exact hangs directly below the root, so grp's hooks play no part and the root's
  // pre-run hook is used.
  const Case cases[] = {
      {{"grp", "leaf", "x", "--env", "e1"},
       "root-parsed leaf env=e1, grp-parsed leaf, grp-pre leaf | args=[x] "
       "name= all=0 v=0 env=e1 p=4 t=5s changed=env"},
      {{"--env=e2", "exact", "y"},
       "root-parsed exact env=e2, root-pre exact | exact args=[y]"},
      {{"grp", "leaf", "--help"},
       "root-parsed leaf env=, grp-parsed leaf, grp-pre leaf | "},
      {{"grp", "leaf", "--nope"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Tree tree;
    std::string seen;
    // Appending with a separator keeps the order of the calls visible, so a hook that runs twice
    // or too early changes the string.
    auto note = [&seen](const std::string& what) {
      seen += (seen.empty() ? "" : ", ") + what;
    };
    Command& root = tree.root();
    Command& grp = *root.FindChild("grp");
    // Reading env inside the hook proves that parsing is finished by then: the first case expects
    // "e1" although the flag comes last on the line.
    root.set_on_flags_parsed([&](Command& cmd) {
      note("root-parsed " + cmd.Name() + " env=" + *cmd.GetString("env"));
    });
    root.set_persistent_pre_run(
        [&](Command& cmd) { note("root-pre " + cmd.Name()); });
    grp.set_on_flags_parsed(
        [&](Command& cmd) { note("grp-parsed " + cmd.Name()); });
    grp.set_persistent_pre_run(
        [&](Command& cmd) { note("grp-pre " + cmd.Name()); });
    (void)tree.Run(c.args);
    EXPECT_EQ(seen.empty() ? "" : seen + " | " + tree.record(), c.want);
  }
}

}  // namespace
}  // namespace kelto::cli::framework
