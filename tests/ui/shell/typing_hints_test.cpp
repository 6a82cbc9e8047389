// The typing hints without a window: commands recorded at Enter, error hints
// built from captured output lines, the input line read from a prompt, folder
// completions with their escaping and filtering, and the worker that lists
// folders.

#include "ui/shell/terminal/typing_hints.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "terminal/emu/korvel_term.h"
#include "tests/support/fixture_util.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

// One second in nanoseconds, the unit of the time arguments and `_ns` fields here. The hint tests
// pass times in as multiples of it, so what they expect doesn't depend on a clock.
constexpr std::int64_t kSecond = 1'000'000'000;

// Records `line` at t = 1 s and analyses `output` as the rows the pane showed.
bool analyse(TypingHints& h, const std::string& line, const std::vector<std::string>& output,
             const std::vector<core::ListItem>& history = {}, bool chinese = false) {
  record_command(h, 7, line, kSecond);
  // The captured lines belong to the record of the last command, so they go in after
  // record_command has set that record up. The tests supply them directly because no pane is there
  // to capture them.
  h.last.recent_lines = output;
  // The analysis runs one second after the recording, inside the three seconds that a recorded
  // command is given. The return value says whether a hint came out; its texts stay in `h.error`
  // for the caller to check.
  return build_error_hint(h, history, chinese, 2 * kSecond);
}

TEST(TypingHints, NotFoundOffersTheCorrectedLineAndForgetsTheFailedOne) {
  TypingHints h;
  // The output has the shape of a real screen: the echoed command, the shell's message, then the
  // next prompt. The hint has to pick the middle row as its error line.
  ASSERT_TRUE(analyse(h, "gti status", {"$ gti status", "sh: 1: gti: not found", "$"}));
  EXPECT_TRUE(h.error.shown);
  EXPECT_EQ(h.error.title, "Did you mean:");
  // An assertion that ends the test, because indexing an empty vector on the next line would be
  // undefined.
  ASSERT_FALSE(h.error.suggestions.empty());
  EXPECT_EQ(h.error.suggestions[0], "git status");
  EXPECT_EQ(h.error.error_line, "sh: 1: gti: not found");
  EXPECT_EQ(h.error.time_shown_ns, 2 * kSecond);
  // Both times equal the `now` that analyse passed in: the deadline is pulled back from its later
  // value to the moment the hint was built.
  EXPECT_EQ(h.last.deadline_ns, 2 * kSecond);  // the analysis is over
  EXPECT_TRUE(h.recent_commands.empty());  // the failed line is not offered again
}

TEST(TypingHints, ErrorHintCases) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> output;
    bool shown;
    std::string title;
    // The suggestions expected first, in this order. Further ones may follow them; for a case that
    // shows nothing, neither this nor the title is compared.
    std::vector<std::string> chips;
  };
  const std::vector<Case> cases = {
      {"unknown subcommand",
       "git stauts",
       {"git: 'stauts' is not a git command. See 'git --help'."},
       true,
       "Did you mean:",
       {"git status"}},
      {"not found without a similar word shows nothing",
       "qqqqzzzz -x",
       {"bash: qqqqzzzz: command not found"},
       false,
       "",
       {}},
      {"usage error gets help and man",
       "cp onlyone",
       {"cp: missing destination file operand after 'onlyone'",
        "Try 'cp --help' for more information."},
       true,
       "Looks like a usage error — try:",
       {"cp --help", "man cp"}},
      {"a help request does not trigger on its own usage line",
       "tar --help",
       {"Usage: tar [OPTION...] [FILE]..."},
       false,
       "",
       {}},
      {"no recognised error", "ls", {"a  b  c"}, false, "", {}},
  };
  for (const Case& c : cases) {
    // Fresh hints for each case, so a command recorded by an earlier case can't turn up as a
    // suggestion in this one.
    TypingHints h;
    EXPECT_EQ(analyse(h, c.line, c.output), c.shown) << c.name;
    if (!c.shown) {
      EXPECT_FALSE(h.error.shown) << c.name;
      continue;
    }
    EXPECT_EQ(h.error.title, c.title) << c.name;
    // At least as many, not exactly as many: "cp onlyone" may offer more than its two chips.
    // Stopping here keeps the loop below within the vector.
    ASSERT_GE(h.error.suggestions.size(), c.chips.size()) << c.name;
    for (std::size_t i = 0; i < c.chips.size(); ++i)
      EXPECT_EQ(h.error.suggestions[i], c.chips[i]) << c.name;
  }
}

TEST(TypingHints, UsageErrorShowsItsLinesAndAnExample) {
  TypingHints h;
  ASSERT_TRUE(analyse(
      h, "cp onlyone",
      {"cp: missing destination file operand after 'onlyone'", "  usage: cp [-R] source target"}));
  EXPECT_EQ(h.error.error_line, "cp: missing destination file operand after 'onlyone'");
  // The row was indented by two blanks in the output; the hint carries it without them.
  EXPECT_EQ(h.error.usage_line, "usage: cp [-R] source target");
  EXPECT_EQ(h.error.example, "e.g. cp -r <src> <dest>");
  // A long error line is cut to 100 bytes and an ellipsis.
  TypingHints l;
  ASSERT_TRUE(analyse(
      l, "cp x", {"cp: missing destination file operand after '" + std::string(200, 'x') + "'"}));
  // Sizes count bytes: the input line has 44 + 200 + 1 = 245, of which 100 remain, plus the
  // ellipsis, which takes three bytes in UTF-8.
  EXPECT_EQ(l.error.error_line.size(), 100u + std::string("…").size());
}

TEST(TypingHints, ChineseTitlesAndHistoryCandidates) {
  TypingHints h;
  const std::vector<core::ListItem> history = {{"kubectl get pods", ""}};
  // zsh names the unknown word after its message, where sh and bash put it before. Only the first
  // word is corrected, and the suggestion keeps the arguments "get pods".
  ASSERT_TRUE(analyse(h, "kubectk get pods", {"zsh: command not found: kubectk"}, history, true));
  EXPECT_EQ(h.error.title, "是不是想输入：");
  EXPECT_EQ(h.error.suggestions[0], "kubectl get pods");
}

TEST(TypingHints, ChipTextsAreCleanedOfControlBytes) {
  // The unknown word comes from the output: escapes in it never reach the shell.
  TypingHints h;
  // The escape sequence sits inside the unknown word itself, both in the typed line and in git's
  // message, so a chip built from either source would carry it unless it is cleaned.
  ASSERT_TRUE(analyse(h, "git stat\x1b[2Jus", {"git: 'stat\x1b[2Jus' is not a git command."}));
  for (const std::string& chip : h.error.suggestions) {
    EXPECT_EQ(chip.find('\x1b'), std::string::npos) << chip;
    // A line feed matters as much as an escape: a shell receiving it would run the line before the
    // user confirmed it.
    EXPECT_EQ(chip.find('\n'), std::string::npos) << chip;
  }
}

TEST(TypingHints, RecordingSkipsBlankAndSymbolLinesAndKeepsTwoHundred) {
  TypingHints h;
  record_command(h, 1, "", 0);
  record_command(h, 1, "(cd /tmp)", 0);
  EXPECT_TRUE(h.recent_commands.empty());
  EXPECT_TRUE(h.last.word.empty());
  // cmd0 to cmd204 are 205 lines against a limit of 200, so the five oldest go and cmd5 becomes
  // the front.
  for (int i = 0; i < 205; ++i) record_command(h, 1, "cmd" + std::to_string(i), 0);
  record_command(h, 1, "cmd204", 0);  // equal to the last: not pushed again
  ASSERT_EQ(h.recent_commands.size(), 200u);
  EXPECT_EQ(h.recent_commands.front(), "cmd5");
  EXPECT_EQ(h.recent_commands.back(), "cmd204");
  EXPECT_EQ(h.last.tab_id, 1u);
  // Recorded at time 0, so the deadline is exactly the three seconds a command's output is watched
  // for.
  EXPECT_EQ(h.last.deadline_ns, 3 * kSecond);
}

TEST(TypingHints, InputLineFromPromptAndTypedLine) {
  struct Case {
    std::string cursor_line;
    std::int32_t col;
    std::string typed;
    bool valid;
    std::string text, dir;
    // The cursor column plus the cells typed ahead of the echo. In "user@h:~$ ls" the cursor is at
    // 12 and "ls /etc/" has six more cells than "ls", giving 18; 中文 after an echoed 中 adds one
    // wide character, 4 + 2 = 6.
    std::int32_t column;
    bool prompt;
  };
  const std::vector<Case> cases = {
      {"user@h:/var/log$ ls sy", 22, "", false, "ls sy", "/var/log", 22, true},
      // Typed ahead of the echo: the typed line wins and moves the column.
      {"user@h:~$ ls", 12, "ls /etc/", true, "ls /etc/", "", 18, true},
      // A typed line that no longer matches the screen is ignored.
      {"$ git", 5, "docker", true, "git", "", 5, true},
      {"no prompt here", 14, "", false, "no prompt here", "", 14, false},
      {"$ 中", 4, "中文", true, "中文", "", 6, true},
  };
  // Without a prompt the whole row counts as input. A directory is expected only where the prompt
  // shows an absolute path; "~" leaves it empty.
  for (const Case& c : cases) {
    const InputLine in = read_input_line(c.cursor_line, c.col, c.typed, c.valid);
    EXPECT_EQ(in.text, c.text) << c.cursor_line;
    EXPECT_EQ(in.directory, c.dir) << c.cursor_line;
    EXPECT_EQ(in.hint_column, c.column) << c.cursor_line;
    EXPECT_EQ(in.prompt_found, c.prompt) << c.cursor_line;
  }
}

// Text typed ahead of its echo moves the hint column by the cells the
// emulator will give it once the echo arrives: the popup then lines up with
// the cursor it will have. Combining marks join the character before them,
// emoji and other wide characters outside the CJK blocks take two cells, a
// presentation selector none.
TEST(TypingHints, TheColumnOfTextAheadOfItsEchoIsTheEmulators) {
  const std::vector<std::string> typed = {
      "ls /etc",
      "echo \u4e2d\u6587 /us",
      "echo cafe\u0301 /us",
      "echo e\u0301\u0301 /us",
      "echo \u2615\u231a /us",
      "echo \u2764\ufe0f /us",
      "echo \U0001F600 \u1100\u1161 /us",
      "echo \u3099x /us",
  };
  for (const std::string& text : typed) {
    const std::string prompt = "$ ";
    KorvelTerminal* emu = korvel_create(5, 80, 0);
    const std::string echoed = prompt + text;
    korvel_feed(emu, reinterpret_cast<const uint8_t*>(echoed.data()),
                static_cast<int>(echoed.size()));
    // The column is copied out before the emulator that produced the snapshot is destroyed.
    const int echoed_col = korvel_snapshot(emu).cursor_col;
    korvel_destroy(emu);
    // The screen holds only the prompt with the cursor at column 2, so the entire text is ahead of
    // its echo. For "ls /etc" both sides must arrive at 2 + 7 = 9.
    const InputLine in = read_input_line(prompt, 2, text, true);
    EXPECT_EQ(in.text, text);
    EXPECT_EQ(in.hint_column, echoed_col) << text;
  }
}

TEST(TypingHints, ShellSpecialCharactersAreEscaped) {
  EXPECT_EQ(shell_escape_name("a b;touch x"), "a\\ b\\;touch\\ x");
  // Inserted unescaped, the `$(...)` and the backticks would make the shell run the commands
  // inside a file name.
  EXPECT_EQ(shell_escape_name("$(rm -rf ~)`id`"), "\\$\\(rm\\ -rf\\ \\~\\)\\`id\\`");
  EXPECT_EQ(shell_escape_name("it's \"q\" & <a>|b*?[c]{d}!#="),
            "it\\'s\\ \\\"q\\\"\\ \\&\\ \\<a\\>\\|b\\*\\?\\[c\\]\\{d\\}\\!\\#\\=");
  // The backslash needs escaping too, or the shell would take it as quoting the character after it
  // and lose it from the name.
  EXPECT_EQ(shell_escape_name("back\\slash"), "back\\\\slash");
  EXPECT_EQ(shell_escape_name("plain-name_1.txt"), "plain-name_1.txt");
  EXPECT_EQ(shell_escape_name("中文 名"), "中文\\ 名");
}

TEST(TypingHints, NamesWithControlsOrBrokenUtf8AreNeverOffered) {
  PathNameCache cache;
  // "c1" ends in U+009B, a control character encoded as valid UTF-8, so a check for bytes below
  // 0x20 or for broken encoding alone would let it through. 0xFF can't occur in UTF-8 at all.
  cache.store("-1|/d", {"ok.txt", "line\nfeed", "tab\there", "cr\r", "esc\x1b[31m", "del\x7f",
                        "c1\xc2\x9b", "bad\xff", "folder/", "中文"});
  const std::vector<std::string> expected = {"ok.txt", "folder/", "中文"};
  EXPECT_EQ(cache.names["-1|/d"], expected);
}

TEST(TypingHints, CacheIsEmptiedBeforeItsSixtyFifthFolder) {
  PathNameCache cache;
  for (int i = 0; i < 64; ++i) cache.store(std::to_string(i), {"x"});
  EXPECT_EQ(cache.names.size(), 64u);
  cache.store("5", {"y"});  // a folder already held is replaced in place
  EXPECT_EQ(cache.names.size(), 64u);
  // A 65th key drops all 64 held folders and leaves just the new one; no single oldest entry is
  // picked out.
  cache.store("new", {"z"});
  EXPECT_EQ(cache.names.size(), 1u);
}

TEST(TypingHints, PathRowsPrefixFirstThenContainsUpToEight) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("ab" + std::to_string(i));
  names.push_back("xab/");
  std::vector<CompletionRow> rows = path_completion_rows(names, "ab");
  // Eleven names match, ten by prefix and "xab/" by containing "ab". The limit of eight is used up
  // by ab0 to ab7, so the contains-match gets no row.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].display, "ab0");
  EXPECT_EQ(rows[7].display, "ab7");

  rows = path_completion_rows({"zeta/", "a b;touch x", "alpha/", "beta", "xab/"}, "a");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].display, "a b;touch x");
  // Only what follows the typed "a" is inserted, already escaped, while the display keeps the
  // plain name.
  EXPECT_EQ(rows[0].insert, "\\ b\\;touch\\ x");
  EXPECT_EQ(rows[0].erase, 0u);
  EXPECT_EQ(rows[0].kind, CompletionKind::File);
  // A folder's slash is left off the display but stays in the inserted text, so typing can go on
  // inside it.
  EXPECT_EQ(rows[1].display, "alpha");
  EXPECT_EQ(rows[1].insert, "lpha/");
  EXPECT_EQ(rows[1].kind, CompletionKind::Folder);
  // Contains-matches replace the typed prefix: it is erased, the whole name goes in.
  EXPECT_EQ(rows[2].display, "zeta");
  EXPECT_EQ(rows[2].erase, 1u);
  EXPECT_EQ(rows[2].insert, "zeta/");
  EXPECT_EQ(rows[3].display, "beta");
  EXPECT_EQ(rows[4].display, "xab");

  // An empty prefix lists every name (prefix matches only).
  EXPECT_EQ(path_completion_rows({"a", "b"}, "").size(), 2u);
}

TEST(TypingHints, SuggestionRowsNeverCarryALineBreak) {
  std::vector<hints::CompletionSuggestion> list(3);
  list[0] = {" status", "git status", "history", true};
  list[1] = {"ch\nrm -rf /", "git ch\nrm -rf /", "history", true};
  list[2] = {"ckout", "git checkout", "subcommand", false};
  const std::vector<CompletionRow> rows = suggestion_rows(list);
  // Three suggestions go in and two rows come out: the one with a line feed is dropped whole, not
  // shortened or cleaned, since accepting it would run a command.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].insert, " status");
  EXPECT_EQ(rows[0].kind, CompletionKind::History);
  EXPECT_EQ(rows[1].insert, "ckout");
  EXPECT_EQ(rows[1].kind, CompletionKind::Subcommand);
  EXPECT_EQ(rows[1].description, "subcommand");
}

TEST(TypingHints, ImeAreaIsScaledAndNeverEmpty) {
  // Scaled by 2, 10.6 and 20.2 become 21.2 and 40.4, giving 21 and 40. The width of 0.4 would come
  // to zero and is raised to one pixel.
  const SDL_Rect r = ime_area_pixels({10.6f, 20.2f, 0.2f, 16.0f}, 2.0f);
  EXPECT_EQ(r.x, 21);
  EXPECT_EQ(r.y, 40);
  EXPECT_EQ(r.w, 1);
  EXPECT_EQ(r.h, 32);
}

TEST(TypingHints, WorkerListsALocalFolderOffTheCallingThread) {
  qmtest::TempHome home;
  const std::string dir = home.file("list");
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/sub").c_str(), 0700);
  qmtest::write_text_file(dir + "/a b;touch x", "1");
  qmtest::write_text_file(dir + "/line\nfeed", "2");
  PathLister lister;
  // The key is the host index, a bar and the folder, the same form the name cache uses; -1 goes
  // with the local machine here.
  lister.request("-1|" + dir, -1, nullptr, dir);
  EXPECT_TRUE(lister.pending("-1|" + dir));
  std::vector<PathLister::Result> results;
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        // Results are gathered in a vector outside the lambda, because the wait may poll several
        // times and each poll takes what is ready out of the lister.
        for (auto& r : lister.take_results()) results.push_back(std::move(r));
        return !results.empty();
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(lister.pending("-1|" + dir));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].host_index, -1);
  PathNameCache cache;
  cache.store(results[0].key, results[0].names);
  // The folder comes first although "a b;touch x" sorts before "sub", and its slash marks it as a
  // folder. The name with the line feed is gone once the result has passed through the cache.
  const std::vector<std::string> expected = {"sub/", "a b;touch x"};
  EXPECT_EQ(cache.names["-1|" + dir], expected);
  lister.stop();
  lister.request("-1|/", -1, nullptr, "/");  // ignored after stop
  // A request after stop must not even be marked pending, or a caller waiting for that key would
  // wait for a result that never comes.
  EXPECT_FALSE(lister.pending("-1|/"));
}

}  // namespace
