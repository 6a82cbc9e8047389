#include "files/ftp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "files/remote_browse.h"
#include "platform/net_socket.h"
#include "ssh/tcp_connect.h"

namespace korvel::files {

namespace {

using Clock = std::chrono::steady_clock;

void init_openssl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

// Waits until `fd` is ready for `events`; false on a time-out (sets `timed_out`)
// or a poll failure.
bool wait_ready(int fd, short events, int timeout_ms, bool& timed_out) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      return false;
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// After a TLS call that did not complete: waits for what OpenSSL asked for.
// False when it was an error rather than a wish to retry.
bool wait_for_tls(FtpConnection& c, int ret) {
  const int err = SSL_get_error(c.ssl, ret);
  if (err == SSL_ERROR_WANT_READ) return wait_ready(c.socket, POLLIN, c.io_timeout_ms, c.timed_out);
  if (err == SSL_ERROR_WANT_WRITE)
    return wait_ready(c.socket, POLLOUT, c.io_timeout_ms, c.timed_out);
  return false;
}

bool is_ip_address(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool has_line_break_or_nul(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The numeric address of the socket's peer; empty when unknown.
std::string peer_address_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  }
  return text;
}

// A fresh connection around a connected socket: TCP_NODELAY, non-blocking.
FtpConnectionPtr wrap_socket(int fd, int io_timeout_ms) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ssh::set_socket_nonblocking(fd, true);
  FtpConnectionPtr c(new FtpConnection);
  c->socket = fd;
  c->io_timeout_ms = io_timeout_ms;
  return c;
}

std::string with_timeout(const char* message, const FtpConnection& c) {
  return c.timed_out ? std::string(message) + " (timed out)" : std::string(message);
}

}  // namespace

// ---- raw I/O ---------------------------------------------------------------

bool FtpConnection::send_all(const std::uint8_t* data, std::size_t n) {
  timed_out = false;
  std::size_t done = 0;
  while (done < n) {
    if (ssl) {
      const std::size_t chunk = std::min<std::size_t>(n - done, 1 << 30);
      const int r = SSL_write(ssl, data + done, static_cast<int>(chunk));
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (!wait_for_tls(*this, r)) return false;
      continue;
    }
    const ssize_t r = ::send(socket, data + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return false;
    if (!platform::is_transient_socket_error()) return false;
    if (errno == EINTR) continue;
    if (!wait_ready(socket, POLLOUT, io_timeout_ms, timed_out)) return false;
  }
  return true;
}

std::int64_t FtpConnection::receive(std::uint8_t* buffer, std::int32_t size) {
  timed_out = false;
  if (size <= 0) return -1;
  for (;;) {
    if (ssl) {
      const int r = SSL_read(ssl, buffer, size);
      if (r > 0) return r;
      if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!wait_for_tls(*this, r)) return -1;
      continue;
    }
    const ssize_t r = ::recv(socket, buffer, static_cast<std::size_t>(size), 0);
    if (r >= 0) return r;
    if (!platform::is_transient_socket_error()) return -1;
    if (errno == EINTR) continue;
    if (!wait_ready(socket, POLLIN, io_timeout_ms, timed_out)) return -1;
  }
}

bool FtpConnection::read_reply_line(std::string& line) {
  // One byte at a time: nothing after the line may be taken from the stream,
  // since a TLS handshake can follow on the same socket.
  return read_ftp_line(
      [this]() -> int {
        std::uint8_t b = 0;
        return receive(&b, 1) == 1 ? b : -1;
      },
      line);
}

// One close_notify, then the TLS object goes; the peer's answer is not waited for.
void FtpConnection::end_tls() {
  if (!ssl) return;
  const int r = SSL_shutdown(ssl);
  if (r < 0 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE) {
    bool ignored = false;
    if (wait_ready(socket, POLLOUT, io_timeout_ms, ignored)) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ssl = nullptr;
}

void FtpConnection::close() {
  end_tls();
  platform::shutdown_and_close(socket);
}

void FtpConnection::close_after_sending() {
  if (socket < 0) return;
  end_tls();
  // Whatever the peer sent and was never read (TLS 1.3 session tickets, for
  // one) would turn the close into a reset, and the server would report the
  // upload as failed. So: end the sending side, then read until the peer
  // closes too.
  ::shutdown(socket, SHUT_WR);
  std::uint8_t sink[4096];
  for (;;) {
    const ssize_t r = ::recv(socket, sink, sizeof sink, 0);
    if (r > 0) continue;
    if (r == 0) break;
    if (errno == EINTR) continue;
    bool ignored = false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!wait_ready(socket, POLLIN, io_timeout_ms, ignored)) break;
  }
  platform::shutdown_and_close(socket);
}

void destroy_ftp_connection(FtpConnection* connection) {
  if (!connection) return;
  connection->close();
  delete connection;
}

namespace {

// What the verification of one handshake may accept besides a trusted chain,
// and where it describes a certificate it refused.
struct CertificateCheck {
  const std::string* pinned = nullptr;
  FtpCertificate* refused = nullptr;
};

// OpenSSL's verification, once per certificate of the chain: a failure passes
// only when the server's own certificate is the pinned one.
int verify_with_pin(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<CertificateCheck*>(SSL_get_app_data(ssl)) : nullptr;
  if (!check) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const std::string fingerprint = ftp_certificate_fingerprint(leaf);
  if (fingerprint.empty()) return 0;
  if (check->pinned && !check->pinned->empty() && fingerprint == *check->pinned) return 1;
  if (check->refused && !check->refused->present()) {
    check->refused->fingerprint = fingerprint;
    check->refused->subject = ftp_certificate_subject(leaf);
    check->refused->reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return 0;
}

}  // namespace

bool ftp_start_tls(FtpConnection& connection, SSL_CTX* context, bool accept_any_certificate,
                   const std::string& typed_host, SSL_SESSION* resume, std::string& error,
                   const std::string& pinned, FtpCertificate* refused) {
  // The certificate names a bracketed address without its brackets.
  const std::string host = ssh::unbracketed_host(typed_host);
  SSL* ssl = SSL_new(context);
  if (!ssl) {
    error = "SSL_new failed";
    return false;
  }
  SSL_set_fd(ssl, connection.socket);
  const bool ip = is_ip_address(host);
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (accept_any_certificate) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_with_pin);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (named != 1) {
      SSL_free(ssl);
      error = "TLS handshake failed: bad host name";
      return false;
    }
  }
  if (resume) {
    // TLS 1.3 sessions are marked spent once used; a copy keeps the original
    // available for the next data connection.
    SSL_SESSION* copy = SSL_SESSION_dup(resume);
    if (copy) {
      SSL_set_session(ssl, copy);
      SSL_SESSION_free(copy);
    }
  }
  connection.ssl = ssl;
  CertificateCheck check{&pinned, refused};
  SSL_set_app_data(ssl, &check);
  ERR_clear_error();
  for (;;) {
    const int r = SSL_connect(ssl);
    if (r == 1) {
      SSL_set_app_data(ssl, nullptr);
      return true;
    }
    if (wait_for_tls(connection, r)) continue;
    error = "TLS handshake failed";
    const unsigned long code = ERR_peek_error();
    if (code != 0) {
      char text[256] = {};
      ERR_error_string_n(code, text, sizeof text);
      error += ": " + std::string(text).substr(0, 160);
    } else if (connection.timed_out) {
      error += ": timed out";
    }
    ERR_clear_error();
    SSL_free(ssl);
    connection.ssl = nullptr;
    return false;
  }
}

// ---- control connection ----------------------------------------------------

FtpClient::~FtpClient() {
  quit();
  if (ssl_context_) SSL_CTX_free(ssl_context_);
  if (tls_session_) SSL_SESSION_free(tls_session_);
}

bool FtpClient::fail_connect(std::string& error, const std::string& message) {
  error = message;
  control_.reset();
  logged_in_ = tls_active_ = protect_data_ = false;
  return false;
}

bool FtpClient::connect(const FtpConfig& config, std::string& error) {
  platform::ignore_sigpipe_once();  // OpenSSL writes to sockets with plain write()
  init_openssl_once();
  control_.reset();
  logged_in_ = tls_active_ = protect_data_ = false;
  broken_reason_.clear();
  // A client connected again learns the features of the new server.
  mlsd_supported_ = utf8_supported_ = false;
  host_ = config.host;
  accept_any_certificate_ = config.accept_any_certificate;
  pinned_certificate_ = config.pinned_certificate;
  refused_certificate_ = FtpCertificate{};
  timeout_ms_ = config.timeout_ms;
  io_timeout_ms_ = config.io_timeout_ms > 0 ? config.io_timeout_ms : 30000;
  if (tls_session_) {
    SSL_SESSION_free(tls_session_);
    tls_session_ = nullptr;
  }
  if (config.tls_mode != 0 && !ssl_context_) {
    ssl_context_ = SSL_CTX_new(TLS_client_method());
    if (!ssl_context_) return fail_connect(error, "SSL_CTX_new failed");
    SSL_CTX_set_default_verify_paths(ssl_context_);
    SSL_CTX_set_session_cache_mode(ssl_context_, SSL_SESS_CACHE_CLIENT);
  }

  std::string tcp_error;
  const int fd = ssh::tcp_connect(config.host, config.port, config.timeout_ms, tcp_error);
  if (fd < 0) return fail_connect(error, tcp_error.empty() ? "ftp connect failed" : tcp_error);
  replace_control(wrap_socket(fd, io_timeout_ms_));
  peer_address_ = peer_address_of(fd);

  if (config.tls_mode == 2) {
    if (!ftp_start_tls(*control_, ssl_context_, accept_any_certificate_, host_, nullptr, error,
                       pinned_certificate_, &refused_certificate_))
      return fail_connect(error, error);
    tls_active_ = true;
  }
  FtpReply reply;
  if (!read_reply(reply, error)) return fail_connect(error, error);
  if (reply.code != 220)
    return fail_connect(error, "unexpected FTP greeting: " + ftp_code_and_words(reply));
  if (config.tls_mode == 1) {
    std::string ignored;
    if (!exchange("AUTH TLS", reply, ignored) || (reply.code != 234 && reply.code != 334))
      return fail_connect(error, "server refused AUTH TLS");
    if (!ftp_start_tls(*control_, ssl_context_, accept_any_certificate_, host_, nullptr, error,
                       pinned_certificate_, &refused_certificate_))
      return fail_connect(error, error);
    tls_active_ = true;
  }
  if (!login(config, error)) return fail_connect(error, error);
  if (config.tls_mode != 0) {
    if (!exchange("PBSZ 0", reply, error)) return fail_connect(error, error);
    if (!exchange("PROT P", reply, error)) return fail_connect(error, error);
    if (reply.code != 200)
      return fail_connect(error, "PROT P rejected; cannot encrypt data channel");
    protect_data_ = true;
    // Servers may insist that data connections resume this session. With TLS
    // 1.3 the ticket arrives after the handshake, so it is taken only now,
    // after several replies have been read.
    tls_session_ = SSL_get1_session(control_->ssl);
  }
  read_features();
  if (utf8_supported_) {
    std::string ignored;
    exchange("OPTS UTF8 ON", reply, ignored);
  }
  std::string ignored;
  exchange("TYPE I", reply, ignored);
  // A feature query the server left unanswered leaves the stream out of step.
  if (!control_ || control_->socket < 0 || !broken_reason_.empty())
    return fail_connect(error, "control connection closed");
  if (config.step_timeout_ms > 0) {
    io_timeout_ms_ = config.step_timeout_ms;
    control_->io_timeout_ms = io_timeout_ms_;
  }
  logged_in_ = true;
  return true;
}

bool FtpClient::login(const FtpConfig& config, std::string& error) {
  const std::string name = config.user.empty() ? std::string("anonymous") : config.user;
  FtpReply reply;
  if (!exchange("USER " + name, reply, error)) return false;
  if (reply.code == 230) return true;
  if (reply.code == 331 || reply.code == 332) {
    const std::string password =
        (!config.password.empty() || !config.user.empty()) ? config.password : "guestuser@";
    if (!exchange("PASS " + password, reply, error)) return false;
    if (reply.code == 230 || reply.code == 202) return true;
    error = "login failed (bad username or password)";
    return false;
  }
  error = "login failed: " + ftp_code_and_words(reply);
  return false;
}

void FtpClient::read_features() {
  FtpReply reply;
  std::string ignored;
  if (!exchange("FEAT", reply, ignored) || reply.code != 211) return;
  std::string text = reply.text;
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text.find("MLSD") != std::string::npos || text.find("MLST") != std::string::npos)
    mlsd_supported_ = true;
  if (text.find("UTF8") != std::string::npos) utf8_supported_ = true;
}

void FtpClient::quit() {
  if (control_) {
    // A broken connection gets no QUIT: its answer could not be told apart
    // from a late reply, and the socket may be stalled.
    std::string ignored;
    FtpReply reply;
    // A tab that closes, or a window that quits, waits here: a server that
    // has stopped answering is given a moment for its goodbye, not the whole
    // time-out of a transfer.
    control_->io_timeout_ms = std::min(control_->io_timeout_ms, kFtpQuitWaitMs);
    if (logged_in_ && send_command("QUIT", ignored)) read_reply(reply, ignored);
    control_.reset();
  }
  logged_in_ = tls_active_ = protect_data_ = false;
  broken_reason_.clear();
}

void FtpClient::replace_control(FtpConnectionPtr connection) { control_ = std::move(connection); }

bool FtpClient::send_command(const std::string& command, std::string& error) {
  if (!control_) {
    error = "not connected";
    return false;
  }
  if (!broken_reason_.empty()) {
    error = broken_reason_;
    return false;
  }
  // A line break inside an argument would end the command early and let the
  // rest of a path or name run as a command of its own.
  if (has_line_break_or_nul(command)) {
    error = "command refused: line break or NUL in argument";
    return false;
  }
  const std::string line = command + "\r\n";
  if (!control_->send_all(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) {
    error = control_->timed_out ? "control connection timed out" : "control write failed";
    mark_broken(error);
    return false;
  }
  return true;
}

bool FtpClient::read_reply(FtpReply& reply, std::string& error) {
  if (!control_) {
    error = "not connected";
    return false;
  }
  if (!broken_reason_.empty()) {
    error = broken_reason_;
    return false;
  }
  const FtpReplyStatus status = read_ftp_reply(
      [this](std::string& line) { return control_->read_reply_line(line); }, reply, error);
  if (status == FtpReplyStatus::Ok) {
    // 421 is the server closing the control connection (an idle time-out, a
    // shutdown): whatever the command, nothing more can be sent on it.
    if (reply.code == 421) mark_broken();
    return true;
  }
  if (status != FtpReplyStatus::Malformed) {
    if (control_->timed_out) error = "control connection timed out";
    // A reply not read whole leaves the stream between replies unknown.
    mark_broken(error);
  }
  return false;
}

bool FtpClient::exchange(const std::string& command, FtpReply& reply, std::string& error) {
  return send_command(command, error) && read_reply(reply, error);
}

bool FtpClient::simple_command(const std::string& command, int ok_a, int ok_b, const char* failed,
                               std::string& error) {
  FtpReply reply;
  if (!exchange(command, reply, error)) return false;
  if (reply.code == ok_a || reply.code == ok_b) return true;
  error = std::string(failed) + ftp_code_and_words(reply);
  return false;
}

// ---- data connections ------------------------------------------------------

FtpConnectionPtr FtpClient::open_data_connection(std::string& error) {
  std::string message;
  int port = -1;
  FtpReply reply;
  if (exchange("EPSV", reply, message) && reply.code == 229) port = parse_epsv_port(reply.text);
  if (port < 0) {
    if (!exchange("PASV", reply, message) || reply.code != 227) {
      error = message.empty() ? std::string("PASV/EPSV unavailable") : message;
      return nullptr;
    }
    std::string address;
    if (!parse_pasv_reply(reply.text, address, port)) {
      error = "cannot parse PASV reply";
      return nullptr;
    }
    // The address in the reply is not followed: a server could otherwise aim
    // the client at any host. The data connection goes to the same peer as
    // the control connection, on the port the reply names.
  }
  const std::string target = peer_address_.empty() ? host_ : peer_address_;
  std::string tcp_error;
  const int fd = ssh::tcp_connect(target, static_cast<std::uint16_t>(port), timeout_ms_, tcp_error);
  if (fd < 0) {
    error = tcp_error.empty() ? std::string("data connect failed") : tcp_error;
    return nullptr;
  }
  return wrap_socket(fd, io_timeout_ms_);
}

FtpConnectionPtr FtpClient::begin_transfer(const std::string& command, const char* rejected,
                                           std::string& error) {
  if (!control_) {
    error = "not connected";
    return nullptr;
  }
  if (has_line_break_or_nul(command)) {
    error = "command refused: line break or NUL in argument";
    return nullptr;
  }
  FtpConnectionPtr data = open_data_connection(error);
  if (!data) return nullptr;
  FtpReply reply;
  if (!exchange(command, reply, error)) return nullptr;
  if (reply.code != 125 && reply.code != 150) {
    error = std::string(rejected) + ftp_code_and_words(reply);
    return nullptr;
  }
  // The server takes the data connection's TLS handshake only once it has
  // answered the command, so the handshake follows the preliminary reply.
  if (protect_data_ && !ftp_start_tls(*data, ssl_context_, accept_any_certificate_, host_,
                                      tls_session_, error, pinned_certificate_)) {
    finish_transfer(data, false, "", error);
    return nullptr;
  }
  return data;
}

bool FtpClient::finish_transfer(FtpConnectionPtr& data, bool ok, const char* incomplete,
                                std::string& error, bool stop_sending, FtpReply* final_reply) {
  if (!ok && stop_sending) {
    data.reset();
    abort_transfer();
    return false;
  }
  data.reset();
  FtpReply reply;
  std::string reply_error;
  if (!read_reply(reply, reply_error)) {
    if (ok) error = reply_error;
    // Without the final reply the next command would read it as its own.
    mark_broken();
    return false;
  }
  if (final_reply) *final_reply = reply;
  if (!ok) return false;
  if (reply.code == 226 || reply.code == 250) return true;
  error = std::string(incomplete) + ftp_code_and_words(reply);
  return false;
}

void FtpClient::abort_transfer() {
  // A server still sending may not notice the closed data connection for a
  // long time; ABOR tells it to stop. Servers answer it once (the transfer was
  // cut) or twice (the transfer's own reply, then the ABOR's), so a NOOP after
  // the first answer marks where the replies end: everything up to its 200
  // belongs to the transfer.
  std::string ignored;
  FtpReply reply;
  if (!send_command("ABOR", ignored) || !read_reply(reply, ignored) ||
      !send_command("NOOP", ignored)) {
    mark_broken();
    return;
  }
  for (int replies = 0; replies < 3; ++replies) {
    if (!read_reply(reply, ignored)) break;
    if (reply.code == 200) return;
  }
  mark_broken();
}

bool FtpClient::list(const std::string& path, std::vector<FtpListEntry>& out, std::string& error) {
  out.clear();
  const bool mlsd = mlsd_supported_;
  FtpConnectionPtr data =
      begin_transfer((mlsd ? "MLSD " : "LIST -a ") + path, "list rejected: ", error);
  if (!data) return false;
  std::string text;
  std::vector<std::uint8_t> buffer(kFtpListBlock);
  bool ok = true;
  for (;;) {
    const std::int64_t n = data->receive(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    if (n == 0) break;
    if (n < 0) {
      error = with_timeout("list data read error", *data);
      ok = false;
      break;
    }
    if (text.size() + static_cast<std::size_t>(n) > kFtpMaxListing) {
      error = "list too large";
      ok = false;
      break;
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
  if (!finish_transfer(data, ok, "list did not complete: ", error, true)) return false;

  for (const std::string& line : split_ftp_listing(text)) {
    FtpListEntry entry;
    const bool parsed = mlsd ? parse_mlsd_line(line, entry) : parse_ftp_list_line(line, entry);
    // Names that are no plain entry would become paths outside the folder shown.
    if (parsed && is_plain_entry_name(entry.name)) out.push_back(std::move(entry));
  }
  return true;
}

bool FtpClient::download(const std::string& path, const FtpSink& sink, const FtpProgress& progress,
                         std::string& error) {
  const std::int64_t total = file_size(path);
  FtpConnectionPtr data = begin_transfer("RETR " + path, "RETR rejected: ", error);
  if (!data) return false;
  std::vector<std::uint8_t> buffer(kFtpTransferBlock);
  std::int64_t done = 0;
  bool ok = true;
  for (;;) {
    const std::int64_t n = data->receive(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    if (n == 0) break;
    if (n < 0) {
      error = with_timeout("download read error", *data);
      ok = false;
      break;
    }
    if (!sink(buffer.data(), static_cast<std::size_t>(n))) {
      error = "download aborted";
      ok = false;
      break;
    }
    done += n;
    if (progress && !progress(done, total)) {
      error = "download aborted";
      ok = false;
      break;
    }
  }
  return finish_transfer(data, ok, "download incomplete: ", error, true);
}

bool FtpClient::upload(const std::string& path, const FtpSource& source,
                       const FtpProgress& progress, std::string& error) {
  FtpConnectionPtr data = begin_transfer("STOR " + path, "STOR rejected: ", error);
  if (!data) return false;
  std::vector<std::uint8_t> buffer(kFtpTransferBlock);
  std::int64_t done = 0;
  bool ok = true;
  bool cut_by_server = false;
  for (;;) {
    std::size_t n = 0;
    if (!source(buffer.data(), buffer.size(), n) || n > buffer.size()) {
      error = "upload aborted";
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!data->send_all(buffer.data(), n)) {
      error = with_timeout("upload write error", *data);
      ok = false;
      cut_by_server = true;
      break;
    }
    done += static_cast<std::int64_t>(n);
    if (progress && !progress(done, -1)) {
      error = "upload aborted";
      ok = false;
      break;
    }
  }
  if (ok) data->close_after_sending();
  FtpReply final_reply;
  const bool stored = finish_transfer(data, ok, "upload incomplete: ", error, false, &final_reply);
  // The server's own reason (a full disk: "451 Failure writing to local
  // file") says more than the data connection it closed.
  if (cut_by_server && final_reply.code >= 400) error += ": " + ftp_code_and_words(final_reply);
  return stored;
}

// ---- one-line commands -----------------------------------------------------

bool FtpClient::change_directory(const std::string& path, std::string& error) {
  return simple_command("CWD " + path, 250, 250, "CWD failed: ", error);
}

bool FtpClient::make_directory(const std::string& path, std::string& error) {
  return simple_command("MKD " + path, 257, 257, "MKD failed: ", error);
}

bool FtpClient::delete_file(const std::string& path, std::string& error) {
  return simple_command("DELE " + path, 250, 250, "DELE failed: ", error);
}

bool FtpClient::remove_directory(const std::string& path, std::string& error) {
  return simple_command("RMD " + path, 250, 250, "RMD failed: ", error);
}

bool FtpClient::rename(const std::string& from, const std::string& to, std::string& error) {
  // Both names are checked before anything is sent, so a refused new name
  // cannot leave a pending RNFR behind.
  if (has_line_break_or_nul(to)) {
    error = "command refused: line break or NUL in argument";
    return false;
  }
  return simple_command("RNFR " + from, 350, 350, "RNFR failed: ", error) &&
         simple_command("RNTO " + to, 250, 250, "RNTO failed: ", error);
}

bool FtpClient::chmod(const std::string& path, const std::string& mode, std::string& error) {
  return simple_command("SITE CHMOD " + mode + " " + path, 200, 250, "SITE CHMOD failed: ", error);
}

std::string FtpClient::working_directory() {
  FtpReply reply;
  std::string ignored;
  if (!exchange("PWD", reply, ignored) || reply.code != 257) return {};
  const std::string& text = reply.text;
  const std::size_t first = text.find('"');
  const std::size_t last = text.rfind('"');
  if (first == std::string::npos || last == first) return {};
  const std::string inner = text.substr(first + 1, last - first - 1);
  if (inner.find("\"\"") == std::string::npos) return inner;
  // Most servers write a quote inside the name twice, as the standard has
  // it; some write it once. Taken as it stands, vsftpd's folder a"b became
  // a""b, a folder that does not exist, listed as empty. The server says
  // which of the two it is in: entering it again is no change.
  std::string single;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    single += inner[i];
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  std::string refused;
  return change_directory(single, refused) ? single : inner;
}

std::int64_t FtpClient::file_size(const std::string& path) {
  FtpReply reply;
  std::string ignored;
  if (!exchange("SIZE " + path, reply, ignored) || reply.code != 213) return -1;
  return parse_leading_decimal(reply.text);
}

}  // namespace korvel::files
