/*
 * Runs one RDP session over a TCP socket. connect() goes through the handshake on the caller's
 * thread, then leaves reading to a receive thread until disconnect(). That thread splits the
 * stream into frames, draws bitmap updates into the framebuffer and answers the clipboard and
 * display-control channels; the owner hears of results through callbacks on it. Input, clipboard
 * and resize calls from other threads meet it in send_all. Separate mutexes cover a whole send, a
 * single TLS call, the framebuffer, the clipboard and the display channel. Clearing running_ makes
 * the I/O loops give up.
 */
#include "remote_desktop/rdp_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "files/le_bytes.h"
#include "platform/net_socket.h"
#include "platform/stopped_time.h"
#include "remote_desktop/rdp_bitmap.h"
#include "remote_desktop/rdp_cert_pin.h"
#include "ssh/tcp_connect.h"

namespace korvel::remote_desktop {

using files::read_u16_le;
using files::read_u32_le;

namespace {

constexpr std::size_t kMaxTpkt = 0x100000;
// A server that stops answering during the connection sequence, or stops
// reading what we send, does not hold the calling thread for good.
constexpr auto kSequenceTimeout = std::chrono::seconds(30);
constexpr auto kSendStallLimit = std::chrono::seconds(5);

constexpr std::chrono::milliseconds kWaitSlice{100};

// One wait of at most 100 ms (or `ms`); the caller checks its own state again
// after it.
void wait_socket(int fd, bool for_write, std::chrono::milliseconds ms = kWaitSlice) {
  // The result of the poll is not looked at: ready, timed out or interrupted, the caller tries its
  // call again and finds out by itself.
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  ::poll(&p, 1, static_cast<int>(ms.count()));
}

const char* ssl_error_name(int err) {
  switch (err) {
    case SSL_ERROR_ZERO_RETURN: return "ZERO_RETURN(TLS 干净关闭)";
    case SSL_ERROR_SYSCALL: return "SYSCALL(连接重置/EOF)";
    case SSL_ERROR_SSL: return "SSL(协议错误)";
    default: return "其它";
  }
}

// The desktop size of the server's Bitmap capability set into `w` and `h`,
// when the set is there; false (`w` and `h` then hold what was read, or stay
// as they were without the set) for an empty size or one past the surface
// limit.
bool server_desktop_size(const std::uint8_t* payload, const RdpDemandActive& demand, int& w,
                         int& h) {
  // Offsets count from the start of the set, its 4-byte header included. The height ends at byte
  // 15, so a shorter set is treated as absent.
  if (const auto set = find_capability_set(demand, 2); set && set->length > 15) {
    w = read_u16_le(payload + set->offset + 12);
    h = read_u16_le(payload + set->offset + 14);
  }
  // Without the set this tests the values the caller passed in, so `w` and `h` must be initialised
  // before the call.
  return w > 0 && h > 0 && w <= kRdpMaxSurfaceSide && h <= kRdpMaxSurfaceSide;
}

}  // namespace

bool rdp_debug_enabled() {
  // The environment is read once, at the first call; a later change of the variable has no effect.
  static const bool enabled = std::getenv("KORVEL_RDP_DEBUG") != nullptr;
  return enabled;
}

void rdp_debug(const char* format, ...) {
  if (!rdp_debug_enabled()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

RdpClient::~RdpClient() { disconnect(); }

// ---- life cycle ----

bool RdpClient::connect(const RdpClientConfig& config, std::string& error) {
  // A client may be connected again: the old receive thread has to be joined before the members it
  // uses are reset.
  disconnect();
  // SSL_write goes to the socket without MSG_NOSIGNAL, so a peer that has gone would otherwise end
  // the whole process with SIGPIPE.
  platform::ignore_sigpipe_once();
  if (config.width > kRdpMaxSurfaceSide || config.height > kRdpMaxSurfaceSide) {
    error = "desktop size above 8192 x 8192 is not supported";
    return false;
  }
  width = config.width;
  height = config.height;
  colour_depth_ = static_cast<std::int16_t>(config.colour_depth);
  {
    std::lock_guard lock(framebuffer_mutex_);
    // Four bytes per pixel, all zero: 1024 x 768 takes 3145728 bytes.
    framebuffer_.assign(static_cast<std::size_t>(config.width) * config.height * 4, 0);
  }
  std::string tcp_error;
  const int fd = ssh::tcp_connect(config.host, config.port, config.connect_timeout_ms, tcp_error);
  if (fd < 0) {
    error = tcp_error.empty() ? "rdp connect failed" : tcp_error;
    return false;
  }
  // From here on the descriptor belongs to the object, and disconnect() closes it on the failure
  // paths.
  socket_ = fd;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Every wait is a poll slice, so the receive thread never sleeps inside a
  // read holding the TLS lock and a stalled peer cannot hold a sender.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // This has to come before the sequence, because read_exact and send_all give up at once while it
  // is false.
  running_ = true;
  peer_closed_ = false;
  send_stalled_ = false;
  sequence_deadline_ = std::chrono::steady_clock::now() + kSequenceTimeout;
  if (!run_connection_sequence(config, error)) {
    disconnect();
    return false;
  }
  // The limit is for the handshake only: an idle desktop may send nothing for hours, and
  // read_exact skips the check once no deadline is set.
  sequence_deadline_.reset();
  // Set before the thread starts. The other way round, a session that ended at once could clear
  // the flag first and then be marked connected again.
  connected = true;
  // Until this point the calling thread did the reading. Two readers would take bytes out of each
  // other's frames, so the thread starts only after the sequence.
  receive_thread_ = std::thread([this] { receive_loop(); });
  return true;
}

// Ends the session in a fixed order: stop the loops, wake and join the receive thread, free TLS,
// close the socket. Each step tests whether there is something to do, so repeated calls and a
// half-made connection are fine. It must not be called from a callback on the receive thread,
// because a thread cannot join itself.
void RdpClient::disconnect() {
  running_ = false;
  connected = false;
  // Only a shutdown here: it wakes the receive thread from its poll but keeps the descriptor
  // number taken. Closing before the join could let a new file get the same number while the
  // thread still uses it.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  if (receive_thread_.joinable()) receive_thread_.join();
  if (tls_) {
    SSL_shutdown(tls_);
    SSL_free(tls_);
    tls_ = nullptr;
  }
  if (tls_context_) {
    SSL_CTX_free(tls_context_);
    tls_context_ = nullptr;
  }
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

// ---- TLS and certificate ----

bool RdpClient::start_tls(std::string& error) {
  // On failure the context stays in the member; connect() then calls disconnect(), which frees it.
  tls_context_ = SSL_CTX_new(TLS_client_method());
  if (!tls_context_) {
    error = "SSL_CTX_new failed";
    return false;
  }
  SSL* tls = SSL_new(tls_context_);
  if (!tls) {
    error = "SSL_new failed";
    return false;
  }
  // The certificate is pinned on first use (check_certificate), not checked
  // against a store: RDP servers mostly hold self-signed ones. No SNI.
  SSL_set_verify(tls, SSL_VERIFY_NONE, nullptr);
  // A write that has to be repeated may then come from another address, as long as the bytes are
  // the same.
  SSL_set_mode(tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(tls, socket_);
  // OpenSSL's error queue belongs to the thread, and SSL_get_error looks at it. An entry left by
  // earlier work would be taken for a failure of this handshake.
  ERR_clear_error();
  platform::StoppedTime turns;
  for (;;) {
    const int r = SSL_connect(tls);
    if (r == 1) {
      // The member is set only after success, since read_exact and send_all switch to TLS as soon
      // as it is not null.
      tls_ = tls;
      return true;
    }
    const int err = SSL_get_error(tls, r);
    const bool again = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    *sequence_deadline_ += turns.next_turn();
    // The socket does not block, so SSL_connect returns many times with a wish to read or write.
    // Each round waits at most 100 ms and then looks at running_ and the deadline again.
    if (again && running_ && turns.turn_start() < *sequence_deadline_) {
      turns.will_wait(kWaitSlice);
      wait_socket(socket_, err == SSL_ERROR_WANT_WRITE);
      continue;
    }
    break;
  }
  error = "RDP TLS handshake failed";
  if (const unsigned long code = ERR_get_error()) {
    char text[160];
    ERR_error_string_n(code, text, sizeof text);
    error += std::string(": ") + text;
  }
  // This session is still held by the local pointer alone, so disconnect() would not free it.
  SSL_free(tls);
  return false;
}

bool RdpClient::check_certificate(const RdpClientConfig& config, std::string& error) {
  // The call hands out a reference of its own, released by X509_free below. The key taken from it
  // is only borrowed, which is why it is encoded before the certificate is freed.
  X509* cert = SSL_get1_peer_certificate(tls_);
  if (!cert) {
    error = "RDP TLS handshake failed: the server sent no certificate";
    return false;
  }
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the output, and OPENSSL_free releases it. Only the public
  // key is encoded, so a certificate renewed with the same key still matches its pin.
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  if (n <= 0) {
    error = "RDP TLS handshake failed: unreadable server key";
    return false;
  }
  const std::string fingerprint = rdp_key_fingerprint(der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  const std::string path =
      config.known_certs_path.empty() ? rdp_known_certs_path() : config.known_certs_path;
  // Without a place for pins a changed key could not be noticed later, so the connection is
  // refused rather than left unchecked.
  if (path.empty()) {
    error = "no configuration directory to keep the server certificate in";
    return false;
  }
  // The pin goes by the host as it was configured; the same server reached by name and by IP
  // address has two pins.
  return check_rdp_cert_pin(path, config.host + ":" + std::to_string(config.port), fingerprint,
                            error);
}

// A server that answers without TLS (standard security, no encryption): every
// key typed at its logon screen would cross the network in the clear. Where a
// certificate is pinned for the address, the answer comes from someone else
// or from a server that was downgraded: refused. On first contact only the
// person's explicit consent lets it go on.
bool RdpClient::allow_unencrypted(const RdpClientConfig& config, std::string& error) {
  const std::string host_port = config.host + ":" + std::to_string(config.port);
  const std::string path =
      config.known_certs_path.empty() ? rdp_known_certs_path() : config.known_certs_path;
  // Without a pin file there is nothing to compare with, and the decision is left to the question
  // below.
  if (!path.empty()) {
    bool pinned = false;
    std::string stored;
    // A pin file that cannot be read also refuses: the address might be pinned in it.
    if (!find_rdp_cert_pin(path, host_port, pinned, stored, error)) return false;
    if (pinned) {
      error = host_port + " answered without TLS although its certificate is pinned (" + stored +
              "); the connection was refused: another machine may be answering in its place";
      return false;
    }
  }
  // Refusal is the default, so a configuration without the callback does not connect in the clear.
  bool accepted = false;
  if (config.confirm_unencrypted) {
    // The person may take a while: the wait is not counted against the
    // sequence's time limit.
    accepted = config.confirm_unencrypted(host_port);
    sequence_deadline_ = std::chrono::steady_clock::now() + kSequenceTimeout;
  }
  if (!accepted) {
    error = host_port +
            " offers no TLS: the session would not be encrypted; the connection was not made";
    return false;
  }
  return true;
}

// ---- I/O ----

// One SSL_read or SSL_write under the TLS lock: a TLS session must not be read
// and written at the same time. The lock is never held while waiting.
int RdpClient::tls_call(const std::uint8_t* out, std::uint8_t* in, std::size_t n, int& err) {
  // The caller passes either `out` to write or `in` to read, and the other one as null. `err` is
  // set only when the result is zero or less.
  std::lock_guard lock(tls_mutex_);
  // OpenSSL takes an int, so one call is limited to 1 GiB; the callers loop until the rest is
  // done.
  const int count = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
  const int r = out ? SSL_write(tls_, out, count) : SSL_read(tls_, in, count);
  // Asked under the same lock and on the same thread as the call itself, because the answer
  // depends on the session's state and the thread's error queue.
  if (r <= 0) err = SSL_get_error(tls_, r);
  return r;
}

// Fills the whole buffer or returns false; after a failure part of the stream may already be
// consumed, so the caller cannot go on with the connection. Zero bytes succeed at once. Before TLS
// starts, or without it, the bytes come straight from the socket.
bool RdpClient::read_exact(std::uint8_t* buffer, std::size_t n) {
  std::size_t got = 0;
  // The sequence's limit is on the server's silence: time the program was
  // stopped moves it out.
  platform::StoppedTime turns;
  while (got < n) {
    // Checked in every round, so that disconnect() is noticed after one wait slice at the latest.
    if (!running_) return false;
    const auto stopped = turns.next_turn();
    if (sequence_deadline_) {
      *sequence_deadline_ += stopped;
      if (turns.turn_start() >= *sequence_deadline_) return false;
    }
    if (tls_) {
      int err = 0;
      const int r = tls_call(nullptr, buffer + got, n - got, err);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      // A TLS read may have to write first, for instance during a key update, so the wait follows
      // what OpenSSL asked for and not the direction of the call.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        turns.will_wait(kWaitSlice);
        wait_socket(socket_, err == SSL_ERROR_WANT_WRITE);
        continue;
      }
      // A clean TLS close or the socket's end (EOF, reset, or with OpenSSL 3
      // an EOF without close_notify): the peer hung up.
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL ||
          (err == SSL_ERROR_SSL &&
           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
        peer_closed_ = true;
      rdp_debug("[io] SSL_read 失败: err=%d %s (已读 %zu/%zu)\n", err, ssl_error_name(err), got, n);
      // The queue is emptied even when debugging is off; entries left here would spoil the verdict
      // on this thread's next TLS call.
      while (const unsigned long code = ERR_get_error()) {
        char text[200];
        ERR_error_string_n(code, text, sizeof text);
        rdp_debug("[io]   OpenSSL: %s\n", text);
      }
      return false;
    }
    const ssize_t r = ::recv(socket_, buffer + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && platform::is_transient_socket_error()) {
      turns.will_wait(kWaitSlice);
      wait_socket(socket_, false);
    } else {
      // Zero bytes is an orderly end and a reset an abrupt one; both count as the peer hanging up,
      // other errors do not.
      if (r == 0 || errno == ECONNRESET) peer_closed_ = true;
      return false;
    }
  }
  return true;
}

// Reads one whole TPKT frame, header included, for the connection sequence, where answers come one
// at a time. receive_loop does not use it, because there the first byte decides between two kinds
// of frame.
bool RdpClient::read_tpkt(std::vector<std::uint8_t>& out) {
  std::uint8_t header[4];
  if (!read_exact(header, 1)) {
    rdp_debug("[active] read_tpkt: EOF (服务器关闭连接)\n");
    return false;
  }
  if (header[0] != 3) {
    rdp_debug("[active] read_tpkt: 首字节 0x%02x 非 TPKT (可能 fast-path 输出)\n", header[0]);
    return false;
  }
  if (!read_exact(header + 1, 3)) return false;
  // The length is big-endian and counts the 4 header bytes: 03 00 00 13 is a frame of 19 bytes, 15
  // of them still to be read.
  const std::size_t length = (static_cast<std::size_t>(header[2]) << 8) | header[3];
  // A smaller length would make the subtraction below wrap round to a huge count. Exactly 4 is
  // accepted and reads nothing more.
  if (length <= 3) return false;
  out.assign(length, 0);
  std::copy(header, header + 4, out.begin());
  return read_exact(out.data() + 4, length - 4);
}

// Reads the rest of a fast-path frame. receive_loop has already taken the first header byte, so
// this begins at the length.
bool RdpClient::read_fast_path_pdu() {
  std::uint8_t first = 0;
  if (!read_exact(&first, 1)) return false;
  // The length counts the whole frame, including the byte read by the caller. A single 50 (hex)
  // means 80 bytes, 78 of them body. With the top bit set a second byte follows: 81 2C gives 300,
  // less 3 header bytes, so 297.
  std::size_t length = first;
  std::size_t header = 2;
  if (first & 0x80) {
    std::uint8_t second = 0;
    if (!read_exact(&second, 1)) return false;
    length = (static_cast<std::size_t>(first & 0x7F) << 8) | second;
    header = 3;
  }
  if (length < header) return false;
  std::vector<std::uint8_t> body(length - header);
  if (!body.empty() && !read_exact(body.data(), body.size())) return false;
  handle_fast_path_updates(body.data(), body.size());
  return true;
}

bool RdpClient::send_all(const std::uint8_t* data, std::size_t n) {
  if (socket_ < 0) return false;
  // Held for the whole message: input from the UI thread and answers from the receive thread would
  // otherwise mix their bytes within one frame. The TLS lock is taken inside it for single calls
  // only, so reading goes on while a send waits.
  std::lock_guard lock(send_mutex_);
  std::size_t sent = 0;
  // Counted in time the program ran: a laptop that slept through a full send
  // buffer finds its peer still there.
  platform::StallLimit stall(kSendStallLimit);
  while (sent < n) {
    if (!running_) return false;
    if (stall.passed()) {
      // A peer that stopped reading ends the session: the UI thread is held
      // once, not for every later key.
      send_stalled_ = true;
      // Clearing running_ also ends the receive loop, which then reports the stall as the reason
      // through on_closed. The socket is only shut down here; disconnect() still closes it.
      running_ = false;
      connected = false;
      ::shutdown(socket_, SHUT_RDWR);
      return false;
    }
    if (tls_) {
      int err = 0;
      const int r = tls_call(data + sent, nullptr, n - sent, err);
      // A write may take only part of the data; the next round goes on behind it, and each success
      // is reported to the stall limit.
      if (r > 0) {
        sent += static_cast<std::size_t>(r);
        stall.progress();
      } else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        wait_socket(socket_, err == SSL_ERROR_WANT_WRITE, stall.wait_slice(kWaitSlice));
      } else {
        return false;
      }
      continue;
    }
    const ssize_t r = ::send(socket_, data + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      stall.progress();
    } else if (r < 0 && platform::is_transient_socket_error()) {
      wait_socket(socket_, true, stall.wait_slice(kWaitSlice));
    } else {
      return false;
    }
  }
  return true;
}

// ---- connection sequence ----

bool RdpClient::run_connection_sequence(const RdpClientConfig& config, std::string& error) {
  // A value of 3 offers TLS and CredSSP together. CredSSP logs on before the session starts, which
  // needs a user name, so without one only TLS is offered.
  const std::uint32_t requested = config.user.empty() ? kRdpProtocolTls : 3;
  RdpBytes request;
  if (!build_x224_connection_request(requested, config.user, request) || !send_all(request)) {
    error = "send Connection Request failed";
    return false;
  }
  std::vector<std::uint8_t> pdu;
  if (!read_tpkt(pdu)) {
    error = "no Connection Confirm";
    return false;
  }
  const RdpNegotiationResult nego = parse_x224_connection_confirm(pdu.data(), pdu.size());
  if (nego.failed) {
    error = "RDP negotiation failed: " + negotiation_failure_name(nego.failure_code);
    return false;
  }
  // A server that confirms without a negotiation answer is treated as one with standard security
  // and goes through allow_unencrypted below.
  const std::uint32_t selected = nego.valid ? nego.selected_protocol : kRdpProtocolStandard;
  if (selected == kRdpProtocolTls || selected == kRdpProtocolCredSsp) {
    if (!start_tls(error)) return false;
    // Before anything secret goes out: the Client Info, or under CredSSP an
    // NTLMv2 response open to offline guessing.
    if (!check_certificate(config, error)) return false;
    if (selected == kRdpProtocolCredSsp && !run_credssp(config, error)) return false;
  } else if (selected != kRdpProtocolStandard) {
    error = "server selected an unsupported security protocol";
    return false;
  } else if (!allow_unencrypted(config, error)) {
    return false;
  }
  selected_protocol_ = selected;

  // The order matters: the server returns its channel ids in the order of this list, and they are
  // matched by index further down.
  std::vector<RdpRequestedChannel> wanted;
  if (clipboard_enabled_) wanted.push_back({"cliprdr", 0xC0000000});
  wanted.push_back({"drdynvc", 0xC0000000});
  RdpGccSettings gcc;
  gcc.width = config.width;
  gcc.height = config.height;
  gcc.colour_depth = static_cast<std::uint16_t>(config.colour_depth);
  if (!send_all(build_mcs_connect_initial(gcc, wanted, selected))) {
    error = "send Connect Initial failed";
    return false;
  }
  if (!read_tpkt(pdu)) {
    error = "no Connect Response";
    return false;
  }
  RdpConnectResponse response;
  if (!parse_mcs_connect_response(pdu.data(), pdu.size(), response)) {
    error = "bad MCS Connect Response";
    return false;
  }
  // Nothing here encrypts at the RDP level, whether TLS is in use or not, so any method or level
  // other than 0 ends the attempt.
  if (response.encryption_method != 0 || response.encryption_level != 0) {
    error =
        "server requires standard RDP encryption, which is not supported; enable TLS on the "
        "server";
    return false;
  }
  io_channel_id_ = response.io_channel_id;
  // Ids and half-assembled messages of an earlier connection must not survive into this one.
  channels_.clear();
  cliprdr_channel_id_ = drdynvc_channel_id_ = 0;
  // The server may return fewer ids than were asked for. A channel without one keeps id 0, and
  // send_channel_data drops what is meant for it.
  for (std::size_t i = 0; i < wanted.size() && i < response.channel_ids.size(); ++i) {
    RdpChannel ch;
    ch.name = wanted[i].name;
    ch.id = response.channel_ids[i];
    if (ch.name == "cliprdr") cliprdr_channel_id_ = ch.id;
    if (ch.name == "drdynvc") drdynvc_channel_id_ = ch.id;
    rdp_debug("[vchan] joined '%s' → channelId %u\n", ch.name.c_str(), ch.id);
    channels_.push_back(std::move(ch));
  }

  // This request has no answer, so Attach User follows at once; reading here would wait for a
  // message that does not come.
  if (!send_all(build_erect_domain_request())) {
    error = "send Erect Domain failed";
    return false;
  }
  if (!send_all(build_attach_user_request())) {
    error = "send Attach User failed";
    return false;
  }
  if (!read_tpkt(pdu) || !parse_attach_user_confirm(pdu.data(), pdu.size(), user_channel_id_)) {
    error = "no Attach User Confirm";
    return false;
  }
  // The user's own channel and the I/O channel are joined along with the static ones. Each join is
  // confirmed before the next is sent, so the next frame read belongs to the last request.
  std::vector<std::uint16_t> joins{user_channel_id_, io_channel_id_};
  joins.insert(joins.end(), response.channel_ids.begin(), response.channel_ids.end());
  for (std::uint16_t id : joins) {
    if (!send_all(build_channel_join_request(user_channel_id_, id))) {
      error = "send Channel Join failed";
      return false;
    }
    std::uint16_t joined = 0;
    if (!read_tpkt(pdu) || !parse_channel_join_confirm(pdu.data(), pdu.size(), joined)) {
      error = "no Channel Join Confirm";
      return false;
    }
  }

  RdpClientInfo info;
  info.domain = config.domain;
  split_domain_user(config.user, info.domain, info.user);
  // Without TLS the Client Info crosses the network in the clear: the password
  // stays home and the user logs on at the server's own screen.
  if (selected != kRdpProtocolStandard) info.password = config.password;
  // An empty password, including one held back for lack of TLS, turns automatic logon off, and the
  // server shows its own logon screen.
  info.auto_logon = !info.password.empty();
  if (!send_all(build_client_info_pdu(user_channel_id_, io_channel_id_, info))) {
    error = "send Client Info failed";
    return false;
  }

  RdpDemandActive demand;
  std::size_t demand_offset = 0;
  bool found = false;
  bool license_answered = false;
  // Other messages may come before Demand Active and are skipped. The limit of 32 frames keeps a
  // server that sends something else each time from holding the loop open.
  for (int i = 0; i < 32 && !found; ++i) {
    if (!read_tpkt(pdu)) {
      error = "connection closed before Demand Active";
      return false;
    }
    std::uint16_t channel = 0;
    std::size_t offset = 0, length = 0;
    if (!parse_mcs_send_data_indication(pdu.data(), pdu.size(), channel, offset, length)) continue;
    if (parse_demand_active(pdu.data() + offset, length, demand)) {
      found = true;
      // The capability offsets count from this payload, not from the frame. They are used until
      // the debug output below, so `pdu` must not be read into again before that.
      demand_offset = offset;
    } else if (is_license_request(pdu.data() + offset, length) && !license_answered) {
      // A server that asks for a licence (xrdp does) waits for the client's
      // answer before its Demand Active.
      license_answered = true;
      if (!send_all(build_license_new_request(user_channel_id_, io_channel_id_, info.user))) {
        error = "connection closed before Demand Active";
        return false;
      }
    }
  }
  if (!found) {
    error = "capability exchange did not complete";
    return false;
  }
  share_id_ = demand.share_id;
  // A server whose desktop has a size of its own (a shadowed screen) says so
  // here: the picture, the pointer and the confirmation take that size, or
  // the part of its desktop beyond the requested size is never seen.
  int desktop_w = config.width, desktop_h = config.height;
  if (server_desktop_size(pdu.data() + demand_offset, demand, desktop_w, desktop_h) &&
      (desktop_w != config.width || desktop_h != config.height)) {
    rdp_debug("[caps] server desktop %dx%d (asked for %dx%d)\n", desktop_w, desktop_h,
              static_cast<int>(config.width), static_cast<int>(config.height));
    std::lock_guard lock(framebuffer_mutex_);
    width = desktop_w;
    height = desktop_h;
    framebuffer_.assign(static_cast<std::size_t>(desktop_w) * desktop_h * 4, 0);
  } else {
    // The size check may have left a refused size in these variables. The requested one is
    // restored, so that Confirm Active matches the framebuffer made in connect().
    desktop_w = config.width;
    desktop_h = config.height;
  }
  // The guard skips the loops, not just the printing: without it each body byte would cost a call
  // that prints nothing.
  if (rdp_debug_enabled()) {
    rdp_debug("[caps] Demand Active: shareId=0x%08X, %u 个能力集:\n", demand.share_id,
              static_cast<unsigned>(demand.sets.size()));
    for (const auto& set : demand.sets) {
      rdp_debug("[caps]   服务器 type=%u len=%u body:", set.type, set.length);
      if (set.type == 1 || set.type == 2)
        for (std::size_t k = 4; k < set.length; ++k)
          rdp_debug(" %02x", pdu[demand_offset + set.offset + k]);
      rdp_debug("\n");
    }
  }

  RdpConfirmActiveParams params;
  params.user_channel_id = user_channel_id_;
  params.io_channel_id = io_channel_id_;
  params.share_id = share_id_;
  // The confirmed size is the one the framebuffer now has, which may differ from the
  // configuration.
  params.width = static_cast<std::uint16_t>(desktop_w);
  params.height = static_cast<std::uint16_t>(desktop_h);
  params.colour_depth = static_cast<std::uint16_t>(config.colour_depth);
  const RdpBytes confirm = build_confirm_active(params);
  if (rdp_debug_enabled()) {
    rdp_debug("[caps] Confirm Active %zu bytes:\n", confirm.size());
    for (std::size_t k = 0; k < confirm.size(); ++k)
      rdp_debug(k % 16 == 15 ? " %02x\n" : " %02x", confirm[k]);
    rdp_debug("\n");
  }
  if (!send_all(confirm)) {
    error = "send Confirm Active failed";
    return false;
  }
  // The order is fixed by the protocol: synchronize, control with action 4 (cooperate), control
  // with action 1 (request control), font list. The server's answers are not awaited; they arrive
  // in the receive loop, where handle_share_pdu passes over them.
  if (!send_all(build_synchronize_pdu(user_channel_id_, io_channel_id_, share_id_)) ||
      !send_all(build_control_pdu(user_channel_id_, io_channel_id_, share_id_, 4)) ||
      !send_all(build_control_pdu(user_channel_id_, io_channel_id_, share_id_, 1)) ||
      !send_all(build_font_list_pdu(user_channel_id_, io_channel_id_, share_id_))) {
    error = "send connection finalization failed";
    return false;
  }
  return true;
}

// ---- receive thread ----

void RdpClient::receive_loop() {
  // Kept for the exits below that set no reason of their own, such as a broken length or an
  // unknown first byte.
  std::string reason = "connection closed";
  std::vector<std::uint8_t> pdu;
  while (running_) {
    std::uint8_t first = 0;
    if (!read_exact(&first, 1)) {
      reason = "server closed connection";
      break;
    }
    // The first byte tells the frames apart: 3 starts a TPKT frame, and two zero low bits mean
    // fast-path output. Since 3 has both low bits set, the two cannot be confused. After any other
    // byte the start of the next frame is unknown, so the session ends.
    if (first == 3) {
      std::uint8_t rest[3];
      if (!read_exact(rest, 3)) break;
      const std::size_t length = (static_cast<std::size_t>(rest[1]) << 8) | rest[2];
      // At least the 4 header bytes, or the body length below would wrap round.
      if (length < 4 || length > kMaxTpkt) break;
      pdu.assign(length, 0);
      pdu[0] = first;
      std::copy(rest, rest + 3, pdu.begin() + 1);
      if (!read_exact(pdu.data() + 4, length - 4)) break;
      std::uint16_t channel = 0;
      std::size_t offset = 0, payload = 0;
      // A frame that is not channel data is dropped and the loop goes on, as its length has
      // already taken it off the stream.
      if (parse_mcs_send_data_indication(pdu.data(), pdu.size(), channel, offset, payload))
        dispatch_channel_pdu(channel, pdu.data() + offset, payload);
    } else if ((first & 3) == 0) {
      if (!read_fast_path_pdu()) {
        reason = "fast-path read failed";
        break;
      }
    } else {
      rdp_debug("[active] 未知帧首字节 0x%02x\n", first);
      break;
    }
  }
  // Cleared before the callback, so a handler that asks already sees the session as closed.
  connected = false;
  if (send_stalled_) reason = "the server stopped reading what we send";
  // Also called when disconnect() ended the loop, while that call is waiting in join. A handler
  // that in turn waits for the thread inside disconnect() would block both.
  if (on_closed) on_closed(reason);
}

// Draws the rectangles of one update and reports them together in one on_frame call. An update
// that does not parse is dropped whole, before anything is drawn.
void RdpClient::apply_bitmap_update(const std::uint8_t* bytes, std::size_t length) {
  std::vector<RdpBitmapRect> rects;
  if (!parse_bitmap_update(bytes, length, rects)) return;
  bool wrote = false;
  int w = 0, h = 0;
  std::vector<FrameRect> changed;
  {
    // The lock covers the size and all rectangles of the update, so another thread that takes it
    // does not see a half-drawn one.
    std::lock_guard lock(framebuffer_mutex_);
    w = width;
    h = height;
    for (const auto& rect : rects) {
      // blit_bitmap_rect also succeeds for a rectangle wholly outside the
      // desktop; that one changes no pixel.
      const bool inside = rect.dest_left < w && rect.dest_top < h;
      if (!blit_bitmap_rect(framebuffer_, w, h, rect) || !inside) continue;
      wrote = true;
      // What the blit may write lies within the bitmap's own size.
      add_frame_rect(changed, {rect.dest_left, rect.dest_top, rect.width, rect.height}, w, h);
    }
  }
  // Called after the lock is released, so the handler may take it. The pointer stays good during
  // the call, because drawing and resizing in a running session happen on this same thread. It
  // should not be kept: a reactivation may move the buffer.
  if (wrote && on_frame) on_frame(framebuffer_.data(), w, h, changed);
}

void RdpClient::handle_share_pdu(const std::uint8_t* payload, std::size_t length) {
  if (length <= 5) return;
  // The low four bits hold the message type: 1 is Demand Active, 6 Deactivate All, 7 data. The
  // rest of the byte is masked off because it carries other information.
  switch (payload[2] & 0x0F) {
    case 1: reactivate(payload, length); break;
    case 6: rdp_debug("[disp] Deactivate All\n"); break;
    case 7:
      // Byte 14 must say "update" (2), byte 15 must not have the compressed bit 0x20, and the
      // 16-bit kind at 18 must be 1, a bitmap. What apply_bitmap_update gets starts behind that
      // kind, at byte 20.
      if (length > 17 && !(payload[15] & 0x20) && payload[14] == 2 && length >= 20 &&
          read_u16_le(payload + 18) == 1)
        apply_bitmap_update(payload + 20, length - 20);
      break;
    default: break;
  }
}

// One frame may carry several updates, each with its own header and size. The walk takes them in
// turn and stops at the first one that does not fit into the remaining bytes.
void RdpClient::handle_fast_path_updates(const std::uint8_t* bytes, std::size_t length) {
  if (length <= 2) return;
  std::size_t at = 0;
  while (at < length) {
    // The byte 0x21 reads as code 1, fragmentation 2 and no compression. A value of 2 in the top
    // two bits announces one more byte with compression flags.
    const std::uint8_t h = bytes[at++];
    const int code = h & 0x0F;
    const int fragmentation = (h >> 4) & 3;
    std::uint8_t compression_flags = 0;
    if ((h >> 6) == 2) {
      if (at >= length) return;
      compression_flags = bytes[at++];
    }
    if (at + 2 > length) return;
    const std::size_t size = read_u16_le(bytes + at);
    at += 2;
    // The check above keeps `at` within `length`, so the subtraction cannot wrap.
    if (size > length - at) return;
    const std::uint8_t* data = bytes + at;
    at += size;
    // Compressed data is not decoded here; `at` already stands behind it, so the walk simply goes
    // on with the next update.
    if (!(compression_flags & 0x20)) {
      std::size_t data_length = size;
      bool handle = true;
      // Fragmentation is 0 for a whole update, 2 for the first piece, 3 for a middle one and 1 for
      // the last. Pieces are collected across frames, which is why the buffer is a member.
      if (fragmentation == 2 || fragmentation == 3) {
        if (fragmentation == 2) fast_path_buffer_.clear();
        if (fast_path_buffer_.size() + size > kRdpMaxReassembly) {
          fast_path_buffer_.clear();
          fast_path_buffer_.shrink_to_fit();
        } else {
          fast_path_buffer_.insert(fast_path_buffer_.end(), data, data + size);
        }
        handle = false;
      } else if (fragmentation == 1) {
        // A last piece with nothing collected before it cannot be completed and is ignored.
        if (fast_path_buffer_.empty() || fast_path_buffer_.size() + size > kRdpMaxReassembly) {
          handle = false;
        } else {
          fast_path_buffer_.insert(fast_path_buffer_.end(), data, data + size);
          // `data` now points into the member buffer, so the buffer may be emptied only after the
          // update has been handled, at the end of the round.
          data = fast_path_buffer_.data();
          data_length = fast_path_buffer_.size();
        }
      }
      if (handle) {
        if (code == 1) {
          // A bitmap update starts with its 16-bit kind, as on the slow path; the 2 bytes are
          // checked and cut off before the shared drawing code sees the rest.
          if (data_length >= 2 && read_u16_le(data) == 1)
            apply_bitmap_update(data + 2, data_length - 2);
        } else {
          pointer_.handle_pointer_update(code, data, data_length);
        }
      }
      if (fragmentation == 1) {
        fast_path_buffer_.clear();
        fast_path_buffer_.shrink_to_fit();
      }
    }
    // A header byte and a 16-bit size need 3 bytes, so a shorter rest cannot be another update.
    if (length - at < 3) return;
  }
}

// Answers a new Demand Active in the middle of a session, for example after the desktop changed
// size. It runs on the receive thread and repeats the end of the connection sequence with the new
// share id, which later input messages carry too.
void RdpClient::reactivate(const std::uint8_t* payload, std::size_t length) {
  RdpDemandActive demand;
  if (!parse_demand_active(payload, length, demand)) return;
  share_id_ = demand.share_id;
  // Starting from the current size means that a server which sends no Bitmap set keeps the desktop
  // as it is.
  int w = width, h = height;
  if (!server_desktop_size(payload, demand, w, h)) {
    if (w > kRdpMaxSurfaceSide || h > kRdpMaxSurfaceSide)
      rdp_debug("[disp] reactivation: desktop %dx%d refused\n", w, h);
    return;
  }
  {
    std::lock_guard lock(framebuffer_mutex_);
    width = w;
    height = h;
    framebuffer_.assign(static_cast<std::size_t>(w) * h * 4, 0);
    // Pieces collected before the change belong to the old desktop and must not be joined to new
    // ones.
    fast_path_buffer_.clear();
  }
  rdp_debug("[disp] reactivation: desktop now %dx%d\n", w, h);
  RdpConfirmActiveParams params;
  params.user_channel_id = user_channel_id_;
  params.io_channel_id = io_channel_id_;
  params.share_id = share_id_;
  params.width = static_cast<std::uint16_t>(w);
  params.height = static_cast<std::uint16_t>(h);
  params.colour_depth = static_cast<std::uint16_t>(colour_depth_);
  // The same order as in the connection sequence; the chain stops at the first send that fails.
  const bool sent = send_all(build_confirm_active(params)) &&
                    send_all(build_synchronize_pdu(user_channel_id_, io_channel_id_, share_id_)) &&
                    send_all(build_control_pdu(user_channel_id_, io_channel_id_, share_id_, 4)) &&
                    send_all(build_control_pdu(user_channel_id_, io_channel_id_, share_id_, 1)) &&
                    send_all(build_font_list_pdu(user_channel_id_, io_channel_id_, share_id_));
  if (!sent) {
    rdp_debug("[disp] reactivation send failed\n");
    return;
  }
  // The whole desktop is reported as changed, so the viewer takes over the new size and drops the
  // old picture.
  if (on_frame) on_frame(framebuffer_.data(), w, h, {FrameRect{0, 0, w, h}});
}

// ---- static channels and clipboard ----

void RdpClient::dispatch_channel_pdu(std::uint16_t channel_id, const std::uint8_t* payload,
                                     std::size_t length) {
  // Graphics and control messages come on the I/O channel without the chunk header of the static
  // channels, so they skip the reassembly.
  if (channel_id == io_channel_id_) {
    handle_share_pdu(payload, length);
    return;
  }
  for (RdpChannel& ch : channels_) {
    if (ch.id != channel_id) continue;
    rdp_debug("[vchan] recv channelId=%u %zu bytes on '%s'\n", channel_id, length, ch.name.c_str());
    RdpBytes message;
    // False for a middle chunk as well as for a dropped one; the handlers below see complete
    // messages only.
    if (!reassemble_channel_chunk(ch, payload, length, message)) return;
    if (ch.name == "cliprdr") handle_cliprdr_pdu(message);
    else if (ch.name == "drdynvc") handle_drdynvc_pdu(message);
    return;
  }
  rdp_debug("[vchan] recv on UNJOINED channelId=%u %zu bytes\n", channel_id, length);
}

void RdpClient::send_channel_data(std::uint16_t channel_id, const RdpBytes& message) {
  if (socket_ < 0 || channel_id == 0) return;
  rdp_debug("[vchan] send channelId=%u %zu bytes\n", channel_id, message.size());
  // A clipboard message of 5000 bytes goes out as chunks of 1600, 1600, 1600 and 200. After a
  // failed send the rest is given up, since the server could not complete the message.
  for (const RdpBytes& chunk : split_channel_chunks(message, 0, kRdpChannelChunkSize))
    if (!send_all(wrap_mcs_send_data(user_channel_id_, channel_id, chunk))) return;
}

void RdpClient::set_clipboard_enabled(bool enabled) {
  // The channel list is fixed during the connection sequence, so a change in a session would have
  // no effect. After the server hangs up running_ may still be set, and disconnect() has to come
  // first.
  if (!connected && !running_) clipboard_enabled_ = enabled;
}

void RdpClient::set_clipboard_text(const std::string& text) {
  // The lock covers both the text and the ready flag. Either the channel is ready and the text is
  // announced here, or handle_cliprdr_pdu finds the text when the channel becomes ready; it cannot
  // fall between the two.
  std::lock_guard lock(clipboard_mutex_);
  local_clipboard_ = text;
  local_text_available_ = true;
  // Only the format is announced; the text itself follows when the server asks for it.
  if (clipboard_ready_ && cliprdr_channel_id_ != 0 && connected)
    send_channel_data(cliprdr_channel_id_, build_format_list_unicode());
}

void RdpClient::handle_cliprdr_pdu(const RdpBytes& message) {
  // The header points into `message`, so its data is valid only as long as that is.
  RdpClipHeader h;
  if (!parse_cliprdr_header(message.data(), message.size(), h)) return;
  rdp_debug("[cliprdr] recv msgType=0x%04X flags=0x%04X dataLen=%u\n", h.type, h.flags,
            h.data_length);
  switch (h.type) {
    // The server's clipboard is ready. Our capabilities go out before the first format list,
    // because they tell the server that the list uses long names.
    case 1: {
      send_channel_data(cliprdr_channel_id_, build_clip_caps());
      std::lock_guard lock(clipboard_mutex_);
      clipboard_ready_ = true;
      send_channel_data(cliprdr_channel_id_, local_text_available_ ? build_format_list_unicode()
                                                                   : build_format_list_empty());
      break;
    }
    case 2: {
      const auto formats = parse_format_list(h.data, h.usable, long_format_names_);
      // The list is acknowledged first, then the text is requested right away, so copied text
      // arrives here without waiting for a paste.
      send_channel_data(cliprdr_channel_id_, build_format_list_response(true));
      if (const std::uint32_t format = choose_text_format(formats)) {
        // The data response does not name its format, so the one asked for is remembered to decode
        // it.
        requested_format_ = format;
        send_channel_data(cliprdr_channel_id_, build_format_data_request(format));
      }
      break;
    }
    case 4: {
      std::uint32_t format = 0;
      // Starts as a refusal, so an unreadable request, a foreign format or an empty clipboard
      // still gets an answer and the server is not left waiting.
      RdpBytes reply = build_format_data_response_fail();
      if (parse_format_data_request(h.data, h.usable, format) &&
          (format == kClipFormatUnicode || format == kClipFormatText)) {
        // Held while the reply is built from the text and released before the send, which may have
        // to wait.
        std::lock_guard lock(clipboard_mutex_);
        if (local_text_available_) reply = build_format_data_response(local_clipboard_, format);
      }
      send_channel_data(cliprdr_channel_id_, reply);
      break;
    }
    case 5: {
      std::string text;
      if (parse_format_data_response(h.flags, h.data, h.usable, requested_format_, text) &&
          on_clipboard)
        on_clipboard(text);
      break;
    }
    case 7:
      // The flags are the last 4 of 16 bytes: count and padding, the set's header, then version
      // and flags. Bit 1 chooses the layout in which parse_format_list reads later lists.
      if (h.usable > 15) {
        const std::uint32_t flags = read_u32_le(h.data + 12);
        long_format_names_ = ((flags >> 1) & 1) != 0;
        rdp_debug("[cliprdr] server caps version=0x%08X generalFlags=0x%08X longNames=%d\n",
                  read_u32_le(h.data + 8), flags, long_format_names_ ? 1 : 0);
      }
      break;
    default: break;
  }
}

// ---- dynamic channels and display control ----

void RdpClient::handle_drdynvc_pdu(const RdpBytes& message) {
  if (message.empty()) return;
  const std::uint8_t* bytes = message.data();
  const std::size_t length = message.size();
  switch (parse_dvc_header(bytes[0]).command) {
    case 5: {
      std::uint16_t version = 0;
      if (!parse_dvc_caps_request(bytes, length, version)) return;
      const std::uint16_t reply = dvc_caps_reply_version(version);
      rdp_debug("[dvc] caps: server v%u → reply v%u\n", version, reply);
      send_channel_data(drdynvc_channel_id_, build_dvc_caps_response(reply));
      break;
    }
    case 1: {
      std::uint32_t id = 0;
      std::string name;
      if (!parse_dvc_create_request(bytes, length, id, name)) return;
      // The display-control channel is the only one with a handler here; any other name is refused
      // with a non-zero status.
      const bool accept = name == kDisplayControlChannel;
      rdp_debug("[dvc] create '%s' id=%u → %s\n", name.c_str(), id, accept ? "accept" : "refuse");
      send_channel_data(drdynvc_channel_id_,
                        build_dvc_create_response(id, accept ? 0 : 0xC0000001));
      if (accept) {
        std::lock_guard lock(display_mutex_);
        display_channel_id_ = id;
        // A newly opened channel may not be used before its capabilities arrive, so resize
        // requests are held back again until then.
        display_ready_ = false;
      }
      break;
    }
    case 2:
    case 3: {
      RdpDvcData d;
      if (!parse_dvc_data(bytes, length, d)) return;
      {
        std::lock_guard lock(display_mutex_);
        // The lock covers only this comparison; handle_display_control_caps takes the same mutex
        // later, and holding it here would deadlock.
        if (display_channel_id_ == 0 || d.channel_id != display_channel_id_) return;
      }
      const std::uint8_t* data = bytes + d.offset;
      // A first fragment replaces any message still being collected, after its announced total has
      // been checked against the limit.
      if (d.first) {
        if (d.total_length > kRdpMaxReassembly) {
          dvc_buffer_.clear();
          fragment_channel_id_ = 0;
          return;
        }
        fragment_channel_id_ = d.channel_id;
        fragment_total_ = d.total_length;
        dvc_buffer_.assign(data, data + d.length);
      } else if (d.channel_id != fragment_channel_id_ || dvc_buffer_.empty() ||
                 dvc_buffer_.size() >= fragment_total_) {
        // Data that continues no message in progress is complete in itself and is handled without
        // the buffer.
        handle_display_control_caps(data, d.length);
        return;
      } else {
        if (dvc_buffer_.size() + d.length > kRdpMaxReassembly) {
          dvc_buffer_.clear();
          fragment_channel_id_ = 0;
          return;
        }
        dvc_buffer_.insert(dvc_buffer_.end(), data, data + d.length);
      }
      // Also reached for a first fragment that already holds everything. With a total of 3000 and
      // pieces of 1590 and 1410 bytes, the second one completes it.
      if (dvc_buffer_.size() >= fragment_total_) {
        const std::vector<std::uint8_t> whole = std::move(dvc_buffer_);
        dvc_buffer_.clear();
        fragment_channel_id_ = 0;
        handle_display_control_caps(whole.data(), whole.size());
      }
      break;
    }
    case 4: {
      std::uint32_t id = 0;
      if (!parse_dvc_close_request(bytes, length, id)) return;
      // The close is confirmed whichever channel it names, but only the display channel has state
      // to forget.
      send_channel_data(drdynvc_channel_id_, build_dvc_close_response(id));
      std::lock_guard lock(display_mutex_);
      if (id == display_channel_id_) {
        display_channel_id_ = 0;
        display_ready_ = false;
      }
      break;
    }
    default: break;
  }
}

void RdpClient::handle_display_control_caps(const std::uint8_t* bytes, std::size_t length) {
  RdpDisplayControlCaps caps;
  if (!parse_display_control_caps(bytes, length, caps)) return;
  rdp_debug("[disp] caps: monitors=%u area=%ux%u\n", caps.max_monitors, caps.area_factor_a,
            caps.area_factor_b);
  std::lock_guard lock(display_mutex_);
  display_ready_ = true;
  // A resize asked for before the channel was ready is sent now. Only the last size is kept, so
  // several early requests end in one message.
  if (pending_width_ > 0 && pending_height_ > 0) {
    send_monitor_layout(pending_width_, pending_height_);
    pending_width_ = pending_height_ = 0;
  }
}

void RdpClient::request_resize(int w, int h) {
  if (!connected || w <= 0 || h <= 0) return;
  // The lock joins the test and the storing: otherwise the capabilities could arrive in between,
  // and the pending size would stay unsent.
  std::lock_guard lock(display_mutex_);
  if (!display_ready_) {
    pending_width_ = w;
    pending_height_ = h;
    return;
  }
  send_monitor_layout(w, h);
}

// The caller must hold display_mutex_. It is not taken here, because both callers already have it
// and locking it twice would block.
void RdpClient::send_monitor_layout(int w, int h) {
  if (!display_ready_ || display_channel_id_ == 0) return;
  // Compared in the form that is sent: widths of 1365 and 1364 both become 1364, so the second
  // request sends nothing. A window being dragged thus does not repeat a size the server was
  // already asked for.
  const std::uint32_t sw = clamp_monitor_extent(w) & ~1u;
  const std::uint32_t sh = clamp_monitor_extent(h);
  if (sw == sent_width_ && sh == sent_height_) return;
  sent_width_ = sw;
  sent_height_ = sh;
  send_channel_data(drdynvc_channel_id_,
                    build_dvc_data(display_channel_id_, build_monitor_layout_pdu(w, h)));
  rdp_debug("[disp] request %dx%d\n", static_cast<int>(sw), static_cast<int>(sh));
}

// ---- input and pointer ----

void RdpClient::send_input(const RdpInputEvent& event) {
  // Events outside a session are dropped, not queued, so old keystrokes do not reach the next one.
  // The send runs on the caller's thread and may hold it until the stall limit.
  if (!connected || socket_ < 0) return;
  send_all(build_input_pdu(user_channel_id_, io_channel_id_, share_id_, {event}));
}

void RdpClient::send_mouse_event(int x, int y, int pointer_flags) {
  send_input(make_mouse_event(x, y, pointer_flags));
}

void RdpClient::send_key_event(int scancode, bool down, bool extended) {
  send_input(make_scancode_event(scancode, down, extended));
}

bool RdpClient::take_cursor(RdpPointerState& out, std::uint64_t& serial) const {
  return pointer_.take_cursor(out, serial);
}

}  // namespace korvel::remote_desktop
