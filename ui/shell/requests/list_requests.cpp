#include "ui/shell/requests/list_requests.h"

#include "app/core/snippets.h"
#include "app/core/text_util.h"
#include "app/core/ui_language.h"
#include "ui/screens/list_pages.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/text_fields.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_text_edit.h"

#include <algorithm>

namespace korvel::ui {

namespace {

const char* pick(const char* en, const char* zh) {
  return core::ui_language_is_chinese() ? zh : en;
}

// Length of the valid UTF-8 sequence at `i` and its code point, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past
// U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void drop_last_code_point(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.erase(i);
}

TerminalTab* active(ListRequestContext& ctx) {
  if (ctx.active_tab < 0 || static_cast<std::size_t>(ctx.active_tab) >= ctx.tabs.size())
    return nullptr;
  return ctx.tabs[static_cast<std::size_t>(ctx.active_tab)].get();
}

// Types `text` and a line feed into a connected session; nothing otherwise.
void type_into(TerminalTab* tab, const std::string& text) {
  if (!tab || tab->files_tab || !tab->session.is_connected()) return;
  const std::string clean = clean_typed_text(text);
  if (clean.empty()) return;
  tab->session.send_input(clean + "\n");
  // The line feed ends whatever was typed at the prompt before: the shell
  // starts a new one, and the typing hints must not complete the old text there.
  note_typed_text(tab->typed_line, tab->typed_line_valid, clean + "\n");
}

void run_on_host_step(ListRequestContext& ctx) {
  UiShellModel& model = ctx.model;
  const ConnectJob* job = ctx.connect;
  std::int32_t host = -1;
  std::string command;
  if (model.take_run_snippet_on_host(host, command)) {
    // A tab already connected to the host takes the script there and comes to
    // the front; only without one is the host opened for it.
    TerminalTab* open = nullptr;
    for (const auto& t : ctx.tabs) {
      if (t->saved_host == host && !t->files_tab && t->session.is_connected() &&
          !(job && job->holds(t.get()))) {
        open = t.get();
        break;
      }
    }
    if (open) {
      type_into(open, command);
      model.pending_focus_tab = open->id;
    } else if (job && job->running.load()) {
      // The connect request it would leave is dropped while a connect runs.
      model.set_status(pick("A connection is already in progress", "已有连接操作正在进行"));
    } else {
      ctx.host_run = PendingHostRun{std::move(command), host, 0, true};
      model.pending_connect_host = host;
      model.pending_connect_reuse_tab = false;
    }
  }
  PendingHostRun& run = ctx.host_run;
  if (!run.active) return;
  if (run.tab_id == 0) {
    if (model.pending_connect_host == run.host) return;  // the request is not taken yet
    // The window took the request since the last frame and started the
    // connect in the idle active tab or a new tab: the run belongs to that tab
    // alone. No connect of the host means none started, and nothing runs.
    if (job && job->running.load() && !job->file_channel && job->host_index == run.host &&
        job->tab) {
      run.tab_id = job->tab->id;
    } else {
      run = PendingHostRun{};
      return;
    }
  }
  for (const auto& t : ctx.tabs) {
    if (t->id != run.tab_id) continue;
    if (job && job->holds(t.get())) return;  // still connecting
    // Connected: the command goes in. A failed connect runs nothing.
    if (t->session.is_connected()) type_into(t.get(), run.command);
    run = PendingHostRun{};
    return;
  }
  run = PendingHostRun{};  // the tab was closed
}

void forward_steps(ListRequestContext& ctx) {
  UiShellModel& model = ctx.model;
  UiShellState& s = model.state;
  if (ctx.options.on_take_lost_forwards) {
    for (const int lost : ctx.options.on_take_lost_forwards()) {
      if (lost >= 0 && static_cast<std::size_t>(lost) < s.forward_rows.size())
        s.forward_rows[static_cast<std::size_t>(lost)].active = false;
      model.set_status(std::string(pick("Port forward failed: ", "端口转发失败：")) +
                       "SSH session lost");
    }
  }
  const std::int32_t rule = model.take_toggle_forward_rule();
  if (rule >= 0 && ctx.options.on_toggle_forward) {
    bool now_active = false;
    std::string error;
    if (ctx.options.on_toggle_forward(rule, now_active, error)) {
      if (static_cast<std::size_t>(rule) < s.forward_rows.size())
        s.forward_rows[static_cast<std::size_t>(rule)].active = now_active;
    } else {
      // Left silent it would look as if the click did nothing.
      model.set_status(pick("Port forward failed: ", "端口转发失败：") + error);
    }
  }
  ForwardRuleRequest add;
  if (model.take_add_forward_rule(add)) {
    const std::int32_t kind = (add.kind == 0 || add.kind == 1) ? add.kind : 2;
    core::ForwardListRow row;
    row.kind = static_cast<core::ForwardKind>(kind);
    row.text = forward_item_title(kind, add.local_port, add.remote_host, add.remote_port);
    row.active = false;
    s.forward_rows.push_back(row);
    if (ctx.options.on_add_forward)
      ctx.options.on_add_forward(add.kind, add.local_port, add.remote_host, add.remote_port);
    model.set_status(pick("Port-forward rule added", "已添加端口转发规则"));
  }
}

}  // namespace

std::string clean_typed_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      ++i;  // one invalid byte
      continue;
    }
    const bool keep = cp == '\t' || cp == '\n' || cp == '\r' ||
                      (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F));
    if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;  // CR LF: the LF stays
      continue;
    }
    if (keep) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

void run_list_requests(ListRequestContext& ctx) {
  UiShellModel& model = ctx.model;
  const std::string command = model.take_run_command();
  if (!command.empty()) type_into(active(ctx), command);
  run_on_host_step(ctx);

  std::string label, script;
  if (model.take_save_snippet(label, script)) {
    // A row that can never be written (bytes that are no UTF-8, from a Latin-1
    // clipboard say) would make every later snippet save fail too.
    script = core::replace_invalid_utf8(script);
    label = core::replace_invalid_utf8(label);
    // The list was read at start: snippets that another window of the program
    // saved since then would be dropped by this whole-list save.
    std::vector<core::ListItem> rows = model.state.snippets;
    if (core::add_stored_snippet_rows(rows) > 0) model.set_snippet_items(std::move(rows));
    model.state.snippets.push_back(core::ListItem{label, script});
    model.set_status(core::save_snippets(model.state.snippets)
                         ? pick("Snippet saved", "已保存代码片段")
                         : pick("Snippet save failed", "代码片段保存失败"));
  }
  forward_steps(ctx);

  if (const void* wanted = std::exchange(model.pending_focus_log_tab, nullptr)) {
    const auto it = std::find_if(ctx.tabs.begin(), ctx.tabs.end(),
                                 [wanted](const auto& t) { return t.get() == wanted; });
    if (it != ctx.tabs.end()) model.pending_focus_tab = (*it)->id;
    else model.set_status(pick("That session is closed", "该会话已关闭"));
  }
}

// [SECTION] Keyboard of the sheets

namespace {

enum class Owner { None, Snippet, Forward, KnownSearch };

Owner keyboard_owner(const UiShellModel& model) {
  const UiShellState& s = model.state;
  if (model.any_modal_open()) return Owner::None;
  if (s.page == UiPage::Snippets && s.snippet_sheet_open) return Owner::Snippet;
  if (s.page == UiPage::PortForwarding && s.forward_dialog_open) return Owner::Forward;
  if (s.page == UiPage::KnownHosts && s.known_host_search_focused) return Owner::KnownSearch;
  return Owner::None;
}

std::string* forward_field(UiShellState& s) {
  switch (s.forward_focus) {
    case 1: return &s.forward_draft_remote_host;
    case 2: return &s.forward_draft_remote_port;
    default: return &s.forward_draft_local_port;
  }
}

void type_forward(UiShellModel& model, std::string_view typed) {
  UiShellState& s = model.state;
  if (s.forward_draft_kind == 2) s.forward_focus = 0;
  std::string clean;
  for (char c : typed)
    if (c != ' ') clean += c;
  const bool port = s.forward_focus != 1;
  text_edit_insert(model.field_edit, *forward_field(s), clean, port ? 5 : 255, false, port);
}

// One-line fields take the bytes from 0x20 up: a pasted line end or tab
// would sit unseen in the text and make it match nothing.
void append_printable(std::string& field, std::string_view typed) {
  for (char c : typed)
    if (static_cast<unsigned char>(c) >= 32) field += c;
}

void type_snippet(UiShellState& s, std::string_view typed) {
  if (s.snippet_focus == 1) {
    s.snippet_script.append(typed);
    return;
  }
  append_printable(s.snippet_label, typed);
}

}  // namespace

bool route_list_text(UiShellModel& model, const char* typed) {
  UiShellState& s = model.state;
  switch (keyboard_owner(model)) {
    case Owner::Snippet: type_snippet(s, typed); return true;
    case Owner::Forward: type_forward(model, typed); return true;
    case Owner::KnownSearch: append_printable(s.known_host_query, typed); return true;
    case Owner::None: return false;
  }
  return false;
}

bool route_list_key(UiShellModel& model, const SDL_Keysym& key) {
  UiShellState& s = model.state;
  const bool ctrl = (key.mod & KMOD_CTRL) != 0;
  const bool shift = (key.mod & KMOD_SHIFT) != 0;
  switch (keyboard_owner(model)) {
    case Owner::None: return false;
    case Owner::KnownSearch:
      if (key.sym == SDLK_BACKSPACE) drop_last_code_point(s.known_host_query);
      else if (key.sym == SDLK_ESCAPE) {
        s.known_host_query.clear();
        s.known_host_search_focused = false;
      } else if (ctrl && key.sym == SDLK_v) {
        append_printable(s.known_host_query, clipboard_text());
      } else {
        return false;
      }
      return true;
    case Owner::Snippet: {
      std::string& field = s.snippet_focus == 1 ? s.snippet_script : s.snippet_label;
      if (key.sym == SDLK_BACKSPACE) drop_last_code_point(field);
      else if (key.sym == SDLK_TAB) s.snippet_focus = 1 - (s.snippet_focus == 1 ? 1 : 0);
      else if (key.sym == SDLK_ESCAPE) s.snippet_sheet_open = false;
      else if (ctrl && key.sym == SDLK_v) type_snippet(s, clipboard_text());
      // Every other key is the sheet's too: an arrow or Enter left to the
      // page moved the focus off the sheet and pressed what it landed on,
      // which threw the typed snippet away.
      else return !window_chord(key);
      return true;
    }
    case Owner::Forward: {
      if (s.forward_draft_kind == 2) s.forward_focus = 0;
      std::string& field = *forward_field(s);
      TextEditState& edit = model.field_edit;
      text_edit_clamp(edit, field);
      switch (key.sym) {
        case SDLK_TAB:
          // Shift+Tab goes back: two steps on round the three fields.
          s.forward_focus = s.forward_draft_kind == 2
                                ? 0
                                : (s.forward_focus + ((key.mod & KMOD_SHIFT) ? 2 : 1)) % 3;
          edit = TextEditState{};
          edit.caret = static_cast<std::int32_t>(forward_field(s)->size());
          return true;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: model.submit_forward_dialog(); return true;
        case SDLK_ESCAPE: s.forward_dialog_open = false; return true;
        case SDLK_BACKSPACE: text_edit_backspace(edit, field); return true;
        case SDLK_LEFT: text_edit_move_caret(edit, field, -1, shift); return true;
        case SDLK_RIGHT: text_edit_move_caret(edit, field, 1, shift); return true;
        default: break;
      }
      if (window_chord(key)) return false;
      if (!ctrl) return true;  // the sheet's, as in the snippet sheet
      const auto selected = [&] {
        if (edit.anchor < 0 || edit.anchor == edit.caret) return std::string();
        const auto a = static_cast<std::size_t>(std::min(edit.anchor, edit.caret));
        const auto b = static_cast<std::size_t>(std::max(edit.anchor, edit.caret));
        return field.substr(a, b - a);
      };
      if (key.sym == SDLK_a) text_edit_select_all(edit, field);
      else if (key.sym == SDLK_c) model.pending_clipboard_text = selected();
      else if (key.sym == SDLK_x) {
        model.pending_clipboard_text = selected();
        text_edit_delete_selection(edit, field);
      } else if (key.sym == SDLK_v) {
        type_forward(model, clipboard_text());
      }
      return true;
    }
  }
  return false;
}

}  // namespace korvel::ui
