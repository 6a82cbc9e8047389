// The host editor's model operations: opening it on a new, saved or copied
// host, filling it with the stored form, moving between fields and tabs,
// submitting and closing.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/core/text_util.h"
#include "app/core/ui_language.h"
#include "ui/dialogs/host_editor.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

namespace {

// The text before the first "@"; empty without one.

const char* copy_suffix() { return core::ui_language_is_chinese() ? " 副本" : " copy"; }

// The sign test comes first, so -1, which stands for "no row" throughout this model, is refused
// before callers cast the index to size_t.
bool valid_row(const UiShellState& state, std::int32_t row) {
  return row >= 0 && row < static_cast<std::int32_t>(state.hosts.size());
}

// Finds a host by id (or, for a row without one, keeps the old position while it
// still addresses a saved row); -1 when it is gone.
std::int32_t find_host(const UiShellState& state, const std::string& id, std::int32_t old) {
  // An id decides alone: when it has vanished the answer is -1 and never the old position, where a
  // different host may have moved in.
  if (!id.empty()) {
    for (std::size_t i = 0; i < state.hosts.size(); ++i)
      if (state.hosts[i].id == id) return static_cast<std::int32_t>(i);
    return -1;
  }
  return valid_row(state, old) && state.hosts[static_cast<std::size_t>(old)].saved ? old : -1;
}

// Empty text passes as "not filled in". At most five digits keep the value at 99999 or below, so
// it cannot overflow: "22" and "00022" pass, "0", "65536" and "-1" fail.
bool port_text_ok(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() > 5) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

// Text left in the port field of a disabled jump host or an unused proxy does not block the form.
// `message` is written only on failure.
bool host_draft_ports_valid(const HostDraft& d, std::string& message) {
  const bool no_proxy = d.proxy_type.empty() || d.proxy_type == "none";
  if (port_text_ok(d.port) && (!d.jump_enabled || port_text_ok(d.jump_port)) &&
      (no_proxy || port_text_ok(d.proxy_port)))
    return true;
  message = core::ui_language_is_chinese() ? "端口须为 1 到 65535 之间的数字"
                                           : "Ports must be numbers from 1 to 65535";
  return false;
}

bool host_draft_host_valid(const HostDraft& d, std::string& message) {
  // Only the server part counts: an SMB host may name a share after a slash,
  // and a share name may hold blanks.
  const std::string server = d.host.substr(0, d.host.find_first_of("/\\"));
  // With no slash the whole text is the server. "/share" leaves nothing before the slash and
  // counts as blank, although the host text itself is not empty.
  bool blank = server.empty();
  // The cast matters where char is signed: bytes of a UTF-8 name would be negative there and pass
  // for control characters.
  for (const char c : server) blank = blank || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  // A port written after the address ("[::1]:2222", "host:22") would be taken
  // for a part of the name and never resolve; a bare IPv6 address has two
  // colons or more.
  const bool bracketed = !server.empty() && server.front() == '[';
  // A bracketed address must end in "]" and hold at least one character: "[::1]" passes,
  // "[::1]:2222" ends in "2" and "[]" is too short. Without a leading "[" no bracket may occur at
  // all.
  const bool bad_brackets = bracketed ? server.back() != ']' || server.size() < 3
                                      : server.find_first_of("[]") != std::string::npos;
  const bool port_suffix = !bracketed && std::count(server.begin(), server.end(), ':') == 1;
  const bool chinese = core::ui_language_is_chinese();
  // Tested first so that the most specific message wins: "me@host:22" also has a port suffix, but
  // is told about the user name.
  if (server.find('@') != std::string::npos) {
    message = chinese ? "用户名请填在认证页的用户名栏，不要写在主机里"
                      : "Enter the user name on the Authentication tab, not in the host";
  } else if (blank) {
    message =
        chinese ? "主机地址不能为空，也不能包含空格" : "The host cannot be empty or contain spaces";
  } else if (bad_brackets || port_suffix) {
    message = chinese ? "主机请填写名称或地址，端口请填在端口栏"
                      : "Enter only a name or address as the host; the port goes in the Port field";
  } else {
    return true;
  }
  return false;
}

// Resets what an earlier sheet left behind. Index -1 with an empty id marks a host that is not
// stored yet, which submit_host_editor turns into an add instead of a save.
void UiShellModel::begin_new_host() {
  state.host_editor_notice.clear();
  state.host_editor_connect_after_save = false;
  pending_reveal_password = false;
  state.host_editor_open = true;
  state.host_editor_index = -1;
  state.host_editor_host_id.clear();
  state.host_editor_tab = 0;
  state.host_editor_scroll = 0;
  state.host_editor_focus = 0;
  state.host_password_revealed = false;
  duplicate_host_pending = false;
  state.host_form = HostDraft{};
  caret_to_end();
}

// Opens the sheet at once with what the row itself holds; the stored form replaces this
// provisional draft later through apply_loaded_draft. A row that is out of range or not saved
// leaves the editor as it was.
void UiShellModel::begin_edit_host(std::int32_t row) {
  if (!valid_row(state, row) || !state.hosts[static_cast<std::size_t>(row)].saved) return;
  const core::SessionItem& item = state.hosts[static_cast<std::size_t>(row)];
  pending_reveal_password = false;
  state.host_editor_notice.clear();
  state.host_editor_connect_after_save = false;
  state.host_editor_open = true;
  state.host_editor_index = row;
  state.host_editor_host_id = item.id;
  state.host_editor_tab = 0;
  state.host_editor_scroll = 0;
  state.host_editor_focus = 0;
  state.host_password_revealed = false;
  duplicate_host_pending = false;
  HostDraft draft;
  draft.name = item.title;
  std::string shown_host;
  long long shown_port = 0;
  core::split_address(item.subtitle, draft.username, shown_host, shown_port);
  // The row's own host wins over the one parsed from the subtitle; the user name comes from the
  // subtitle alone.
  draft.host = item.host.empty() ? shown_host : item.host;
  if (item.port > 0) {
    draft.port = std::to_string(item.port);
  } else {
    draft.port = shown_port > 0 ? std::to_string(shown_port) : "22";
  }
  state.host_form = std::move(draft);
  caret_to_end();
  pending_load_host_draft = row;
}

// Unlike editing, this accepts a row that is not saved, and it requests no stored form: only name,
// user name and host are carried over.
void UiShellModel::begin_new_ssh_host_from(std::int32_t row) {
  if (!valid_row(state, row)) return;
  const core::SessionItem item = state.hosts[static_cast<std::size_t>(row)];
  // Must run before the fields are filled, because it replaces the whole form with an empty draft.
  begin_new_host();
  state.host_form.name = item.title + "-SSH";
  std::string shown_host;
  long long shown_port = 0;
  core::split_address(item.subtitle, state.host_form.username, shown_host, shown_port);
  state.host_form.host = item.host.empty() ? shown_host : item.host;
  // The source row's port is not carried over, since it belongs to that row's own protocol.
  state.host_form.port = "22";
  state.host_form.protocol = "ssh";
  field_edit = TextEditState{};
}

// A copy is an edit turned into a new host: begin_edit_host fills the form and requests the stored
// form of the source row, then index and id are dropped so that submitting adds a host.
void UiShellModel::duplicate_host(std::int32_t row) {
  begin_edit_host(row);
  if (!state.host_editor_open || state.host_editor_index != row) return;
  state.host_editor_index = -1;
  state.host_editor_host_id.clear();
  // Set after begin_edit_host, which clears it. It tells apply_loaded_draft that the form on its
  // way belongs to a copy.
  duplicate_host_pending = true;
  state.host_form.name += copy_suffix();
  caret_to_end();
}

void UiShellModel::apply_loaded_draft(const HostDraft& draft) {
  const std::int32_t focus = state.host_editor_focus;
  state.host_form = draft;
  state.host_password_revealed = false;
  state.host_editor_focus = focus;
  if (duplicate_host_pending) {
    duplicate_host_pending = false;
    state.host_editor_index = -1;
    state.host_editor_host_id.clear();
    // The stored form has just overwritten the provisional name, so the suffix is added again and
    // not doubled: "web copy" became "web", and is "web copy" once more.
    state.host_form.name += copy_suffix();
  }
  caret_to_end();
}

void UiShellModel::set_host_editor_tab(std::int32_t tab) {
  state.host_editor_tab = tab;
  state.host_editor_scroll = 0;
  state.host_password_revealed = false;
  const std::vector<std::int32_t> ids = host_editor_field_ids(state.host_form, tab);
  // A tab without fields gets focus -1, which host_next_field treats as standing before the first
  // or after the last field.
  state.host_editor_focus = ids.empty() ? -1 : ids.front();
  caret_to_end();
}

void UiShellModel::focus_host_field(std::int32_t field) {
  state.host_editor_focus = field;
  caret_to_end();
}

void UiShellModel::host_next_field(int step) {
  const std::vector<std::int32_t> ids =
      host_editor_field_ids(state.host_form, state.host_editor_tab);
  if (ids.empty()) return;
  const std::size_t n = ids.size();
  const bool back = step < 0;
  // Not on a field of this tab: forward starts at the first, back at the last.
  std::size_t next = back ? n - 1 : 0;
  // Wraps at both ends. With three fields, back from 0 gives (0 + 3 - 1) % 3 = 2 and forward from
  // 2 gives 0; adding n first keeps the unsigned index from going below zero.
  for (std::size_t i = 0; i < n; ++i)
    if (ids[i] == state.host_editor_focus) next = back ? (i + n - 1) % n : (i + 1) % n;
  state.host_editor_focus = ids[next];
  caret_to_end();
}

void UiShellModel::set_host_key_path(std::int32_t which, const std::string& path) {
  if (which == 1) {
    state.host_form.key_path = path;
    state.host_editor_focus = 5;
  } else if (which == 2) {
    state.host_form.jump_key_path = path;
    state.host_editor_focus = 15;
  } else {
    return;
  }
  caret_to_end();
}

// Only records the request: the form stays in place until take_add_host or take_save_host moves it
// out. A refused form keeps the sheet open with its text intact.
void UiShellModel::submit_host_editor() {
  if (state.host_form.host.empty()) return;
  // A host that can never resolve is refused here rather than at every connect.
  std::string message;
  if (!host_draft_host_valid(state.host_form, message)) {
    set_host_editor_notice(message, false);
    // Switching tabs moves the focus to that tab's first field, so the host field is focused
    // afterwards.
    if (state.host_editor_tab != 0) set_host_editor_tab(0);
    focus_host_field(1);
    return;
  }
  // The store keeps 16 bits: 65536 would silently become port 0.
  if (!host_draft_ports_valid(state.host_form, message)) {
    set_host_editor_notice(message, false);
    return;
  }
  if (state.host_form.name.empty()) state.host_form.name = state.host_form.host;
  if (state.host_editor_index < 0) {
    pending_add_host = true;
  } else {
    pending_save_host = true;
    pending_save_host_index = state.host_editor_index;
  }
  // Closed by hand because close_host_editor would wipe a revealed password from the form before
  // it is taken, and would reset host_editor_connect_after_save.
  state.host_editor_open = false;
  state.host_password_revealed = false;
  pending_reveal_password = false;
}

void UiShellModel::close_host_editor() {
  // A password shown by a reveal leaves the form with the sheet.
  if (state.host_password_revealed) state.host_form.password.clear();
  state.host_editor_notice.clear();
  state.host_editor_connect_after_save = false;
  state.host_editor_open = false;
  // Cleared only after the test above has read it.
  state.host_password_revealed = false;
  pending_reveal_password = false;
}

void UiShellModel::set_host_editor_notice(const std::string& text, bool credential_request) {
  state.host_editor_notice = text;
  // A later notice in the same sheet (a refused port, a failed key import)
  // keeps it asking for the credential; only an opening clears the mode.
  if (credential_request) state.host_editor_connect_after_save = true;
}

// copy_ping_texts skips empty texts, so an old latency would stay on its row until a new result
// arrives.
void UiShellModel::clear_host_latency() {
  for (core::SessionItem& row : state.hosts) row.latency.clear();
}

void UiShellModel::replace_host(std::int32_t index, const core::SessionItem& item) {
  if (!valid_row(state, index)) return;
  state.hosts[static_cast<std::size_t>(index)] = item;
  state.selected_host = index;
}

// Re-finds, after the rows have changed, the host each open view refers to. If row 0 goes, a host
// edited at row 2 is followed to row 1; a view whose host is gone closes instead of acting on its
// neighbour.
void UiShellModel::remap_host_views() {
  // A new host or a copy has index -1 and no row to lose, so its sheet stays open.
  if (state.host_editor_open && state.host_editor_index >= 0) {
    const std::int32_t now = find_host(state, state.host_editor_host_id, state.host_editor_index);
    if (now < 0) {
      close_host_editor();
      state.host_editor_index = -1;
    } else {
      state.host_editor_index = now;
    }
  }
  if (state.host_menu_open) {
    state.host_menu_host = find_host(state, state.host_menu_host_id, state.host_menu_host);
    if (state.host_menu_host < 0) state.host_menu_open = false;
  }
  if (state.delete_host_confirm_open) {
    state.delete_host_index = find_host(state, state.delete_host_id, state.delete_host_index);
    if (state.delete_host_index < 0) state.delete_host_confirm_open = false;
  }
  if (pending_host_reconnect.host >= 0) {
    pending_host_reconnect.host =
        find_host(state, pending_host_reconnect.host_id, pending_host_reconnect.host);
    if (pending_host_reconnect.host < 0) pending_host_reconnect = PendingHostReconnect{};
  }
}

// Hands the submitted form over once. The exchange leaves an empty draft behind, so no password
// remains in the model's form; without a pending request `draft` is untouched.
bool UiShellModel::take_add_host(HostDraft& draft) {
  if (!pending_add_host) return false;
  pending_add_host = false;
  draft = std::exchange(state.host_form, HostDraft{});
  return true;
}

bool UiShellModel::take_save_host(std::int32_t& index, HostDraft& draft) {
  if (!pending_save_host) return false;
  pending_save_host = false;
  // Uses the index recorded at submission, not the editor's own, and resets it so that it cannot
  // serve a second save.
  index = std::exchange(pending_save_host_index, -1);
  draft = std::exchange(state.host_form, HostDraft{});
  state.host_editor_index = -1;
  return true;
}

}  // namespace korvel::ui
