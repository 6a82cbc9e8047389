/*
 * Checks what is offered while a command line is being typed. suggest_completions puts matching
 * earlier commands first, then adds command names or, once a known command and a blank are typed,
 * its subcommands; repeats are dropped and the list ends at a maximum. The other tests cover what
 * surrounds it: the subcommand lists, the decision whether an argument is a path, and the usage
 * example shown for a line. Order matters throughout, so lists are compared whole.
 */
#include "hints/completions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hints/command_table.h"

using namespace korvel::hints;

namespace {

using Strings = std::vector<std::string>;

// Reduces suggestions to their full command lines, so that one comparison checks content, order
// and count together. Suffix, label and origin are checked separately where they matter.
Strings commands_of(const std::vector<CompletionSuggestion>& list) {
  Strings out;
  for (const CompletionSuggestion& s : list) out.push_back(s.command);
  return out;
}

}  // namespace

TEST(Completions, SubcommandTable) {
  // Commands in one row have the same list, and the lists are compared in order because
  // suggestions are offered in that order: "git st" gives status before stash.
  const std::pair<std::vector<const char*>, Strings> table[] = {
      {{"git"}, {"status", "log",         "diff",     "add",    "commit", "push",  "pull",
                 "fetch",  "clone",       "checkout", "switch", "branch", "merge", "rebase",
                 "reset",  "restore",     "stash",    "tag",    "remote", "init",  "show",
                 "blame",  "cherry-pick", "revert",   "grep",   "mv",     "rm",    "config"}},
      {{"docker", "podman"},
       {"run",     "ps",     "images",  "pull",   "push",   "build",   "exec",    "logs",
        "stop",    "start",  "restart", "rm",     "rmi",    "inspect", "network", "volume",
        "compose", "cp",     "stats",   "top",    "attach", "kill",    "save",    "load",
        "login",   "logout", "tag",     "commit", "system", "info",    "version"}},
      {{"kubectl"}, {"get",    "describe", "apply",   "delete",       "create", "logs",   "exec",
                     "edit",   "scale",    "rollout", "port-forward", "top",    "config", "explain",
                     "expose", "run",      "label",   "annotate",     "cordon", "drain",  "taint"}},
      {{"systemctl"},
       {"start", "stop", "restart", "reload", "enable", "disable", "status", "is-active",
        "is-enabled", "mask", "unmask", "daemon-reload", "list-units", "list-unit-files", "cat",
        "edit", "show"}},
      {{"npm", "pnpm"},
       {"install", "uninstall", "run", "start", "test", "init", "publish", "update", "outdated",
        "audit", "ci", "list", "link", "exec"}},
      {{"yarn"}, {"add", "remove", "install", "run", "init", "publish", "upgrade"}},
      {{"pip", "pip3"},
       {"install", "uninstall", "list", "show", "freeze", "download", "search", "check", "config"}},
      {{"apt", "apt-get"},
       {"install", "remove", "update", "upgrade", "search", "show", "list", "purge", "autoremove",
        "full-upgrade"}},
      {{"brew"},
       {"install", "uninstall", "list", "search", "info", "update", "upgrade", "tap", "services",
        "link", "unlink", "doctor", "cleanup"}},
      {{"cargo"},
       {"build", "run", "test", "check", "new", "init", "add", "remove", "update", "publish",
        "install", "clean", "doc", "fmt", "clippy"}},
      {{"go"},
       {"build", "run", "test", "get", "install", "mod", "fmt", "vet", "doc", "version", "env"}},
      {{"gh"}, {"pr", "issue", "repo", "run", "release", "auth", "api", "gist", "search"}},
  };
  for (const auto& [commands, subs] : table) {
    for (const char* c : commands) {
      const Strings* found = find_known_subcommands(c);
      // Must end the test on null, as the next line reads through the pointer.
      ASSERT_NE(found, nullptr) << c;
      EXPECT_EQ(*found, subs) << c;
    }
  }
  // Compares addresses, not contents: both names must lead to one shared list.
  EXPECT_EQ(find_known_subcommands("docker"), find_known_subcommands("podman"));
  // The lookup is exact. Neither letter case nor a trailing blank is forgiven, and a name that
  // merely resembles a listed one, such as pip2, gets null.
  for (const char* other : {"Git", "git ", "", "ls", "apt-cache", "pip2"})
    EXPECT_EQ(find_known_subcommands(other), nullptr) << other;
}

TEST(Completions, PathArguments) {
  const char* const path_commands[] = {
      "cd",   "ls",   "ll",   "la",  "l",   "cat",   "less",  "more",  "tail",  "head",  "vim",
      "vi",   "nano", "rm",   "cp",  "mv",  "mkdir", "rmdir", "touch", "chmod", "chown", "du",
      "tree", "find", "grep", "sed", "awk", "tar",   "unzip", "zip",   "scp",   "rsync"};
  // The flag makes the difference here: a bare word such as "doc" is a path after these commands
  // when relative paths are allowed, and never when they are not.
  for (const char* c : path_commands) {
    EXPECT_TRUE(is_path_argument(std::string(c) + " doc", "doc", true)) << c;
    EXPECT_FALSE(is_path_argument(std::string(c) + " doc", "doc", false)) << c;
  }
  struct Case {
    const char* line;
    const char* arg;
    bool relative;
    bool want;
  };
  // After other commands the argument itself must look like a path. "/et" counts with either flag,
  // "a/b" only with relative paths allowed, and "ab" not at all. An empty argument is no path even
  // after cd, and the command is the whole first word, so "lsx" does not pass for ls.
  const Case cases[] = {
      {"echo /et", "/et", false, true}, {"echo /et", "/et", true, true},
      {"echo ./a", "./a", true, true},  {"echo ../a", "../a", true, true},
      {"echo a/b", "a/b", true, true},  {"echo a/b", "a/b", false, false},
      {"echo ab", "ab", true, false},   {"cd ", "", true, false},
      {"lsx doc", "doc", true, false},  {"  ls doc", "doc", true, true},
      {"echo .", ".", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_path_argument(c.line, c.arg, c.relative), c.want) << c.line << " / " << c.arg;
}

TEST(Completions, EarlierCommandsThenCommandNames) {
  // Holds the awkward cases: repeats, an entry equal to the typed text, which leaves nothing to
  // append, and one that differs in letter case. None of them may add a line of its own to the
  // result.
  const Strings earlier = {"git status", "gist",       "git log", "git status", "ls",
                           "git log",    "git status", "gi",      "GIT x"};
  const auto list = suggest_completions("gi", earlier, false, 8);
  // "git log" occurs twice and comes before "gist", which occurs once but earlier, so order of
  // first appearance is not what counts. The command name "git" follows all history entries.
  EXPECT_EQ(commands_of(list), (Strings{"git status", "git log", "gist", "git"}));
  // Ends the test if the list is shorter, because the lines below index up to 3.
  ASSERT_EQ(list.size(), 4u);
  // The suffix is what remains to be inserted after the typed text: "gi" plus "t status" is the
  // whole command.
  EXPECT_EQ(list[0].suffix, "t status");
  EXPECT_EQ(list[0].label, "history");
  EXPECT_TRUE(list[0].from_history);
  EXPECT_EQ(list[3].suffix, "t");
  EXPECT_EQ(list[3].label, "version control");
  EXPECT_FALSE(list[3].from_history);
  const auto zh = suggest_completions("gi", earlier, true, 8);
  EXPECT_EQ(zh[0].label, "历史");
  EXPECT_EQ(zh[3].label, "版本控制");

  // Command names in table order, at most the maximum.
  EXPECT_EQ(commands_of(suggest_completions("ch", {}, false, 8)), (Strings{"chmod", "chown"}));
  EXPECT_EQ(commands_of(suggest_completions("py", {}, false, 8)), (Strings{"python", "python3"}));
  // The history entry moves python3 to the front, and the table's own python3 is then not offered
  // again.
  EXPECT_EQ(commands_of(suggest_completions("py", {"python3"}, false, 8)),
            (Strings{"python3", "python"}));
  EXPECT_EQ(commands_of(suggest_completions("py", {}, false, 1)), (Strings{"python"}));
  // One letter is too little to complete, although many command names begin with s.
  EXPECT_EQ(suggest_completions("s", {}, false, 8).size(), 0u);
  // Both the earlier "ssh a" and the name ssh would match, so the empty list comes from the
  // maximum of 0.
  EXPECT_EQ(suggest_completions("ss", {"ssh a"}, false, 0).size(), 0u);
  // A line beginning with a slash gets nothing, not even a matching earlier command; a leading
  // dash in the next check does not prevent that. Chinese text gets nothing either, although the
  // earlier command begins with it.
  EXPECT_EQ(suggest_completions("/u", {"/usr/bin/env"}, false, 8).size(), 0u);
  EXPECT_EQ(commands_of(suggest_completions("-l", {"-la"}, false, 8)), (Strings{"-la"}));
  EXPECT_EQ(suggest_completions("编辑", {"编辑器"}, false, 8).size(), 0u);
  EXPECT_EQ(commands_of(suggest_completions("sy", {}, false, 8)), (Strings{"systemctl"}));
}

TEST(Completions, Subcommands) {
  // The maximum of 100 lies well above git's 28 subcommands, so the equal sizes show that nothing
  // is cut off and no command names slip in.
  const auto all = suggest_completions("git ", {}, false, 100);
  EXPECT_EQ(all.size(), find_known_subcommands("git")->size());
  const auto eight = suggest_completions("git ", {}, false, 8);
  EXPECT_EQ(commands_of(eight), (Strings{"git status", "git log", "git diff", "git add",
                                         "git commit", "git push", "git pull", "git fetch"}));
  // The typed line already ends in a blank, so the suffix is the whole word without a space in
  // front.
  EXPECT_EQ(eight[0].suffix, "status");

  const auto st = suggest_completions("git st", {}, false, 8);
  EXPECT_EQ(commands_of(st), (Strings{"git status", "git stash"}));
  EXPECT_EQ(st[0].suffix, "atus");
  EXPECT_EQ(st[0].label, "subcommand");
  EXPECT_FALSE(st[0].from_history);
  EXPECT_EQ(suggest_completions("git st", {}, true, 8)[1].label, "子命令");

  // History first; a subcommand already offered from history is not repeated.
  const auto mixed = suggest_completions("git st", {"git status -s", "git stash"}, false, 8);
  // Whole lines are compared when repeats are dropped. "git status -s" is not "git status", so the
  // plain subcommand is still offered, while "git stash" appears once.
  EXPECT_EQ(commands_of(mixed), (Strings{"git status -s", "git stash", "git status"}));
  // Tells which of the two equal candidates survived: the one from history, not the subcommand.
  EXPECT_TRUE(mixed[1].from_history);

  // Blanks and tabs after the command stay in the completed line.
  const auto tabbed = suggest_completions("git \t co", {}, false, 8);
  EXPECT_EQ(commands_of(tabbed), (Strings{"git \t commit", "git \t config"}));

  // An option, a second blank, an unknown command or a finished word: no subcommands.
  EXPECT_TRUE(suggest_completions("git -C", {}, false, 8).empty());
  EXPECT_TRUE(suggest_completions("git status ", {}, false, 8).empty());
  EXPECT_TRUE(suggest_completions("git st x", {}, false, 8).empty());
  EXPECT_TRUE(suggest_completions("ls -", {}, false, 8).empty());
  // A finished subcommand would leave an empty suffix, so it is not offered.
  EXPECT_TRUE(suggest_completions("git status", {}, false, 8).empty());
  // A line with a blank never gets command names.
  EXPECT_TRUE(suggest_completions("zzz g", {}, false, 8).empty());
}

TEST(Completions, UsageExamples) {
  const Strings keys = {"docker logs",
                        "docker exec",
                        "docker run",
                        "docker stop",
                        "docker start",
                        "docker restart",
                        "docker rm",
                        "docker rmi",
                        "docker inspect",
                        "docker cp",
                        "kubectl logs",
                        "kubectl exec",
                        "kubectl describe",
                        "systemctl start",
                        "systemctl stop",
                        "systemctl restart",
                        "systemctl status",
                        "systemctl enable",
                        "git commit",
                        "git push",
                        "git checkout",
                        "git clone",
                        "journalctl",
                        "tar",
                        "scp",
                        "rsync",
                        "ssh",
                        "grep",
                        "find",
                        "chmod",
                        "chown",
                        "ln",
                        "kill",
                        "cp",
                        "mv",
                        "unzip",
                        "zip",
                        "curl",
                        "wget",
                        "du",
                        "tail",
                        "head",
                        "mount",
                        "useradd",
                        "ping"};
  const std::vector<UsageExample>& rows = list_usage_examples();
  // Ends the test on another size, since the loop below indexes keys by the number of rows. The
  // count is to be changed together with the list of keys.
  ASSERT_EQ(rows.size(), 45u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].key, keys[i]);
    EXPECT_GT(std::string(rows[i].zh).size(), 0u);
    EXPECT_GT(std::string(rows[i].en).size(), 0u);
  }

  struct Case {
    const char* line;
    bool chinese;
    const char* want;
  };
  // A two-word key is compared with the line's first two words, a one-word key with the first
  // alone. "tar xzf a.tgz" therefore finds "tar", while "docker ps -a" finds nothing, as there is
  // no key "docker" to fall back on. Runs of blanks and tabs between the words do not matter, and
  // no match gives an empty text.
  const Case cases[] = {
      {"docker logs web", false, "docker logs -f <container>"},
      {"docker logs web", true, "docker logs -f 容器名"},
      {"kubectl exec -it x", false, "kubectl exec -it <pod> -- bash"},
      {"kubectl exec", true, "kubectl exec -it Pod名 -- bash"},
      {"systemctl status nginx", false, "systemctl status <service>"},
      {"systemctl status", true, "systemctl status 服务名"},
      {"git push", false, "git push origin <branch>"},
      {"git push", true, "git push origin 分支名"},
      {"journalctl -xe", false, "journalctl -u <service> -f"},
      {"journalctl -xe", true, "journalctl -u 服务名 -f"},
      {"tar xzf a.tgz", false, "extract: tar -xzf a.tar.gz · create: tar -czf a.tar.gz dir"},
      {"tar", true, "解包 tar -xzf 包.tar.gz · 打包 tar -czf 包.tar.gz 目录"},
      {"chmod +x f", false, "chmod 755 <file>"},
      {"chmod", true, "chmod 755 文件"},
      {"mount", false, "mount /dev/sdb1 /mnt"},
      {"mount", true, "mount /dev/sdb1 /mnt"},
      {"docker ps -a", false, ""},  // neither "docker ps" nor "docker"
      {"docker -v logs", false, ""},  // an option is not a subcommand
      {"git status", false, ""},
      {"ls", false, ""},
      {"", false, ""},
      {"  ", true, ""},
      {"  docker   logs", false, "docker logs -f <container>"},
      {"git\tpush", false, "git push origin <branch>"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup_usage_example(c.line, c.chinese), c.want) << c.line;
}
