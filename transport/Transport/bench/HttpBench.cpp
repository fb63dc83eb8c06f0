// GET and POST of 1 KB, 1 MB and 100 MB bodies over one pooled keep-alive
// connection to a local nginx, beside the loop a plain libcurl user writes
// (one easy handle, its options set once, curl_easy_perform per request, the
// body kept in one string), then the pool under 1 to 200 threads doing small
// GETs. A 1 GiB body streamed through a pooled connection with ReadResponse
// stands beside libcurl streaming the same URL to a callback that drops it;
// each runs in a process of its own (this program with --stream) so its peak
// resident memory (/usr/bin/time) is its own (the target: under 64 MiB).
//
// The contenders take turns within each round (the order swaps every round);
// the medians of the rounds and the ratio ours/libcurl of their times are
// printed (below 1: ours is ahead; the number to beat: 1.1). Usage:
// bench_transport_http [rounds], 5 by default.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Process.h"
#include "transport/Http/IHttpClientTransportConnection.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/Transport/TransportConnectionManager.h"
#include "transport/testing/LocalServers.h"

using namespace Tolvane::Qen::Transport;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using Clock = std::chrono::steady_clock;

namespace {

bool PooledExchange(const std::string& method, const std::string& url, const std::string& host, MemoryStream* body) {
  TransportConnectionManager manager;
  TSharedPtr<TransportConnection> handle = manager.GetConnection("HTTP", "", host);
  auto* connection = const_cast<Http::IHttpClientTransportConnection*>(
      dynamic_cast<const Http::IHttpClientTransportConnection*>(handle->GetConnection()));
  if (!connection) return false;
  TSharedPtr<Http::HttpRequestData> request(new Http::HttpRequestData());
  request->SetRequestMethod(method);
  request->SetLocation(Common::UriParser(url, false));
  if (body) body->PutPosition(0);
  TSharedPtr<Http::HttpResponseData> response(new Http::HttpResponseData());
  return connection->SendRequest(request, body) == Http::IHttpClientTransportConnection::Success &&
         connection->ReceiveResponse(response, true) == Http::IHttpClientTransportConnection::Success;
}

// The reference keeps the body in memory too, as the back end does.
size_t Keep(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

size_t Drop(char*, size_t size, size_t count, void*) { return size * count; }

// GET of url through a pooled connection, the body pulled as it arrives; the
// bytes received.
uint64_t StreamedGet(const std::string& url, const std::string& host) {
  TransportConnectionManager manager;
  TSharedPtr<TransportConnection> handle = manager.GetConnection("HTTP", "", host);
  auto* connection = const_cast<Http::IHttpClientTransportConnection*>(
      dynamic_cast<const Http::IHttpClientTransportConnection*>(handle->GetConnection()));
  if (!connection) return 0;
  TSharedPtr<Http::HttpRequestData> request(new Http::HttpRequestData());
  request->SetRequestMethod("GET");
  request->SetLocation(Common::UriParser(url, false));
  TSharedPtr<Http::HttpResponseData> response(new Http::HttpResponseData());
  if (connection->SendRequest(request, nullptr) != Http::IHttpClientTransportConnection::Success ||
      connection->ReceiveResponse(response, false) != Http::IHttpClientTransportConnection::Success)
    return 0;
  std::vector<unsigned char> buffer(1 << 16);
  uint64_t total = 0;
  while (unsigned int n = connection->ReadResponse(buffer.data(), static_cast<unsigned int>(buffer.size())))
    total += n;
  return total;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The loop a plain libcurl user writes: one easy handle, its options set
// once, curl_easy_perform per request; false when a request fails.
bool LibcurlLoop(const std::string& url, int requests, const MemoryStream* postBody, size_t postBytes) {
  CURL* curl = curl_easy_init();
  std::string received;
  curl_slist* noExpect = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                     const_cast<MemoryStream*>(postBody)->GetInternalStreamBuffer());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBytes));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, noExpect);  // the body really goes out
  }
  bool ok = true;
  for (int i = 0; i < requests && ok; ++i) {
    received.clear();
    long status = 0;
    ok = curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
  }
  curl_slist_free_all(noExpect);
  curl_easy_cleanup(curl);
  return ok;
}

// --stream URL HOST pooled|libcurl: one streamed GET; prints the bytes and
// the seconds it took.
int StreamChild(const std::string& url, const std::string& host, const std::string& who) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  uint64_t received = 0;
  const auto start = Clock::now();
  if (who == "pooled") {
    received = StreamedGet(url, host);
  } else {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Drop);
    curl_off_t bytes = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    received = static_cast<uint64_t>(bytes);
    curl_easy_cleanup(curl);
  }
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(received),
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

struct Streamed {
  bool whole = false;
  double seconds = 0;
  long peakKiB = -1;
};

Streamed RunStreamChild(const std::string& self, const std::string& url, const std::string& host,
                        const std::string& who, uint64_t bytes) {
  Platform::ProcessSpec spec;
  spec.argv = {"/usr/bin/time", "-f", "peak %M", self, "--stream", url, host, who};
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  Streamed figures;
  unsigned long long received = 0;
  if (result.Succeeded() && std::sscanf(result.output.c_str(), "%llu %lf", &received, &figures.seconds) == 2)
    figures.whole = received == bytes;
  const size_t at = result.output.rfind("peak ");
  if (at != std::string::npos) figures.peakKiB = std::atol(result.output.c_str() + at + 5);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--stream") return StreamChild(argv[2], argv[3], argv[4]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string self = Platform::ExecutablePath();
  TransportTesting::Nginx nginx;
  const std::string host = "127.0.0.1:" + std::to_string(nginx.Port());
  std::printf("%d rounds, contenders taking turns; medians; ratio = ours / libcurl (time)\n\n", rounds);

  {
    constexpr uint64_t bytes = 1ull << 30;
    nginx.AddSparseFile("1GiB", bytes);
    const std::string url = nginx.Url("/1GiB");
    std::vector<double> pooled, reference;
    std::vector<long> pooledPeak, referencePeak;
    bool whole = true;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours = (turn == 0) == (round % 2 == 0);
        const Streamed figures = RunStreamChild(self, url, host, ours ? "pooled" : "libcurl", bytes);
        whole &= figures.whole;
        (ours ? pooled : reference).push_back(figures.seconds);
        (ours ? pooledPeak : referencePeak).push_back(figures.peakKiB);
      }
    }
    const double ours = Median(pooled), peer = Median(reference);
    std::printf("1 GiB streamed GET, a process each: pooled %.1f MB/s, peak resident %.1f MiB; "
                "libcurl %.1f MB/s, peak %.1f MiB; ratio %.2f%s\n\n",
                bytes / ours / 1e6, *std::max_element(pooledPeak.begin(), pooledPeak.end()) / 1024.0,
                bytes / peer / 1e6, *std::max_element(referencePeak.begin(), referencePeak.end()) / 1024.0,
                ours / peer, whole ? "" : "  CUT SHORT");
  }

  struct Size {
    const char* name;
    size_t bytes;
    int requests;
  } sizes[] = {{"1KB", 1024, 2000}, {"1MB", 1 << 20, 200}, {"100MB", 100u << 20, 3}};
  std::printf("%-6s %-5s %14s %12s %14s %12s %7s\n", "size", "verb", "pooled req/s", "pooled MB/s", "libcurl req/s",
              "libcurl MB/s", "ratio");
  for (const Size& size : sizes) {
    nginx.AddFile(size.name, size.bytes);
    const std::string url = nginx.Url(std::string("/") + size.name);
    const std::string sink = nginx.Url("/sink");
    MemoryStream body(static_cast<unsigned int>(size.bytes));
    for (const bool post : {false, true}) {
      const std::function<bool()> ours = [&] {
        bool ok = true;
        for (int i = 0; i < size.requests; ++i)
          ok &= post ? PooledExchange("POST", sink, host, &body) : PooledExchange("GET", url, host, nullptr);
        return ok;
      };
      const std::function<bool()> peer = [&] {
        return post ? LibcurlLoop(sink, size.requests, &body, size.bytes) : LibcurlLoop(url, size.requests, nullptr, 0);
      };
      std::vector<double> oursSeconds, peerSeconds;
      bool ok = true;
      for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool mine = (turn == 0) == (round % 2 == 0);
          const auto start = Clock::now();
          ok &= mine ? ours() : peer();
          (mine ? oursSeconds : peerSeconds).push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
      }
      const double a = Median(oursSeconds), b = Median(peerSeconds);
      std::printf("%-6s %-5s %14.0f %12.1f %14.0f %12.1f %7.2f%s\n", size.name, post ? "POST" : "GET",
                  size.requests / a, size.requests * static_cast<double>(size.bytes) / a / 1e6, size.requests / b,
                  size.requests * static_cast<double>(size.bytes) / b / 1e6, a / b, ok ? "" : "  FAILED");
    }
  }

  std::printf("\n%8s %12s\n", "threads", "pooled req/s");
  const std::string small = nginx.Url("/1KB");
  for (int threads : {1, 8, 50, 200}) {
    std::atomic<int> done{0};
    const int perThread = 4000 / threads + 1;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < perThread; ++i) done += PooledExchange("GET", small, host, nullptr) ? 1 : 0;
      });
    for (std::thread& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%8d %12.0f\n", threads, done / seconds);
  }
  return 0;
}
