#include "ssh/known_hosts.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace korvel {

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

struct KnownHostsGuard {
  LIBSSH2_KNOWNHOSTS* hosts;
  ~KnownHostsGuard() {
    if (hosts) libssh2_knownhost_free(hosts);
  }
};

bool verify_locked(LIBSSH2_SESSION* session, const SshConfig& config, const std::string& label,
                   std::string& error) {
  const fs::path location = config.known_hosts_path.empty()
                                ? default_known_hosts_path()
                                : fs::path(std::u8string(config.known_hosts_path.begin(),
                                                         config.known_hosts_path.end()));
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
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_type_bits(key_type);
  libssh2_knownhost* found = nullptr;
  int check = libssh2_knownhost_checkp(guard.hosts, config.host.c_str(), config.port, key, key_len,
                                       mask, &found);
  switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return true;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      error = "host key verification failed: key for " + label + " does not match known_hosts (" +
              display + "; possible man-in-the-middle)";
      return false;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: {
      if (config.host_key_policy != 0) {
        error = "host key verification failed: " + label + " is not in known_hosts (strict policy; " +
                display + ")";
        return false;
      }
      if (!location.empty()) {
        const std::string entry_name =
            config.port == 22 ? config.host : "[" + config.host + "]:" + std::to_string(config.port);
        libssh2_knownhost* added = nullptr;
        int rc = libssh2_knownhost_addc(guard.hosts, entry_name.c_str(), nullptr, key, key_len,
                                        nullptr, 0, mask, &added);
        if (rc == 0 && added && known_hosts_append(guard.hosts, added, location)) return true;
      }
      error = "host key check failed: cannot record the key for " + label + " in known_hosts (" +
              display + ")";
      return false;
    }
    default:
      error = "host key verification failed: known_hosts check error";
      return false;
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

bool ssh_verify_host_key(LIBSSH2_SESSION* session, const SshConfig& config, std::string& error) {
  if (config.host_key_policy == 2) return true;
  const std::string label = config.host + ":" + std::to_string(config.port);
  std::lock_guard<std::mutex> lock(known_hosts_mutex);
  try {
    return verify_locked(session, config, label, error);
  } catch (const std::exception& e) {
    error = std::string("host key check failed: ") + e.what();
    return false;
  }
}

}  // namespace korvel
