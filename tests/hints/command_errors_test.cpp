/*
 * Checks the functions that read a failed command's output or the typed line itself. One test
 * feeds them what the tools installed on the machine print: output_lines runs a command and splits
 * its output, and analyse asks the line tests in a fixed order until one passes. The other tests
 * are tables of fixed lines with the wanted answers, and they call the functions directly. Rows
 * with an empty line or an empty command pin down that nothing is found there.
 */
#include "hints/command_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

using namespace korvel::hints;

namespace {

// The lines a local tool prints (standard output and error) in the C locale.
std::vector<std::string> output_lines(const std::vector<std::string>& command) {
  // Setting the locale through env changes it for the child alone. LC_ALL overrides the other
  // locale variables, so a machine set to another language still prints the English phrases that
  // the expected kinds rest on.
  std::vector<std::string> argv = {"env", "LANG=C", "LC_ALL=C"};
  argv.insert(argv.end(), command.begin(), command.end());
  korvel::platform::ProcessOptions options;
  // Complaints normally go to standard error, but a tool may print its usage on standard output,
  // so both are needed.
  options.output = korvel::platform::ProcessOptions::Output::CaptureBoth;
  const korvel::platform::ProcessResult r = korvel::platform::run_process(argv, options);
  // This check does not end the function: a command that failed to start is reported here, and the
  // split below still runs on whatever output there is.
  EXPECT_TRUE(r.started);
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Blank lines inside the output are kept and a final newline adds no extra line: "a\n\nb\n"
  // gives "a", "", "b", because begin then equals the size.
  while (begin < r.output.size()) {
    std::size_t end = r.output.find('\n', begin);
    // A last line without a newline runs to the end of the output; begin then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = r.output.size();
    lines.push_back(r.output.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// What the window's analysis decides for one typed command: the kind of the
// first line that passes a test, in the window's order of tests.
enum class Kind { None, NotFound, UnknownSubcommand, UsageError, UsageLine };

// The default values are the answer when no line passes a test: kind None and empty strings.
struct Finding {
  Kind kind = Kind::None;
  std::string line;
  std::string subcommand;
};

// The outer loop is over lines, so an earlier line wins over a later one whatever their kinds. The
// order of the tests matters only within one line, for example when it both reports an error and
// names the command.
Finding analyse(const std::string& typed, const std::vector<std::string>& lines) {
  // Without a blank, find returns npos and substr keeps the whole text, so "gti" is its own
  // command. The cut is at the first blank, so a typed line must not begin with one.
  const std::string command = typed.substr(0, typed.find(' '));
  for (const std::string& line : lines) {
    // Declared inside the loop so that each line starts with an empty word and nothing carries
    // over from the line before.
    std::string sub;
    if (is_command_not_found(line, command)) return {Kind::NotFound, line, ""};
    if (find_unknown_subcommand(line, command, sub)) return {Kind::UnknownSubcommand, line, sub};
    if (is_usage_error(line, command)) return {Kind::UsageError, line, ""};
    if (!is_help_request(typed) && is_usage_line(line, command)) return {Kind::UsageLine, line, ""};
  }
  return {};
}

}  // namespace

TEST(CommandErrors, RealToolOutput) {
  // What is run and what is typed are kept apart, since gti is no program that could be started
  // directly: a shell has to run it and complain. The analysis gets "gti", as if the user had
  // entered it at a prompt.
  struct Case {
    std::vector<std::string> run;
    const char* typed;
    Kind kind;
    const char* subcommand;
  };
  const Case cases[] = {
      {{"bash", "-c", "gti"}, "gti", Kind::NotFound, ""},
      {{"sh", "-c", "gti"}, "gti", Kind::NotFound, ""},
      {{"ls", "--bogus"}, "ls --bogus", Kind::UsageError, ""},
      {{"mkdir"}, "mkdir", Kind::UsageError, ""},
      {{"tar"}, "tar", Kind::UsageError, ""},
      {{"apt-get", "instal"}, "apt-get instal", Kind::UnknownSubcommand, "instal"},
      {{"git", "stats"}, "git stats", Kind::UnknownSubcommand, "stats"},
  };
  for (const Case& c : cases) {
    // Only the program started directly is looked up, so the gti rows depend on bash or sh being
    // installed. A missing tool skips its row and leaves the others to run.
    if (!korvel::platform::program_on_path(c.run[0])) {
      std::printf("skipped %s: not installed\n", c.run[0].c_str());
      continue;
    }
    const std::vector<std::string> lines = output_lines(c.run);
    // Without output there is nothing to analyse, and the kind check below would fail with a less
    // telling message.
    ASSERT_FALSE(lines.empty()) << c.typed;
    const Finding f = analyse(c.typed, lines);
    EXPECT_EQ(f.kind, c.kind) << c.typed << ": " << f.line;
    EXPECT_EQ(f.subcommand, c.subcommand) << c.typed;
  }
  // Another word than the one typed does not count.
  EXPECT_EQ(analyse("git", output_lines({"bash", "-c", "gti"})).kind, Kind::None);
}

TEST(CommandErrors, CommandNotFound) {
  struct Case {
    const char* line;
    const char* command;
    bool want;
  };
  // The bare words "not found" are not enough. "gti: Command not found" contains them and names
  // gti, yet is refused, while "sh: 1: gti: not found" counts. The command may stand before or
  // after the phrase, and the Chinese rows allow a full-width colon.
  const Case cases[] = {
      {"bash: gti: command not found", "gti", true},
      {"bash: line 1: gti: command not found", "gti", true},
      {"zsh: command not found: gti", "gti", true},
      {"sh: 1: gti: not found", "gti", true},
      {"'gti' is not recognized as an internal or external command,", "gti", true},
      {"gti : The term 'gti' is not recognized as the name of a cmdlet", "gti", true},
      {"Unknown command: gti", "gti", true},
      {"bash: gti：未找到命令", "gti", true},
      {"-bash: gti: 未找到命令", "gti", true},
      {"bash: foo: command not found", "gti", false},  // names another word
      {"bash: gtix: command not found", "gti", false},  // not as a whole word
      {"bash: gti: command not found", "", false},
      {"gti: Command not found", "gti", false},  // phrases are case-sensitive
      {"gti", "gti", false},
      {"", "gti", false},
      {"not found", "gti", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_command_not_found(c.line, c.command), c.want) << c.line;
}

TEST(CommandErrors, UnknownSubcommand) {
  struct Case {
    const char* line;
    const char* command;
    bool want;
    const char* sub;
  };
  // Two shapes are covered. After a phrase such as "Invalid operation" the next bare word is
  // taken, less a final period or comma, and the command need not be named. In the quoted shape it
  // must be: "Unknown command 'instll'" fails for brew until "brew: " precedes it. A quoted "git
  // stats" gives "stats", as the leading command is dropped.
  const Case cases[] = {
      {"E: Invalid operation instal", "apt-get", true, "instal"},
      {"E: Invalid operation instal", "apt", true, "instal"},
      {"Error: Unknown operation 'x'.", "pacman", false, ""},  // quote: no word run
      {"error: Unknown operation updte.", "pacman", true, "updte"},
      {"Unknown command verb statsu.", "dnf", true, "statsu"},
      {"Unknown command verb statsu,", "dnf", true, "statsu"},
      {"E: Invalid operation apt-get", "apt-get", false, ""},  // the command itself
      {"E: Invalid operation ", "apt-get", false, ""},  // nothing after the phrase
      {"git: 'stats' is not a git command. See 'git --help'.", "git", true, "stats"},
      {"git: 'git stats' is not a git command.", "git", true, "stats"},
      {"git: 'git' is not a git command.", "git", false, ""},
      {"git: 'sta ts' is not a git command.", "git", false, ""},
      {"git: 'stats is not a git command.", "git", false, ""},  // unpaired quote
      {"unknown command \"statuss\" for \"kubectl\"", "kubectl", true, "statuss"},
      {"Error: unknown command \"gett\" for \"kubectl\"", "kubectl", true, "gett"},
      {"docker: 'psx' is not a docker command.", "docker", true, "psx"},
      {"Unknown command 'instll'", "brew", false, ""},  // does not name brew
      {"brew: Unknown command 'instll'", "brew", true, "instll"},
      {"git: stats is not a git command", "git", false, ""},  // no quoted token
      {"'", "git", false, ""},
      {"", "git", false, ""},
      {"E: Invalid operation instal", "", false, ""},
  };
  for (const Case& c : cases) {
    // The marker shows that a refused line leaves the caller's string alone; an empty start value
    // could not tell that from a cleared one.
    std::string sub = "untouched";
    EXPECT_EQ(find_unknown_subcommand(c.line, c.command, sub), c.want) << c.line;
    EXPECT_EQ(sub, c.want ? c.sub : "untouched") << c.line;
  }
}

TEST(CommandErrors, UsageErrorsAndUsageLines) {
  struct Case {
    const char* line;
    const char* command;
    bool usage_error;
    bool usage_line;
  };
  // No row is true in both columns. Both functions want the command named: "Error: unknown flag:
  // --bogus" counts for kubectl only once the line also says kubectl, and "usage: cp source
  // target" is nothing to mv. "Usage:" is accepted in any of the three letter cases shown and
  // after leading blanks or tabs.
  const Case cases[] = {
      {"ls: unrecognized option '--bogus'", "ls", true, false},
      {"Try 'ls --help' for more information.", "ls", true, false},
      {"try 'ls --help'", "ls", true, false},
      {"Try 'ls --help' for more information.", "cp", false, false},
      {"mkdir: missing operand", "mkdir", true, false},
      {"cp: missing destination file operand after 'a'", "cp", true, false},
      {"tar: You must specify one of the '-Acdtrux' options", "tar", true, false},
      {"grep: invalid option -- 'y'", "grep", true, false},
      {"ls: illegal option -- y", "ls", true, false},
      {"Error: unknown flag: --bogus", "kubectl", false, false},
      {"kubectl: Error: unknown flag: --bogus", "kubectl", true, false},
      {"kubectl: unknown shorthand flag: 'z' in -z", "kubectl", true, false},
      {"docker: invalid flag", "docker", true, false},
      {"prog: error: unrecognized arguments: --x", "prog", true, false},
      {"ERROR: wrong number of arguments for 'get' command (redis-cli)", "redis-cli", true, false},
      {"bash: cd: too many arguments", "cd", true, false},
      {"cmd: not enough arguments", "cmd", true, false},
      {"unzip requires an argument", "unzip", true, false},
      {"ls: 未知选项 -- y", "ls", true, false},
      {"ls: 无效选项 -- y", "ls", true, false},
      {"mkdir: 缺少参数", "mkdir", true, false},
      {"cmd: 参数不足", "cmd", true, false},
      {"cmd: 参数错误", "cmd", true, false},
      {"Usage: ls [OPTION]... [FILE]...", "ls", false, true},
      {"   usage: git [--version] [--help]", "git", false, true},
      {"\tUSAGE: tar [OPTION...]", "tar", false, true},
      {"usage: cp source target", "mv", false, false},
      {"usage:", "ls", false, false},
      {"usag", "ls", false, false},
      {"  ", "ls", false, false},
      {"", "ls", false, false},
      {"Usage: ls", "", false, false},
      {"ls: unknown option", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_usage_error(c.line, c.command), c.usage_error) << c.line;
    EXPECT_EQ(is_usage_line(c.line, c.command), c.usage_line) << c.line;
  }
  // A "usage:" line does not count after a help request.
  EXPECT_EQ(analyse("ls --help", {"Usage: ls [OPTION]..."}).kind, Kind::None);
  // The same line counts here, so the result above comes from the typed --help and not from the
  // text.
  EXPECT_EQ(analyse("ls -la", {"Usage: ls [OPTION]..."}).kind, Kind::UsageLine);
}

TEST(CommandErrors, WordsAndQuotes) {
  // "man" counts as the first word, while help, --help and -h count as whole later words;
  // "--helpme" and "-hx" show that a common beginning is not enough.
  const std::pair<const char*, bool> help[] = {
      {"man ls", true}, {"ls --help", true},  {"git help commit", true}, {"tar -h", true},
      {"ls\t-h", true}, {"manual ls", false}, {"ls --helpme", false},    {"echo -hx", false},
      {"ls", false},    {"", false},          {"  man", true},
  };
  for (auto [line, want] : help) EXPECT_EQ(is_help_request(line), want) << line;

  // "xgit git" needs a search that goes on after an embedded match. A period belongs to a word, so
  // "a.git" does not name git, but brackets and the bytes of a Chinese character end one.
  const std::tuple<const char*, const char*, bool> mentions[] = {
      {"git: x", "git", true}, {"xgit git", "git", true}, {"gitx", "git", false},
      {"git", "git", true},    {"a.git", "git", false},   {"(git)", "git", true},
      {"编git", "git", true},  {"", "git", false},        {"git", "", false},
  };
  for (auto [line, cmd, want] : mentions) EXPECT_EQ(mentions_command(line, cmd), want) << line;

  // The first quote character decides. In "it's \"x\"" the apostrophe opens and finds no partner,
  // so the result is empty although a complete pair follows. A quote of the other kind inside a
  // pair is plain text.
  const std::pair<const char*, const char*> quoted[] = {
      {"a 'b c' d", "b c"}, {"\"x\" 'y'", "x"}, {"it's \"x\"", ""}, {"'", ""},
      {"''", ""},           {"no quotes", ""},  {"'a\"b'", "a\"b"},
  };
  for (auto [line, want] : quoted) EXPECT_EQ(extract_quoted_token(line), want) << line;
}

TEST(CommandErrors, HelpLinesAndReplacements) {
  // A second word is kept only for a command with a known subcommand list and only if it is no
  // option. The result is put together anew, so the two blanks in "docker  ps" become one.
  const std::pair<const char*, const char*> help[] = {
      {"git status -s", "git status --help"},
      {"git", "git --help"},
      {"git -C dir", "git --help"},
      {"ls -la", "ls --help"},
      {"ls dir", "ls --help"},  // ls has no subcommand list
      {"docker  ps", "docker ps --help"},
      {"", ""},
      {"   ", ""},
  };
  for (auto [line, want] : help) EXPECT_EQ(build_help_suggestion(line), want) << line;

  // The search starts after the first word and changes one whole word: "git status stat" passes
  // over "status" and replaces "stat". Without a match, or with an empty word to replace, the line
  // comes back as it was.
  const std::tuple<const char*, const char*, const char*, const char*> replace[] = {
      {"apt-get instal vim", "instal", "install", "apt-get install vim"},
      {"git status stat", "stat", "show", "git status show"},
      {"git stat status", "stat", "show", "git show status"},
      {"git stats", "stat", "status", "git stats"},  // whole words only
      {"stat stat", "stat", "x", "stat x"},  // not in the first word
      {"git x", "", "y", "git x"},
      {"git stats", "stats", "status", "git status"},
      {"", "a", "b", ""},
  };
  for (auto [line, word, with, want] : replace)
    EXPECT_EQ(replace_mistyped_word(line, word, with), want) << line;
}
