/*
 * Builds the window's starting state as plain data and carries the view settings between that
 * state and the preferences record. The row builders in the unnamed namespace feed
 * make_settings_table, whose result make_demo_shell_state puts into the state beside sample hosts,
 * files and lists. On the preferences side, apply_preferences brings values into range on the way
 * in, collect_preferences writes them back over a base record, and preferences_differ compares two
 * such records. Nothing is kept here between calls; the UI language and the two resolved
 * directories come from core at the moment of the call.
 */
#include "app/host/shell_state.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/core/paths.h"
#include "app/core/text_util.h"
#include "app/core/ui_language.h"

namespace korvel::app {

namespace {

using core::SettingKind;
using core::SettingRow;

// Common base of the row builders. Fields it leaves alone keep SettingRow's defaults, so each
// builder adds just what its own kind needs.
SettingRow make_row(SettingKind kind, const char* label, int section, const char* description) {
  SettingRow row;
  row.kind = kind;
  row.label = label;
  row.section = section;
  row.description = description;
  return row;
}

SettingRow toggle_row(const char* label, bool on, int section, const char* description = "") {
  SettingRow row = make_row(SettingKind::Toggle, label, section, description);
  row.toggle = on;
  return row;
}

// Numbers are stored as text too ("22", "14"), so whoever reads such a row has to parse it.
SettingRow text_row(const char* label, std::string value, int section,
                    const char* description = "") {
  SettingRow row = make_row(SettingKind::Text, label, section, description);
  row.value = std::move(value);
  return row;
}

// A slider is a text row whose kind is then replaced: the current value stays in `value` as text,
// while the numeric fields describe its range. The caller keeps the text in line with `decimals`,
// as in "3.0" with 1 and "2.00" with 2. The section is fixed to the scrolling page.
SettingRow slider_row(const char* label, const char* value, const char* description, float min,
                      float max, float step, int decimals) {
  SettingRow row = text_row(label, value, kSectionScrolling, description);
  row.kind = SettingKind::Slider;
  row.slider_min = min;
  row.slider_max = max;
  row.slider_step = step;
  row.decimals = decimals;
  return row;
}

// Keeps an integer inside the four values 0..3: -1 becomes 0 and 7 becomes 3.
std::int32_t clamp_0_3(std::int32_t v) { return v < 0 ? 0 : (v > 3 ? 3 : v); }

// Not-a-number fails both comparisons and ends at the upper bound.
float clamp_ratio(float v, float lo, float hi) {
  // A value inside the range, bounds included, comes back unchanged. With 0.18 and 0.82, 0.5 stays
  // 0.5, 0.1 becomes 0.18 and 0.9 becomes 0.82.
  if (v >= lo && v <= hi) return v;
  return v < lo ? lo : hi;
}

files::FileEntry demo_entry(const char* name, const char* size_text, bool is_dir) {
  files::FileEntry e;
  e.name = name;
  e.size_text = size_text;
  e.is_dir = is_dir;
  // A negative size cannot pass for a real byte count; the sample entries carry their size as
  // display text alone.
  e.size = -1;
  return e;
}

}  // namespace

// The fallback applies to an empty text alone. atoi reads leading digits, so "2222" gives 2222,
// while text without a leading number gives 0 rather than 22. No port range is enforced here.
int HostDraft::port_or_default() const { return port.empty() ? 22 : std::atoi(port.c_str()); }

void UiShellState::apply_preferences(const core::UiPreferences& prefs) {
  host_list_view = prefs.host_list_view;
  known_host_list_view = prefs.known_host_list_view;
  local_sort_ascending = prefs.local_sort_ascending;
  remote_sort_ascending = prefs.remote_sort_ascending;
  // The state holds these three as plain integers, and collect_preferences casts them back to
  // their enum types without a check. Clamping here keeps a bad stored value from travelling
  // through; a stored 9 comes back out as 3.
  host_sort_mode = clamp_0_3(static_cast<std::int32_t>(prefs.host_sort_mode));
  local_sort_key = clamp_0_3(static_cast<std::int32_t>(prefs.local_sort_key));
  remote_sort_key = clamp_0_3(static_cast<std::int32_t>(prefs.remote_sort_key));
  // Not-a-number is replaced here as well, which matters for change detection: left in the state,
  // it would make each later comparison report a difference.
  sftp_split = clamp_ratio(prefs.sftp_split, 0.18f, 0.82f);
  term_sftp_ratio = clamp_ratio(prefs.term_sftp_ratio, 0.25f, 0.8f);
}

core::UiPreferences UiShellState::collect_preferences(const core::UiPreferences& base) const {
  // Starting from a copy of `base` lets fields the state does not hold survive. A view field added
  // to the preferences needs a line both here and in apply_preferences, or it would be lost on
  // load or on save.
  core::UiPreferences out = base;
  out.host_list_view = host_list_view;
  out.host_sort_mode = static_cast<core::HostSortMode>(host_sort_mode);
  out.known_host_list_view = known_host_list_view;
  // Taken from the UI language setting in core, since the state has no language field of its own.
  out.language = core::ui_language_is_chinese() ? "zh" : "en";
  out.local_sort_key = static_cast<core::FileSortKey>(local_sort_key);
  out.local_sort_ascending = local_sort_ascending;
  out.remote_sort_key = static_cast<core::FileSortKey>(remote_sort_key);
  out.remote_sort_ascending = remote_sort_ascending;
  out.sftp_split = sftp_split;
  out.term_sftp_ratio = term_sftp_ratio;
  return out;
}

bool preferences_differ(const core::UiPreferences& a, const core::UiPreferences& b) {
  // Float equality is what the test wants; not-a-number never equals itself.
  return !(a == b);
}

std::string read_file_trimmed(const std::string& path) {
  // A file that cannot be opened and a file holding nothing but line ends both give an empty text,
  // so callers cannot tell them apart.
  std::string text;
  // Binary mode keeps the bytes as stored on platforms where text mode would translate line ends.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return text;
  char chunk[4096];
  // fread returns 0 at the end of the file and on a read error alike, so an error part way through
  // yields the bytes read so far.
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  std::fclose(file);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // Only the end was trimmed: "a\r\nb\r\n\n" becomes "a\r\nb", and trailing spaces or tabs stay.
  return text;
}

// Row positions count from 0, and inserting a row shifts all those after it. A row's page comes
// from its section, not its position: transfer rows sit at 23 and again at 29 to 34, with the
// hidden rows 24 to 28 between them. Limits named in the descriptions, such as 8–40 for the font
// size, are display text and are not checked here.
std::vector<SettingRow> make_settings_table() {
  constexpr int terminal = kSectionTerminal;
  constexpr int appearance = kSectionAppearance;
  constexpr int transfers = kSectionTransfers;
  constexpr int session_log = kSectionSessionLog;
  constexpr int scrolling = kSectionScrolling;
  constexpr int hidden = kSectionHidden;
  return {
      toggle_row("自动补全", false, terminal, "BETA · 输入路径时自动补全"),
      toggle_row("自动重新连接", true, terminal, "连接断开后自动重试"),
      toggle_row("引入 Shell 历史记录", true, terminal),
      toggle_row("选中文本复制 & 右键粘贴", false, terminal),
      toggle_row("终端铃声", false, terminal),
      toggle_row("关键词高亮", true, terminal, "error/success/IP/URL 等关键信息着色"),
      toggle_row("将 Alt 键映射为 Meta 键", true, terminal, "Alt+字母发送 ESC 前缀"),
      toggle_row("粗体文字更明亮", false, terminal),
      toggle_row("原生 SSH 引擎", false, terminal, "使用内置 libssh2 引擎"),
      text_row("终端仿真类型", "xterm-256color", terminal),
      text_row("默认端口", "22", terminal),
      text_row("默认用户", "root", terminal),
      // No account service of our own: the user enters one or leaves it empty.
      text_row("同步服务器", "", terminal, "账号登录与数据同步的服务器地址"),
      toggle_row("深色模式", false, appearance, "整个应用切换为深色主题"),
      text_row("终端字体大小", "14", appearance, "实时调整终端字号（8–40）"),
      text_row("界面字号", "14", appearance, "实时调整应用界面字号（11–20）"),
      toggle_row("平滑滚动", true, scrolling, "启用流畅滚动：快速滚动时平滑滚屏，不再一下跳一屏"),
      toggle_row("反转滚动", false, scrolling, "反转滚轮方向（仅鼠标滚轮，触控板不受影响）"),
      slider_row("最短步长", "3.0", "控制单次滚动的最短距离（每格滚动的行数）", 1.0f, 10.0f, 0.1f,
                 1),
      slider_row("速度增益", "2.00", "控制持续滚动的跟踪速度增益，越大快滚越快", 1.0f, 5.0f, 0.05f,
                 2),
      slider_row("持续时间", "3.00", "控制滚动的缓动持续时间，越大滚动越绵", 1.0f, 10.0f, 0.05f, 2),
      toggle_row("自动记录会话日志", false, session_log, "连接时自动把输出存为纯文本日志"),
      text_row("会话日志目录", core::resolve_session_log_dir(), session_log,
               "日志文件按 主机-时间.log 命名"),
      text_row("ZMODEM 下载目录", core::resolve_download_dir(), transfers,
               "远端 sz 发送的文件自动保存到此目录"),
      text_row("终端主题", "0", hidden),
      text_row("终端字型", "", hidden),
      text_row("界面字型", "", hidden),
      text_row("账号邮箱", "", hidden),
      text_row(core::kAccountTokenLabel, "", hidden),
      toggle_row("断点续传", true, transfers, "从中断点恢复传输"),
      text_row("并发传输数", "3", transfers),
      text_row("分块连接数", "4", transfers,
               "≥10MB 单文件的并行连接数；1 = 单连接（带宽被服务器限速时更快）"),
      text_row("分块大小 (KB)", "1024", transfers, "传输流水线缓冲；高延迟链路可调到 2048–4096"),
      text_row("重试次数", "3", transfers),
      text_row("传输限速 (KB/s)", "0", transfers, "每个传输连接的速率上限；0 = 不限速"),
  };
}

std::string forward_row_text(const ssh::ForwardRule& rule) {
  // The listening port comes first and the target after the arrow, so the local and remote cases
  // swap which side of the rule they read. The listening address is not shown.
  switch (rule.kind) {
    case core::ForwardKind::Local:
      return std::to_string(rule.local_port) + " → " +
             core::host_and_port(rule.remote_host, rule.remote_port);
    case core::ForwardKind::Remote:
      return std::to_string(rule.remote_port) + " → " +
             core::host_and_port(rule.local_host, rule.local_port);
    // Any kind other than the two above lands here and is labelled SOCKS5, so a new kind needs its
    // own case.
    default: return std::to_string(rule.local_port) + " (SOCKS5)";
  }
}

UiShellState make_demo_shell_state(const std::vector<ssh::ForwardRule>& forward_rules) {
  UiShellState s;
  struct DemoHost {
    const char* title;
    const char* user;
    const char* address;
  };
  const DemoHost hosts[] = {{"prod-web-01", "root", "10.0.0.1"},
                            {"db-主库", "root", "10.0.0.5"},
                            {"staging-7", "deploy", "10.0.0.7"},
                            {"你好 backup", "backup", "10.0.0.9"}};
  for (const DemoHost& h : hosts) {
    core::SessionItem row;
    row.title = h.title;
    row.subtitle = std::string(h.user) + "@" + h.address + ":22";
    row.port = 22;
    row.protocol = "ssh";
    s.hosts.push_back(std::move(row));
  }
  // Index into the rows just added, counted from 0: the second host, "db-主库".
  s.selected_host = 1;
  s.page = UiPage::Hosts;

  s.remote_path = "/var/www/项目";
  s.remote_entries = {demo_entry("..", "—", true),
                      demo_entry("logs", "—", true),
                      demo_entry("index.html", "4.0K", false),
                      demo_entry("配置.json", "1.2K", false),
                      demo_entry("assets", "—", true),
                      demo_entry("README 说明.md", "812", false)};
  // Also counted from 0, with ".." as entry 0, so this selects "index.html"; reordering the
  // listing would move the selection.
  s.selected_remote_entry = 2;

  s.settings = make_settings_table();

  // One row per rule in the same order, so row i describes rule i. With no rules the list stays
  // empty.
  for (const ssh::ForwardRule& rule : forward_rules)
    s.forward_rows.push_back({rule.kind, forward_row_text(rule), false});

  s.snippets = {{"磁盘占用 disk usage", "df -h"},
                {"内存 memory", "free -m"},
                {"进程 top", "top -b -n1 | head -20"},
                {"查日志 tail log", "tail -f /var/log/syslog"}};
  // The second text packs host, outcome and duration into one display string; they are not
  // separate fields.
  s.history = {{"git status", "prod-web-01  ·  ok  ·  12ms"},
               {"docker ps -a", "prod-web-01  ·  ok  ·  88ms"},
               {"systemctl restart nginx", "db-主库  ·  exit 1  ·  1.2s"},
               {"ls -la /var/www/项目", "db-主库  ·  ok  ·  5ms"}};
  s.known_hosts = {
      {"10.0.0.1", "ssh-ed25519"}, {"10.0.0.5", "ssh-rsa"}, {"github.com", "ecdsa-sha2-nistp256"}};
  s.status_text = "未连接 — 选择会话连接  ·  Not connected";
  return s;
}

}  // namespace korvel::app
