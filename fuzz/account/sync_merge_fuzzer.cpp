// libFuzzer target for the sync engine: random local, remote and state
// documents (split at NUL bytes) through parse_sync_side and
// merge_sync_document, for each document kind. The merge must answer with a
// plan or a refusal, never crash or throw.

#include <cstddef>
#include <cstdint>
#include <string>

#include "account/sync_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kKinds[] = {"sessions", "snippets", "history"};
  const std::string kind = kKinds[data[0] % 3];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = text.find('\0', start);
    parts[i] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  using namespace korvel::account;
  const SyncSnapshot local{!parts[0].empty(), parts[0], 1};
  const SyncSnapshot remote{!parts[1].empty(), parts[1], (data[0] & 8) ? 2 : 0};
  const SyncSnapshot state{!parts[2].empty(), parts[2], 1};
  SyncPlan plan;
  std::string error;
  merge_sync_document(kind, "scope", local, remote, state, plan, error, (data[0] >> 4) % 4);
  try {
    SyncSide side;
    std::uint64_t duplicates = 0;
    parse_sync_side(kind, local, side, duplicates, error);
  } catch (const std::exception&) {
    // Text that is not JSON is reported by the JSON reader's exception.
  }
  return 0;
}
