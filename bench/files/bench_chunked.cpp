// Chunked parallel SFTP transfers (the transfer queue's path for large files)
// against the single-stream engine, OpenSSH's sftp and lftp's "pget -n 4", on
// the same server, in one run: a file down and a file up over loopback, and,
// when the kernel offers network namespaces with netem, the same over a link
// with a 40 ms round trip. Then the real rate of transfers under a speed limit.
//
// QM_BENCH_CHUNKED_MIB sets the file size in MiB (default 1024),
// QM_BENCH_RTT_MIB the size over the delayed link (default 256),
// QM_BENCH_REPS the runs per case (default 2; the best one counts),
// QM_BENCH_CHUNK_KIB and QM_BENCH_CONNECTIONS the chunk size and connections
// (default the queue's: 1024 KiB and 4).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/files/sftp_bench_server.h"
#include "files/chunked_transfer.h"
#include "files/sftp_engine.h"

namespace fs = std::filesystem;
using qmbench::run;
using qmbench::Server;

namespace {

// One network to measure on: plain loopback, or loopback inside a network
// namespace whose lo delays every packet.
struct Net {
  std::string name;  // "loopback", "rtt40"
  std::string ns;  // namespace name; empty for the process's own network
  int ns_fd = -1;
  std::unique_ptr<Server> server;
  std::int64_t size = 0;
};

// Runs `fn` on a thread that has entered the net's namespace, so that every
// socket, thread and child it makes lives there.
void in_net(const Net& net, const std::function<void()>& fn) {
  if (net.ns_fd < 0) {
    fn();
    return;
  }
  std::thread t([&] {
    if (::setns(net.ns_fd, CLONE_NEWNET) == 0) fn();
  });
  t.join();
}

// A namespace with lo up and 20 ms of delay on it (40 ms per round trip);
// false, with nothing left behind, when the kernel does not allow it.
bool make_delayed_net(Net& net, std::string& why) {
  net.ns = "qmbench-" + std::to_string(::getpid());
  const std::string log = "/tmp/" + net.ns + ".log";
  bool ok = run({"ip", "netns", "add", net.ns}, log) == 0;
  ok = ok && run({"ip", "-n", net.ns, "link", "set", "lo", "up"}, log) == 0;
  ok = ok && run({"ip", "netns", "exec", net.ns, "tc", "qdisc", "add", "dev", "lo", "root", "netem",
                  "delay", "20ms"},
                 log) == 0;
  if (ok) net.ns_fd = ::open(("/run/netns/" + net.ns).c_str(), O_RDONLY | O_CLOEXEC);
  why = qmtest::slurp(log);
  ::unlink(log.c_str());
  if (ok && net.ns_fd >= 0) return true;
  run({"ip", "netns", "del", net.ns});
  net.ns.clear();
  return false;
}

void remove_net(Net& net) {
  net.server.reset();
  if (net.ns_fd >= 0) ::close(net.ns_fd);
  net.ns_fd = -1;
  if (!net.ns.empty()) run({"ip", "netns", "del", net.ns});
  net.ns.clear();
}

qmbench::BestTimes g_seconds;  // best time of each case
using qmbench::timed;

korvel::files::ChunkedTransferOptions chunked_options() {
  korvel::files::ChunkedTransferOptions o;
  // The queue's defaults: its 1 MiB block as chunk size, four connections.
  const char* kib = std::getenv("QM_BENCH_CHUNK_KIB");
  const char* conns = std::getenv("QM_BENCH_CONNECTIONS");
  o.chunk_size = kib ? std::strtoull(kib, nullptr, 10) * 1024 : 0x100000;
  o.connections = conns ? std::atoi(conns) : 4;
  return o;
}

// lftp over sftp with the same ssh client settings as OpenSSH's sftp.
std::vector<std::string> lftp_args(const Server& s, const std::string& commands) {
  const std::string ssh = "ssh -a -x -i " + s.key +
                          " -c aes128-ctr -o MACs=hmac-sha2-256 -o StrictHostKeyChecking=no"
                          " -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR";
  return {"lftp", "-c",
          "set sftp:connect-program '" + ssh + "'; set net:max-retries 1; open -u " + s.user +
              ", sftp://127.0.0.1:" + std::to_string(s.port) + "; " + commands};
}

bool have_lftp() { return run({"lftp", "--version"}) == 0; }

enum class Way { Chunked, Single, OpenSsh, Lftp };
const char* way_name(Way w) {
  switch (w) {
    case Way::Chunked: return "chunked";
    case Way::Single: return "single";
    case Way::OpenSsh: return "openssh";
    case Way::Lftp: return "lftp";
  }
  return "";
}

std::string case_name(const Net& net, bool download, Way way) {
  return net.name + (download ? "/download/" : "/upload/") + way_name(way);
}

// One transfer of the net's file; the seconds it took (connection set-up of
// the reference clients taken off), or a negative value on failure.
double transfer_once(Net& net, bool download, Way way, std::string& error) {
  Server& s = *net.server;
  const std::string source = s.data + "/source.bin";
  const std::string target = s.data + "/copy.bin";
  double secs = -1;
  in_net(net, [&] {
    bool ok = false;
    switch (way) {
      case Way::Chunked:
        secs = timed(
            [&] {
              return download ? korvel::files::chunked_download(s.config(), source, target,
                                                                chunked_options(), error)
                              : korvel::files::chunked_upload(s.config(), source, target,
                                                              chunked_options(), error);
            },
            ok);
        break;
      case Way::Single: {
        korvel::files::SftpClient client;
        if (!client.connect(s.config(), error)) return;
        secs = timed(
            [&] {
              return download ? client.download_file(source, target, {}, error)
                              : client.upload_file(source, target, {}, error);
            },
            ok);
        break;
      }
      case Way::OpenSsh: {
        bool dummy = false;
        const double setup = timed([&] { return s.openssh_sftp("pwd\n") == 0; }, dummy);
        secs = timed(
                   [&] {
                     return s.openssh_sftp((download ? "get " : "put ") + source + " " + target +
                                           "\n") == 0;
                   },
                   ok) -
               setup;
        if (!ok) error = "sftp failed";
        break;
      }
      case Way::Lftp: {
        bool dummy = false;
        const double setup =
            timed([&] { return run(lftp_args(s, "cls -1 " + s.data)) == 0; }, dummy);
        secs =
            timed([&] { return run(lftp_args(s, "pget -n 4 " + source + " -o " + target)) == 0; },
                  ok) -
            setup;
        if (!ok) error = "lftp failed";
        break;
      }
    }
    if (!ok) secs = -1;
  });
  std::error_code ec;
  if (secs >= 0 && static_cast<std::int64_t>(fs::file_size(target, ec)) != net.size) {
    error = "size differs";
    secs = -1;
  }
  fs::remove(target, ec);
  return secs;
}

void transfer_case(benchmark::State& state, Net* net, bool download, Way way) {
  for (auto _ : state) {
    std::string error;
    const double secs = transfer_once(*net, download, way, error);
    if (secs < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(secs);
    g_seconds.note(case_name(*net, download, way), secs);
  }
  state.SetBytesProcessed(state.iterations() * net->size);
}

double mib_per_s(std::int64_t bytes, double secs) {
  return secs > 0 ? static_cast<double>(bytes) / 1048576.0 / secs : 0;
}

// The real rate of a transfer held to `limit` bytes per second.
double limited_rate(Net& net, bool chunked, std::uint64_t limit, std::int64_t bytes) {
  Server& s = *net.server;
  const std::string source = s.data + "/limited.bin", target = s.data + "/limited-copy.bin";
  if (!qmbench::make_random_file(source, bytes)) return 0;
  std::string error;
  bool ok = false;
  double secs = 0;
  if (chunked) {
    auto o = chunked_options();
    o.speed_limit = limit;
    secs = timed(
        [&] { return korvel::files::chunked_download(s.config(), source, target, o, error); }, ok);
  } else {
    korvel::files::SftpClient client;
    if (client.connect(s.config(), error)) {
      client.engine.options.speed_limit = limit;
      secs = timed([&] { return client.download_file(source, target, {}, error); }, ok);
    }
  }
  std::error_code ec;
  fs::remove(source, ec);
  fs::remove(target, ec);
  if (!ok) std::fprintf(stderr, "limited transfer failed: %s\n", error.c_str());
  return ok ? mib_per_s(bytes, secs) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto env_int = [](const char* name, long long fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoll(v) : fallback;
  };
  const int reps = static_cast<int>(env_int("QM_BENCH_REPS", 2));
  const bool lftp = have_lftp();

  std::vector<std::unique_ptr<Net>> nets;
  auto loop = std::make_unique<Net>();
  loop->name = "loopback";
  loop->size = env_int("QM_BENCH_CHUNKED_MIB", 1024) * 1048576;
  loop->server = std::make_unique<Server>();
  if (!loop->server->ok) return 1;
  nets.push_back(std::move(loop));

  auto delayed = std::make_unique<Net>();
  delayed->name = "rtt40";
  delayed->size = env_int("QM_BENCH_RTT_MIB", 256) * 1048576;
  std::string why;
  if (make_delayed_net(*delayed, why)) {
    in_net(*delayed, [&] { delayed->server = std::make_unique<Server>(); });
    if (delayed->server && delayed->server->ok) nets.push_back(std::move(delayed));
    else remove_net(*delayed);
  } else {
    std::printf(
        "40 ms round trip not measured: network namespaces with netem are not available here "
        "(%s)\n",
        why.empty() ? "no reason given" : why.substr(0, why.find('\n')).c_str());
  }

  for (auto& net : nets) {
    if (!qmbench::make_random_file(net->server->data + "/source.bin", net->size)) return 1;
    for (bool download : {true, false}) {
      std::vector<Way> ways = {Way::Chunked, Way::Single, Way::OpenSsh};
      if (download && lftp) ways.push_back(Way::Lftp);
      for (Way way : ways) {
        Net* n = net.get();
        benchmark::RegisterBenchmark(
            case_name(*n, download, way).c_str(),
            [n, download, way](benchmark::State& s) { transfer_case(s, n, download, way); })
            ->Iterations(reps)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The speed limit, measured: a 64 MiB download held to 32 MiB/s.
  const std::uint64_t limit = 32ull << 20;
  const double chunked_limited = limited_rate(*nets[0], true, limit, 64ll << 20);
  const double single_limited = limited_rate(*nets[0], false, limit, 64ll << 20);

  std::printf("\ncores: %u; best of %d runs each\n", std::thread::hardware_concurrency(), reps);
  for (auto& net : nets) {
    std::printf("%s, %lld MiB:\n", net->name.c_str(), static_cast<long long>(net->size >> 20));
    for (bool download : {true, false}) {
      for (Way way : {Way::Chunked, Way::Single, Way::OpenSsh, Way::Lftp}) {
        const std::string name = case_name(*net, download, way);
        if (!g_seconds.has(name)) continue;
        const double ref = g_seconds[case_name(*net, download, Way::OpenSsh)];
        std::printf("  %-9s %-8s %8.1f MiB/s  (%.2fx openssh sftp)\n",
                    download ? "download" : "upload", way_name(way),
                    mib_per_s(net->size, g_seconds[name]),
                    g_seconds[name] > 0 ? ref / g_seconds[name] : 0.0);
      }
    }
  }
  std::printf(
      "speed limit %.1f MiB/s: chunked download %.1f MiB/s, single-stream download %.1f MiB/s\n",
      static_cast<double>(limit) / 1048576.0, chunked_limited, single_limited);
  auto ratio = [](const std::string& ours, const std::string& ref) {
    const double o = g_seconds[ours], r = g_seconds[ref];
    return o > 0 ? r / o : 0.0;
  };
  for (auto& net : nets) {
    if (g_seconds.has(case_name(*net, true, Way::Lftp)))
      std::printf("ratio chunked_download_vs_lftp%s = %.2f\n",
                  net->name == "loopback" ? "" : ("_" + net->name).c_str(),
                  ratio(case_name(*net, true, Way::Chunked), case_name(*net, true, Way::Lftp)));
  }
  for (auto& net : nets) {
    const std::string suffix = net->name == "loopback" ? "" : "_" + net->name;
    std::printf("ratio chunked_download%s = %.2f\n", suffix.c_str(),
                ratio(case_name(*net, true, Way::Chunked), case_name(*net, true, Way::OpenSsh)));
    std::printf("ratio chunked_upload%s = %.2f\n", suffix.c_str(),
                ratio(case_name(*net, false, Way::Chunked), case_name(*net, false, Way::OpenSsh)));
  }
  for (auto& net : nets) remove_net(*net);
  return 0;
}
