// libFuzzer target for the SMB2 client's side of the connection: the frame
// reader with parse_smb2_header, MessageId matching and interim answers, and
// the CREATE, QUERY_DIRECTORY, READ, WRITE, SET_INFO and CLOSE answer
// handling. Input: one byte choosing the operation, then the bytes the server
// sends. The client talks to one end of a socket pair; the other end holds
// the input and swallows the requests. Any crash or sanitizer report is a
// finding, as is an operation reporting success with rows or data that the
// input could not have held.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "files/smb_client.h"

using namespace korvel::files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The whole answer stream is queued before the client starts; inputs are
  // kept below the socket buffer by -max_len.
  const uint8_t* stream = data + 1;
  size_t left = size - 1;
  while (left > 0) {
    const ssize_t n = ::write(fds[1], stream, left);
    if (n <= 0) break;
    stream += n;
    left -= static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  std::thread drain([fd = fds[1]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {}
  });

  SmbConfig config;
  config.io_timeout_ms = 1000;
  config.pending_timeout_ms = 1000;
  SmbClient client;
  client.adopt_connected_socket(fds[0], config);
  std::string error;
  std::size_t received = 0;
  switch (data[0] % 5) {
    case 0: {
      std::vector<SmbDirEntry> rows;
      if (client.list_directory("/dir", rows, error) && rows.size() * 104 > size) __builtin_trap();
      break;
    }
    case 1:
      if (client.download(
              "/f",
              [&](const uint8_t*, size_t n) {
                received += n;
                return true;
              },
              error) &&
          received > size)
        __builtin_trap();
      break;
    case 2: {
      int calls = 0;
      client.upload(
          "/f",
          [&](uint8_t* buf, size_t cap, size_t& n) {
            n = calls++ < 3 ? std::min<size_t>(cap, 100) : 0;
            if (n) buf[0] = 1;
            return true;
          },
          error);
      break;
    }
    case 3: client.remove("/f", data[0] & 0x80, error); break;
    case 4: client.make_directory("/d", error); break;
  }
  client.close();
  drain.join();
  ::close(fds[1]);
  return 0;
}
