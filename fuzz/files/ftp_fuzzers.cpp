// libFuzzer entry points for the FTP client's text side. One source, one
// target per build: FTP_FUZZ_TARGET picks which function the bytes reach.
//   1 reply reading over a byte stream   2 parse_pasv_reply   3 parse_epsv_port
//   4 parse_mlsd_line                     5 parse_ftp_list_line 6 parse_ftp_timestamp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/ftp_parse.h"

using namespace korvel::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
#if FTP_FUZZ_TARGET == 1
  std::size_t at = 0;
  const auto next_byte = [&]() -> int { return at < size ? data[at++] : -1; };
  const auto next_line = [&](std::string& line) { return read_ftp_line(next_byte, line); };
  // Replies one after another until the stream runs out, as the client reads them.
  for (int i = 0; i < 64 && at < size; ++i) {
    FtpReply reply;
    std::string error;
    const FtpReplyStatus status = read_ftp_reply(next_line, reply, error);
    if (status == FtpReplyStatus::Ok && (reply.code < 0 || reply.code > 999)) std::abort();
    if (status != FtpReplyStatus::Ok && error.empty()) std::abort();
    if (reply.text.size() > kFtpMaxReply + kFtpMaxLine + 2) std::abort();
  }
#elif FTP_FUZZ_TARGET == 2
  std::string address;
  int port = 0;
  if (parse_pasv_reply(text, address, port) && (port < 1 || port > 65535)) std::abort();
  (void)is_private_address(address.empty() ? text : address);
#elif FTP_FUZZ_TARGET == 3
  const int port = parse_epsv_port(text);
  if (port != -1 && (port < 1 || port > 65535)) std::abort();
#elif FTP_FUZZ_TARGET == 4
  FtpListEntry entry;
  if (parse_mlsd_line(text, entry) && entry.name.empty()) std::abort();
#elif FTP_FUZZ_TARGET == 5
  FtpListEntry entry;
  if (parse_ftp_list_line(text, entry) && (entry.name.empty() || entry.size < 0)) std::abort();
#elif FTP_FUZZ_TARGET == 6
  (void)parse_ftp_timestamp(text);
  (void)parse_leading_decimal(text);
#else
#error "FTP_FUZZ_TARGET must be 1..6"
#endif
  return 0;
}
