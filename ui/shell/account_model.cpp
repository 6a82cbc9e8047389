// The model's side of updates and the account: the account sheet's two
// append-only fields, its status line, and the stored update state with the
// transitions of a check.

#include <openssl/crypto.h>

#include <algorithm>

#include "account/account_api.h"
#include "account/http_client.h"
#include "ui/dialogs/about_section.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_text.h"

namespace korvel::ui {

namespace {

constexpr std::size_t kAccountFieldLimit = 255;

// Appending may move the text to a new buffer: the old one is overwritten first,
// so no copy of a password is left behind in freed memory.
void append_secret(std::string& text, const std::string& extra) {
  if (text.size() + extra.size() > text.capacity()) {
    std::string grown;
    grown.reserve(std::max<std::size_t>(64, 2 * (text.size() + extra.size())));
    grown = text;
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.swap(grown);
  }
  text += extra;
}

}  // namespace

void UiShellModel::account_field_insert(const std::string& text) {
  const bool email = state.account_sheet_tab == 0;
  std::string& field = email ? state.account_email : state.account_password;
  std::string kept;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || (email && c == ' ')) continue;
    kept += c;
  }
  if (field.size() + kept.size() > kAccountFieldLimit) kept.clear();
  if (email) field += kept;
  else append_secret(field, kept);
  if (!kept.empty()) OPENSSL_cleanse(kept.data(), kept.size());
}

void UiShellModel::account_field_backspace() {
  std::string& field = state.account_sheet_tab == 0 ? state.account_email : state.account_password;
  if (field.empty()) return;
  const std::size_t cut = utf8_floor(field, field.size() - 1);
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(cut), field.end(), '\0');
  field.resize(cut);
}

void UiShellModel::account_next_field() {
  state.account_sheet_tab = state.account_sheet_tab == 0 ? 1 : 0;
}

void UiShellModel::wipe_account_password() {
  std::string& p = state.account_password;
  if (!p.empty()) OPENSSL_cleanse(p.data(), p.size());
  p.clear();
}

void UiShellModel::set_account_status(const std::string& text, bool busy) {
  state.account_sheet_message = text;
  state.account_busy = busy;
}

void UiShellModel::set_update_info(bool available, const account::UpdateInfo& info) {
  state.update_version = info.version;
  state.update_notes = info.notes;
  state.update_url = info.url;
  state.update_sha256 = info.sha256;
  state.update_size = info.size;
  state.update_available = available && is_newer_version(info.version, current_version());
}

account::UpdateInfo UiShellModel::stored_update_info() const {
  account::UpdateInfo info;
  info.version = state.update_version;
  info.notes = state.update_notes;
  info.url = state.update_url;
  info.sha256 = state.update_sha256;
  info.size = state.update_size;
  return info;
}

void UiShellModel::set_update_download_status(const std::string& text, bool downloading) {
  state.update_download_status = text;
  state.update_downloading = downloading;
}

void UiShellModel::request_update_check() {
  if (state.update_check_state == 1 || state.update_downloading ||
      !state.installed_update_version.empty())
    return;
  state.update_check_state = 1;
  state.update_check_error.clear();
  pending_check_updates = true;
}

void UiShellModel::finish_update_check(bool ok, const std::string& error) {
  if (!state.installed_update_version.empty()) {
    state.update_check_state = 3;
  } else if (ok) {
    state.update_check_state = state.update_available ? 3 : 2;
  } else if (state.update_check_state == 1) {
    // Only a check the user waits for reports its failure; an automatic one
    // leaves the card as it was.
    state.update_check_state = 4;
    state.update_check_error = error;
  }
}

std::string UiShellModel::resolve_sync_server_url() const {
  return account::resolve_sync_server_url(state.settings);
}

}  // namespace korvel::ui
