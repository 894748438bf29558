// wyrload: the load generator of the benchmarks. It runs EAP-MD5 or EAP-TLS conversations
// against qelwyr (one EAP packet per datagram) or a RADIUS server, from several processes,
// and prints one line of key=value figures: conversations a second, the server's CPU time
// per conversation and its memory per idle session (with --server-pid), time percentiles,
// failures. See bench/README.md.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "load/FloodRun.h"
#include "load/LoadSettings.h"
#include "load/LoadWorker.h"
#include "load/ProcessStats.h"
#include "load/SharedControl.h"
#include "pal/UniqueFd.h"

namespace {

using wyrload::LoadSettings;
using wyrload::Phase;
using wyrload::SharedControl;
using wyrload::WorkerResult;

// One forked generator process and the read end of the pipe that its WorkerResult comes back on;
// collect closes that end and reaps the process.
struct Child {
  pid_t pid = -1;
  qel::UniqueFd resultPipe;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Runs in the forked process and never returns. The WorkerResult is written as raw bytes, looping
// because write may take only part of them. Status 3 reports a short write or an exception. _exit
// skips the exit handlers and the stdio flushing that the copied parent state would otherwise run
// a second time; stderr is flushed by hand first.
[[noreturn]] void runChild(const LoadSettings& settings, unsigned index, SharedControl& control, int resultPipe) {
  int status = 0;
  try {
    wyrload::LoadWorker worker(settings, index, control);
    const WorkerResult result = worker.Run();
    const auto* bytes = reinterpret_cast<const char*>(&result);
    for (std::size_t written = 0; written < sizeof result;) {
      const ssize_t n = write(resultPipe, bytes + written, sizeof result - written);
      if (n <= 0) {
        status = 3;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wyrload: process %u: %s\n", index, e.what());
    control.liveReady.fetch_add(1);  // the parent must not wait for it
    status = 3;
  }
  std::fflush(stderr);
  _exit(status);
}

// Reads until the whole struct has arrived, or until EOF or an error. The result counts only when
// every byte came and the child exited normally with status 0; otherwise nullopt, which main
// treats as a failed generator process.
std::optional<WorkerResult> collect(Child& child) {
  WorkerResult result;
  auto* bytes = reinterpret_cast<char*>(&result);
  std::size_t got = 0;
  while (got < sizeof result) {
    const ssize_t n = read(child.resultPipe.get(), bytes + got, sizeof result - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The read end is closed before waitpid. A child still writing then gets an error (SIGPIPE is
  // ignored, and the child inherits that) instead of blocking, so waitpid cannot hang.
  child.resultPipe.reset();
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (got != sizeof result || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

// Falls back to "?" for a value that is none of the listed enumerators.
const char* methodName(wyrload::Method method) {
  switch (method) {
    case wyrload::Method::md5:
      return "md5";
    case wyrload::Method::tls12:
      return "tls12";
    case wyrload::Method::tls10:
      return "tls10";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const LoadSettings settings = LoadSettings::Parse(argc, argv);
  // Writes to a closed pipe or socket then return an error instead of ending the process; forked
  // children inherit this setting.
  std::signal(SIGPIPE, SIG_IGN);
  // A flood rate takes a separate path with no forked processes, so none of the shared-memory
  // setup below runs.
  if (settings.floodRate > 0) {
    try {
      return wyrload::RunFlood(settings);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "wyrload: %s\n", e.what());
      return 3;
    }
  }

  // An anonymous shared mapping, constructed in place before any fork, so the counters and phase
  // in SharedControl are the same memory in the parent and in every child.
  void* shared = mmap(nullptr, sizeof(SharedControl), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("wyrload: mmap");
    return 3;
  }
  auto* control = new (shared) SharedControl;
  control->countLeft.store(static_cast<std::int64_t>(settings.count));

  // -1: not known.
  const long rssBefore = settings.serverPid > 0 ? wyrload::ProcessRssKiB(settings.serverPid).value_or(-1) : -1;
  // Flushed before forking, or each child would carry a copy of any buffered output and print it
  // again.
  std::fflush(stdout);
  std::vector<Child> children;
  for (unsigned i = 0; i < settings.processes; ++i) {
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of any program a child might exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("wyrload: pipe");
      return 3;
    }
    qel::UniqueFd readEnd(fds[0]);
    qel::UniqueFd writeEnd(fds[1]);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("wyrload: fork");
      return 3;
    }
    if (pid == 0) {
      readEnd.reset();
      // The child closes the read ends it inherited from earlier iterations, so it keeps only its
      // own write end.
      for (Child& other : children) other.resultPipe.reset();
      runChild(settings, i, *control, writeEnd.get());
    }
    // The parent drops the write end before the next fork, so later children never inherit it.
    // Then EOF reaches collect as soon as this child exits; otherwise a sibling would hold the
    // pipe open.
    writeEnd.reset();
    children.push_back({pid, std::move(readEnd)});
  }

  const auto liveStart = std::chrono::steady_clock::now();
  while (control->liveReady.load() < settings.processes) sleepSeconds(0.005);
  const double liveSeconds = secondsSince(liveStart);
  // The server has answered every idle session it keeps.
  const long rssAfter = settings.serverPid > 0 ? wyrload::ProcessRssKiB(settings.serverPid).value_or(-1) : -1;

  double measuredSeconds = 0;
  std::optional<double> cpuBefore;
  std::optional<double> cpuAfter;
  const auto start = std::chrono::steady_clock::now();
  // Three modes. With count > 0, measurement starts at once and the time runs until every result
  // is collected. With seconds > 0, for example warmup 2 and seconds 10, there are 2 s of warmup,
  // then a CPU sample, 10 s of measurement, another CPU sample, then drain. With neither, the run
  // goes straight to drain.
  if (settings.count > 0) {
    control->phase.store(Phase::measure);
  } else if (settings.seconds > 0) {
    control->phase.store(Phase::warmup);
    sleepSeconds(settings.warmupSeconds);
    if (settings.serverPid > 0) cpuBefore = wyrload::ProcessCpuSeconds(settings.serverPid);
    const auto measureStart = std::chrono::steady_clock::now();
    control->phase.store(Phase::measure);
    sleepSeconds(settings.seconds);
    control->phase.store(Phase::drain);
    measuredSeconds = secondsSince(measureStart);
    if (settings.serverPid > 0) cpuAfter = wyrload::ProcessCpuSeconds(settings.serverPid);
  } else {
    control->phase.store(Phase::drain);
  }

  WorkerResult total;
  bool workersOk = true;
  // Sums the results of the processes that reported; the first non-empty firstFailure is kept, in
  // the order the children were forked.
  for (Child& child : children) {
    const auto result = collect(child);
    if (!result) {
      workersOk = false;
      continue;
    }
    total.completed += result->completed;
    total.failed += result->failed;
    total.timeouts += result->timeouts;
    total.liveOpened += result->liveOpened;
    total.liveFailed += result->liveFailed;
    total.latency.Merge(result->latency);
    if (total.firstFailure[0] == '\0') std::memcpy(total.firstFailure, result->firstFailure, sizeof total.firstFailure);
  }
  if (settings.count > 0) measuredSeconds = secondsSince(start);

  std::printf("method=%s peer=%s processes=%u concurrency=%u", methodName(settings.method),
              settings.peer == wyrload::Peer::qelwyr ? "qelwyr" : "radius", settings.processes, settings.concurrency);
  if (settings.rate > 0) std::printf(" offered_rate=%.0f", settings.rate);
  std::printf(" seconds=%.2f conversations=%llu failures=%llu timeouts=%llu", measuredSeconds,
              static_cast<unsigned long long>(total.completed), static_cast<unsigned long long>(total.failed),
              static_cast<unsigned long long>(total.timeouts));
  // For example, 5000 conversations in 2.5 s print rate=2000.0.
  if (measuredSeconds > 0) std::printf(" rate=%.1f", static_cast<double>(total.completed) / measuredSeconds);
  // Both CPU samples exist only in the seconds mode. For example, 1.2 s of server CPU over 4000
  // conversations gives 0.3000 ms each, and over a 10 s window gives 0.12 cores.
  if (cpuBefore && cpuAfter && total.completed > 0) {
    std::printf(" server_cpu_ms=%.4f", (*cpuAfter - *cpuBefore) * 1000 / static_cast<double>(total.completed));
    std::printf(" server_cores=%.2f", (*cpuAfter - *cpuBefore) / measuredSeconds);
  }
  if (total.latency.Count() > 0) {
    std::printf(" p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f p999_ms=%.3f", total.latency.PercentileMs(0.5),
                total.latency.PercentileMs(0.9), total.latency.PercentileMs(0.99), total.latency.PercentileMs(0.999));
  }
  if (settings.live > 0) {
    std::printf(" live=%llu live_failed=%llu live_seconds=%.2f", static_cast<unsigned long long>(total.liveOpened),
                static_cast<unsigned long long>(total.liveFailed), liveSeconds);
    // Memory growth spread over the live sessions opened; for example, 10240 KiB over 1000
    // sessions gives kib_per_live=10.240.
    if (rssBefore >= 0 && rssAfter >= 0 && total.liveOpened > 0) {
      std::printf(" rss_before_kib=%ld rss_after_kib=%ld kib_per_live=%.3f", rssBefore, rssAfter,
                  static_cast<double>(rssAfter - rssBefore) / static_cast<double>(total.liveOpened));
    }
  }
  if (total.firstFailure[0] != '\0') std::printf(" first_failure=\"%s\"", total.firstFailure);
  std::printf("\n");
  if (!workersOk) {
    std::fprintf(stderr, "wyrload: a generator process failed\n");
    return 3;
  }
  // The exit status is 3 when a generator process failed, 1 when any conversation or live session
  // failed, and 0 otherwise.
  return total.failed == 0 && total.liveFailed == 0 ? 0 : 1;
}
