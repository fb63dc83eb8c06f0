// Whole programs timed by the benchmarks: wall time of each run and the
// peak resident set of each program, started from a small launcher process.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace BenchSupport {

// All n bytes through read or write, however many calls that takes.
template <class Byte, class Io>
bool Whole(int fd, Byte* p, size_t n, Io io) {
  while (n > 0) {
    const ssize_t moved = io(fd, p, n);
    if (moved <= 0) return false;
    p += moved;
    n -= static_cast<size_t>(moved);
  }
  return true;
}

inline bool ReadAll(int fd, void* data, size_t n) { return Whole(fd, static_cast<uint8_t*>(data), n, ::read); }
inline bool WriteAll(int fd, const void* data, size_t n) {
  return Whole(fd, static_cast<const uint8_t*>(data), n, ::write);
}

// Starts the programs from a small process forked before the bench grows:
// the peak resident set the kernel reports for a program includes the peak
// of the process it was forked from, so that process has to be small.
class Launcher {
 public:
  Launcher() {
    int request[2], reply[2];
    if (pipe(request) != 0 || pipe(reply) != 0) throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      close(request[1]);
      close(reply[0]);
      Serve(request[0], reply[1]);
      _exit(0);
    }
    close(request[0]);
    close(reply[1]);
    m_request = request[1];
    m_reply = reply[0];
  }
  ~Launcher() {
    close(m_request);
    close(m_reply);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Runs a program with its output sent to /dev/null; false when it could
  // not run or failed. `seconds` is its wall time, `cpuSeconds` the
  // processor time it used (user and system, all threads), `peakKB` its
  // peak resident set.
  bool Run(const std::vector<std::string>& command, double& seconds, double& cpuSeconds, long& peakKB) {
    const uint32_t count = static_cast<uint32_t>(command.size());
    if (!WriteAll(m_request, &count, sizeof count)) return false;
    for (const std::string& a : command) {
      const uint32_t length = static_cast<uint32_t>(a.size());
      if (!WriteAll(m_request, &length, sizeof length) || !WriteAll(m_request, a.data(), length)) return false;
    }
    int32_t ok = 0;
    return ReadAll(m_reply, &ok, sizeof ok) && ReadAll(m_reply, &seconds, sizeof seconds) &&
           ReadAll(m_reply, &cpuSeconds, sizeof cpuSeconds) && ReadAll(m_reply, &peakKB, sizeof peakKB) && ok != 0;
  }

  // True when `program` is found on the PATH.
  bool Installed(const std::string& program) {
    double seconds = 0, cpu = 0;
    long peak = 0;
    return Run({"sh", "-c", "command -v " + program}, seconds, cpu, peak);
  }

 private:
  static void Serve(int in, int out) {
    uint32_t count = 0;
    while (ReadAll(in, &count, sizeof count)) {
      std::vector<std::string> command(count);
      for (std::string& a : command) {
        uint32_t length = 0;
        if (!ReadAll(in, &length, sizeof length)) return;
        a.resize(length);
        if (!ReadAll(in, &a[0], length)) return;
      }
      std::vector<char*> args;
      for (std::string& a : command) args.push_back(&a[0]);
      args.push_back(nullptr);
      const auto t0 = std::chrono::steady_clock::now();
      const pid_t child = fork();
      if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
          dup2(null, 1);
          dup2(null, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
      }
      int status = 0;
      rusage usage{};
      const bool waited = child > 0 && wait4(child, &status, 0, &usage) == child;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const long peak = usage.ru_maxrss;
      const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      const int32_t ok = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!WriteAll(out, &ok, sizeof ok) || !WriteAll(out, &seconds, sizeof seconds) ||
          !WriteAll(out, &cpu, sizeof cpu) || !WriteAll(out, &peak, sizeof peak))
        return;
    }
  }

  pid_t m_pid = -1;
  int m_request = -1;
  int m_reply = -1;
};

// A program to time: its name in the table, its command line and, where its
// size is shown, the file it writes.
struct Program {
  std::string name;
  std::vector<std::string> command;
  std::string output;
};

struct ProgramResult {
  std::string name;
  double seconds = -1;  // median wall time of the runs; -1 when a run failed
  double cpu = 0;       // median processor time of the runs
  long peakKB = 0;      // the largest of the runs
  long bytes = -1;      // the size of what it wrote, where shown
};

inline double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs the programs in turn, `runs` rounds, so that a change of the machine's
// load touches them all alike. A program that fails is dropped from the
// later rounds and shows as failed.
inline std::vector<ProgramResult> TimePrograms(Launcher& launcher, const std::vector<Program>& programs, int runs) {
  std::vector<ProgramResult> results(programs.size());
  std::vector<std::vector<double>> times(programs.size()), cpus(programs.size());
  std::vector<bool> failed(programs.size(), false);
  for (int round = 0; round < runs; ++round)
    for (size_t i = 0; i < programs.size(); ++i) {
      if (failed[i]) continue;
      double seconds = 0, cpu = 0;
      long peak = 0;
      if (!launcher.Run(programs[i].command, seconds, cpu, peak)) {
        failed[i] = true;
        continue;
      }
      times[i].push_back(seconds);
      cpus[i].push_back(cpu);
      results[i].peakKB = std::max(results[i].peakKB, peak);
    }
  for (size_t i = 0; i < programs.size(); ++i) {
    results[i].name = programs[i].name;
    if (!failed[i]) {
      results[i].seconds = Median(times[i]);
      results[i].cpu = Median(cpus[i]);
    }
    if (!programs[i].output.empty()) {
      struct stat info {};
      results[i].bytes = ::stat(programs[i].output.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
    }
  }
  return results;
}

// The table of whole programs; the first row is ours, the others' ratios
// are taken against it.
inline void PrintPrograms(const std::vector<ProgramResult>& results) {
  const bool sizes = std::any_of(results.begin(), results.end(), [](const ProgramResult& r) { return r.bytes >= 0; });
  std::printf("  %-34s %11s  %8s  %11s  %12s%s\n", "program", "time", "vs us", "processor", "peak memory",
              sizes ? "          output" : "");
  const double ours = results.empty() ? 0 : results[0].seconds;
  for (const ProgramResult& r : results) {
    if (r.seconds < 0) {
      std::printf("  %-34s failed\n", r.name.c_str());
      continue;
    }
    std::printf("  %-34s %8.1f ms  x%6.2f  %8.1f ms  %9ld KB", r.name.c_str(), r.seconds * 1e3,
                ours > 0 ? ours / r.seconds : 0.0, r.cpu * 1e3, r.peakKB);
    if (sizes) std::printf("  %9ld bytes", r.bytes);
    std::printf("\n");
  }
  std::printf("  (time: median wall time, the programs taking turns; x: our time over the program's; processor: "
              "median user + system time of all its threads; memory: the program's peak resident set)\n");
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f && std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// A binary PGM of unsigned samples of `bits` bits (2 to 16): big-endian
// 16-bit samples, maximum value 2^bits - 1.
inline void WritePgm(const std::string& path, const uint16_t* samples, int rows, int cols, int bits) {
  const std::string head =
      "P5\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n" + std::to_string((1 << bits) - 1) + "\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  bytes.reserve(head.size() + static_cast<size_t>(rows) * cols * 2);
  for (size_t i = 0; i < static_cast<size_t>(rows) * cols; ++i) {
    bytes.push_back(static_cast<uint8_t>(samples[i] >> 8));
    bytes.push_back(static_cast<uint8_t>(samples[i] & 0xFF));
  }
  WriteFile(path, bytes);
}

}  // namespace BenchSupport
