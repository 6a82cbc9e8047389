// The SMB2 transport and connection sequence: framing, the 64-byte header, the
// exchange of one request with its answer, NEGOTIATE, the NTLMv2 session
// set-up and TREE_CONNECT. The file operations are in smb_files.cpp.

#include "files/smb_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "files/lost_uploads.h"
#include "platform/net_socket.h"
#include "ssh/tcp_connect.h"

namespace korvel::files {

namespace {

// Each message header opens with these four bytes: append_smb2_header() writes them and
// parse_smb2_header() refuses a frame that starts with anything else.
const std::uint8_t kProtocolId[4] = {0xFE, 'S', 'M', 'B'};
// Tested against the security mode at offset 2 of the NEGOTIATE answer.
constexpr std::uint16_t kSigningRequired = 0x02;
// This bit and the next are tested against the session flags at offset 2 of the final
// SESSION_SETUP answer; session_setup() treats either one as a failed login when a user name was
// given.
constexpr std::uint16_t kSessionIsGuest = 0x1;
constexpr std::uint16_t kSessionIsNull = 0x2;

// Deadlines are points on the steady clock, so setting the system time neither cuts a wait short
// nor prolongs it.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until `fd` is ready for `events` or `deadline_ms` passes; false on
// time-out. Interrupted waits go on.
bool wait_ready(int fd, short events, std::int64_t deadline_ms) {
  for (;;) {
    // Computed again on each pass, so a wait broken by a signal goes on with what is left of it
    // and not with the full time.
    const std::int64_t left = deadline_ms - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // poll() takes an int, so a very long wait is cut to 2^30 ms; when such a slice ends with rc
    // 0, the loop checks the deadline and waits again.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the following call reports the error
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Framing and header

Bytes prepend_netbios_header(const Bytes& message) {
  // A zero byte, then the length as 24 bits, high byte first: a message of 300 bytes gets 00 00 01
  // 2C. The length does not count these four bytes, and a message must stay below 16 MiB to fit
  // the field.
  Bytes out;
  out.reserve(message.size() + 4);
  const auto n = static_cast<std::uint32_t>(message.size());
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Writes the fields in wire order, little-endian, so no append may be moved or left out:
// parse_smb2_header() reads the same layout by fixed offsets. The caller's h.status is not sent;
// that field is zero in a request.
Bytes append_smb2_header(const Smb2Header& h) {
  Bytes out(kProtocolId, kProtocolId + 4);
  out.reserve(smb2::kHeaderSize);
  append_u16_le(out, 64);
  append_u16_le(out, h.credit_charge);
  append_u32_le(out, 0);  // status
  append_u16_le(out, h.command);
  append_u16_le(out, h.credits);
  append_u32_le(out, h.flags);
  append_u32_le(out, h.next_command);
  append_u64_le(out, h.message_id);
  append_u32_le(out, 0);  // reserved
  append_u32_le(out, h.tree_id);
  append_u64_le(out, h.session_id);
  // The fields above fill 48 bytes; the last 16 are the signature, left zero because this client
  // does not sign.
  out.resize(smb2::kHeaderSize, 0);  // signature
  return out;
}

// Needs the whole 64 bytes and leaves `h` untouched when it returns false. The offsets count from
// the protocol id, not from the four length bytes before it.
bool parse_smb2_header(const std::uint8_t* data, std::size_t n, Smb2Header& h) {
  if (n < smb2::kHeaderSize || std::memcmp(data, kProtocolId, 4) != 0) return false;
  h.credit_charge = read_u16_le(data + 6);
  h.status = read_u32_le(data + 8);
  h.command = read_u16_le(data + 12);
  h.credits = read_u16_le(data + 14);
  h.flags = read_u32_le(data + 16);
  h.next_command = read_u32_le(data + 20);
  h.message_id = read_u64_le(data + 24);
  h.tree_id = read_u32_le(data + 36);
  h.session_id = read_u64_le(data + 40);
  return true;
}

// The 24 fixed bytes, then the NTLM blob. The blob's length goes out as 16 bits, so it must not
// exceed 65535 bytes.
Bytes smb_session_setup_request(const Bytes& blob) {
  Bytes b;
  b.reserve(24 + blob.size());
  append_u16_le(b, 25);
  b.push_back(0);  // flags
  b.push_back(1);  // security mode: signing enabled
  append_u32_le(b, 0);  // capabilities
  append_u32_le(b, 0);  // channel
  // The offset counts from the start of the SMB2 header, which is not part of this body: 64 header
  // bytes plus 24 fixed ones put the blob at 88.
  append_u16_le(b, 64 + 24);
  append_u16_le(b, static_cast<std::uint16_t>(blob.size()));
  append_u64_le(b, 0);  // previous session
  b.insert(b.end(), blob.begin(), blob.end());
  return b;
}

bool smb_session_setup_blob(const Bytes& body, Bytes& blob, std::string& error) {
  if (body.size() < 8) {
    error = "SESSION_SETUP response too short";
    return false;
  }
  const std::size_t offset = read_u16_le(body.data() + 4);
  const std::size_t length = read_u16_le(body.data() + 6);
  // `body` starts after the header, so 64 comes off the server's offset: offset 72 with length 100
  // means bytes 8 to 107 and needs a body of at least 108. Testing for an offset below 64 first
  // keeps the unsigned subtraction from wrapping. A length of 0 passes and gives an empty blob.
  if (offset < 64 || body.size() < offset - 64 + length) {
    error = "bad security buffer";
    return false;
  }
  blob.assign(body.begin() + static_cast<std::ptrdiff_t>(offset - 64),
              body.begin() + static_cast<std::ptrdiff_t>(offset - 64 + length));
  return true;
}

// ---------------------------------------------------------------------------
// Transport

SmbClient::~SmbClient() { close(); }

// Ids and buffered input belong to one connection. Left in place, old bytes would be parsed as the
// next server's first frame, and message ids would not start at 0 again. No logoff is sent; the
// socket is just shut down.
void SmbClient::close() {
  platform::shutdown_and_close(socket_);
  in_start_ = in_end_ = 0;
  connected = false;
  session_id = 0;
  tree_id = 0;
  next_message_id = 0;
}

// Takes ownership of `fd`, which a later close() closes. No handshake runs here, so session and
// tree id stay 0, and config.step_timeout_ms is not applied as it is in connect().
void SmbClient::adopt_connected_socket(int fd, const SmbConfig& config) {
  close();
  socket_ = fd;
  ssh::set_socket_nonblocking(fd, true);
  io_timeout_ms_ = config.io_timeout_ms;
  pending_timeout_ms_ = config.pending_timeout_ms;
  connected = true;
}

// Stricter than the check in send_request(), which looks at the socket alone: the handshake has to
// send while `connected` is still false.
bool SmbClient::require_connection(std::string& error) const {
  if (connected && socket_ >= 0) return true;
  error = "smb not connected";
  return false;
}

// A failure can leave part of a frame sent, after which the stream is of no further use;
// send_request() closes it then.
bool SmbClient::send_all(const std::uint8_t* head, std::size_t head_len, const Bytes& body,
                         std::string& error) {
  // Header and body go out together without being copied into one buffer.
  std::size_t done = 0;
  const std::size_t total = head_len + body.size();
  std::int64_t deadline = now_ms() + io_timeout_ms_;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    // `done` runs over header and body as one stretch. With a 68-byte head and a 100-byte body, 30
    // bytes sent leave 38 of the head plus the whole body; 80 sent leave the body from byte 12 on,
    // 88 bytes.
    if (done < head_len) {
      parts[count++] = {const_cast<std::uint8_t*>(head) + done, head_len - done};
      if (!body.empty()) parts[count++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
    } else {
      parts[count++] = {const_cast<std::uint8_t*>(body.data()) + (done - head_len), total - done};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return in place of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::sendmsg(socket_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      // Each accepted piece renews the wait, so the limit is on time without progress and not on
      // the whole send.
      deadline = now_ms() + io_timeout_ms_;
      continue;
    }
    if (n < 0 && platform::is_transient_socket_error()) {
      if (!wait_ready(socket_, POLLOUT, deadline)) {
        error = "smb timed out";
        return false;
      }
      continue;
    }
    error = "smb send failed";
    return false;
  }
  return true;
}

// `deadline_ms` is moved on as bytes arrive, so the caller's next read of the same frame goes on
// with the renewed time. `first` changes just the message: an end before any byte of a frame reads
// as closed, one inside a frame as truncated.
bool SmbClient::recv_exact(std::uint8_t* data, std::size_t n, std::int64_t& deadline_ms, bool first,
                           std::string& error) {
  std::size_t done = 0;
  while (done < n) {
    // What an earlier read brought in beyond the frame before goes first.
    if (in_start_ < in_end_) {
      const std::size_t take = std::min(n - done, in_end_ - in_start_);
      std::memcpy(data + done, in_.data() + in_start_, take);
      in_start_ += take;
      done += take;
      continue;
    }
    // The buffer is drained at this point, so the next fill can start at its front.
    in_start_ = in_end_ = 0;
    // A large rest goes straight to its place; small reads fill the buffer,
    // so a header and what follows it come in with one call.
    const bool direct = n - done >= kInputBufferSize / 2;
    if (!direct && in_.size() < kInputBufferSize) in_.resize(kInputBufferSize);
    const ssize_t got = direct ? ::recv(socket_, data + done, n - done, MSG_DONTWAIT)
                               : ::recv(socket_, in_.data(), in_.size(), MSG_DONTWAIT);
    if (got > 0) {
      if (direct) {
        done += static_cast<std::size_t>(got);
      } else {
        // These bytes are not counted in `done` yet; the next pass copies out what this read
        // wanted and keeps the rest for later frames.
        in_end_ = static_cast<std::size_t>(got);
      }
      // Progress: the rest of a frame may take another full wait.
      deadline_ms = now_ms() + io_timeout_ms_;
      continue;
    }
    if (got < 0 && platform::is_transient_socket_error()) {
      if (!wait_ready(socket_, POLLIN, deadline_ms)) {
        error = "smb timed out";
        return false;
      }
      continue;
    }
    error = first && done == 0 ? "smb recv closed" : "smb recv truncated";
    return false;
  }
  return true;
}

// Reads one whole frame. The deadline comes by value: progress inside the frame extends the local
// copy, while the limit in receive_answer() stays where it was.
bool SmbClient::receive_frame(Smb2Header& header, Bytes& body, std::int64_t deadline_ms,
                              std::string& error) {
  std::uint8_t head[4 + smb2::kHeaderSize];
  std::int64_t deadline = deadline_ms;
  if (!recv_exact(head, 4, deadline, true, error)) return false;
  // The 24-bit length also bounds the body allocated below to under 16 MiB, whatever the server
  // announces.
  const std::size_t length = (static_cast<std::size_t>(head[1]) << 16) |
                             (static_cast<std::size_t>(head[2]) << 8) | head[3];
  if (length == 0) {
    error = "smb frame length invalid";
    return false;
  }
  // The header is read apart, so the body lands in place without a copy.
  const std::size_t head_len = std::min(length, smb2::kHeaderSize);
  // A frame shorter than a header is still read to its end: one of 10 bytes puts 10 into `head`,
  // leaves the body empty and then fails in parse_smb2_header() for want of 64.
  if (!recv_exact(head + 4, head_len, deadline, false, error)) return false;
  body.resize(length - head_len);
  if (!body.empty() && !recv_exact(body.data(), body.size(), deadline, false, error)) return false;
  if (!parse_smb2_header(head + 4, head_len, header)) {
    error = "bad SMB2 response header";
    return false;
  }
  return true;
}

// Sends one request and hands its message id back in `id`, which receive_answer() needs to find
// the answer. A failed send closes the connection.
bool SmbClient::send_request(std::uint16_t command, const Bytes& request, std::uint64_t& id,
                             std::string& error) {
  if (socket_ < 0) {
    error = "smb not connected";
    return false;
  }
  Smb2Header h;
  h.credit_charge = 1;
  h.command = command;
  // Each request uses up one credit and asks for one in return, so a server that grants it lets
  // the next request follow.
  h.credits = 1;
  // Ids count up from 0 on each connection. The number is used up even if the send fails, but
  // close() then sets the count back.
  h.message_id = id = next_message_id++;
  // Both ids are 0 until session_setup() and tree_connect() have stored the server's values, which
  // is what the first requests must carry.
  h.tree_id = tree_id;
  h.session_id = session_id;
  const Bytes smb_header = append_smb2_header(h);
  const std::size_t length = smb_header.size() + request.size();
  // The same four length bytes as in prepend_netbios_header(), built beside the header so that the
  // request body need not be copied. The NEGOTIATE body of 40 bytes gives 64 + 40 = 104, sent as
  // 00 00 00 68.
  std::uint8_t head[4 + smb2::kHeaderSize] = {0, static_cast<std::uint8_t>(length >> 16),
                                              static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length)};
  std::copy(smb_header.begin(), smb_header.end(), head + 4);
  if (!send_all(head, sizeof head, request, error)) {
    close();
    return false;
  }
  return true;
}

// Frames with another id are dropped, not kept, so with several requests under way their answers
// must be fetched in the order they arrive. Time-outs and broken frames close the connection,
// since a late answer or half a frame would still be in the stream.
bool SmbClient::receive_answer(std::uint64_t id, Smb2Header& header, Bytes& response,
                               std::string& error) {
  if (socket_ < 0) {
    error = "smb not connected";
    return false;
  }
  std::int64_t deadline = now_ms() + io_timeout_ms_;
  bool pending_seen = false;
  for (;;) {
    // Frames that are not the answer do not buy more time, even when they
    // keep arriving without a pause.
    if (now_ms() >= deadline) {
      error = "smb timed out";
      close();
      return false;
    }
    if (!receive_frame(header, response, deadline, error)) {
      close();
      return false;
    }
    // Frames for other ids (an unsolicited oplock break has all ones) are
    // not ours to answer.
    if (header.message_id != id) continue;
    // With an ordinary wait of 20 s and a pending wait of 60 s, an interim answer after 5 s moves
    // the deadline to second 65; another one at second 50 leaves it there.
    if (header.status == smb2::kStatusPending) {
      // The server works on it; the final answer follows with the same id.
      // The longer wait starts once, so repeated interim answers cannot
      // extend it without end.
      if (!pending_seen) deadline = now_ms() + pending_timeout_ms_;
      pending_seen = true;
      continue;
    }
    return true;
  }
}

// True means that a final answer came, not that the server agreed: callers must look at
// header.status themselves. False means the exchange itself failed, and the socket is closed by
// then.
bool SmbClient::transact(std::uint16_t command, const Bytes& request, Smb2Header& header,
                         Bytes& response, std::string& error) {
  std::uint64_t id = 0;
  return send_request(command, request, id, error) && receive_answer(id, header, response, error);
}

// ---------------------------------------------------------------------------
// Connection sequence

bool SmbClient::connect(const SmbConfig& config, std::string& error) {
  // Besides dropping an old connection, this sets the message id back to 0, where the new server
  // expects NEGOTIATE to start.
  close();
  platform::ignore_sigpipe_once();
  // Set before the handshake, whose own sends and receives already run under these limits.
  io_timeout_ms_ = config.io_timeout_ms;
  pending_timeout_ms_ = config.pending_timeout_ms;
  // Checked before the cast to 16 bits below, which would turn 65981 into 445 and reach another
  // port than the one configured.
  if (config.port < 1 || config.port > 65535) {
    error = "smb connect failed";
    return false;
  }
  std::string tcp_error;
  const int fd = ssh::tcp_connect(config.host, static_cast<std::uint16_t>(config.port),
                                  config.timeout_ms, tcp_error);
  if (fd < 0) {
    error = tcp_error.empty() ? "smb connect failed" : tcp_error;
    return false;
  }
  socket_ = fd;
  // Requests are small and each waits for its answer; without TCP_NODELAY the kernel may hold one
  // back to gather more data.
  const int one = 1;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ssh::set_socket_nonblocking(socket_, true);

  // The order is fixed: the session needs a negotiated connection, and the share needs the session
  // id. The first step that fails stops the chain and its message stays in `error`.
  if (!negotiate(error) || !session_setup(config, error) ||
      !tree_connect("\\\\" + config.host + "\\" + config.share, error)) {
    close();
    return false;
  }
  // Applied after the handshake, so the logon still gets the ordinary waits. Zero or less keeps
  // those for the file operations too.
  if (config.step_timeout_ms > 0) {
    io_timeout_ms_ = config.step_timeout_ms;
    // An interim answer says the server works on it, not that it will
    // answer: a caller that may wait no longer than a step (the window's UI
    // thread) is not held for the long wait after one either.
    pending_timeout_ms_ = std::min(pending_timeout_ms_, config.step_timeout_ms);
  }
  // Set before the clean-up below, because require_connection() refuses work while this is false.
  connected = true;
  place_ = lost_upload_place("smb", config.user, config.host, config.port, config.share);
  // What uploads of this run left here when their connection was lost.
  for (const std::string& path : take_lost_uploads(place_)) {
    // A leftover that cannot be deleted does not fail the connect, and its message must not end up
    // in `error`.
    std::string ignored;
    remove(path, false, ignored);
  }
  return true;
}

// Offers the dialects and checks one thing in the answer, whether signing is demanded. The dialect
// the server picked is not stored.
bool SmbClient::negotiate(std::string& error) {
  Bytes b;
  append_u16_le(b, 36);
  // Must equal the number of dialects appended at the end; the server reads that many.
  append_u16_le(b, 2);  // dialect count
  append_u16_le(b, 1);  // security mode: signing enabled
  append_u16_le(b, 0);
  append_u32_le(b, 0);  // capabilities
  // A fixed pattern, 1, 8, 15 up to 106, so every run of this client presents the same GUID.
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 1));  // client guid
  append_u64_le(b, 0);  // start time
  // SMB 2.0.2 and 2.1. Offering 3.1.1 would take more than another number here, as that dialect
  // needs negotiate contexts in the request.
  append_u16_le(b, 0x0202);
  append_u16_le(b, 0x0210);
  Smb2Header h;
  Bytes resp;
  if (!transact(smb2::kNegotiate, b, h, resp, error)) return false;
  // The size test covers the security mode, two bytes at offset 2, read next.
  if (h.status != smb2::kStatusOk || resp.size() < 4) {
    error = "NEGOTIATE failed";
    return false;
  }
  // Without signing every later message of such a server would be refused;
  // stop here, before any credential goes out.
  if (read_u16_le(resp.data() + 2) & kSigningRequired) {
    error = "NEGOTIATE failed: server requires signing, which this client does not support";
    return false;
  }
  return true;
}

// Two rounds: the first sends an NTLM negotiate message and brings the server's challenge, the
// second proves knowledge of the password by a response computed from that challenge. The password
// itself is never sent.
bool SmbClient::session_setup(const SmbConfig& config, std::string& error) {
  Smb2Header h;
  Bytes resp;
  if (!transact(smb2::kSessionSetup, smb_session_setup_request(ntlm_build_negotiate()), h, resp,
                error))
    return false;
  // Must be stored before the second round, whose header has to name the session the server has
  // just opened. If the login fails, connect() calls close(), which clears it.
  session_id = h.session_id;
  // An OK in this round does not end the login: the answer must still hold a challenge that can be
  // parsed.
  if (h.status != smb2::kStatusMoreProcessing && h.status != smb2::kStatusOk) {
    error = "SESSION_SETUP round 1 rejected";
    return false;
  }
  Bytes blob;
  if (!smb_session_setup_blob(resp, blob, error)) return false;
  const NtlmChallenge challenge = ntlm_parse_challenge(blob.data(), blob.size());
  if (!challenge.ok) {
    error = "cannot parse NTLM challenge";
    return false;
  }
  const Digest16 key = ntlm_ntowfv2(config.user, config.domain, config.password);
  std::array<std::uint8_t, 8> client_challenge{};
  // The challenge has to be new for each login. Going on after a failure would send the zeros it
  // was initialised with, so the login stops.
  if (RAND_bytes(client_challenge.data(), static_cast<int>(client_challenge.size())) != 1) {
    error = "SESSION_SETUP failed: no random bytes for the client challenge";
    return false;
  }
  const Bytes nt =
      ntlm_v2_response(key, challenge.server_challenge, client_challenge,
                       ntlm_av_timestamp(challenge.target_info), challenge.target_info);
  const Bytes auth = ntlm_build_authenticate(config.user, config.domain, nt);
  if (!transact(smb2::kSessionSetup, smb_session_setup_request(auth), h, resp, error)) return false;
  // Any status but OK gives this one text, so a locked or disabled account reads the same as a
  // wrong password.
  if (h.status != smb2::kStatusOk) {
    error = "SMB authentication failed (bad credentials?)";
    return false;
  }
  if (resp.size() < 4) {
    error = "SESSION_SETUP response too short";
    return false;
  }
  // A server that maps unknown users to guest answers a mistyped name with a
  // guest session: for a named user that is a failed login, not access.
  const std::uint16_t session_flags = read_u16_le(resp.data() + 2);
  // With an empty user name a guest or null session is accepted, since no particular account was
  // asked for.
  if (!config.user.empty() && (session_flags & (kSessionIsGuest | kSessionIsNull))) {
    error = "SMB authentication failed (bad credentials?)";
    return false;
  }
  return true;
}

// Expects the share as \\host\share. On success the server's tree id is kept, and send_request()
// puts it into each later header.
bool SmbClient::tree_connect(const std::string& path, std::string& error) {
  const Bytes name = utf8_to_utf16le(path);
  Bytes b;
  append_u16_le(b, 9);
  append_u16_le(b, 0);
  // Counted from the SMB2 header: 64 bytes of it plus the 8 fixed bytes of this body put the name
  // at 72.
  append_u16_le(b, 64 + 8);
  // Bytes, not characters: \\nas\pub has 9 characters and gives 18.
  append_u16_le(b, static_cast<std::uint16_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  Smb2Header h;
  Bytes resp;
  if (!transact(smb2::kTreeConnect, b, h, resp, error)) return false;
  if (h.status != smb2::kStatusOk) {
    error = "TREE_CONNECT failed" + smb_status_suffix(h.status);
    return false;
  }
  tree_id = h.tree_id;
  return true;
}

// Gives the short name of a listed status, or the number in hex, so a message has something to
// look up even for an unlisted code.
std::string smb_status_name(std::uint32_t status) {
  static const struct {
    std::uint32_t status;
    const char* name;
  } names[] = {
      {0x00000000, "SUCCESS"},
      {0x00000103, "PENDING"},
      {0x80000005, "BUFFER_OVERFLOW"},
      {0x80000006, "NO_MORE_FILES"},
      {0xC0000001, "UNSUCCESSFUL"},
      {0xC0000002, "NOT_IMPLEMENTED"},
      {0xC0000008, "INVALID_HANDLE"},
      {0xC000000D, "INVALID_PARAMETER"},
      {0xC000000F, "NO_SUCH_FILE"},
      {0xC0000010, "INVALID_DEVICE_REQUEST"},
      {0xC0000011, "END_OF_FILE"},
      {0xC0000016, "MORE_PROCESSING_REQUIRED"},
      {0xC0000017, "NO_MEMORY"},
      {0xC0000022, "ACCESS_DENIED"},
      {0xC0000023, "BUFFER_TOO_SMALL"},
      {0xC0000033, "OBJECT_NAME_INVALID"},
      {0xC0000034, "OBJECT_NAME_NOT_FOUND"},
      {0xC0000035, "OBJECT_NAME_COLLISION"},
      {0xC0000039, "OBJECT_PATH_INVALID"},
      {0xC000003A, "OBJECT_PATH_NOT_FOUND"},
      {0xC000003B, "OBJECT_PATH_SYNTAX_BAD"},
      {0xC0000043, "SHARING_VIOLATION"},
      {0xC0000044, "QUOTA_EXCEEDED"},
      {0xC0000054, "FILE_LOCK_CONFLICT"},
      {0xC0000055, "LOCK_NOT_GRANTED"},
      {0xC0000056, "DELETE_PENDING"},
      {0xC0000061, "PRIVILEGE_NOT_HELD"},
      {0xC000006D, "LOGON_FAILURE"},
      {0xC000006E, "ACCOUNT_RESTRICTION"},
      {0xC0000071, "PASSWORD_EXPIRED"},
      {0xC0000072, "ACCOUNT_DISABLED"},
      {0xC000007F, "DISK_FULL"},
      {0xC000009A, "INSUFFICIENT_RESOURCES"},
      {0xC00000A2, "MEDIA_WRITE_PROTECTED"},
      {0xC00000B5, "IO_TIMEOUT"},
      {0xC00000BA, "FILE_IS_A_DIRECTORY"},
      {0xC00000BB, "NOT_SUPPORTED"},
      {0xC00000C9, "NETWORK_NAME_DELETED"},
      {0xC00000CC, "BAD_NETWORK_NAME"},
      {0xC0000101, "DIRECTORY_NOT_EMPTY"},
      {0xC0000103, "NOT_A_DIRECTORY"},
      {0xC0000120, "CANCELLED"},
      {0xC0000121, "CANNOT_DELETE"},
      {0xC0000128, "FILE_CLOSED"},
      {0xC0000203, "USER_SESSION_DELETED"},
      {0xC0000234, "ACCOUNT_LOCKED_OUT"},
      {0xC000035C, "NETWORK_SESSION_EXPIRED"},
  };
  for (const auto& n : names)
    if (n.status == status) return n.name;
  char text[32];
  // Takes 17 characters, "status 0x" and eight digits, so the buffer has room to spare.
  std::snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(status));
  return text;
}

// Made to be appended to a message: 0xC0000022 turns "TREE_CONNECT failed" into "TREE_CONNECT
// failed (ACCESS_DENIED)".
std::string smb_status_suffix(std::uint32_t status) { return " (" + smb_status_name(status) + ")"; }

}  // namespace korvel::files
