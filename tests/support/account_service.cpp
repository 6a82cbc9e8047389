/*
 * Runs a Python service as a child process and exchanges data with it through files in one
 * temporary folder. The constructor makes the folder and, for TLS, a certificate, then starts the
 * process and polls its log for the port. `ok` turns true only once a nonzero port was read;
 * otherwise `error` names the step that failed. After that requests() decodes the request record,
 * and the setters replace the files the service shares, so these const methods change the folder
 * and not the object.
 */
#include "tests/support/account_service.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fixture_util.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace qmtest {

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "4869" gives "Hi"; a lone last digit is dropped, and empty
  // input gives an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so a program that cannot be started ends here
  // with no child to reap.
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

namespace {

void write_replacing(const std::string& path, const std::string& data) {
  // The temporary file sits beside its target so that the rename stays on one file system and is
  // atomic: a reader sees the old content or the new, not half of it. The unnamed stream closes,
  // and so flushes, at the end of its statement, before the rename.
  const std::string temp = path + ".new";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << data;
  std::filesystem::rename(temp, path);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // With a repeated header the first one received wins.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

AccountService::AccountService(bool tls) {
  dir = make_temp_dir("qm-account-service");
  if (dir.empty()) {
    error = "no temporary folder";
    return;
  }
  std::filesystem::create_directories(dir + "/files");
  std::vector<std::string> argv = {system_python(),
                                   std::string(QM_SUPPORT_DIR) + "/account_service.py", dir};
  if (tls) {
    ca_file = dir + "/cert.pem";
    if (run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem", "-out",
                     ca_file, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"}) != 0) {
      error = "openssl req -x509 failed";
      return;
    }
    argv.push_back(ca_file);
    argv.push_back(dir + "/key.pem");
  }
  process_ = std::make_unique<BackgroundProcess>(argv, dir + "/service.log");
  if (process_->pid <= 0) {
    error = "could not start python3";
    return;
  }
  // The first output line is the port.
  wait_until(
      [&] {
        // Waiting for the newline keeps a half-written number from being taken: "43" may be the
        // start of "43117\n".
        const std::string out = slurp(dir + "/service.log");
        const auto nl = out.find('\n');
        if (nl == std::string::npos) return false;
        port = static_cast<std::uint16_t>(std::atoi(out.substr(0, nl).c_str()));
        return true;
      },
      std::chrono::seconds(20));
  // The port is still 0 after a timeout, and atoi also gives 0 for a first line of plain text,
  // such as a Python traceback, since stderr goes to the same log.
  ok = port != 0;
  if (!ok) error = "the service printed no port: " + log();
}

AccountService::~AccountService() {
  // The service must be stopped and reaped before its folder goes, or it could still be writing
  // there during the removal.
  process_.reset();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::string AccountService::base_url() const {
  return std::string(ca_file.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
}

std::vector<RecordedRequest> AccountService::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream in(slurp(dir + "/requests.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    RecordedRequest r;
    std::string headers, body;
    fields >> r.method >> r.path >> headers >> body;
    r.body = from_hex(body);
    std::istringstream hl(from_hex(headers));
    std::string h;
    while (std::getline(hl, h)) {
      if (!h.empty() && h.back() == '\r') h.pop_back();
      // Splits at the first ": " only, so "A: b: c" keeps "b: c" as its value; a line without the
      // separator is skipped.
      const auto colon = h.find(": ");
      if (colon != std::string::npos)
        r.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
    }
    out.push_back(std::move(r));
  }
  return out;
}

void AccountService::clear_requests() const {
  std::ofstream(dir + "/requests.log", std::ios::trunc);
}

void AccountService::set_faults(const std::string& json) const {
  write_replacing(dir + "/faults.json", json);
}

void AccountService::set_feed(const std::string& json) const {
  write_replacing(dir + "/feed.json", json);
}

std::string AccountService::add_file(const std::string& name, const std::string& content) const {
  write_replacing(file_path(name), content);
  return "/files/" + name;
}

std::string AccountService::file_path(const std::string& name) const {
  return dir + "/files/" + name;
}

void AccountService::release() const { std::ofstream(dir + "/release") << "go"; }

std::string AccountService::log() const { return slurp(dir + "/service.log"); }

}  // namespace qmtest
