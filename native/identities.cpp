#include "native/identities.h"

#include "native/ssh_keys.h"
#include "native/system_tools.h"
#include "platform/fs.h"

#include <cstdlib>

namespace korvel::native {

namespace {

std::string field(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string resolve_identities_path() { return ensure_config_dir() + "/identities.tsv"; }

std::vector<SavedIdentity> load_identities() {
  std::vector<SavedIdentity> out;
  const std::string text = read_key_text_trimmed(resolve_identities_path());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string fields[5];
    size_t pos = 0;
    for (int i = 0; i < 5 && pos <= line.size(); ++i) {
      size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) {
        fields[i] = line.substr(pos);
        break;
      }
      fields[i] = line.substr(pos, tab - pos);
      pos = tab + 1;
    }
    SavedIdentity id;
    id.name = fields[0];
    id.type_label = fields[1];
    id.public_key = fields[2];
    id.key_path = fields[3];
    id.kind = static_cast<IdentityKind>(std::atoi(fields[4].c_str()));
    if (id.name.empty() && id.key_path.empty()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

void write_identities_file(const std::vector<SavedIdentity>& identities) {
  std::string text;
  for (const auto& id : identities) {
    text += field(id.name) + '\t' + field(id.type_label) + '\t' + field(id.public_key) + '\t' +
            field(id.key_path) + '\t' + std::to_string(static_cast<std::int32_t>(id.kind)) + '\n';
  }
  std::string ignored;
  platform::atomic_write_file(resolve_identities_path(), text, ignored, 0600);
}

void save_identities(const std::vector<KeyItem>& rows) {
  const std::string builtin = resolve_builtin_key_path();
  std::vector<SavedIdentity> ids;
  for (const auto& row : rows) {
    if (row.private_key_path.empty() || row.private_key_path == builtin) continue;
    ids.push_back({row.name, row.type_label, row.public_key, row.private_key_path, row.kind});
  }
  write_identities_file(ids);
}

}  // namespace korvel::native
