// Viewers of a study beside writers that commit back to back: how long a
// viewer waits for the study file's lock, and whether the writers get on.
// A plain timed program:
//
//   bench_study_file_lock [writers (default 2)] [seconds (default 30)]
//                         [folder (default /tmp)] [viewer period ms (default 200)]
//
// The study holds an image-like component of 4 MiB and a component of
// 256 KiB per writer. Each writer is a process of its own with the study
// open for writing that, until the time is up, rewrites its component and
// commits with a flush, again as soon as the last commit ended. The viewer
// is another process that every period opens the study afresh (read-only),
// reads the 4 MiB component in one holding of the lock, and closes it, as
// a viewer that makes a transport for each request does. Printed: the
// viewer's answers, the median, 90th percentile and longest of its opens
// plus reads; each writer's commits and its longest commit (waiting for
// the lock included).
//
// The program builds against the library of any tree that offers the study
// file's facade (VqkFF, TransactionGuard), so the same source built in a
// tree before a change gives the figures to hold it against. Results depend
// on the disc and on how busy the machine is: the load is printed at the
// start and the end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"
#include "vexelon/bench/QuietLogs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kImageBytes = 4 << 20;
constexpr long kWriterBytes = 256 << 10;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? std::to_string(load[0]).substr(0, 5) : std::string("?");
}

void Fill(VqkFF& file, const char* name, long size, char byte) {
  VqkComponentPtr c = file.CreateComponent(name, 2, size, true);
  TransactionGuard guard(c, 1);
  std::memset(c->MappedRegion(), byte, static_cast<size_t>(size));
  c->UsedSize(size);
  guard.Commit();
}

// Commits until `end`; writes "commits longest-ms" to `out`.
int Writer(const std::string& path, int index, Clock::time_point end, int out) {
  VqkFF file;
  file.Open(path.c_str(), 2);
  const std::string name = "writer" + std::to_string(index);
  long commits = 0;
  double longest = 0;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    VqkComponentPtr c = file.OpenComponent(name.c_str(), 2);
    TransactionGuard guard(c, 1);
    std::memset(c->MappedRegion(), static_cast<int>('a' + commits % 26), static_cast<size_t>(kWriterBytes));
    c->UsedSize(kWriterBytes);
    guard.Commit();
    c = VqkComponentPtr();
    longest = std::max(longest, Ms(Clock::now() - start));
    ++commits;
  }
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%ld %.1f\n", commits, longest);
  return ::write(out, line, static_cast<size_t>(n)) == n ? 0 : 1;
}

// Opens and reads every period until `end`; writes each answer's ms to
// `out`, one a line, failures as -1.
int Viewer(const std::string& path, int periodMs, Clock::time_point end, int out) {
  std::vector<char> bytes(static_cast<size_t>(kImageBytes));
  std::string text;
  for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(periodMs)) {
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    double took = -1;
    try {
      VqkFF file;
      file.Open(path.c_str(), 0);
      TransactionGuard guard(file, 0);
      VqkComponentPtr c = file.OpenComponent("image", 2);
      guard.Add(c);
      c->Read(bytes.data(), std::min<long>(c->UsedSize(), kImageBytes));
      guard.Commit();
      took = Ms(Clock::now() - start);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "viewer: %s\n", e.what());
    }
    text += std::to_string(took) + "\n";
    if (Clock::now() > next + std::chrono::milliseconds(periodMs)) next = Clock::now();
  }
  return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

template <class Role>
pid_t Start(Role role, int& readEnd) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(role(fds[1]));
  }
  ::close(fds[1]);
  readEnd = fds[0];
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  BenchSupport::QuietLibraryLogs();
  const int writers = argc > 1 ? std::atoi(argv[1]) : 2;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const std::string folderBase = argc > 3 ? argv[3] : "/tmp";
  const int periodMs = argc > 4 ? std::atoi(argv[4]) : 200;
  std::string folder = folderBase + "/bench_study_file_lock.XXXXXX";
  if (!::mkdtemp(&folder[0])) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = folder + "/study.vqk";
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Fill(file, "image", kImageBytes, 'i');
    for (int w = 0; w < writers; ++w) Fill(file, ("writer" + std::to_string(w)).c_str(), kWriterBytes, 'w');
  }
  std::printf("%d writers, a viewer every %d ms, %d s, in %s; load %s\n", writers, periodMs, seconds,
              folderBase.c_str(), Load().c_str());
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<pid_t> children;
  std::vector<int> writerOut(static_cast<size_t>(writers));
  for (int w = 0; w < writers; ++w)
    children.push_back(Start([&, w](int out) { return Writer(path, w, end, out); }, writerOut[static_cast<size_t>(w)]));
  int viewerOut = -1;
  children.push_back(Start([&](int out) { return Viewer(path, periodMs, end, out); }, viewerOut));

  std::vector<double> answers;
  int failures = 0;
  {
    const std::string text = ReadAll(viewerOut);
    size_t at = 0;
    while (at < text.size()) {
      const size_t line = text.find('\n', at);
      const double ms = std::atof(text.substr(at, line - at).c_str());
      if (ms < 0)
        ++failures;
      else
        answers.push_back(ms);
      at = line == std::string::npos ? text.size() : line + 1;
    }
  }
  std::vector<std::string> writerLines;
  for (int fd : writerOut) writerLines.push_back(ReadAll(fd));
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::sort(answers.begin(), answers.end());
  auto at = [&](double q) { return answers.empty() ? 0.0 : answers[static_cast<size_t>(q * (answers.size() - 1))]; };
  std::printf("viewer: %zu answers, %d failed; open+read median %.1f ms, p90 %.1f ms, max %.1f ms\n", answers.size(),
              failures, at(0.5), at(0.9), answers.empty() ? 0.0 : answers.back());
  long commits = 0;
  double longest = 0;
  for (size_t w = 0; w < writerLines.size(); ++w) {
    long n = 0;
    double ms = 0;
    std::sscanf(writerLines[w].c_str(), "%ld %lf", &n, &ms);
    std::printf("writer %zu: %ld commits, longest %.1f ms\n", w, n, ms);
    commits += n;
    longest = std::max(longest, ms);
  }
  std::printf("writers: %ld commits, longest %.1f ms; load %s\n", commits, longest, Load().c_str());
  std::remove(path.c_str());
  ::rmdir(folder.c_str());
  return 0;
}
