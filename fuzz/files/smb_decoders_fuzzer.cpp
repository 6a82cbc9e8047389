// libFuzzer target for the SMB2 and NTLM decoders on their own: the header,
// directory entries, the SESSION_SETUP answer up to the NTLM CHALLENGE and the
// response built from it, and the READ and QUERY_DIRECTORY answers. The first
// input byte chooses the status given to the answer handlers.
#include <cstddef>
#include <cstdint>

#include "files/smb_client.h"

using namespace korvel::files;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::uint32_t statuses[] = {0, smb2::kStatusEndOfFile, smb2::kStatusNoMoreFiles,
                                           smb2::kStatusMoreProcessing, 0xC0000022};
  const std::uint32_t status = statuses[data[0] % 5];
  const Bytes body(data + 1, data + size);

  Smb2Header h;
  if (parse_smb2_header(body.data(), body.size(), h)) check(body.size() >= 64);
  for (const SmbDirEntry& e : parse_smb2_directory_info(body.data(), body.size()))
    check(!e.name.empty() && e.name != "." && e.name != ".." && e.size >= 0);

  Bytes blob;
  std::string error;
  if (smb_session_setup_blob(body, blob, error)) {
    check(blob.size() <= body.size());
    const NtlmChallenge c = ntlm_parse_challenge(blob.data(), blob.size());
    if (c.ok) {
      check(c.target_info.size() <= blob.size());
      const Bytes nt = ntlm_v2_response(ntlm_ntowfv2("u", ".", "p"), c.server_challenge, {},
                                        ntlm_av_timestamp(c.target_info), c.target_info);
      check(nt.size() == 48 + c.target_info.size());
      check(ntlm_build_authenticate("u", ".", nt).size() == 88 + nt.size() + 4);
    }
  }

  const std::uint8_t* read_data = nullptr;
  std::size_t n = 0;
  if (smb_read_answer(status, body, smb2::kIoSize, read_data, n, error) == SmbReadResult::Data)
    check(read_data >= body.data() && read_data + n <= body.data() + body.size() &&
          n <= smb2::kIoSize);

  std::vector<SmbDirEntry> rows;
  bool done = false;
  smb_query_directory_answer(status, body, rows, done, error);
  return 0;
}
