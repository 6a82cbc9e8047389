#include "ui/shell/requests/key_requests.h"

#include <algorithm>

#include "app/core/ui_language.h"
#include "native/identities.h"
#include "native/ssh_keys.h"
#include "native/system_tools.h"
#include "platform/fs.h"
#include "ui/shell/file_choice.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/text_fields.h"

namespace korvel::ui {

namespace {

constexpr std::size_t kCertificateFileLimit = 64 * 1024;
constexpr const char* kGenerateFailed[2] = {"Generate failed: ", "生成失败："};

const char* pick(const char* en, const char* zh) {
  return core::ui_language_is_chinese() ? zh : en;
}

std::string said(const char* en, const char* zh, const std::string& detail) {
  return std::string(pick(en, zh)) + detail;
}

native::KeyItem key_row(std::string name, std::string type, std::string public_key,
                        std::string path, native::IdentityKind kind) {
  native::KeyItem row;
  row.install_command =
      public_key.empty() ? std::string() : native::make_authorized_keys_command(public_key);
  row.name = std::move(name);
  row.type_label = std::move(type);
  row.public_key = std::move(public_key);
  row.private_key_path = std::move(path);
  row.kind = kind;
  return row;
}

// Rewrites the key list after a change of the rows. When it cannot be written
// the rows shown are no longer what the next start loads: the status line says
// so instead of the change's own message, and the caller shows nothing more.
bool list_saved(UiShellModel& model) {
  std::string error;
  if (native::save_identities(model.state.keys, &error)) return true;
  model.set_status(said("Key list not saved, this change is lost at restart: ",
                        "密钥列表保存失败，重启后此更改将丢失：", error));
  return false;
}

bool add_and_save(UiShellModel& model, const native::KeyItem& row) {
  model.append_key_row(row);
  return list_saved(model);
}

const char* builtin_name(bool chinese) { return chinese ? "SSH 密钥" : "SSH key"; }

void generate_builtin(UiShellModel& model) {
  std::string pub, path, error;
  if (!native::regenerate_builtin_key(pub, path, error)) {
    model.set_status(said(kGenerateFailed[0], kGenerateFailed[1], error));
    return;
  }
  // The new key replaces the earlier built-in row: that row's key is gone, and
  // deleting it would delete the new key's files.
  std::vector<native::KeyItem>& keys = model.state.keys;
  for (std::int32_t i = static_cast<std::int32_t>(keys.size()) - 1; i >= 0; --i)
    if (keys[static_cast<std::size_t>(i)].private_key_path == path) model.remove_key_row(i);
  model.append_key_row(key_row(builtin_name(core::ui_language_is_chinese()), "ECDSA · 256", pub,
                               path, native::IdentityKind::BuiltIn));
  model.set_status(pick("ECDSA key created in ~/.ssh", "已生成 ECDSA 密钥（私钥存于 ~/.ssh）"));
}

using NamedKeyGenerator = bool (*)(std::string&, std::string&, std::string&, std::string&);

// An Ed25519 or FIDO2 key: a row of its own, written to the identities file.
void generate_named(UiShellModel& model, NamedKeyGenerator generate, const char* type,
                    native::IdentityKind kind, const char* const (&done)[2],
                    const char* const (&failed)[2]) {
  std::string name, pub, path, error;
  if (!generate(name, pub, path, error)) {
    model.set_status(said(failed[0], failed[1], error));
    return;
  }
  if (add_and_save(model, key_row(name, type, pub, path, kind)))
    model.set_status(pick(done[0], done[1]));
}

// The picker's title of a key import, as the key tools give it.
const char* key_import_title() { return "选择要导入的 SSH 私钥文件"; }

void import_key(UiShellModel& model) {
  ask_for_file(model, key_import_title(), ".ssh", [&model](const std::string& chosen) {
    std::string name, pub, path, error;
    if (!native::import_private_key_file(chosen, name, pub, path, error)) {
      if (!error.empty()) model.set_status(said("Import failed: ", "导入失败：", error));
      return;
    }
    const char* type = pub.empty() ? "已加密 / Encrypted" : "Imported";
    if (add_and_save(model, key_row(name, type, pub, path, native::IdentityKind::Key)))
      model.set_status(said("Imported key: ", "已导入密钥：", name));
  });
}

void pick_key_file(UiShellModel& model) {
  if (!model.state.key_sheet_certificate) {
    import_key(model);
    return;
  }
  ask_for_file(model, pick("Pick a certificate", "选择证书文件"), ".ssh",
               [&model](const std::string& path) { append_certificate_file(model, path); });
}

void save_key(UiShellModel& model) {
  KeySaveRequest request;
  if (!model.take_save_key(request)) return;
  std::string path, pub, error;
  const bool cert = request.certificate_mode;
  const bool ok =
      cert ? native::save_pasted_key(request.label, "", "", request.certificate, path, pub, error)
           : native::save_pasted_key(request.label, request.private_key, request.public_key,
                                     request.certificate, path, pub, error);
  wipe_key_text(request.private_key);
  if (!ok) {
    model.set_status(said("Save failed: ", "保存失败：", error));
    return;
  }
  if (cert) {
    std::string name = request.label.empty() ? pick("Certificate", "证书") : request.label;
    // The row shows the certificate as it was stored: without its line end.
    // It goes into the row before the list is written, or the list would keep
    // the row without its text. A certificate has no install command.
    native::KeyItem row = key_row(std::move(name), "Certificate", {}, path + "-cert.pub",
                                  native::IdentityKind::Certificate);
    row.public_key = native::read_key_text_trimmed(row.private_key_path);
    if (add_and_save(model, row)) model.set_status(pick("Certificate saved", "已保存证书"));
    return;
  }
  std::string name = request.label.empty() ? pick("Pasted key", "粘贴的密钥") : request.label;
  const char* type = request.certificate.empty() ? "Imported" : "Imported · Cert";
  if (add_and_save(model, key_row(std::move(name), type, pub, path, native::IdentityKind::Key)))
    model.set_status(pick("Key saved", "已保存密钥"));
}

void delete_key(UiShellModel& model) {
  const std::int32_t index = model.take_delete_key();
  if (index < 0) return;
  std::vector<native::KeyItem>& keys = model.state.keys;
  bool listed = false;
  if (static_cast<std::size_t>(index) < keys.size()) {
    const std::string& path = keys[static_cast<std::size_t>(index)].private_key_path;
    const bool builtin = !path.empty() && path == native::resolve_builtin_key_path();
    if (builtin) native::delete_builtin_key();
    listed = !path.empty() && !builtin;
  }
  model.remove_key_row(index);
  // A row the list never holds (the built-in key's, one without a key file)
  // is gone at the next start whether or not the list can be written.
  if (!listed) native::save_identities(keys);
  if (!listed || list_saved(model)) model.set_status(pick("Key deleted", "已删除密钥"));
}

void copy_text(UiShellModel& model) {
  const std::string text = model.take_copy_text();
  if (text.empty()) return;
  write_clipboard_counted(text);
  model.set_status(pick("Copied", "已复制到剪贴板"));
}

bool owns_keyboard(const UiShellModel& model) {
  const UiShellState& s = model.state;
  return s.page == UiPage::Keychain && s.key_sheet_open && !model.any_modal_open();
}

}  // namespace

std::vector<native::KeyItem> load_key_rows(bool chinese) {
  std::vector<native::KeyItem> rows;
  std::string pub;
  if (native::read_builtin_public_key(pub))
    rows.push_back(key_row(builtin_name(chinese), "ECDSA · 256", pub,
                           native::resolve_builtin_key_path(), native::IdentityKind::BuiltIn));
  for (native::SavedIdentity& id : native::load_identities())
    rows.push_back(key_row(std::move(id.name), std::move(id.type_label), std::move(id.public_key),
                           std::move(id.key_path), id.kind));
  return rows;
}

bool append_certificate_file(UiShellModel& model, const std::string& path) {
  std::string text, error;
  bool too_large = false;
  if (!platform::read_file_at_most(path, kCertificateFileLimit, text, error, too_large) &&
      !too_large) {
    model.set_status(said("Cannot read the certificate: ", "无法读取证书：", error));
    return false;
  }
  if (too_large || text.find('\0') != std::string::npos) {
    model.set_status(pick("Not a certificate: the file is not a short text file",
                          "不是证书：该文件不是简短的文本文件"));
    return false;
  }
  if (native::holds_private_key(text)) {
    std::fill(text.begin(), text.end(), '\0');
    model.set_status(
        pick("Not a certificate: the file holds a private key", "不是证书：该文件包含私钥"));
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Certificates appended one after another stay one per line.
  std::string& field = model.state.key_certificate;
  if (!field.empty() && field.back() != '\n' && !text.empty()) field += '\n';
  model.key_sheet_append_certificate(text);
  return true;
}

void handle_key_requests(UiShellModel& model) {
  if (model.take_generate_biometric_key()) generate_builtin(model);
  if (model.take_generate_ed25519_key()) {
    generate_named(model, native::generate_ed25519_key, "Ed25519", native::IdentityKind::Key,
                   {"Ed25519 key generated in ~/.ssh", "已生成 Ed25519 密钥（~/.ssh）"},
                   kGenerateFailed);
  }
  if (model.take_generate_fido2_key()) {
    generate_named(model, native::generate_fido2_key, "ECDSA-SK · FIDO2",
                   native::IdentityKind::Fido2, {"FIDO2 key generated", "已生成 FIDO2 密钥"},
                   {"FIDO2 failed: ", "FIDO2 生成失败（请插入安全密钥）："});
  }
  if (model.take_pick_key_file()) pick_key_file(model);
  save_key(model);
  delete_key(model);
  copy_text(model);
}

void handle_host_key_import(UiShellModel& model) {
  const std::int32_t which = model.take_import_key_for_host();
  if (which != 1 && which != 2) return;
  ask_for_file(model, key_import_title(), ".ssh", [&model, which](const std::string& chosen) {
    std::string name, pub, path, error;
    if (!native::import_private_key_file(chosen, name, pub, path, error)) {
      if (!error.empty()) {
        const std::string message = said("Key import failed: ", "私钥导入失败：", error);
        model.set_host_editor_notice(message, false);
        model.set_status(message);
      }
      return;
    }
    model.set_host_key_path(which, path);
    model.set_status(pick("Private key imported securely; save the host to keep it",
                          "私钥已安全导入；保存主机后永久生效"));
  });
}

bool route_key_sheet_text(UiShellModel& model, const char* typed) {
  if (!owns_keyboard(model)) return false;
  model.key_sheet_insert(typed);
  return true;
}

bool route_key_sheet_key(UiShellModel& model, const SDL_Keysym& key) {
  if (!owns_keyboard(model)) return false;
  switch (key.sym) {
    case SDLK_BACKSPACE: model.key_sheet_backspace(); return true;
    case SDLK_TAB: model.key_sheet_next_field((key.mod & KMOD_SHIFT) ? -1 : 1); return true;
    case SDLK_ESCAPE: model.close_key_sheet(); return true;
    default: break;
  }
  // Ctrl+V pastes, and so does Ctrl+Shift+V.
  if ((key.mod & KMOD_CTRL) && key.sym == SDLK_v) {
    char* text = SDL_GetClipboardText();
    if (text) {
      model.key_sheet_insert(text);
      std::fill(text, text + std::char_traits<char>::length(text), '\0');
      SDL_free(text);
    }
    return true;
  }
  // Every other key is the sheet's too: an arrow left to the page moved the
  // focus off the sheet, and Enter then pressed Cancel and lost the typing.
  return !window_chord(key);
}

}  // namespace korvel::ui
