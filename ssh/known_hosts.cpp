#include "ssh/known_hosts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace korvel::ssh {

using core::HostKeyPolicy;
using core::SshConfig;

std::mutex known_hosts_mutex;

namespace {

namespace fs = std::filesystem;

int key_type_bits(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return 0;
  }
}

// The key types a known_hosts entry can hold, and the host-key methods that
// present a key of each type, in libssh2's own order of preference.
constexpr int kKnownKeyTypes[] = {LIBSSH2_KNOWNHOST_KEY_SSHRSA,    LIBSSH2_KNOWNHOST_KEY_SSHDSS,
                                  LIBSSH2_KNOWNHOST_KEY_ECDSA_256, LIBSSH2_KNOWNHOST_KEY_ECDSA_384,
                                  LIBSSH2_KNOWNHOST_KEY_ECDSA_521, LIBSSH2_KNOWNHOST_KEY_ED25519};

int method_key_type(const char* method) {
  static const struct {
    const char* name;
    int key_type;
  } kMethods[] = {
      {"ecdsa-sha2-nistp256", LIBSSH2_KNOWNHOST_KEY_ECDSA_256},
      {"ecdsa-sha2-nistp384", LIBSSH2_KNOWNHOST_KEY_ECDSA_384},
      {"ecdsa-sha2-nistp521", LIBSSH2_KNOWNHOST_KEY_ECDSA_521},
      {"ssh-ed25519", LIBSSH2_KNOWNHOST_KEY_ED25519},
      {"rsa-sha2-512", LIBSSH2_KNOWNHOST_KEY_SSHRSA},
      {"rsa-sha2-256", LIBSSH2_KNOWNHOST_KEY_SSHRSA},
      {"ssh-rsa", LIBSSH2_KNOWNHOST_KEY_SSHRSA},
      {"ssh-dss", LIBSSH2_KNOWNHOST_KEY_SSHDSS},
  };
  for (const auto& m : kMethods)
    if (std::strcmp(m.name, method) == 0) return m.key_type;
  return 0;
}

struct KnownHostsGuard {
  LIBSSH2_KNOWNHOSTS* hosts;
  ~KnownHostsGuard() {
    if (hosts) libssh2_knownhost_free(hosts);
  }
};

fs::path known_hosts_location(const SshConfig& config) {
  return config.known_hosts_path.empty() ? default_known_hosts_path()
                                         : fs::path(std::u8string(config.known_hosts_path.begin(),
                                                                  config.known_hosts_path.end()));
}

// The key types recorded for the configuration's host and port, looked up as
// the check itself looks them up ("[host]:port" and hashed names included): a
// probe key of each type is found either as a match or as a mismatch.
std::vector<int> recorded_key_types(LIBSSH2_KNOWNHOSTS* hosts, const SshConfig& config) {
  static const char kProbe[] = "probe";
  std::vector<int> types;
  for (int type : kKnownKeyTypes) {
    libssh2_knownhost* found = nullptr;
    const int check = libssh2_knownhost_checkp(
        hosts, config.host.c_str(), config.port, kProbe, sizeof kProbe - 1,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | type, &found);
    if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH || check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
      types.push_back(type);
  }
  return types;
}

bool verify_locked(LIBSSH2_SESSION* session, const SshConfig& config, const std::string& label,
                   std::string& error) {
  const fs::path location = known_hosts_location(config);
  const std::string display = location.empty() ? "no known_hosts location" : location.string();

  KnownHostsGuard guard{libssh2_knownhost_init(session)};
  if (!guard.hosts) {
    error = "host key check failed: known_hosts init error";
    return false;
  }
  if (!location.empty() && !known_hosts_load(guard.hosts, location)) {
    error = "host key check failed: cannot read known_hosts (" + display + ")";
    return false;
  }
  size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_len, &key_type);
  if (!key) {
    error = "host key check failed: server provided no host key";
    return false;
  }
  const int mask =
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_type_bits(key_type);
  libssh2_knownhost* found = nullptr;
  int check = libssh2_knownhost_checkp(guard.hosts, config.host.c_str(), config.port, key, key_len,
                                       mask, &found);
  switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return true;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      error = "host key verification failed: key for " + label + " does not match known_hosts (" +
              display + "; possible man-in-the-middle)";
      return false;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: {
      if (config.host_key_policy != HostKeyPolicy::AcceptNew) {
        error = "host key verification failed: " + label +
                " is not in known_hosts (strict policy; " + display + ")";
        return false;
      }
      // A host recorded with keys of other types that now shows a key of an
      // unrecorded type is not new: recording that key would let anyone who
      // offers only a fresh key of another type past the check.
      if (!recorded_key_types(guard.hosts, config).empty()) {
        error = "host key verification failed: key for " + label + " does not match known_hosts (" +
                display + "; possible man-in-the-middle)";
        return false;
      }
      if (!location.empty()) {
        const std::string entry_name = config.port == 22
                                           ? config.host
                                           : "[" + config.host + "]:" + std::to_string(config.port);
        libssh2_knownhost* added = nullptr;
        int rc = libssh2_knownhost_addc(guard.hosts, entry_name.c_str(), nullptr, key, key_len,
                                        nullptr, 0, mask, &added);
        if (rc == 0 && added && known_hosts_append(guard.hosts, added, location)) return true;
      }
      error = "host key check failed: cannot record the key for " + label + " in known_hosts (" +
              display + ")";
      return false;
    }
    default: error = "host key verification failed: known_hosts check error"; return false;
  }
}

}  // namespace

fs::path default_known_hosts_path() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v && *v) return fs::path(v) / ".ssh" / "known_hosts";
  }
  return {};
}

bool known_hosts_load(LIBSSH2_KNOWNHOSTS* hosts, const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return true;
  if (ec || st.type() != fs::file_type::regular) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    libssh2_knownhost_readline(hosts, line.c_str(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  return !in.bad();
}

bool known_hosts_append(LIBSSH2_KNOWNHOSTS* hosts, libssh2_knownhost* entry, const fs::path& path) {
  std::vector<char> buf(4096);
  size_t out_len = 0;
  int rc = libssh2_knownhost_writeline(hosts, entry, buf.data(), buf.size(), &out_len,
                                       LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL) {
    buf.resize(out_len + 1);
    rc = libssh2_knownhost_writeline(hosts, entry, buf.data(), buf.size(), &out_len,
                                     LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  if (rc != 0) return false;

  std::error_code ec;
  const fs::path parent = path.parent_path();
  if (!parent.empty() && fs::create_directories(parent, ec))
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace, ec);

  bool need_lf = false;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(-1, std::ios::end);
    char last = 0;
    if (in.get(last) && last != '\n') need_lf = true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return false;
  if (need_lf) out.put('\n');
  out.write(buf.data(), static_cast<std::streamsize>(out_len));
  out.flush();
  return out.good();
}

void ssh_set_hostkey_prefs(LIBSSH2_SESSION* session, const SshConfig& config) {
  if (config.host_key_policy == HostKeyPolicy::Off) return;
  std::vector<int> recorded;
  {
    std::lock_guard<std::mutex> lock(known_hosts_mutex);
    try {
      const fs::path location = known_hosts_location(config);
      if (location.empty()) return;
      KnownHostsGuard guard{libssh2_knownhost_init(session)};
      if (!guard.hosts || !known_hosts_load(guard.hosts, location)) return;
      recorded = recorded_key_types(guard.hosts, config);
    } catch (const std::exception&) {
      return;  // the check after the handshake reports what is wrong
    }
  }
  if (recorded.empty()) return;
  // Only names the library lists may go into a preference (it mishandles others).
  const char** algs = nullptr;
  const int n = libssh2_session_supported_algs(session, LIBSSH2_METHOD_HOSTKEY, &algs);
  if (n <= 0 || !algs) return;
  std::string first, rest;
  for (int i = 0; i < n; ++i) {
    if (!algs[i]) continue;
    const int type = method_key_type(algs[i]);
    const bool known =
        type != 0 && std::find(recorded.begin(), recorded.end(), type) != recorded.end();
    std::string& list = known ? first : rest;
    if (!list.empty()) list += ",";
    list += algs[i];
  }
  libssh2_free(session, algs);
  if (first.empty()) return;
  const std::string prefs = rest.empty() ? first : first + "," + rest;
  libssh2_session_method_pref(session, LIBSSH2_METHOD_HOSTKEY, prefs.c_str());
}

bool ssh_verify_host_key(LIBSSH2_SESSION* session, const SshConfig& config, std::string& error) {
  if (config.host_key_policy == HostKeyPolicy::Off) return true;
  const std::string label = config.host + ":" + std::to_string(config.port);
  std::lock_guard<std::mutex> lock(known_hosts_mutex);
  try {
    return verify_locked(session, config, label, error);
  } catch (const std::exception& e) {
    error = std::string("host key check failed: ") + e.what();
    return false;
  }
}

}  // namespace korvel::ssh
