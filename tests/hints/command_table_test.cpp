/*
 * Pins down the table of command descriptions and the word functions that work on it. The first
 * tests hold the table to a fixed list of names in a fixed order, to filled descriptions in two
 * languages and to one shared object. The rest cover cutting out a line's first word, the set of
 * word characters, a bounded edit distance and the suggestions ranked by that distance. The order
 * of the table is part of the contract, as suggestions at equal distance keep it.
 */
#include "hints/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace korvel::hints;

namespace {

// The order is checked as well as the content. Moving a row also changes the expected suggestions
// below wherever two names are equally close.
const char* const kNames[] = {
    "ls",       "cd",         "cat",       "vim",         "vi",          "nano",
    "grep",     "find",       "tail",      "head",        "less",        "more",
    "cp",       "mv",         "rm",        "mkdir",       "rmdir",       "touch",
    "pwd",      "echo",       "ps",        "top",         "htop",        "kill",
    "killall",  "pkill",      "df",        "du",          "free",        "uname",
    "uptime",   "whoami",     "who",       "id",          "chmod",       "chown",
    "ln",       "tar",        "zip",       "unzip",       "gzip",        "gunzip",
    "ssh",      "scp",        "sftp",      "rsync",       "curl",        "wget",
    "ping",     "traceroute", "netstat",   "ss",          "ip",          "ifconfig",
    "nslookup", "dig",        "systemctl", "service",     "journalctl",  "dmesg",
    "crontab",  "history",    "man",       "which",       "whereis",     "alias",
    "export",   "env",        "source",    "sudo",        "su",          "passwd",
    "useradd",  "usermod",    "groups",    "mount",       "umount",      "lsblk",
    "fdisk",    "sed",        "awk",       "sort",        "uniq",        "wc",
    "cut",      "tr",         "xargs",     "tee",         "diff",        "patch",
    "file",     "stat",       "tree",      "date",        "cal",         "clear",
    "exit",     "logout",     "reboot",    "shutdown",    "git",         "docker",
    "kubectl",  "python",     "python3",   "pip",         "pip3",        "node",
    "npm",      "yarn",       "make",      "cmake",       "gcc",         "g++",
    "java",     "mysql",      "psql",      "redis-cli",   "apt",         "apt-get",
    "yum",      "dnf",        "pacman",    "brew",        "snap",        "screen",
    "tmux",     "nohup",      "jobs",      "bg",          "fg",          "lsof",
    "strace",   "ldconfig",   "hostname",  "hostnamectl", "timedatectl", "firewall-cmd",
    "ufw",      "iptables",   "md5sum",    "sha256sum",   "base64",      "openssl",
    "watch",    "sleep",      "time",      "basename",    "dirname",     "realpath",
    "readlink", "seq",        "printf",    "test",        "expr",
};

// The loop variable has to be a reference: the returned pointer then leads to the row in the
// shared table and stays usable after the return, which a copy's address would not. An unknown
// name gives null.
const CommandHint* row(const std::string& name) {
  for (const CommandHint& h : list_command_hints()) {
    if (name == h.command) return &h;
  }
  return nullptr;
}

}  // namespace

TEST(CommandTable, HoldsTheNamesInOrderWithBothDescriptions) {
  const std::vector<CommandHint>& table = list_command_hints();
  // This has to stop the test on a mismatch, as the loop below runs over the table's size and also
  // indexes kNames.
  ASSERT_EQ(table.size(), std::size(kNames));
  // The number is written out too, so a row added to both the table and kNames still fails until
  // the count is changed on purpose.
  ASSERT_EQ(table.size(), 155u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_STREQ(table[i].command, kNames[i]) << i;
    // Building a std::string from a null pointer is undefined, so null must end the test before
    // the sizes are taken.
    ASSERT_NE(table[i].zh, nullptr);
    ASSERT_NE(table[i].en, nullptr);
    EXPECT_GT(std::string(table[i].zh).size(), 0u) << kNames[i];
    EXPECT_GT(std::string(table[i].en).size(), 0u) << kNames[i];
    // The Chinese text is really Chinese: it holds at least one non-ASCII byte.
    const std::string zh = table[i].zh;
    // The mask works whether char is signed or not: a byte of 0xE5 may be -27 as a char, and -27 &
    // 0x80 is still 0x80.
    EXPECT_TRUE(std::any_of(zh.begin(), zh.end(), [](char c) { return (c & 0x80) != 0; }))
        << kNames[i];
  }
  // The same object every time, also when first asked from several threads.
  std::vector<const std::vector<CommandHint>*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes to its own slot, and the vector does not grow meanwhile, so the captured
  // references stay valid without a lock. The slots are read only after all threads are joined.
  for (auto& s : seen) threads.emplace_back([&s] { s = &list_command_hints(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &table);
}

TEST(CommandTable, RowsShownAndSharedDescriptions) {
  const std::tuple<const char*, const char*, const char*> shown[] = {
      {"ls", "列出目录内容", "list directory contents"},
      {"vi", "文本编辑器", "text editor"},
      {"tail", "查看文件结尾（-f 跟踪）", "view end of file (-f follows)"},
      {"touch", "创建空文件/更新时间戳", "create file / update mtime"},
      {"source", "执行脚本到当前 shell", "run script in current shell"},
      {"kubectl", "Kubernetes 管理", "Kubernetes control"},
      {"openssl", "TLS/证书工具", "TLS/certificate toolkit"},
      {"expr", "表达式求值", "evaluate expression"},
  };
  for (auto [name, zh, en] : shown) {
    const CommandHint* h = row(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_STREQ(h->zh, zh) << name;
    EXPECT_STREQ(h->en, en) << name;
  }
  const std::pair<const char*, const char*> pairs[] = {{"vim", "vi"},       {"less", "more"},
                                                       {"nslookup", "dig"}, {"npm", "yarn"},
                                                       {"apt", "apt-get"},  {"screen", "tmux"}};
  for (auto [a, b] : pairs) {
    // The rows are used without a null check, so a pair may only hold names that are in the table.
    EXPECT_STREQ(row(a)->zh, row(b)->zh) << a;
    EXPECT_STREQ(row(a)->en, row(b)->en) << a;
  }
}

TEST(CommandTable, WordRules) {
  // All six ASCII blanks, line breaks included, are skipped in front, and a tab ends a word just
  // as a space does. The last row shows that this cut goes by blanks alone: Chinese text comes
  // back whole although its bytes are no word characters.
  const std::pair<const char*, const char*> words[] = {
      {"", ""},
      {"   \t ", ""},
      {"  ls -la", "ls"},
      {"ls", "ls"},
      {"\t\n\v\f\rgit status", "git"},
      {"docker\tps", "docker"},
      {"编辑 文件", "编辑"},
  };
  for (auto [line, want] : words) EXPECT_EQ(extract_first_word(line), want) << line;

  std::string word_chars;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end. Characters are collected by rising byte value, which is why the expected text has "_"
  // between the upper and lower case letters.
  for (int c = 0; c < 256; ++c) {
    if (is_word_char(static_cast<unsigned char>(c))) word_chars += static_cast<char>(c);
  }
  EXPECT_EQ(word_chars, "+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

TEST(CommandTable, EditDistance) {
  struct Case {
    const char* a;
    const char* b;
    int bound;
    int want;
  };
  // A distance above the bound is reported as bound + 1, not as its true value. "kitten" and
  // "sitting" are 3 apart: with bound 3 that is the distance itself, with bound 2 the same 3 means
  // "more than 2". By the same rule a bound of -1 gives 0 for quite different words.
  const Case cases[] = {
      {"gti", "git", 1, 1},  // one transposition
      {"sl", "ls", 1, 1},  //
      {"dcoker", "docker", 2, 1},  //
      {"grpe", "grep", 2, 1},  //
      {"systemclt", "systemctl", 3, 1},  //
      {"git", "git", 1, 0},  //
      {"", "", 0, 0},  //
      {"", "abc", 3, 3},  //
      {"abc", "", 1, 2},  // length difference beyond the bound
      {"cat", "chmod", 1, 2},  // 3 bytes never reach 5 with bound 1
      {"kitten", "sitting", 3, 3},  //
      {"kitten", "sitting", 2, 3},  // a row's minimum exceeds 2
      {"ca", "abc", 3, 3},  // OSA: no edit after a transposition
      {"abcdefgh", "hgfedcba", 3, 4},  //
      {"编辑", "编程", 3, 3},  // one character, three bytes
      {"编辑", "编程", 2, 3},  //
      {"ab", "ba", 0, 1},  //
      {"xyz", "abc", -1, 0},  // a meaningless negative bound
  };
  for (const Case& c : cases)
    EXPECT_EQ(compute_edit_distance(c.a, c.b, c.bound), c.want) << c.a << " / " << c.b;
  // With the largest int as bound, bound + 1 would overflow, so these calls need a path without
  // that sum. The true distances come back: one replacement and two insertions make 3.
  EXPECT_EQ(compute_edit_distance("a", "bcd", INT32_MAX), 3);
  EXPECT_EQ(compute_edit_distance("a", "b", INT32_MAX), 1);
}

TEST(CommandTable, SuggestSimilarWords) {
  // The candidates keep the table's order, and the expected lists rely on it: "sl" is one edit
  // from "ls", "ss" and "su", which come back as the table has them.
  const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const CommandHint& h : list_command_hints()) v.push_back(h.command);
    return v;
  }();
  struct Case {
    const char* word;
    std::vector<std::string> candidates;
    std::size_t max;
    std::vector<std::string> want;
  };
  // The allowed distance grows with the byte length of the typed word. "dockr" has 5 bytes and
  // still finds "doer" at 2 edits; "sistemcdx" has 9 and reaches "systemctl" at 3, while one more
  // x makes it 4 and too far. The 6 bytes of "编辑" allow fewer than the 3 edits to "编程", but the 10
  // bytes of "编辑器x" do allow them.
  const Case cases[] = {
      {"gti", names, 3, {"git"}},
      {"sl", names, 3, {"ls", "ss", "su"}},
      {"dcoker", names, 3, {"docker"}},
      {"grpe", names, 3, {"grep", "free", "tree"}},
      {"systemclt", names, 3, {"systemctl"}},
      {"journalclt", names, 3, {"journalctl"}},
      // Up to three edits from 8 bytes on.
      {"sistemcdx", {"systemctl"}, 3, {"systemctl"}},
      {"sistemcdxx", {"systemctl"}, 3, {}},
      // 3 bytes: bound 1 rules out 5-byte names by length alone.
      {"mkd", {"mkdir", "mk"}, 3, {"mk"}},
      // The word itself never comes back.
      {"git", {"git", "gif"}, 3, {"gif"}},
      // Duplicates count once.
      {"gut", {"git", "git", "gut", "get"}, 3, {"git", "get"}},
      // Five at distance 1 with maximum 3: list order.
      {"cat", {"bat", "hat", "mat", "rat", "vat"}, 3, {"bat", "hat", "mat"}},
      // Distance first, list order second.
      {"dockr", {"doer", "docker", "dock"}, 3, {"docker", "dock", "doer"}},
      {"", names, 3, {}},
      {"gti", names, 0, {}},
      {"gti", {"", "git"}, 3, {"git"}},
      // Bytes, not characters: one changed Chinese character is three edits.
      {"编辑器x", {"编程器x"}, 3, {"编程器x"}},
      {"编辑", {"编程"}, 3, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(suggest_similar_words(c.word, c.candidates, c.max), c.want) << c.word;
}
