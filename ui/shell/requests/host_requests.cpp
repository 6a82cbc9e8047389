// The saved-host requests of the frame loop and the known_hosts removal.

#include "ui/shell/requests/host_requests.h"
#include "ui/shell/requests/key_requests.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/core/known_hosts_list.h"
#include "app/core/store_io.h"
#include "app/core/text_util.h"
#include "app/core/ui_language.h"
#include "native/system_tools.h"
#include "platform/data_protect.h"
#include "platform/fs.h"
#include "ssh/known_hosts.h"
#include "ui/screens/list_pages.h"
#include "ui/shell/file_choice.h"

namespace korvel::ui {

namespace {

const char* pick(const char* en, const char* zh) {
  return core::ui_language_is_chinese() ? zh : en;
}

bool connect_running(const HostRequestContext& c) {
  return c.connect_running && c.connect_running->load();
}

// [SECTION] known_hosts

// HMAC-SHA1 of one host text under many salts: the MAC object is fetched once
// per removal, not once per hashed line.
class HostHasher {
 public:
  explicit HostHasher(std::string_view host) : host_(host) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_) ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx_ && !EVP_MAC_CTX_set_params(ctx_, params)) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~HostHasher() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  HostHasher(const HostHasher&) = delete;
  HostHasher& operator=(const HostHasher&) = delete;

  // "|1|salt|hash": true when HMAC-SHA1(salt, host) equals hash.
  bool matches(std::string_view field) {
    if (!ctx_ || field.substr(0, 3) != "|1|") return false;
    const std::size_t bar = field.find('|', 3);
    if (bar == std::string_view::npos) return false;
    if (!platform::base64_decode(field.substr(3, bar - 3), salt_) ||
        !platform::base64_decode(field.substr(bar + 1), hash_))
      return false;
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t out_len = 0;
    if (!EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(salt_.data()), salt_.size(),
                      nullptr) ||
        !EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(host_.data()), host_.size()) ||
        !EVP_MAC_final(ctx_, out, &out_len, sizeof out))
      return false;
    return out_len == hash_.size() && std::memcmp(out, hash_.data(), out_len) == 0;
  }

 private:
  std::string_view host_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string salt_, hash_;
};

// Whether a line (without its CR) holds an entry of `host`.
bool line_names_host(std::string_view line, std::string_view host, HostHasher& hasher) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] == '#' || line[start] == '@') return false;
  const std::size_t end = line.find_first_of(" \t", start);
  if (end == std::string_view::npos) return false;  // no key: not an entry
  const std::string_view field = line.substr(start, end - start);
  // "(hashed)" is the one row that stands for every hashed entry, of many
  // hosts; it names none of them, so it removes none (the page refuses it as a
  // target). A hashed entry goes only with the host whose name it hides.
  if (field[0] == '|') return hasher.matches(field);
  std::size_t pos = 0;
  while (pos <= field.size()) {
    const std::size_t comma = field.find(',', pos);
    const std::size_t stop = comma == std::string_view::npos ? field.size() : comma;
    if (field.substr(pos, stop - pos) == host) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

void reload_known_hosts(UiShellModel& model) {
  UiShellState& s = model.state;
  // The selection is an index into the rows the page shows (those matching the
  // search text). It follows its host into the new list: kept as an index, it
  // lit up another host once a row above it was removed, and a row past the
  // end of a shorter list whatever a later, longer file put there.
  std::string selected_host;
  std::int32_t shown = 0;
  for (const core::ListItem& row : s.known_hosts) {
    if (!filter_known_hosts_match(row, s.known_host_query)) continue;
    if (shown++ == s.known_host_selected) {
      selected_host = row.title;
      break;
    }
  }
  std::vector<core::ListItem> rows;
  std::string error;
  core::load_known_hosts(rows, error);
  s.known_hosts = std::move(rows);
  s.known_host_selected = -1;
  if (selected_host.empty()) return;
  shown = 0;
  for (const core::ListItem& row : s.known_hosts) {
    if (!filter_known_hosts_match(row, s.known_host_query)) continue;
    if (row.title == selected_host) {
      s.known_host_selected = shown;
      return;
    }
    ++shown;
  }
}

// [SECTION] Following the reloaded host list

// Each row of `before` -> the position of the same host in `after`, by id (the
// k-th row with an id goes to the k-th row with that id), -1 when it is gone.
std::vector<std::int32_t> follow_rows(const std::vector<core::SessionItem>& before,
                                      const std::vector<core::SessionItem>& after) {
  std::unordered_map<std::string, std::vector<std::int32_t>> positions;
  for (std::size_t i = 0; i < after.size(); ++i)
    positions[after[i].id].push_back(static_cast<std::int32_t>(i));
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<std::int32_t> map(before.size(), -1);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!before[i].saved) continue;  // a demonstration row has no saved host
    const auto p = positions.find(before[i].id);
    const std::size_t k = seen[before[i].id]++;
    if (p != positions.end() && k < p->second.size()) map[i] = p->second[k];
  }
  return map;
}

bool same_ids(const std::vector<core::SessionItem>& a, const std::vector<core::SessionItem>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const core::SessionItem& x, const core::SessionItem& y) {
                      return x.saved == y.saved && x.id == y.id;
                    });
}

// The host callbacks reload their shared host list from the sessions file, and
// a connect, edit or delete names its host by row index in that list. The file
// may have changed behind the window (another running copy of the program, an
// edit by hand): the rows must then become that list again, with every index
// that tabs and views hold moved to its host, or the next delete would remove
// another host than the one the person confirmed.
void follow_saved_hosts(HostRequestContext& c) {
  if (!c.options.on_reload_sessions) return;
  std::vector<core::SessionItem> rows = c.options.on_reload_sessions();
  if (same_ids(c.model.state.hosts, rows)) return;
  const std::vector<std::int32_t> map = follow_rows(c.model.state.hosts, rows);
  take_reloaded_hosts(c.model, c.tabs, c.remote_dirs, c.ping, std::move(rows), map);
}

}  // namespace

void take_reloaded_hosts(UiShellModel& m, std::vector<std::unique_ptr<TerminalTab>>* tabs,
                         std::unordered_map<std::int32_t, std::string>* remote_dirs,
                         PingShared* ping, std::vector<core::SessionItem> rows,
                         const std::vector<std::int32_t>& map) {
  if (tabs) {
    for (auto& tab : *tabs) {
      tab->saved_host = remap_host_index(map, tab->saved_host);
      if (tab->saved_host < 0) {
        tab->reconnect_pending = false;
        tab->reconnect_attempts = 0;
      }
    }
  }
  if (remote_dirs) {
    std::unordered_map<std::int32_t, std::string> moved;
    for (auto& [row, dir] : *remote_dirs) {
      const std::int32_t now = remap_host_index(map, row);
      if (now >= 0) moved.emplace(now, std::move(dir));
    }
    *remote_dirs = std::move(moved);
  }
  const std::int32_t selected = remap_host_index(map, m.state.selected_host);
  const std::int32_t snippet = remap_host_index(map, m.state.snippet_run_host);
  m.set_hosts(std::move(rows));
  m.state.selected_host = selected;
  m.state.snippet_run_host = snippet;
  m.state.snippet_run_host_key =
      snippet >= 0 ? host_identity_key(m.state.hosts[static_cast<std::size_t>(snippet)]) : "";
  m.remap_host_views();
  if (ping) rebuild_ping_targets(m, *ping);
}

namespace {

// [SECTION] The requests

void import_known_hosts(HostRequestContext& c) {
  if (!c.model.take_import_known_hosts()) return;
  reload_known_hosts(c.model);
  const std::string n = std::to_string(c.model.state.known_hosts.size());
  c.model.set_status(core::ui_language_is_chinese()
                         ? "已从 ~/.ssh/known_hosts 导入 " + n + " 台主机"
                         : "Imported " + n + " hosts from ~/.ssh/known_hosts");
}

void remove_known_host(HostRequestContext& c) {
  const std::string host = c.model.take_remove_known_host();
  if (host.empty()) return;
  const std::int32_t removed = remove_known_host_entries(known_hosts_removal_path(), host);
  if (removed > 0) reload_known_hosts(c.model);
  const std::string n = std::to_string(removed);
  c.model.set_status(core::ui_language_is_chinese() ? "已删除 " + host + " 的 " + n + " 条记录"
                                                    : "Removed " + n + " entries for " + host);
}

void import_sessions_from(HostRequestContext& c, std::int32_t kind, const std::string& path);

void import_sessions(HostRequestContext& c) {
  const std::int32_t kind = c.model.take_import_sessions();
  if (kind < 0 || connect_running(c)) return;
  static const char* const kTitles[6][2] = {
      {"", ""},
      {"Choose a PuTTY registry export (.reg)", "选择 PuTTY 的注册表导出文件（.reg）"},
      {"Choose an Xshell session (.xsh)", "选择 Xshell 会话文件（.xsh）"},
      {"Choose a SecureCRT session (.ini)", "选择 SecureCRT 会话文件（.ini）"},
      {"Choose your MobaXterm.ini", "选择 MobaXterm.ini 配置文件"},
      {"Choose Quillmere sessions.json", "选择 Quillmere 的 sessions.json"}};
  if (kind == 0) {
    import_sessions_from(c, kind, native::find_home_dir() + "/.ssh/config");
  } else if (kind >= 1 && kind <= 5) {
    const std::string title = pick(kTitles[kind][0], kTitles[kind][1]);
    if (c.choose_file) {
      const std::string path = c.choose_file(title, "");
      if (!path.empty()) import_sessions_from(c, kind, path);
      return;
    }
    // The path may come in a later frame (the window's own path field): the
    // context is made again then from what outlives this frame.
    UiShellModel* model = &c.model;
    const UiShellWindowOptions* options = &c.options;
    PingShared* ping = c.ping;
    const std::atomic<bool>* running = c.connect_running;
    ask_for_file(
        c.model, title, "", [model, options, ping, running, kind](const std::string& path) {
          HostRequestContext later(*model, *options);
          later.ping = ping;
          later.connect_running = running;
          if (connect_running(later)) {
            later.model.set_status(
                pick("Connection is running; import again shortly", "连接仍在进行，请稍后再导入"));
            return;
          }
          import_sessions_from(later, kind, path);
        });
  } else {
    import_sessions_from(c, kind, std::string());
  }
}

void import_sessions_from(HostRequestContext& c, std::int32_t kind, const std::string& path) {
  std::vector<core::SessionItem> rows;
  std::string error, notice;
  const int count = c.options.on_import_sessions
                        ? c.options.on_import_sessions(kind, path, rows, error, notice)
                        : -1;
  if (count < 0) {
    c.model.set_status(std::string(pick("Import failed: ", "导入失败：")) + error);
    std::fprintf(stderr, "[ui-shell-window] import: %s\n", error.c_str());
    return;
  }
  if (count >= 1) {
    for (const core::SessionItem& row : rows) c.model.append_host(row);
    if (c.ping) rebuild_ping_targets(c.model, *c.ping);
    follow_saved_hosts(c);
    const std::string n = std::to_string(count);
    c.model.set_status(core::ui_language_is_chinese() ? "已导入 " + n + " 台主机"
                                                      : "Imported " + n + " host(s)");
  } else {
    c.model.set_status(pick("No new hosts to import (all exist or file empty)",
                            "没有可导入的新主机（已存在或文件为空）"));
  }
  if (!notice.empty()) c.model.set_status(notice);
}

// The host editor's key file is imported by the key requests; its password
// reveal is the window's PasswordReveal.
void editor_key_import(HostRequestContext& c) { handle_host_key_import(c.model); }

void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

void wipe_secrets(HostDraft& draft) {
  wipe(draft.password);
  wipe(draft.passphrase);
}

// After a successful add the rows are read back from the store when possible,
// so the new row carries its id and protocol; otherwise it is built from the draft.
void add_host(HostRequestContext& c) {
  HostDraft draft;
  if (!c.model.take_add_host(draft)) return;
  std::string message;
  bool ok = false;
  if (connect_running(c)) {
    message = pick("Connection is running; save again shortly", "连接仍在进行，请稍后再次保存");
  } else {
    ok = !c.options.on_add_host || c.options.on_add_host(draft, message);
  }
  if (!ok) {
    // The form comes back as it was submitted, password included: a save
    // refused while a connect runs must not cost the person what they typed.
    c.model.begin_new_host();
    c.model.state.host_form = draft;
    wipe_secrets(draft);
    c.model.set_host_editor_notice(message, false);
    c.model.set_status(message);
    return;
  }
  wipe_secrets(draft);
  std::vector<core::SessionItem> reloaded;
  if (c.options.on_reload_sessions) reloaded = c.options.on_reload_sessions();
  const bool demo = std::any_of(c.model.state.hosts.begin(), c.model.state.hosts.end(),
                                [](const core::SessionItem& r) { return !r.saved; });
  if (!reloaded.empty() && demo) {
    // A list of demonstration rows gives way to the saved hosts.
    c.model.set_hosts(std::move(reloaded));
    c.model.state.selected_host = static_cast<std::int32_t>(c.model.state.hosts.size()) - 1;
    c.model.remap_host_views();
  } else if (!reloaded.empty()) {
    // The new host is the last of the file; rows that changed behind the
    // window besides are taken over below.
    c.model.append_host(reloaded.back());
  } else {
    core::SessionItem row = session_item_from_draft(draft);
    row.saved = true;
    c.model.append_host(row);
  }
  if (c.ping) rebuild_ping_targets(c.model, *c.ping);
  if (!reloaded.empty() && !demo) follow_saved_hosts(c);
}

void load_host_draft(HostRequestContext& c) {
  const std::int32_t index = c.model.take_load_host_draft();
  if (index < 0 || !c.options.on_load_host_draft) return;
  HostDraft draft;
  if (c.options.on_load_host_draft(index, draft)) c.model.apply_loaded_draft(draft);
}

void save_host(HostRequestContext& c) {
  std::int32_t index = -1;
  HostDraft draft;
  if (c.model.take_save_host(index, draft)) {
    std::string message;
    bool ok = false;
    if (connect_running(c)) {
      message = pick("Connection or sync is running; save again shortly",
                     "连接或同步仍在进行，请稍后再次保存");
    } else {
      ok = !c.options.on_edit_host || c.options.on_edit_host(index, draft, message);
    }
    UiShellModel::PendingHostReconnect& pending = c.model.pending_host_reconnect;
    if (ok) {
      core::SessionItem row = session_item_from_draft(draft);
      const auto count = static_cast<std::int32_t>(c.model.state.hosts.size());
      if (index >= 0 && index < count) {
        const core::SessionItem& old = c.model.state.hosts[static_cast<std::size_t>(index)];
        row.id = old.id;
        row.saved = old.saved;
      }
      c.model.replace_host(index, row);
      if (c.ping) rebuild_ping_targets(c.model, *c.ping);
      const bool waiting = index >= 0 && index == pending.host;
      follow_saved_hosts(c);  // may move the host, and the pending reconnect with it
      if (waiting) {
        bool tab_open = false;
        if (c.tabs)
          for (const auto& tab : *c.tabs) tab_open = tab_open || tab->id == pending.tab_id;
        if (pending.host >= 0 && tab_open && !connect_running(c) && c.reconnect_tab)
          c.reconnect_tab(pending.tab_id, pending.host, pending.file_channel);
        pending = UiShellModel::PendingHostReconnect{};
      }
    } else {
      c.model.begin_edit_host(index);
      c.model.pending_load_host_draft = -1;
      c.model.state.host_form = draft;  // as submitted, secrets included
      c.model.set_host_editor_tab(1);
      c.model.set_host_editor_notice(message, index == pending.host);
      c.model.set_status(message);
    }
    wipe_secrets(draft);
  }
  if (!c.model.state.host_editor_open) c.model.pending_host_reconnect = {};
}

void delete_host(HostRequestContext& c) {
  const std::int32_t index = c.model.take_delete_host();
  if (index < 0) return;
  const auto count = static_cast<std::int32_t>(c.model.state.hosts.size());
  if (index >= count || !c.model.state.hosts[static_cast<std::size_t>(index)].saved) return;
  if (connect_running(c)) {
    c.model.set_status(
        pick("Finish connecting before deleting a host", "连接仍在进行，请完成后再删除主机"));
    return;
  }
  std::string error;
  if (c.options.on_delete_host && !c.options.on_delete_host(index, error)) {
    c.model.set_status(error);
    return;
  }
  c.model.remove_host_row(index);
  if (c.tabs) {
    for (auto& tab : *c.tabs) {
      if (tab->saved_host == index) {
        tab->saved_host = -1;
        tab->reconnect_pending = false;
        tab->reconnect_attempts = 0;
      } else if (tab->saved_host > index) {
        --tab->saved_host;
      }
    }
  }
  if (c.remote_dirs) {
    std::unordered_map<std::int32_t, std::string> moved;
    for (auto& [key, dir] : *c.remote_dirs) {
      if (key == index) continue;
      moved.emplace(key > index ? key - 1 : key, std::move(dir));
    }
    *c.remote_dirs = std::move(moved);
  }
  c.model.pending_host_reconnect = {};
  c.model.remap_host_views();
  if (c.ping) rebuild_ping_targets(c.model, *c.ping);
  follow_saved_hosts(c);
  c.model.set_status(pick("Host deleted", "已删除主机"));
}

}  // namespace

std::string known_hosts_removal_path() {
  const char* env = std::getenv("KORVEL_KNOWN_HOSTS");
  if (env && *env) return env;
  return native::find_home_dir() + "/.ssh/known_hosts";
}

std::string remove_known_host_lines(const std::string& text, const std::string& host,
                                    std::int32_t& removed) {
  removed = 0;
  HostHasher hasher(host);
  std::string kept;
  kept.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    const std::string_view raw(text.data() + pos, end - pos);
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line_names_host(line, host, hasher)) {
      ++removed;
    } else {
      kept.append(raw);
      kept += '\n';
    }
    pos = end + 1;
  }
  return kept;
}

std::int32_t remove_known_host_entries(const std::string& path, const std::string& host) {
  std::lock_guard<std::mutex> lock(ssh::known_hosts_mutex);
  std::string text;
  std::string error;
  // A file that cannot be read whole is left as it is: what was read of it
  // would be written back as the whole.
  if (!platform::read_whole_file(path, text, error)) return 0;
  std::int32_t removed = 0;
  const std::string kept = remove_known_host_lines(text, host, removed);
  if (removed > 0 && !core::store_detail::replace_file(path, kept)) return 0;
  return removed;
}

core::SessionItem session_item_from_draft(const HostDraft& d) {
  core::SessionItem row;
  row.title = d.name;
  if (!d.username.empty()) row.subtitle = d.username + "@";
  row.port = d.port_or_default();
  row.subtitle += core::host_and_port(d.host, row.port);
  row.group = d.group;
  row.host = d.host;
  row.protocol = d.protocol.empty() ? "ssh" : d.protocol;
  row.routed = d.jump_enabled || (!d.proxy_type.empty() && d.proxy_type != "none");
  return row;
}

void handle_host_requests(HostRequestContext& c) {
  import_known_hosts(c);
  remove_known_host(c);
  if (c.model.take_refresh_latency() && c.ping) refresh_latency(c.model, *c.ping);
  import_sessions(c);
  editor_key_import(c);
  add_host(c);
  load_host_draft(c);
  save_host(c);
  delete_host(c);
}

}  // namespace korvel::ui
