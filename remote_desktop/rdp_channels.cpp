/*
 * Translates between the byte messages of the RDP virtual channels and plain values. Incoming
 * static-channel data passes through reassemble_channel_chunk first, and the finished message then
 * goes to the clipboard or dynamic-channel parsers. In the other direction a builder makes the
 * message and split_channel_chunks cuts it up for sending. Numbers are little-endian throughout,
 * and the parsers compare the length with what they need before they read a field.
 */
#include "remote_desktop/rdp_channels.h"

#include <algorithm>

#include "app/core/text_util.h"
#include "files/le_bytes.h"
#include "files/ntlm.h"

namespace korvel::remote_desktop {

using files::append_u16_le;
using files::append_u32_le;
using files::read_u16_le;
using files::read_u32_le;

namespace {

// Clearing alone would keep the capacity, so one large message could tie up megabytes for the rest
// of the session. It also puts a buffer that was just moved from back into a known state.
void reset(RdpChannel& ch) {
  ch.buffer.clear();
  ch.buffer.shrink_to_fit();
  ch.total = 0;
  ch.started = false;
}

// Channel ids take 1, 2 or 4 bytes by the cbChId field.
std::size_t id_size(std::uint8_t cb) { return cb == 0 ? 1 : cb == 1 ? 2 : 4; }

// `n` must not exceed 4, or the shift would leave the 32 bits. The bytes 34 12 give 0x1234.
std::uint32_t read_le(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// Picks the shortest form that holds the id: 255 gives 0, 256 gives 1, 65536 gives 2. It has to
// stay the inverse of id_size, since append_id writes as many bytes as this field announces.
std::uint8_t id_field(std::uint32_t id) { return id < 256 ? 0 : id > 0xFFFF ? 2 : 1; }

void append_id(RdpBytes& out, std::uint32_t id) {
  append_le(out, id, static_cast<int>(id_size(id_field(id))));
}

// Command and channel id at the start of a dynamic-channel message; `at`
// moves past them.
bool read_command_and_id(const std::uint8_t* bytes, std::size_t length, std::uint8_t command,
                         std::uint32_t& id, std::size_t& at) {
  if (length < 1) return false;
  const RdpDvcHeader h = parse_dvc_header(bytes[0]);
  if (h.command != command) return false;
  const std::size_t n = id_size(h.cb_ch_id);
  // The id must lie wholly inside the message: with a field of 1 the command byte and the id need
  // 3 bytes.
  if (1 + n > length) return false;
  id = read_le(bytes + 1, n);
  at = 1 + n;
  return true;
}

}  // namespace

// False means either "more chunks to come" or "input dropped"; the caller waits for the next chunk
// in both cases.
bool reassemble_channel_chunk(RdpChannel& ch, const std::uint8_t* chunk, std::size_t length,
                              RdpBytes& message) {
  if (length < 8) {
    reset(ch);
    return false;
  }
  const std::uint32_t total = read_u32_le(chunk);
  const std::uint32_t flags = read_u32_le(chunk + 4);
  // A first chunk discards whatever an unfinished message had left behind.
  if (flags & 0x01) {
    ch.buffer.clear();
    // The announced size is checked before the reserve below, so a false length cannot claim more
    // than the limit in memory.
    if (total > kRdpMaxReassembly) {
      reset(ch);
      return false;
    }
    ch.total = total;
    ch.started = true;
    ch.buffer.reserve(total);
  } else if (!ch.started) {
    return false;
  }
  // The announced total only sizes the buffer; the bytes that really arrive are limited here. The
  // last flag, not a byte count, ends the message.
  if (ch.buffer.size() + (length - 8) > kRdpMaxReassembly) {
    reset(ch);
    return false;
  }
  ch.buffer.insert(ch.buffer.end(), chunk + 8, chunk + length);
  if (!(flags & 0x02)) return false;
  message = std::move(ch.buffer);
  reset(ch);
  return true;
}

std::vector<RdpBytes> split_channel_chunks(const RdpBytes& message, std::uint32_t extra_flags,
                                           std::size_t chunk_size) {
  std::vector<RdpBytes> out;
  std::size_t at = 0;
  // The loop runs once even for an empty message, giving one chunk with both flags (3). 3500 bytes
  // at 1600 give 1600, 1600 and 300 bytes with flags 1, 0 and 2. `chunk_size` must be above zero,
  // or `at` would not advance.
  do {
    const std::size_t n = std::min(chunk_size, message.size() - at);
    std::uint32_t flags = extra_flags;
    if (at == 0) flags |= 0x01;
    if (at + n == message.size()) flags |= 0x02;
    RdpBytes chunk;
    // Each chunk repeats the size of the whole message, not its own.
    append_u32_le(chunk, static_cast<std::uint32_t>(message.size()));
    append_u32_le(chunk, flags);
    chunk.insert(chunk.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                 message.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(chunk));
    at += n;
  } while (at < message.size());
  return out;
}

// ---- clipboard ----

RdpBytes build_cliprdr_pdu(std::uint16_t type, std::uint16_t flags, const RdpBytes& data) {
  RdpBytes out;
  append_u16_le(out, type);
  append_u16_le(out, flags);
  append_u32_le(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

RdpBytes build_clip_caps() {
  RdpBytes data;
  // One capability set follows, then padding. The set has type 1 and length 12, which counts its
  // own 4-byte header and the two 32-bit values after it.
  append_u16_le(data, 1);
  append_u16_le(data, 0);
  append_u16_le(data, 1);
  append_u16_le(data, 12);
  append_u32_le(data, 2);
  append_u32_le(data, 2);  // long format names
  return build_cliprdr_pdu(7, 0, data);
}

RdpBytes build_format_list_unicode() {
  RdpBytes data;
  // In the long-name layout an entry is the id and a zero-terminated name; the single zero unit is
  // an empty name, so the entry takes 6 bytes.
  append_u32_le(data, kClipFormatUnicode);
  append_u16_le(data, 0);
  return build_cliprdr_pdu(2, 0, data);
}

RdpBytes build_format_list_empty() { return build_cliprdr_pdu(2, 0, {}); }

RdpBytes build_format_list_response(bool ok) { return build_cliprdr_pdu(3, ok ? 1 : 2, {}); }

RdpBytes build_format_data_request(std::uint32_t format_id) {
  RdpBytes data;
  append_u32_le(data, format_id);
  return build_cliprdr_pdu(4, 0, data);
}

RdpBytes build_format_data_response(const std::string& text, std::uint32_t format_id) {
  RdpBytes data;
  // Any id other than 1 is answered with UTF-16LE, so the caller has to turn down formats it does
  // not support beforehand.
  if (format_id == kClipFormatText) {
    data = clip_text_to_latin1(text);
    data.push_back(0);
  } else {
    data = clip_text_to_utf16le(text);
    append_u16_le(data, 0);
  }
  return build_cliprdr_pdu(5, 1, data);
}

RdpBytes build_format_data_response_fail() { return build_cliprdr_pdu(5, 2, {}); }

bool parse_cliprdr_header(const std::uint8_t* bytes, std::size_t length, RdpClipHeader& out) {
  if (length < 8) return false;
  out.type = read_u16_le(bytes);
  out.flags = read_u16_le(bytes + 2);
  out.data_length = read_u32_le(bytes + 4);
  out.data = bytes + 8;
  // The sender's length may claim more than arrived; readers of `data` go by `usable`.
  out.usable = std::min<std::size_t>(out.data_length, length - 8);
  return true;
}

std::vector<std::uint32_t> parse_format_list(const std::uint8_t* data, std::size_t length,
                                             bool long_names) {
  std::vector<std::uint32_t> ids;
  std::size_t at = 0;
  if (!long_names) {
    // Short entries have a fixed 36 bytes, 4 for the id and 32 for the name; an incomplete one at
    // the end is ignored.
    for (; at + 36 <= length; at += 36) ids.push_back(read_u32_le(data + at));
    return ids;
  }
  while (at + 4 <= length) {
    ids.push_back(read_u32_le(data + at));
    at += 4;
    while (at + 2 <= length && read_u16_le(data + at) != 0) at += 2;
    // After a name without its zero unit this may step past the end; the loop condition then stops
    // before anything is read.
    at += 2;  // the zero unit
  }
  return ids;
}

std::uint32_t choose_text_format(const std::vector<std::uint32_t>& formats) {
  if (std::find(formats.begin(), formats.end(), kClipFormatUnicode) != formats.end())
    return kClipFormatUnicode;
  if (std::find(formats.begin(), formats.end(), kClipFormatText) != formats.end())
    return kClipFormatText;
  return 0;
}

bool parse_format_data_request(const std::uint8_t* data, std::size_t length,
                               std::uint32_t& format_id) {
  if (length < 4) return false;
  format_id = read_u32_le(data);
  return true;
}

bool parse_format_data_response(std::uint16_t flags, const std::uint8_t* data, std::size_t length,
                                std::uint32_t format_id, std::string& text) {
  if (!(flags & 1)) return false;
  text = format_id == kClipFormatText ? clip_text_from_latin1(data, length)
                                      : clip_text_from_utf16le(data, length);
  return true;
}

RdpBytes clip_text_to_utf16le(const std::string& text) { return files::utf8_to_utf16le(text); }

std::string clip_text_from_utf16le(const std::uint8_t* bytes, std::size_t length) {
  RdpBytes units;
  units.reserve(length);
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    // Both bytes are tested, since a plain "A" is 41 00 and has one zero byte of its own.
    if (bytes[i] == 0 && bytes[i + 1] == 0) continue;
    units.push_back(bytes[i]);
    units.push_back(bytes[i + 1]);
  }
  return files::utf16le_to_utf8(units.data(), units.size());
}

RdpBytes clip_text_to_latin1(const std::string& text) {
  const RdpBytes units = files::utf8_to_utf16le(text);
  RdpBytes out;
  out.reserve(units.size() / 2);
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    const std::uint16_t u = read_u16_le(units.data() + i);
    if (u >= 0xDC00 && u <= 0xDFFF) continue;  // second half of a pair: one "?" already
    out.push_back(u <= 0xFF ? static_cast<std::uint8_t>(u) : '?');
  }
  return out;
}

std::string clip_text_from_latin1(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  // A Latin-1 byte equals its code point, so E9 becomes the two UTF-8 bytes C3 A9.
  for (std::size_t i = 0; i < length; ++i)
    if (bytes[i] != 0) core::append_utf8(out, bytes[i]);
  return out;
}

// ---- dynamic channels ----

RdpDvcHeader parse_dvc_header(std::uint8_t byte) {
  // The byte 0x24 splits into command 2, sp 1 and cb_ch_id 0.
  return {static_cast<std::uint8_t>(byte >> 4), static_cast<std::uint8_t>((byte >> 2) & 3),
          static_cast<std::uint8_t>(byte & 3)};
}

bool parse_dvc_caps_request(const std::uint8_t* bytes, std::size_t length, std::uint16_t& version) {
  if (length < 4 || parse_dvc_header(bytes[0]).command != 5) return false;
  version = read_u16_le(bytes + 2);
  return true;
}

bool parse_dvc_create_request(const std::uint8_t* bytes, std::size_t length,
                              std::uint32_t& channel_id, std::string& name) {
  std::size_t at = 0;
  if (!read_command_and_id(bytes, length, 1, channel_id, at)) return false;
  const std::uint8_t* end = bytes + length;
  const std::uint8_t* zero = std::find(bytes + at, end, 0);
  // A name whose zero is missing rejects the request, so the search stays inside the message.
  if (zero == end) return false;
  name.assign(bytes + at, zero);
  return true;
}

bool parse_dvc_data(const std::uint8_t* bytes, std::size_t length, RdpDvcData& out) {
  if (length < 1) return false;
  const RdpDvcHeader h = parse_dvc_header(bytes[0]);
  if (h.command != 2 && h.command != 3) return false;
  std::size_t at = 0;
  if (!read_command_and_id(bytes, length, h.command, out.channel_id, at)) return false;
  out.first = h.command == 2;
  out.total_length = 0;
  if (out.first) {
    // In a first fragment `sp` gives the width of the total length. The bytes 24 07 10 27 mean
    // channel 7, total 10000, with the data starting at offset 4.
    const std::size_t n = h.sp == 0 ? 1 : h.sp == 1 ? 2 : 4;
    if (at + n > length) return false;
    out.total_length = read_le(bytes + at, n);
    at += n;
  }
  out.offset = at;
  out.length = length - at;
  return true;
}

bool parse_dvc_close_request(const std::uint8_t* bytes, std::size_t length,
                             std::uint32_t& channel_id) {
  std::size_t at = 0;
  return read_command_and_id(bytes, length, 4, channel_id, at);
}

bool parse_display_control_caps(const std::uint8_t* bytes, std::size_t length,
                                RdpDisplayControlCaps& out) {
  if (length < 20 || read_u32_le(bytes) != 5) return false;
  const std::uint32_t len = read_u32_le(bytes + 4);
  // The length inside the message must cover the fields read below and still fit in the bytes
  // present.
  if (len < 20 || len > length) return false;
  out.max_monitors = read_u32_le(bytes + 8);
  out.area_factor_a = read_u32_le(bytes + 12);
  out.area_factor_b = read_u32_le(bytes + 16);
  return true;
}

void append_le(RdpBytes& out, std::uint32_t value, int byte_count) {
  for (int i = 0; i < byte_count; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t clamp_monitor_extent(int value) {
  return static_cast<std::uint32_t>(std::clamp(value, 200, 8192));
}

std::uint16_t dvc_caps_reply_version(std::uint16_t server_version) {
  return std::min<std::uint16_t>(server_version, 2);
}

RdpBytes build_dvc_caps_response(std::uint16_t version) {
  RdpBytes out{0x50, 0x00};
  append_u16_le(out, version);
  return out;
}

RdpBytes build_dvc_create_response(std::uint32_t channel_id, std::uint32_t status) {
  // The high half is the command and the low bits the id's width: channel 300 gives 11 2C 01
  // before the status.
  RdpBytes out{static_cast<std::uint8_t>(0x10 | id_field(channel_id))};
  append_id(out, channel_id);
  append_u32_le(out, status);
  return out;
}

RdpBytes build_dvc_close_response(std::uint32_t channel_id) {
  RdpBytes out{static_cast<std::uint8_t>(0x40 | id_field(channel_id))};
  append_id(out, channel_id);
  return out;
}

RdpBytes build_dvc_data(std::uint32_t channel_id, const RdpBytes& data) {
  RdpBytes out{static_cast<std::uint8_t>(0x30 | id_field(channel_id))};
  append_id(out, channel_id);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

RdpBytes build_monitor_layout_pdu(int width, int height) {
  // The width is made even, so 1365 goes out as 1364; send_monitor_layout computes the same values
  // to recognise a repeated size.
  const std::uint32_t w = clamp_monitor_extent(width) & ~1u;
  const std::uint32_t h = clamp_monitor_extent(height);
  RdpBytes out;
  // Fourteen 32-bit values make the 56 bytes announced in the second one: a 16-byte head (type,
  // length, entry size 40, one monitor) and the 40-byte monitor entry. The two values of 100 are
  // scale factors in percent.
  for (std::uint32_t v : {2u, 56u, 40u, 1u, 1u, 0u, 0u, w, h, 0u, 0u, 0u, 100u, 100u})
    append_u32_le(out, v);
  return out;
}

}  // namespace korvel::remote_desktop
