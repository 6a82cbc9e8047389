#include "terminal/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "app/core/text_util.h"

namespace korvel::terminal {

namespace {

constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

const char* iconv_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Gbk: return "GBK";
    case TextEncoding::Big5: return "BIG5";
    case TextEncoding::Latin1: return "ISO-8859-1";
    case TextEncoding::Utf8: break;
  }
  return "UTF-8";
}

}  // namespace

TextEncoding text_encoding_from_name(std::string_view name) {
  const std::string lower = core::ascii_lower(std::string(name));
  for (const char* n : {"gbk", "gb2312", "cp936"})
    if (lower == n) return TextEncoding::Gbk;
  for (const char* n : {"big5", "big-5", "cp950"})
    if (lower == n) return TextEncoding::Big5;
  for (const char* n : {"latin-1", "latin1", "iso-8859-1", "iso8859-1"})
    if (lower == n) return TextEncoding::Latin1;
  return TextEncoding::Utf8;
}

PeerTextDecoder::PeerTextDecoder(TextEncoding encoding)
    : cd_(reinterpret_cast<void*>(::iconv_open("UTF-8", iconv_name(encoding)))) {}

PeerTextDecoder::~PeerTextDecoder() {
  if (cd_ != reinterpret_cast<void*>(-1)) ::iconv_close(reinterpret_cast<iconv_t>(cd_));
}

void PeerTextDecoder::decode(const std::uint8_t* data, std::size_t length, std::string& out) {
  if (length == 0) return;
  if (pending_.empty()) {
    convert(reinterpret_cast<const char*>(data), length, out);
    return;
  }
  std::string joined;
  joined.swap(pending_);
  joined.append(reinterpret_cast<const char*>(data), length);
  convert(joined.data(), joined.size(), out);
}

void PeerTextDecoder::finish(std::string& out) {
  if (pending_.empty()) return;
  pending_.clear();
  out += kReplacement;
}

void PeerTextDecoder::convert(const char* in, std::size_t length, std::string& out) {
  if (cd_ == reinterpret_cast<void*>(-1)) {
    // No converter to be had: the bytes are shown as they came rather than lost.
    out.append(in, length);
    return;
  }
  const iconv_t cd = reinterpret_cast<iconv_t>(cd_);
  std::size_t used = out.size();
  // Two bytes of GBK or Big5 are three of UTF-8, one Latin-1 byte two.
  out.resize(used + length * 2 + 16);
  char* src = const_cast<char*>(in);
  std::size_t left = length;
  while (left > 0) {
    char* dst = out.data() + used;
    std::size_t room = out.size() - used;
    const std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
    used = static_cast<std::size_t>(dst - out.data());
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() + left * 3 + 16);
    } else if (errno == EINVAL) {
      pending_.assign(src, left);  // a character the next read finishes
      break;
    } else {
      // EILSEQ: this byte starts no character. It is shown as U+FFFD and the
      // next one read afresh, so one bad byte never takes the text after it.
      if (out.size() - used < 3) out.resize(used + 3 + left * 3 + 16);
      std::memcpy(out.data() + used, kReplacement, 3);
      used += 3;
      ++src;
      --left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  out.resize(used);
}

std::string encode_for_peer(TextEncoding encoding, std::string_view text) {
  if (encoding == TextEncoding::Utf8) return std::string(text);
  const iconv_t cd = ::iconv_open(iconv_name(encoding), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out(text.size() + 16, '\0');
  std::size_t used = 0;
  char* src = const_cast<char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    char* dst = out.data() + used;
    std::size_t room = out.size() - used;
    const std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
    const int error = errno;
    used = static_cast<std::size_t>(dst - out.data());
    if (r != static_cast<std::size_t>(-1)) break;
    if (error == E2BIG) {
      out.resize(out.size() + left + 16);
      continue;
    }
    // A character the encoding has no bytes for, or bytes that are no UTF-8
    // (EILSEQ, or EINVAL for a cut-off character at the end): one '?' for
    // the whole character where it is one, else for the one byte.
    std::size_t skip =
        error == EINVAL ? left : core::utf8_sequence_length(std::string_view(src, left), 0);
    if (skip == 0) skip = 1;
    if (used == out.size()) out.resize(out.size() + left + 16);
    out[used++] = '?';
    src += skip;
    left -= skip;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  out.resize(used);
  return out;
}

}  // namespace korvel::terminal
