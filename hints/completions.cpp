/*
 * Suggests ways to finish the line being typed and finds usage examples for commands.
 * suggest_completions fills one vector: matching history goes in first, then either subcommands or
 * command names, depending on whether the line holds a blank or tab. The second step skips
 * commands that history already supplied, and both steps stop at max_count, so history wins places
 * as well as duplicates. The usage lookup is separate and tries the first two words before the
 * first alone.
 */
#include "hints/completions.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "hints/command_table.h"
#include "hints/word_rules.h"

namespace korvel::hints {

namespace {

// One subcommand list for one or more tools, as docker and podman share a row. The search takes
// the first row that names the word, so a word entered in two rows would get only the earlier
// list.
struct SubcommandRow {
  std::vector<std::string_view> commands;  // the words that share the list
  std::vector<std::string> subcommands;
};

// Built once, on first use; the lists live as long as the process.
const std::vector<SubcommandRow>& subcommand_table() {
  static const std::vector<SubcommandRow> table = {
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
  return table;
}

// Commands whose arguments are usually paths, so that a relative argument is
// completed from the directory listing.
constexpr std::array<std::string_view, 32> kPathCommands = {
    "cd",   "ls",   "ll",   "la",  "l",   "cat",   "less",  "more",  "tail",  "head",  "vim",
    "vi",   "nano", "rm",   "cp",  "mv",  "mkdir", "rmdir", "touch", "chmod", "chown", "du",
    "tree", "find", "grep", "sed", "awk", "tar",   "unzip", "zip",   "scp",   "rsync",
};

// A two-word key must hold exactly one blank, because lookup_usage_example joins the words with
// one before comparing. A one-word key is also the fallback for an unlisted second word: "grep
// foo" ends at "grep", while "docker ps" finds nothing, as "docker" alone has no row.
constexpr UsageExample kUsageRows[] = {
    {"docker logs", "docker logs -f 容器名", "docker logs -f <container>"},
    {"docker exec", "docker exec -it 容器名 bash", "docker exec -it <container> bash"},
    {"docker run", "docker run -d --name 名称 -p 8080:80 镜像",
     "docker run -d --name <name> -p 8080:80 <image>"},
    {"docker stop", "docker stop 容器名", "docker stop <container>"},
    {"docker start", "docker start 容器名", "docker start <container>"},
    {"docker restart", "docker restart 容器名", "docker restart <container>"},
    {"docker rm", "docker rm -f 容器名", "docker rm -f <container>"},
    {"docker rmi", "docker rmi 镜像名", "docker rmi <image>"},
    {"docker inspect", "docker inspect 容器名", "docker inspect <container>"},
    {"docker cp", "docker cp 容器名:/路径 本地路径", "docker cp <container>:/path <local-path>"},
    {"kubectl logs", "kubectl logs -f Pod名", "kubectl logs -f <pod>"},
    {"kubectl exec", "kubectl exec -it Pod名 -- bash", "kubectl exec -it <pod> -- bash"},
    {"kubectl describe", "kubectl describe pod Pod名", "kubectl describe pod <pod>"},
    {"systemctl start", "systemctl start 服务名", "systemctl start <service>"},
    {"systemctl stop", "systemctl stop 服务名", "systemctl stop <service>"},
    {"systemctl restart", "systemctl restart 服务名", "systemctl restart <service>"},
    {"systemctl status", "systemctl status 服务名", "systemctl status <service>"},
    {"systemctl enable", "systemctl enable --now 服务名", "systemctl enable --now <service>"},
    {"git commit", "git commit -m \"说明\"", "git commit -m \"<message>\""},
    {"git push", "git push origin 分支名", "git push origin <branch>"},
    {"git checkout", "git checkout 分支名", "git checkout <branch>"},
    {"git clone", "git clone 仓库地址", "git clone <repository-url>"},
    {"journalctl", "journalctl -u 服务名 -f", "journalctl -u <service> -f"},
    {"tar", "解包 tar -xzf 包.tar.gz · 打包 tar -czf 包.tar.gz 目录",
     "extract: tar -xzf a.tar.gz · create: tar -czf a.tar.gz dir"},
    {"scp", "scp 本地文件 用户@主机:/路径", "scp <file> <user>@<host>:/path"},
    {"rsync", "rsync -avz 源目录/ 用户@主机:/目标目录", "rsync -avz <src>/ <user>@<host>:/<dest>"},
    {"ssh", "ssh 用户@主机 -p 端口", "ssh <user>@<host> -p <port>"},
    {"grep", "grep -rn \"关键字\" 目录", "grep -rn \"<pattern>\" <dir>"},
    {"find", "find 目录 -name \"*.log\"", "find <dir> -name \"*.log\""},
    {"chmod", "chmod 755 文件", "chmod 755 <file>"},
    {"chown", "chown 用户:组 文件", "chown <user>:<group> <file>"},
    {"ln", "ln -s 目标 链接名", "ln -s <target> <link>"},
    {"kill", "kill -9 进程号", "kill -9 <pid>"},
    {"cp", "cp -r 源 目标", "cp -r <src> <dest>"},
    {"mv", "mv 旧名 新名", "mv <old> <new>"},
    {"unzip", "unzip 包.zip -d 目录", "unzip <archive>.zip -d <dir>"},
    {"zip", "zip -r 包.zip 目录", "zip -r <archive>.zip <dir>"},
    {"curl", "curl -fsSL 网址", "curl -fsSL <url>"},
    {"wget", "wget -O 文件名 网址", "wget -O <file> <url>"},
    {"du", "du -sh 目录", "du -sh <dir>"},
    {"tail", "tail -f 日志文件", "tail -f <logfile>"},
    {"head", "head -n 20 文件", "head -n 20 <file>"},
    {"mount", "mount /dev/sdb1 /mnt", "mount /dev/sdb1 /mnt"},
    {"useradd", "useradd -m -s /bin/bash 用户名", "useradd -m -s /bin/bash <user>"},
    {"ping", "ping -c 4 主机", "ping -c 4 <host>"},
};

// Narrower than detail::is_space_byte: LF, VT, FF and CR do not separate words here. The choice of
// branch and the splitting of the line both use this test, so they agree.
bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// Case-sensitive prefix test over bytes. The candidate must be strictly longer, so a suffix cut at
// typed.size() is never empty. An empty `typed` matches every non-empty candidate, which is how
// "git " brings up the git list from its start.
bool extends(std::string_view candidate, std::string_view typed) {
  return candidate.size() > typed.size() && candidate.compare(0, typed.size(), typed) == 0;
}

bool has_command(const std::vector<CompletionSuggestion>& out, std::string_view command) {
  return std::any_of(out.begin(), out.end(),
                     [&](const CompletionSuggestion& s) { return s.command == command; });
}

// Counts how often each matching command occurs, then appends the distinct ones by falling count.
// With the line "git p" and the history "git pull", "git push", "git push", the counts are 1 and
// 2, so "git push" comes first with the suffix "ush", then "git pull" with "ull".
void add_history_completions(std::string_view line, const std::vector<std::string>& earlier,
                             bool chinese, std::size_t max_count,
                             std::vector<CompletionSuggestion>& out) {
  struct Seen {
    // Points into `earlier`, as do the keys of `index`, so those strings must stay unchanged until
    // the function returns.
    const std::string* command;
    std::size_t count;
    std::size_t first;
  };
  std::vector<Seen> seen;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const std::string& c = earlier[i];
    if (!extends(c, line)) continue;
    // seen.size() is the position the new row takes in the push below; a repeated command finds
    // its stored position instead.
    auto [it, added] = index.try_emplace(c, seen.size());
    if (added) {
      seen.push_back({&c, 1, i});
    } else {
      ++seen[it->second].count;
    }
  }
  // Rows stand in order of first appearance, and the stable sort keeps that order among equal
  // counts. The positions in `index` no longer fit afterwards, so it must not be used below.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const Seen& a, const Seen& b) { return a.count > b.count; });
  for (const Seen& s : seen) {
    if (out.size() >= max_count) return;
    out.push_back({s.command->substr(line.size()), *s.command, chinese ? "历史" : "history", true});
  }
}

// Completes the second word from the first word's list. For "git  ch" with two blanks, split is 3,
// rest_at is 5 and rest is "ch"; "checkout" gives the suffix "eckout" and the command "git
// checkout". Both blanks are kept so that the typed line plus the suffix equals the command.
void add_subcommand_completions(std::string_view line, bool chinese, std::size_t max_count,
                                std::vector<CompletionSuggestion>& out) {
  std::size_t split = 0;
  while (split < line.size() && !is_blank_or_tab(line[split])) ++split;
  std::size_t rest_at = split;
  while (rest_at < line.size() && is_blank_or_tab(line[rest_at])) ++rest_at;
  const std::string_view rest = line.substr(rest_at);
  // An option is not a subcommand, and a blank after the second word means the line is already
  // past it: "git add " gets nothing here.
  if (!rest.empty() && rest[0] == '-') return;
  if (std::any_of(rest.begin(), rest.end(), is_blank_or_tab)) return;
  const std::vector<std::string>* subs = find_known_subcommands(line.substr(0, split));
  if (!subs) return;
  for (const std::string& sub : *subs) {
    if (out.size() >= max_count) return;
    if (!extends(sub, rest)) continue;
    std::string command = std::string(line.substr(0, rest_at)) + sub;
    if (has_command(out, command)) continue;
    out.push_back(
        {sub.substr(rest.size()), std::move(command), chinese ? "子命令" : "subcommand", false});
  }
}

// Completes a one-word line in table order, with the row's description as the label. The caller
// has ruled out blanks and tabs, so the whole line is the prefix.
void add_command_name_completions(std::string_view line, bool chinese, std::size_t max_count,
                                  std::vector<CompletionSuggestion>& out) {
  for (const CommandHint& row : list_command_hints()) {
    if (out.size() >= max_count) return;
    const std::string_view name = row.command;
    if (!extends(name, line) || has_command(out, name)) continue;
    out.push_back({std::string(name.substr(line.size())), std::string(name),
                   chinese ? row.zh : row.en, false});
  }
}

const UsageExample* find_usage_row(std::string_view key) {
  for (const UsageExample& row : kUsageRows) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>* find_known_subcommands(std::string_view command) {
  for (const SubcommandRow& row : subcommand_table()) {
    for (std::string_view c : row.commands) {
      if (c == command) return &row.subcommands;
    }
  }
  return nullptr;
}

// The command word counts only when the argument itself shows no sign of a path. With
// allow_relative, "cat no" qualifies through "cat", "git src/m" through its slash, and "git ma"
// not at all. An empty argument gives false even after "cd ".
bool is_path_argument(std::string_view typed_line, std::string_view argument, bool allow_relative) {
  if (argument.empty()) return false;
  if (argument[0] == '/') return true;
  if (!allow_relative) return false;
  if (argument[0] == '.' || argument.find('/') != std::string_view::npos) return true;
  const std::string first = extract_first_word(typed_line);
  return std::find(kPathCommands.begin(), kPathCommands.end(), first) != kPathCommands.end();
}

std::vector<CompletionSuggestion> suggest_completions(std::string_view typed_line,
                                                      const std::vector<std::string>& earlier,
                                                      bool chinese, std::size_t max_count) {
  std::vector<CompletionSuggestion> out;
  // A word character in first place also means that the line does not start with a blank, so the
  // first word split off later begins at byte 0 and is never empty.
  if (typed_line.size() < 2 || max_count == 0 ||
      !is_word_char(static_cast<unsigned char>(typed_line[0])))
    return out;
  add_history_completions(typed_line, earlier, chinese, max_count, out);
  // A separator anywhere means the command name is finished: "gi" asks for command names, "git "
  // for subcommands.
  if (std::any_of(typed_line.begin(), typed_line.end(), is_blank_or_tab)) {
    add_subcommand_completions(typed_line, chinese, max_count, out);
  } else {
    add_command_name_completions(typed_line, chinese, max_count, out);
  }
  return out;
}

// Copies the rows on the first call; the pointers in them refer to string literals, so they
// outlast any caller. The lookup below reads kUsageRows directly.
const std::vector<UsageExample>& list_usage_examples() {
  static const std::vector<UsageExample> table(std::begin(kUsageRows), std::end(kUsageRows));
  return table;
}

// For "  docker   logs web" the command is "docker", the second word "logs" and the key "docker
// logs", whatever white space stood between them. Only white space can precede the first word, so
// searching the line for it finds that word itself. Later words play no part.
std::string lookup_usage_example(std::string_view command_line, bool chinese) {
  const std::string command = extract_first_word(command_line);
  if (command.empty()) return {};
  // The word after the first occurrence of the command word.
  std::size_t i = command_line.find(command) + command.size();
  while (i < command_line.size() && detail::is_space_byte(command_line[i])) ++i;
  std::size_t end = i;
  while (end < command_line.size() && !detail::is_space_byte(command_line[end])) ++end;
  const std::string_view second = command_line.substr(i, end - i);
  const UsageExample* row = nullptr;
  // An option is not tried as a second word, so "tar -xzf" goes straight to the row "tar".
  if (!second.empty() && second[0] != '-')
    row = find_usage_row(command + " " + std::string(second));
  if (!row) row = find_usage_row(command);
  if (!row) return {};
  return chinese ? row->zh : row->en;
}

}  // namespace korvel::hints
