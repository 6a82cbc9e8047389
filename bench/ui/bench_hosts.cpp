// The Hosts page's two speed goals:
//  - removing one host from a 100,000-line known_hosts file, a tenth of it
//    hashed, against `ssh-keygen -R` on the same file in the same run (both
//    start from a fresh copy of the file each time); prints
//    "ratio known_hosts_remove = X.XX" (its time over ours: higher is better);
//  - one frame of the Hosts page (filter, sort and the grid's draw lists) with
//    5,000 saved hosts, with and without a query: CPU time per frame, goal
//    below 1 ms.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/app/ratio_reporter.h"
#include "render/font_atlas.h"
#include "ui/screens/hosts_page.h"
#include "ui/shell/requests/host_requests.h"

// Times two unrelated pieces of work. The removal pair shares one temporary known_hosts path and
// one generated text: each iteration rewrites the file, then removes the same host, in process or
// through a spawned `ssh-keygen`. The frame pair builds a model of 5,000 hosts once and redraws
// the page from it in each iteration, with the font atlas kept for the whole process. Only the
// removal pair feeds a ratio.
extern char** environ;

namespace {

using namespace korvel::ui;

// Four characters per started group of three bytes: 20 bytes give 22 / 3 * 4 = 28. EVP_EncodeBlock
// also writes a closing NUL, which lands on the string's own terminator.
std::string base64(const unsigned char* data, int size) {
  std::string out(static_cast<std::size_t>((size + 2) / 3 * 4), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  return out;
}

const std::string& known_hosts_text() {
  static const std::string text = [] {
    // The fixed seed gives the same salts, and so the same file, in every run.
    std::mt19937 rng(777);
    const std::string key =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    std::string t;
    // A plain line takes about 103 bytes and a hashed one about 142, so at nine to one the average
    // stays under 110 and the string need not grow.
    t.reserve(100000 * 110);
    for (int i = 0; i < 100000; ++i) {
      const std::string host = "host" + std::to_string(i) + ".example.net";
      if (i % 10 == 0) {
        unsigned char salt[20], mac[20];
        for (unsigned char& b : salt) b = static_cast<unsigned char>(rng());
        unsigned int len = 0;
        // OpenSSH's hashed form: the salt is the HMAC key and the host name the message. SHA-1
        // yields 20 bytes, exactly the size of `mac`.
        HMAC(EVP_sha1(), salt, 20, reinterpret_cast<const unsigned char*>(host.data()), host.size(),
             mac, &len);
        t += "|1|" + base64(salt, 20) + "|" + base64(mac, 20);
      } else {
        t += host;
      }
      t += ' ';
      t += key;
      t += '\n';
    }
    return t;
  }();
  return text;
}

std::string work_path() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-bench-hosts-XXXXXX";
    // mkdtemp replaces the X's in place, so the directory name has to be a writable string.
    if (!::mkdtemp(dir.data())) std::exit(1);
    return dir + "/known_hosts";
  }();
  return path;
}

// Restores the removed entry before each iteration; the stream's destructor flushes and closes the
// file before the removal opens it. Both benchmarks include this cost in their time.
void write_copy() {
  std::ofstream out(work_path(), std::ios::binary | std::ios::trunc);
  out << known_hosts_text();
}

// Index 50001 is not a multiple of 10, so this host is a plain-text line, just past the middle of
// the file.
constexpr const char* kRemovedHost = "host50001.example.net";

void BM_KnownHostsRemove(benchmark::State& state) {
  for (auto _ : state) {
    write_copy();
    benchmark::DoNotOptimize(remove_known_host_entries(work_path(), kRemovedHost));
  }
}

void BM_KnownHostsRemoveSshKeygen(benchmark::State& state) {
  const std::string path = work_path();
  for (auto _ : state) {
    write_copy();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"ssh-keygen", "-R", kRemovedHost, "-f", path.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ssh-keygen", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      state.SkipWithError("ssh-keygen not found");
      break;
    }
    // Waiting keeps the child's whole run inside the timing and stops the next copy from
    // overwriting a file still in use.
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
  }
}

korvel::render::FontAtlas& atlas() {
  static korvel::render::FontAtlas a;
  static const bool ready = [] {
    std::string error;
    if (!a.init("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}, 24, error)) {
      std::fprintf(stderr, "bench_hosts: %s\n", error.c_str());
      std::exit(1);
    }
    a.set_base_size(1.0f);
    return true;
  }();
  (void)ready;
  return a;
}

void hosts_frame(benchmark::State& state, const std::string& query) {
  UiShellState s;
  for (int i = 0; i < 5000; ++i) {
    korvel::core::SessionItem r;
    // 7919 shares no factor with 5000, so the titles are all distinct but out of order: 0, 2919,
    // 838 and so on.
    r.title = "server-" + std::to_string((i * 7919) % 5000);
    r.host = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    r.port = 22;
    r.subtitle = "deploy@" + r.host + ":22";
    r.group = i % 3 == 0 ? "Production" : (i % 3 == 1 ? "Staging" : "");
    r.protocol = "ssh";
    r.latency = i % 2 ? "12 ms" : "";
    r.saved = true;
    s.hosts.push_back(std::move(r));
  }
  s.host_query = query;
  UiShellModel model(std::move(s));
  const UiRect content{220, 104, 1040, 660}, window{0, 0, 1280, 800};
  PanelList panels;
  GlyphList glyphs;
  UiFrameInput in;
  // The pointer lies inside the content rectangle.
  in.mouse_x = 400;
  in.mouse_y = 300;
  for (auto _ : state) {
    // The lists are reused between iterations, so they are emptied first to keep one frame's
    // output from piling onto the last.
    panels.clear();
    glyphs.clear();
    model.layer_breaks.clear();
    model.input.begin_frame(in, UiNavKey::None);
    draw_hosts_page(model, content, atlas(), panels, glyphs, &window);
    benchmark::DoNotOptimize(panels.data());
  }
}

void BM_HostsPageFrame5000(benchmark::State& state) { hosts_frame(state, ""); }
// Upper case against lower-case titles; ignoring case, 111 titles contain it (12, 120-129,
// 1200-1299).
void BM_HostsPageFrame5000Query(benchmark::State& state) { hosts_frame(state, "SERVER-12"); }

BENCHMARK(BM_KnownHostsRemove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnownHostsRemoveSshKeygen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostsPageFrame5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostsPageFrame5000Query)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(
      argc, argv, {{"known_hosts_remove", "BM_KnownHostsRemove", "BM_KnownHostsRemoveSshKeygen"}});
}
