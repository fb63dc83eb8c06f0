// Round trips through the server-access contract: ProcessIssueApply- and
// ExecuteRequest-sized calls on an IPixelData of the surrogate host (the
// recording fakes, not recording), by 1, 2, 4 and 8 client threads of one
// process, beside a raw ping-pong of frames of the same sizes over Unix
// SOCK_SEQPACKET socket pairs (one pair per thread, each answered by a
// thread of its own). Prints the mean round trip and the calls per
// second of each; the number to beat is twice the raw round trip.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "serveraccess/objbridge/objbridge.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"

namespace {

namespace SA = TavioServerAccessLib;
using Clock = std::chrono::steady_clock;

constexpr int kCallsPerThread = 4000;

// The frame sizes of the two calls on the wire (local-call head of 8 bytes,
// handle and method, arguments; result and outs).
struct Sizes {
  const char* name;
  size_t request;
  size_t response;
};
constexpr Sizes kProcessIssueApply = {"ProcessIssueApply", 8 + 6 + 48, 8 + 4};
constexpr Sizes kExecuteRequest = {"ExecuteRequest", 8 + 6 + 30, 8 + 4 + 30 + 8};

void Report(const char* what, const char* call, int threads, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double calls = double(threads) * kCallsPerThread;
  std::printf("%-12s %-18s threads %d  round trip %8.2f us  %10.0f calls/s\n", what, call, threads,
              seconds / kCallsPerThread * 1e6, calls / seconds);
}

template <class Body>
Clock::duration Timed(int threads, Body body) {
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) workers.emplace_back(body, t);
  for (std::thread& w : workers) w.join();
  return Clock::now() - start;
}

void Raw(const Sizes& sizes, int threads) {
  std::vector<int> near(threads), far(threads);
  for (int t = 0; t < threads; ++t) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return;
    near[t] = pair[0];
    far[t] = pair[1];
  }
  std::vector<std::thread> servers;
  for (int t = 0; t < threads; ++t)
    servers.emplace_back([&, t] {
      std::vector<char> in(sizes.request), out(sizes.response);
      while (read(far[t], in.data(), in.size()) > 0)
        if (write(far[t], out.data(), out.size()) < 0) break;
    });
  const auto elapsed = Timed(threads, [&](int t) {
    std::vector<char> out(sizes.request), in(sizes.response);
    for (int i = 0; i < kCallsPerThread; ++i)
      if (write(near[t], out.data(), out.size()) < 0 || read(near[t], in.data(), in.size()) <= 0) break;
  });
  for (int fd : near) close(fd);
  for (std::thread& server : servers) server.join();
  for (int fd : far) close(fd);
  Report("raw socket", sizes.name, threads, elapsed);
}

}  // namespace

int main() {
  TestSupport::ScopedRuntimeFolders folders;
  TestSupport::TempFolder registry("sa-bench-registry");
  setenv("CALPENO_REGISTRY_ROOT", registry.path().c_str(), 1);
  TavioServerAccessModule::RegisterModule("HKEY_CURRENT_USER\\Software\\Classes", RECORDING_MODULE);
  SA::IServerAccess* access = nullptr;
  if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(&access)) != 0 || !access) {
    std::fprintf(stderr, "no server-access object\n");
    return 1;
  }
  SA::ISACoeffProvider* provider = nullptr;
  access->CreateCoeffProvider("1.2.3", &provider);
  SA::PIXELINTERFACEATTRIB attributes;
  SA::IPixelData* pixels = nullptr;
  provider->InitImage(&attributes, &pixels);
  if (!pixels) return 1;

  SA::SAREQUEST request{0, 512, 0, 512, 2, "1.2.840.10008.1.2.3.4.5.6.7.8-0", 3};
  for (int threads : {1, 2, 4, 8}) {
    Report("server access", kProcessIssueApply.name, threads,
           Timed(threads, [&](int) {
             for (int i = 0; i < kCallsPerThread; ++i) pixels->ProcessIssueApply(&request);
           }));
    Raw(kProcessIssueApply, threads);
    Report("server access", kExecuteRequest.name, threads,
           Timed(threads, [&](int) {
             SA::RECONSTRUCTIONTARGET target{0, 512, 0, 512, 2, 3, 2, 0, 0};
             int32_t maxQuant = 0, composed = 0;
             for (int i = 0; i < kCallsPerThread; ++i) pixels->ExecuteRequest(&target, &maxQuant, &composed);
           }));
    Raw(kExecuteRequest, threads);
  }
  pixels->Release();
  provider->Release();
  access->Release();
  return 0;
}
