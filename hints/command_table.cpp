/*
 * Holds the built-in list of commands with their Chinese and English descriptions, and the word
 * routines used to read typed lines and to find near spellings. suggest_similar_words derives an
 * edit bound from the typed word's length, measures each candidate with compute_edit_distance, and
 * ranks those within the bound. The distance routine stops as soon as the bound is out of reach,
 * which keeps long candidate lists cheap. Candidates come from the caller; the matching does not
 * consult the command table. The table is the only lasting state, and it is constant once built.
 */
#include "hints/command_table.h"

#include <algorithm>
#include <cstdint>

#include "hints/word_rules.h"

namespace korvel::hints {

namespace {

// Rows that share a role share their description (vim/vi, less/more, nslookup/dig,
// npm/yarn, apt/apt-get, screen/tmux).
constexpr CommandHint kCommandRows[] = {
    {"ls", "列出目录内容", "list directory contents"},
    {"cd", "切换目录", "change directory"},
    {"cat", "查看文件内容", "print file contents"},
    {"vim", "文本编辑器", "text editor"},
    {"vi", "文本编辑器", "text editor"},
    {"nano", "简易文本编辑器", "simple text editor"},
    {"grep", "按模式搜索文本", "search text by pattern"},
    {"find", "按条件查找文件", "find files by condition"},
    {"tail", "查看文件结尾（-f 跟踪）", "view end of file (-f follows)"},
    {"head", "查看文件开头", "view start of file"},
    {"less", "分页查看文件", "page through a file"},
    {"more", "分页查看文件", "page through a file"},
    {"cp", "复制文件/目录", "copy files / directories"},
    {"mv", "移动/重命名", "move / rename"},
    {"rm", "删除文件/目录", "remove files / directories"},
    {"mkdir", "创建目录", "make directory"},
    {"rmdir", "删除空目录", "remove empty directory"},
    {"touch", "创建空文件/更新时间戳", "create file / update mtime"},
    {"pwd", "显示当前目录", "print working directory"},
    {"echo", "输出文本", "print text"},
    {"ps", "查看进程", "list processes"},
    {"top", "实时进程监控", "live process monitor"},
    {"htop", "交互式进程监控", "interactive process monitor"},
    {"kill", "按 PID 结束进程", "signal a process by PID"},
    {"killall", "按名称结束进程", "kill processes by name"},
    {"pkill", "按模式结束进程", "kill processes by pattern"},
    {"df", "磁盘空间使用", "disk space usage"},
    {"du", "目录占用大小", "directory size usage"},
    {"free", "内存使用情况", "memory usage"},
    {"uname", "系统/内核信息", "system / kernel info"},
    {"uptime", "运行时间与负载", "uptime and load"},
    {"whoami", "当前用户名", "current user name"},
    {"who", "已登录用户", "logged-in users"},
    {"id", "用户与组 ID", "user and group IDs"},
    {"chmod", "修改权限", "change permissions"},
    {"chown", "修改所有者", "change owner"},
    {"ln", "创建链接", "create link"},
    {"tar", "打包/解包归档", "pack / unpack archives"},
    {"zip", "压缩为 zip", "create zip archive"},
    {"unzip", "解压 zip", "extract zip archive"},
    {"gzip", "gzip 压缩", "gzip compress"},
    {"gunzip", "gzip 解压", "gzip decompress"},
    {"ssh", "远程登录", "remote login"},
    {"scp", "远程复制文件", "copy files over SSH"},
    {"sftp", "交互式文件传输", "interactive file transfer"},
    {"rsync", "增量同步文件", "incremental file sync"},
    {"curl", "发送 HTTP 请求", "transfer data from URLs"},
    {"wget", "下载文件", "download files"},
    {"ping", "测试网络连通", "test reachability"},
    {"traceroute", "追踪网络路由", "trace network route"},
    {"netstat", "网络连接统计", "network connections"},
    {"ss", "查看套接字", "socket statistics"},
    {"ip", "网络接口与路由", "network interfaces and routes"},
    {"ifconfig", "网络接口配置", "configure network interface"},
    {"nslookup", "DNS 查询", "DNS lookup"},
    {"dig", "DNS 查询", "DNS lookup"},
    {"systemctl", "管理系统服务", "control system services"},
    {"service", "启停服务", "run a service script"},
    {"journalctl", "查看系统日志", "view system journal"},
    {"dmesg", "内核日志", "kernel messages"},
    {"crontab", "定时任务", "scheduled jobs"},
    {"history", "命令历史", "command history"},
    {"man", "查看手册", "manual pages"},
    {"which", "查找命令路径", "locate a command"},
    {"whereis", "查找命令及手册位置", "locate binary and man page"},
    {"alias", "命令别名", "command aliases"},
    {"export", "设置环境变量", "set environment variable"},
    {"env", "查看环境变量", "show environment"},
    {"source", "执行脚本到当前 shell", "run script in current shell"},
    {"sudo", "以管理员身份执行", "run as superuser"},
    {"su", "切换用户", "switch user"},
    {"passwd", "修改密码", "change password"},
    {"useradd", "添加用户", "add user"},
    {"usermod", "修改用户", "modify user"},
    {"groups", "查看所属组", "show group membership"},
    {"mount", "挂载文件系统", "mount a file system"},
    {"umount", "卸载文件系统", "unmount a file system"},
    {"lsblk", "列出块设备", "list block devices"},
    {"fdisk", "磁盘分区", "partition a disk"},
    {"sed", "流式文本编辑", "stream editor"},
    {"awk", "按列处理文本", "column text processing"},
    {"sort", "排序行", "sort lines"},
    {"uniq", "去除重复行", "drop repeated lines"},
    {"wc", "统计行/词/字节", "count lines / words / bytes"},
    {"cut", "截取列", "cut out columns"},
    {"tr", "替换/删除字符", "translate characters"},
    {"xargs", "把输入变成参数", "build arguments from input"},
    {"tee", "同时输出到文件", "copy output to a file"},
    {"diff", "比较文件差异", "compare files"},
    {"patch", "应用补丁", "apply a patch"},
    {"file", "识别文件类型", "identify file type"},
    {"stat", "文件详细信息", "file status details"},
    {"tree", "树状显示目录", "directory tree"},
    {"date", "日期与时间", "date and time"},
    {"cal", "日历", "calendar"},
    {"clear", "清屏", "clear the screen"},
    {"exit", "退出 shell", "leave the shell"},
    {"logout", "注销登录", "log out"},
    {"reboot", "重启系统", "restart the system"},
    {"shutdown", "关机", "power off the system"},
    {"git", "版本控制", "version control"},
    {"docker", "容器管理", "container management"},
    {"kubectl", "Kubernetes 管理", "Kubernetes control"},
    {"python", "Python 解释器", "Python interpreter"},
    {"python3", "Python 3 解释器", "Python 3 interpreter"},
    {"pip", "Python 包管理", "Python packages"},
    {"pip3", "Python 3 包管理", "Python 3 packages"},
    {"node", "Node.js 运行时", "Node.js runtime"},
    {"npm", "Node 包管理", "Node package manager"},
    {"yarn", "Node 包管理", "Node package manager"},
    {"make", "按 Makefile 构建", "build with a Makefile"},
    {"cmake", "生成构建文件", "generate build files"},
    {"gcc", "C 编译器", "C compiler"},
    {"g++", "C++ 编译器", "C++ compiler"},
    {"java", "Java 运行时", "Java runtime"},
    {"mysql", "MySQL 客户端", "MySQL client"},
    {"psql", "PostgreSQL 客户端", "PostgreSQL client"},
    {"redis-cli", "Redis 客户端", "Redis client"},
    {"apt", "Debian/Ubuntu 包管理", "Debian/Ubuntu packages"},
    {"apt-get", "Debian/Ubuntu 包管理", "Debian/Ubuntu packages"},
    {"yum", "RHEL/CentOS 包管理", "RHEL/CentOS packages"},
    {"dnf", "Fedora/RHEL 包管理", "Fedora/RHEL packages"},
    {"pacman", "Arch 包管理", "Arch packages"},
    {"brew", "Homebrew 包管理", "Homebrew packages"},
    {"snap", "Snap 包管理", "Snap packages"},
    {"screen", "终端复用", "terminal multiplexer"},
    {"tmux", "终端复用", "terminal multiplexer"},
    {"nohup", "退出后继续运行", "keep running after logout"},
    {"jobs", "后台任务列表", "list background jobs"},
    {"bg", "任务转到后台", "resume job in background"},
    {"fg", "任务转到前台", "bring job to foreground"},
    {"lsof", "列出打开的文件", "list open files"},
    {"strace", "跟踪系统调用", "trace system calls"},
    {"ldconfig", "更新动态库缓存", "update shared library cache"},
    {"hostname", "主机名", "host name"},
    {"hostnamectl", "设置主机名", "control host name"},
    {"timedatectl", "时间与时区设置", "time and time zone settings"},
    {"firewall-cmd", "firewalld 防火墙", "firewalld control"},
    {"ufw", "简易防火墙", "uncomplicated firewall"},
    {"iptables", "包过滤规则", "packet filter rules"},
    {"md5sum", "MD5 校验", "MD5 checksum"},
    {"sha256sum", "SHA-256 校验", "SHA-256 checksum"},
    {"base64", "Base64 编解码", "Base64 encode / decode"},
    {"openssl", "TLS/证书工具", "TLS/certificate toolkit"},
    {"watch", "定时重复执行", "rerun a command periodically"},
    {"sleep", "暂停一段时间", "pause for a while"},
    {"time", "统计命令耗时", "time a command"},
    {"basename", "取文件名部分", "strip directory from path"},
    {"dirname", "取目录部分", "directory part of path"},
    {"realpath", "解析绝对路径", "resolve absolute path"},
    {"readlink", "读取链接目标", "print link target"},
    {"seq", "生成数字序列", "print number sequence"},
    {"printf", "格式化输出", "formatted output"},
    {"test", "条件测试", "evaluate condition"},
    {"expr", "表达式求值", "evaluate expression"},
};

// The edit bound grows with the typed word: short names allow one slip, long
// ones up to three.
std::int32_t bound_for_length(std::size_t n) {
  // Lengths are in bytes: "gti" has 3 and allows one edit, "grpe" has 4 and allows two,
  // "systemclt" has 9 and allows three. A larger bound for short words would make nearly every
  // other short command a match.
  if (n < 4) return 1;
  if (n < 8) return 2;
  return 3;
}

}  // namespace

const std::vector<CommandHint>& list_command_hints() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes this initialization happen once even when threads race for it. The
  // order is that of kCommandRows.
  static const std::vector<CommandHint> table(std::begin(kCommandRows), std::end(kCommandRows));
  return table;
}

// For "  git status" begin stops at 2 and end at 5, giving "git". On an empty or blank line both
// reach the line's size, where substr is still allowed and yields an empty string.
std::string extract_first_word(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size() && detail::is_space_byte(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !detail::is_space_byte(line[end])) ++end;
  return std::string(line.substr(begin, end - begin));
}

// The extra characters keep names such as "g++", "apt-get" and "redis-cli" in one piece. The
// ranges are plain ASCII and do not depend on the locale; bytes of 0x80 and above are not word
// characters, so Chinese text next to a command counts as a boundary.
bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

// Counts the insertions, deletions, substitutions and swaps of neighbouring bytes that turn one
// word into the other, filling the usual table row by row with only three rows kept. Bytes are
// compared exactly, so letter case matters. A result above the bound means only "too far": it may
// be bound + 1 or a larger number, so callers must compare it with the bound rather than test for
// one value.
std::int32_t compute_edit_distance(std::string_view a, std::string_view b, std::int32_t bound) {
  const std::size_t la = a.size();
  const std::size_t lb = b.size();
  const std::size_t diff = la > lb ? la - lb : lb - la;
  // "Beyond the bound"; saturated so that the largest bound cannot overflow.
  const std::int32_t beyond = bound == INT32_MAX ? bound : bound + 1;
  // One edit changes the length by at most one, so the length difference is a lower limit for the
  // distance. With bound 1, "ls" against "lsblk" differs by 3 and returns 2 before any row is
  // allocated. The negative test must come first, because the cast would turn a negative bound
  // into a huge one.
  if (bound < 0 || diff > static_cast<std::size_t>(bound)) return beyond;

  // Row values never exceed max(la, lb); callers pass words, not megabytes, so
  // int32 cells are enough and the bound check keeps them meaningful.
  std::vector<std::int32_t> before(lb + 1), previous(lb + 1), current(lb + 1);
  // Row zero: building the first j bytes of b from nothing takes j insertions.
  for (std::size_t j = 0; j <= lb; ++j) previous[j] = static_cast<std::int32_t>(j);
  for (std::size_t i = 1; i <= la; ++i) {
    // Column zero: reducing the first i bytes of a to nothing takes i deletions.
    current[0] = static_cast<std::int32_t>(i);
    std::int32_t row_min = current[0];
    for (std::size_t j = 1; j <= lb; ++j) {
      const std::int32_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are dropping a byte of a, adding a byte of b, and keeping or
      // substituting the current byte.
      std::int32_t cell = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // A swap of neighbours costs one edit on top of the cell two rows up and two columns back;
      // the index tests keep those reads in range. For "gti" against "git" the last cell takes
      // before[1], which is 0, plus 1. Without this step the distance would be 2, over the bound
      // for a three-byte word.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cell = std::min(cell, before[j - 2] + 1);
      current[j] = cell;
      row_min = std::min(row_min, cell);
    }
    // Later rows cannot come back under the bound. Each cell costs at least as much as the one it
    // is built from, and a swap that reaches over this row pays one edit, which is no less than
    // what this row already holds below its starting cell.
    if (row_min > bound) return beyond;
    // The order of the two swaps matters: afterwards before holds the row above, previous the row
    // just filled, and current the oldest buffer, which the next pass overwrites. Only buffers
    // change hands; no cells are copied.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // The finished row has been moved into previous by the swaps. When a is empty the loop does not
  // run and this is row zero's last cell, the length of b.
  return previous[lb];
}

// Returns copies, nearest first and without repeats, at most max_count of them. An empty word or a
// zero count gives an empty list.
std::vector<std::string> suggest_similar_words(std::string_view word,
                                               const std::vector<std::string>& candidates,
                                               std::size_t max_count) {
  std::vector<std::string> result;
  if (word.empty() || max_count == 0) return result;
  const std::int32_t bound = bound_for_length(word.size());

  // Keeps the index instead of the string so that sorting moves two numbers; the candidates do not
  // change during the call.
  struct Match {
    std::int32_t distance;
    std::size_t position;
  };
  std::vector<Match> matches;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    // A candidate equal to the typed word is no correction, so it is passed over while its
    // neighbours are still offered.
    if (c.empty() || c == word) continue;
    const std::int32_t d = compute_edit_distance(word, c, bound);
    // The bound itself still counts as a match.
    if (d <= bound) matches.push_back({d, i});
  }
  // The stable sort leaves equal distances in the caller's order, so that order decides which of
  // several ties survives the cut at max_count.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& x, const Match& y) { return x.distance < y.distance; });
  for (const Match& m : matches) {
    // The limit is tested against the words kept, not the matches seen, so a repeated candidate
    // does not use up a place.
    if (result.size() >= max_count) break;
    const std::string& c = candidates[m.position];
    // A linear search is enough here, because the result holds no more than max_count words.
    if (std::find(result.begin(), result.end(), c) == result.end()) result.push_back(c);
  }
  return result;
}

}  // namespace korvel::hints
