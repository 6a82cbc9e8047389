#include "app/core/settings_store.h"

#include "app/core/paths.h"
#include "app/core/store_io.h"
#include "app/core/ui_language.h"

namespace korvel::core {

namespace {
bool is_token_row(const SettingRow& row) { return row.label == kAccountTokenLabel; }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool same_setting(const SettingRow& a, const SettingRow& b) {
  return a.kind == b.kind && a.label == b.label && a.toggle == b.toggle && a.value == b.value;
}

// The table as this process last read or wrote it. Two windows of the program
// each hold the whole table from their start; without it the save of one would
// put back every value the other one changed since. Only the UI thread (and
// start-up before it) loads and saves settings.
std::vector<SettingRow>& last_known_settings() {
  static std::vector<SettingRow> rows;
  return rows;
}

// Whether the token of last_known_settings() was the one in the credential
// store when this process last read or wrote it: only such a token, gone from
// the store since, was signed out by another window (one that never got into
// the store is still to be stored).
bool& known_token_stored() {
  static bool stored = false;
  return stored;
}

// True when the token came from the store.
bool apply_stored_settings(std::vector<SettingRow>& rows, const SettingsSecretStore& secrets);
}  // namespace

std::vector<SettingRow> parse_settings_text(const std::string& text) {
  std::vector<SettingRow> rows;
  for (std::string_view line : store_detail::split_lines(text)) {
    std::size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    std::size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    SettingRow row;
    std::string value(line.substr(t1 + 1, t2 - t1 - 1));
    row.label = std::string(line.substr(t2 + 1));
    switch (line[0]) {
      case 'T':
        row.kind = SettingKind::Toggle;
        row.toggle = value == "1";
        break;
      case 'S':
        row.kind = SettingKind::Slider;
        row.value = std::move(value);
        break;
      default: row.kind = SettingKind::Text; row.value = std::move(value);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string format_settings_text(const std::vector<SettingRow>& rows) {
  std::string out;
  for (const SettingRow& row : rows) {
    out += row.kind == SettingKind::Toggle ? 'T' : row.kind == SettingKind::Slider ? 'S' : 'X';
    out += '\t';
    if (row.kind == SettingKind::Toggle) {
      out += row.toggle ? "1" : "0";
    } else if (!is_token_row(row)) {
      out += row.value;
    }
    out += '\t';
    out += row.label;
    out += '\n';
  }
  return out;
}

void load_settings(std::vector<SettingRow>& rows, const SettingsSecretStore& secrets) {
  known_token_stored() = apply_stored_settings(rows, secrets);
  last_known_settings() = rows;
}

namespace {
bool apply_stored_settings(std::vector<SettingRow>& rows, const SettingsSecretStore& secrets) {
  std::string text;
  read_text_file(resolve_settings_path(), text);
  if (!text.empty()) {
    std::vector<SettingRow> stored = parse_settings_text(text);
    for (SettingRow& row : rows) {
      for (const SettingRow& s : stored) {
        if (s.kind != row.kind || s.label != row.label) continue;
        row.toggle = s.toggle;
        bool dev_sync_address =
            starts_with(row.label, "同步服务器") && s.value == kLocalSyncDevAddress;
        if (!dev_sync_address) row.value = s.value;
        break;
      }
    }
  }
  // A clear value from an older file is kept unless the store holds the token.
  if (secrets.load) {
    std::string token;
    if (secrets.load(kAccountTokenStoreAccount, token) && !token.empty()) {
      for (SettingRow& row : rows) {
        if (is_token_row(row)) {
          row.value = token;
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

bool save_settings(const std::vector<SettingRow>& ours, const SettingsSecretStore& secrets) {
  std::vector<SettingRow> rows = ours;
  bool signed_out_elsewhere = false;
  const std::vector<SettingRow>& known = last_known_settings();
  if (known.size() == rows.size()) {
    std::vector<SettingRow> stored = ours;
    apply_stored_settings(stored, {});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!same_setting(ours[i], known[i])) continue;
      if (!is_token_row(rows[i])) {
        rows[i] = std::move(stored[i]);
        continue;
      }
      // Only a token the store gives is taken: one it cannot read now (locked,
      // say) must not be removed from it by this save.
      std::string token;
      if (secrets.load && secrets.load(kAccountTokenStoreAccount, token) && !token.empty()) {
        rows[i].value = std::move(token);
      } else if (known_token_stored() && stored[i].value.empty() && secrets.absent &&
                 secrets.absent(kAccountTokenStoreAccount)) {
        // Another window signed out (its save emptied the store and the
        // file): this save must not store the old token again, or the
        // account would be back, on disk, at the next start.
        rows[i].value.clear();
        signed_out_elsewhere = true;
      }
    }
  }
  last_known_settings() = ours;
  // Ours stays the known token after a sign-out elsewhere, so the saves after
  // this one leave it out too.
  known_token_stored() = signed_out_elsewhere;
  bool token_ok = true;
  for (const SettingRow& row : rows) {
    if (!is_token_row(row)) continue;
    if (!row.value.empty()) {
      std::string error;
      token_ok = secrets.store && secrets.store(kAccountTokenStoreAccount, row.value, error);
      known_token_stored() = token_ok;
    } else if (secrets.remove) {
      secrets.remove(kAccountTokenStoreAccount);  // no entry to delete is fine
    }
    break;
  }
  // 0600 whatever the file held before: an older file may still carry a token.
  bool file_ok =
      store_detail::replace_file(resolve_settings_path(), format_settings_text(rows), 0600);
  return file_ok && token_ok;
}

std::vector<HotkeyBinding> make_default_hotkeys() {
  struct Def {
    const char* id;
    const char* zh;
    const char* en;
    const char* keys;
  };
  static const Def kDefs[] = {
      {"Copy", "复制", "Copy", "⌘C"},
      {"Paste", "粘贴", "Paste", "⌘V"},
      {"Find", "查找", "Find", "⌘F"},
      {"Clear", "清屏", "Clear screen", "⌘K"},
      {"SplitV", "垂直分屏", "Split vertically", "⌘D"},
      {"SplitH", "水平分屏", "Split horizontally", "⇧⌘D"},
  };
  const bool zh = get_ui_language() == 1;
  std::vector<HotkeyBinding> out;
  for (const Def& d : kDefs) out.push_back({d.id, zh ? d.zh : d.en, d.keys, d.keys});
  return out;
}

namespace {
// As last_known_settings, for the bindings.
std::vector<HotkeyBinding>& last_known_hotkeys() {
  static std::vector<HotkeyBinding> bindings;
  return bindings;
}

void apply_stored_hotkeys(std::vector<HotkeyBinding>& bindings);
}  // namespace

void load_hotkeys(std::vector<HotkeyBinding>& bindings) {
  apply_stored_hotkeys(bindings);
  last_known_hotkeys() = bindings;
}

namespace {
void apply_stored_hotkeys(std::vector<HotkeyBinding>& bindings) {
  std::string text;
  read_text_file(resolve_hotkeys_path(), text);
  for (std::string_view line : store_detail::split_lines(text)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view id = line.substr(0, tab);
    for (HotkeyBinding& b : bindings) {
      if (b.id == id) {
        b.keys = std::string(line.substr(tab + 1));
        break;
      }
    }
  }
}

}  // namespace

bool save_hotkeys(const std::vector<HotkeyBinding>& ours) {
  std::vector<HotkeyBinding> bindings = ours;
  const std::vector<HotkeyBinding>& known = last_known_hotkeys();
  if (known.size() == ours.size()) {
    std::vector<HotkeyBinding> stored = ours;
    apply_stored_hotkeys(stored);
    for (std::size_t i = 0; i < ours.size(); ++i)
      if (ours[i].id == known[i].id && ours[i].keys == known[i].keys)
        bindings[i].keys = stored[i].keys;
  }
  last_known_hotkeys() = ours;
  std::string text;
  for (const HotkeyBinding& b : bindings) {
    text += b.id;
    text += '\t';
    text += b.keys;
    text += '\n';
  }
  return store_detail::replace_file(resolve_hotkeys_path(), text);
}

}  // namespace korvel::core
