/*
 * Holds the current interface language and looks up interface texts in it. At startup
 * detect_system_language supplies a guess that pick_startup_language can override with the stored
 * preference and an outside setting; neither changes the current language, which takes effect
 * through set_ui_language. From then on translate_ui_text reads the language anew on each call, so
 * a switch shows in the next lookup, while texts fetched earlier stay as they were.
 */
#include "app/core/ui_language.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvel::core {

namespace {

// Relaxed order is enough throughout: the number stands alone and no other data is published with
// it, as the table is constant.
std::atomic<int> g_language{UiLanguageEnglish};

struct TextPair {
  const char* english;
  const char* chinese;
};

// The position of a row is its text id, so rows must follow the order of the ids and a new one may
// not shift the others. Rows with equal English are not duplicates to merge: "Hosts" differs in
// Chinese between 0 and 17, and "History" between 3 and 68.
constexpr TextPair kTexts[UiTextCount] = {
    {"Hosts", "远程主机"},  // 0
    {"Port Forwarding", "端口转发"},  // 1
    {"Snippets", "代码片段"},  // 2
    {"History", "命令历史"},  // 3
    {"Known Hosts", "已知主机"},  // 4
    {"Settings", "设置"},  // 5
    {"Keychain", "密钥链"},  // 6
    {"WORKSPACES", "工作区"},  // 7
    {"Production", "生产环境"},  // 8
    {"Quick connect: ssh user@hostname -p port", "快速连接：ssh 用户@主机 -p 端口"},  // 9
    {"Connect", "连接"},  // 10
    {"+ New Host", "+ 新建主机"},  // 11
    {"Terminal", "终端"},  // 12
    {"File Transfer", "文件传输"},  // 13
    {"Serial", "串口"},  // 14
    {"Import", "导入"},  // 15
    {"Name", "名称"},  // 16
    {"Hosts", "主机"},  // 17
    {"Session", "会话"},  // 18
    {"Split", "分屏"},  // 19
    {"Connected", "已连接"},  // 20
    {"Not connected", "未连接"},  // 21
    {"Select a host to connect", "选择主机连接"},  // 22
    {"New Host", "新建主机"},  // 23
    {"Edit Host", "编辑主机"},  // 24
    {"Save a connection to reach it in one click.", "保存连接，一键直达。"},  // 25
    {"Update this saved connection.", "更新这个已保存的连接。"},  // 26
    {"Name", "名称"},  // 27
    {"Host / IP", "主机 / IP"},  // 28
    {"Port", "端口"},  // 29
    {"Username", "用户名"},  // 30
    {"Cancel", "取消"},  // 31
    {"Save", "保存"},  // 32
    {"Snippets", "代码片段"},  // 33
    {"History", "命令历史"},  // 34
    {"Known Hosts", "已知主机"},  // 35
    {"Settings", "设置"},  // 36
    {"Port Forwarding", "端口转发"},  // 37
    {"+ Add forward", "+ 新建转发"},  // 38
    {"Connection", "连接"},  // 39
    {"Authentication", "认证"},  // 40
    {"Terminal", "终端"},  // 41
    {"Advanced", "高级"},  // 42
    {"Jump Host", "跳板机"},  // 43
    {"Proxy", "代理"},  // 44
    {"Protocol", "协议"},  // 45
    {"Method", "认证方式"},  // 46
    {"Private key", "私钥路径"},  // 47
    {"Use passphrase", "使用口令短语"},  // 48
    {"Passphrase", "口令短语"},  // 49
    {"Leave blank to keep saved", "留空＝保留已存密码"},  // 50
    {"Use SSH agent", "使用 SSH Agent"},  // 51
    {"Terminal type", "终端类型"},  // 52
    {"Encoding", "编码"},  // 53
    {"Login command", "登录后命令"},  // 54
    {"Group", "分组"},  // 55
    {"Keep-alive (s)", "保活间隔(秒)"},  // 56
    {"Notes", "备注"},  // 57
    {"Enable jump host", "启用跳板机"},  // 58
    {"Jump host / IP", "跳板主机 / IP"},  // 59
    {"Jump port", "跳板端口"},  // 60
    {"Jump username", "跳板用户名"},  // 61
    {"Proxy type", "代理类型"},  // 62
    {"Proxy host", "代理主机"},  // 63
    {"Proxy port", "代理端口"},  // 64
    {"Password", "密码"},  // 65
    {"Public key", "公钥"},  // 66
    {"None", "无"},  // 67
    {"History", "连接历史"},  // 68
    {"Connection history", "连接历史"},  // 69
};

}  // namespace

int get_ui_language() { return g_language.load(std::memory_order_relaxed); }

void set_ui_language(int language) { g_language.store(language, std::memory_order_relaxed); }

void toggle_ui_language() {
  int old = g_language.load(std::memory_order_relaxed);
  // When another thread changes the value first, the failed exchange reloads old and the opposite
  // is worked out again, so two toggles at once cancel out instead of one being lost. The weak
  // form may also fail without a change, which the loop absorbs.
  while (!g_language.compare_exchange_weak(
      old, old == UiLanguageEnglish ? UiLanguageChinese : UiLanguageEnglish,
      std::memory_order_relaxed)) {}
}

int detect_system_language() {
  // The order follows the locale precedence of POSIX, and the first variable that is not empty
  // decides alone: LC_ALL=C with LANG=zh_CN.UTF-8 gives English. When none is set the answer is
  // Chinese.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::strstr(value, "zh") ? UiLanguageChinese : UiLanguageEnglish;
  }
  return UiLanguageChinese;
}

int pick_startup_language(int system_language, const std::string& preference,
                          const char* korvel_lang) {
  // Later assignments win, so korvel_lang beats the preference and the preference beats the
  // system. With a Chinese system, preference "en" and korvel_lang "zh" the result is Chinese. The
  // preference must match exactly, korvel_lang by its first letter; other values change nothing.
  int language = system_language;
  if (preference == "en") language = UiLanguageEnglish;
  if (preference == "zh") language = UiLanguageChinese;
  if (korvel_lang && korvel_lang[0] == 'e') language = UiLanguageEnglish;
  if (korvel_lang && korvel_lang[0] == 'z') language = UiLanguageChinese;
  return language;
}

const char* translate_ui_text(int id) {
  // The check keeps an unknown id from reading outside the table. The returned pointers refer to
  // string literals, so callers never free them.
  if (id < 0 || id >= UiTextCount) return "";
  const TextPair& row = kTexts[id];
  return get_ui_language() == UiLanguageChinese ? row.chinese : row.english;
}

}  // namespace korvel::core
