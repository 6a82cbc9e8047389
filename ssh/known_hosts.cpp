#include "ssh/known_hosts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/core/text_util.h"
#include "platform/data_protect.h"
#include "platform/fs.h"
#include "ssh/tcp_connect.h"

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

// Shell-style match of `name` against `pattern` with * and ?.
bool wildcard_match(const char* pattern, const char* name) {
  for (;; ++pattern, ++name) {
    if (*pattern == '\0') return *name == '\0';
    if (*pattern == '*') {
      while (pattern[1] == '*') ++pattern;
      if (pattern[1] == '\0') return true;
      for (const char* rest = name; *rest; ++rest)
        if (wildcard_match(pattern + 1, rest)) return true;
      return false;
    }
    if (*name == '\0') return false;
    if (*pattern != '?' && *pattern != *name) return false;
  }
}

// "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name)), as ssh-keygen -H writes.
bool hashed_name_match(const std::string& pattern, const std::string& name) {
  const std::size_t bar = pattern.find('|', 3);
  if (pattern.rfind("|1|", 0) != 0 || bar == std::string::npos) return false;
  std::string salt, hash;
  if (!platform::base64_decode(pattern.substr(3, bar - 3), salt) ||
      !platform::base64_decode(pattern.substr(bar + 1), hash) || hash.size() != 20)
    return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &mac_len) ||
      mac_len != hash.size())
    return false;
  return CRYPTO_memcmp(mac, hash.data(), mac_len) == 0;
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

// The name and port to hand libssh2_knownhost_checkp. Given a port, the library
// looks for "[host]:port" and then falls back to the plain name, so a line for
// port 22 would decide any other port: a changed port-22 key would refuse it
// and a port-22 key would let it in. OpenSSH looks a port other than 22 up as
// "[host]:port" alone, and so does this check: that name, and no port.
struct CheckName {
  std::string host;
  int port;
};
CheckName check_name(const SshConfig& config) {
  if (config.port == 22) return {config.host, config.port};
  return {"[" + config.host + "]:" + std::to_string(config.port), -1};
}

// The key types recorded for the configuration's host and port, looked up as
// the check itself looks them up ("[host]:port" and hashed names included): a
// probe key of each type is found either as a match or as a mismatch.
std::vector<int> recorded_key_types(LIBSSH2_KNOWNHOSTS* hosts, const SshConfig& config) {
  static const char kProbe[] = "probe";
  const CheckName name = check_name(config);
  std::vector<int> types;
  for (int type : kKnownKeyTypes) {
    libssh2_knownhost* found = nullptr;
    const int check = libssh2_knownhost_checkp(
        hosts, name.host.c_str(), name.port, kProbe, sizeof kProbe - 1,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | type, &found);
    if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH || check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
      types.push_back(type);
  }
  return types;
}

// The key type a key blob names in its first field ("ssh-ed25519", ...).
std::string blob_type_name(const std::string& blob) {
  if (blob.size() < 4) return {};
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i]));
  };
  const std::uint32_t len = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (len > blob.size() - 4) return {};
  return blob.substr(4, len);
}

// What the entries that OpenSSH would apply to the host hold for the
// presented key. The library compares host names byte for byte and knows no
// patterns, while OpenSSH ignores case and honours *, ? and negations: an
// entry only OpenSSH finds must count, or a changed key would pass as a new
// host and be recorded.
enum class Covered { Nothing, SameKey, OtherKey, OtherType };

Covered covered_as_openssh(const std::vector<KnownHostLine>& lines, const SshConfig& config,
                           const std::string& key) {
  const std::string type = blob_type_name(key);
  Covered found = Covered::Nothing;
  for (const KnownHostLine& line : lines) {
    if (line.key.empty() || !known_host_patterns_match(line.patterns, config.host, config.port))
      continue;
    if (line.key == key) return Covered::SameKey;
    if (blob_type_name(line.key) == type) found = Covered::OtherKey;
    else if (found == Covered::Nothing) found = Covered::OtherType;
  }
  return found;
}

// The key types of the entries OpenSSH would apply to the host, added to
// `types` once each.
void add_covered_key_types(const std::vector<KnownHostLine>& lines, const SshConfig& config,
                           std::vector<int>& types) {
  for (const KnownHostLine& line : lines) {
    const int type = method_key_type(blob_type_name(line.key).c_str());
    if (type != 0 && std::find(types.begin(), types.end(), type) == types.end() &&
        known_host_patterns_match(line.patterns, config.host, config.port))
      types.push_back(type);
  }
}

bool marker_covers(const std::vector<KnownHostMarker>& markers, KnownHostMarker::Kind kind,
                   const SshConfig& config, const std::string* key) {
  for (const KnownHostMarker& m : markers)
    if (m.kind == kind && (!key || m.key == *key) &&
        known_host_patterns_match(m.patterns, config.host, config.port))
      return true;
  return false;
}

// A presented key that known_hosts marks revoked for the host; the error set.
bool revoked(const std::vector<KnownHostMarker>& markers, const SshConfig& config,
             const std::string& key, const std::string& label, const std::string& display,
             std::string& error) {
  if (!marker_covers(markers, KnownHostMarker::Kind::Revoked, config, &key)) return false;
  error = "host key verification failed: the key offered by " + label +
          " is marked @revoked in known_hosts (" + display + ")";
  return true;
}

// A host typed in brackets ("[::1]") is looked up and recorded under its bare
// address, as OpenSSH names it ("::1", or "[::1]:2222" beside a port): with
// the brackets kept the line would read "[[::1]]:2222", which no other client
// finds, and the same server would count as new once typed without them.
SshConfig named_as_openssh(const SshConfig& typed) {
  SshConfig config = typed;
  config.host = unbracketed_host(typed.host);
  return config;
}

std::string display_of(const fs::path& location) {
  return location.empty() ? "no known_hosts location" : location.string();
}

// Policy off still refuses a revoked key; nothing else is looked at, and a
// file that cannot be read stops nothing.
bool verify_off_locked(LIBSSH2_SESSION* session, const SshConfig& config, const std::string& label,
                       std::string& error) {
  const fs::path location = known_hosts_location(config);
  std::vector<KnownHostMarker> markers;
  if (location.empty() || !known_hosts_load(nullptr, location, &markers) || markers.empty())
    return true;
  size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_len, &key_type);
  if (!key) return true;
  return !revoked(markers, config, std::string(key, key_len), label, display_of(location), error);
}

bool verify_locked(LIBSSH2_SESSION* session, const SshConfig& config, const std::string& label,
                   std::string& error) {
  const fs::path location = known_hosts_location(config);
  const std::string display = display_of(location);

  KnownHostsGuard guard{libssh2_knownhost_init(session)};
  if (!guard.hosts) {
    error = "host key check failed: known_hosts init error";
    return false;
  }
  std::vector<KnownHostMarker> markers;
  std::vector<KnownHostLine> lines;
  if (!location.empty() && !known_hosts_load(guard.hosts, location, &markers, &lines)) {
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
  if (revoked(markers, config, std::string(key, key_len), label, display, error)) return false;
  const int mask =
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_type_bits(key_type);
  libssh2_knownhost* found = nullptr;
  const CheckName name = check_name(config);
  int check = libssh2_knownhost_checkp(guard.hosts, name.host.c_str(), name.port, key, key_len,
                                       mask, &found);
  const Covered covered = covered_as_openssh(lines, config, std::string(key, key_len));
  if (covered == Covered::SameKey) check = LIBSSH2_KNOWNHOST_CHECK_MATCH;
  else if (covered == Covered::OtherKey && check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND)
    check = LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
  switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return true;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      error = "host key verification failed: key for " + label + " does not match known_hosts (" +
              display + "; possible man-in-the-middle)";
      return false;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: {
      // The host proves itself with certificates, which are not checked
      // here: it is not new, and whatever key it shows is not to be recorded.
      if (marker_covers(markers, KnownHostMarker::Kind::CertAuthority, config, nullptr)) {
        error = "host key verification failed: " + label +
                " is covered by an @cert-authority line in known_hosts (" + display +
                "); host certificates are not checked by this client, so its key was not "
                "recorded (add the host's own key to known_hosts to connect)";
        return false;
      }
      if (config.host_key_policy != HostKeyPolicy::AcceptNew) {
        error = "host key verification failed: " + label +
                " is not in known_hosts (strict policy; " + display + ")";
        return false;
      }
      // A host recorded with keys of other types that now shows a key of an
      // unrecorded type is not new: recording that key would let anyone who
      // offers only a fresh key of another type past the check.
      if (covered == Covered::OtherType || !recorded_key_types(guard.hosts, config).empty()) {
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

bool parse_known_host_marker(const std::string& line, KnownHostMarker& out) {
  std::istringstream fields(line);
  std::string marker, patterns, type, key;
  if (!(fields >> marker >> patterns >> type >> key)) return false;
  if (marker == "@revoked") out.kind = KnownHostMarker::Kind::Revoked;
  else if (marker == "@cert-authority") out.kind = KnownHostMarker::Kind::CertAuthority;
  else return false;
  out.patterns = patterns;
  if (!platform::base64_decode(key, out.key)) out.key.clear();
  return true;
}

bool parse_known_host_line(const std::string& line, KnownHostLine& out) {
  std::istringstream fields(line);
  std::string patterns, type, key;
  if (!(fields >> patterns >> type >> key) || patterns[0] == '#' || patterns[0] == '@')
    return false;
  out.patterns = patterns;
  if (!platform::base64_decode(key, out.key)) out.key.clear();
  return true;
}

bool known_host_patterns_match(const std::string& patterns, const std::string& host, int port) {
  const std::string name =
      core::ascii_lower(port == 22 ? host : "[" + host + "]:" + std::to_string(port));
  bool matched = false;
  std::size_t start = 0;
  while (start <= patterns.size()) {
    std::size_t comma = patterns.find(',', start);
    if (comma == std::string::npos) comma = patterns.size();
    std::string pattern = patterns.substr(start, comma - start);
    start = comma + 1;
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.erase(0, 1);
    if (pattern.empty()) continue;
    const bool hit = pattern[0] == '|'
                         ? hashed_name_match(pattern, name)
                         : wildcard_match(core::ascii_lower(pattern).c_str(), name.c_str());
    if (hit && negated) return false;
    matched |= hit;
  }
  return matched;
}

bool known_hosts_load(LIBSSH2_KNOWNHOSTS* hosts, const fs::path& path,
                      std::vector<KnownHostMarker>* markers, std::vector<KnownHostLine>* lines) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return true;
  if (ec || st.type() != fs::file_type::regular) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '@') {
      // The library cannot read marker lines; they are ours to apply.
      KnownHostMarker marker;
      if (markers && parse_known_host_marker(line, marker)) markers->push_back(std::move(marker));
      continue;
    }
    if (hosts)
      libssh2_knownhost_readline(hosts, line.c_str(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    KnownHostLine entry;
    if (lines && parse_known_host_line(line, entry)) lines->push_back(std::move(entry));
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
  // The line goes in one append that a full disk cannot leave half done.
  std::string line = need_lf ? "\n" : "";
  line.append(buf.data(), out_len);
  std::string ignored;
  return platform::append_to_file(path.string(), line, ignored, 0666);
}

void ssh_set_hostkey_prefs(LIBSSH2_SESSION* session, const SshConfig& typed) {
  if (typed.host_key_policy == HostKeyPolicy::Off) return;
  const SshConfig config = named_as_openssh(typed);
  std::vector<int> recorded;
  {
    std::lock_guard<std::mutex> lock(known_hosts_mutex);
    try {
      const fs::path location = known_hosts_location(config);
      if (location.empty()) return;
      KnownHostsGuard guard{libssh2_knownhost_init(session)};
      std::vector<KnownHostLine> lines;
      if (!guard.hosts || !known_hosts_load(guard.hosts, location, nullptr, &lines)) return;
      recorded = recorded_key_types(guard.hosts, config);
      add_covered_key_types(lines, config, recorded);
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

bool ssh_verify_host_key(LIBSSH2_SESSION* session, const SshConfig& typed, std::string& error) {
  const SshConfig config = named_as_openssh(typed);
  const std::string label = core::host_and_port(config.host, config.port);
  std::lock_guard<std::mutex> lock(known_hosts_mutex);
  try {
    if (config.host_key_policy == HostKeyPolicy::Off) {
      try {
        return verify_off_locked(session, config, label, error);
      } catch (const std::exception&) {
        return true;  // off asks for nothing more than the revocation look-up it could not make
      }
    }
    return verify_locked(session, config, label, error);
  } catch (const std::exception& e) {
    error = std::string("host key check failed: ") + e.what();
    return false;
  }
}

}  // namespace korvel::ssh
