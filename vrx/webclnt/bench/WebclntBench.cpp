// The back end's transport at work, beside public tools doing comparable work:
//  - encode and decode of a 10,000-row DataResponse (about 0.9 MB of XML)
//    against Xerces' SAXCount sample (package libxerces-c-samples) and
//    `xmllint --stream --noout` on the same body (whole programs, start-up
//    included); target: decode within 3 times SAXCount's time, and the peak
//    memory (printed by /usr/bin/time -v around this program) under 10 times
//    the body;
//  - 1,000 exchanges of a 200-byte envelope through the socket family against
//    a small loopback server in this process, beside one curl --http1.0
//    process making the same 1,000 requests (no keep-alive); target: curl's
//    rate.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "vrx/Vrxlib/DataMessages.h"
#include "vrx/Vrxlib/SessionMessages.h"
#include "vrx/webclnt/HTTPMedia.h"
#include "vrx/webclnt/HttpMessageFactory.h"
#include "vrx/webclnt/HttpTransport.h"

namespace {

std::unique_ptr<Vrx::DataResponse> bigResponse() {
  auto response = std::make_unique<Vrx::DataResponse>();
  response->setReturnStatus("0");
  for (int i = 0; i < 10000; ++i)
  {
    const std::string name = "DOE^JOHN^" + std::to_string(i);
    const std::string uid = "1.2.840.113619.2." + std::to_string(i);
    response->addQueryResult({{"PatientName", name.c_str()},
                              {"StudyUID", uid.c_str()},
                              {"Modality", "CT"},
                              {"StudyDate", "20240101"}});
  }
  return response;
}

const std::string& encodedBody() {
  static const std::string body = [] {
    HTTPClient::HttpMessageFactory factory;
    std::unique_ptr<HTTPClient::HTTPRequest> request(factory.encodeMessage(*bigResponse(), "http://h/p"));
    return std::string(request->MessageBody().c_str(), request->MessageBody().length());
  }();
  return body;
}

const std::string& bodyFile() {
  static const std::string path = [] {
    const std::string p = "/tmp/bench_webclnt_" + std::to_string(getpid()) + ".xml";
    std::ofstream(p, std::ios::binary) << encodedBody();
    return p;
  }();
  return path;
}

void BM_Encode(benchmark::State& state) {
  auto response = bigResponse();
  HTTPClient::HttpMessageFactory factory;
  for (auto _ : state) {
    std::unique_ptr<HTTPClient::HTTPRequest> request(factory.encodeMessage(*response, "http://h/p"));
    benchmark::DoNotOptimize(request->MessageBody().length());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encodedBody().size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  HTTPClient::HttpMessageFactory factory;
  HTTPClient::HTTPResponse response;
  response.SetMessageBody(ACE_CString(encodedBody().data(),
                                      static_cast<ACE_CString::size_type>(encodedBody().size())));
  for (auto _ : state) {
    std::unique_ptr<Vrx::VrxMessage> message(factory.decodeMessage(response));
    benchmark::DoNotOptimize(message.get());
  }
  // The heap a decoded message holds, in multiples of the body (the reader's
  // passing peak is not included: run this program under /usr/bin/time -v
  // with --benchmark_filter=BM_Decode for the process's peak).
  const size_t before = mallinfo2().uordblks;
  std::unique_ptr<Vrx::VrxMessage> held(factory.decodeMessage(response));
  state.counters["held_over_body"] = static_cast<double>(mallinfo2().uordblks - before) /
                                     static_cast<double>(encodedBody().size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encodedBody().size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// A whole outside program on the body file, timed by wall clock.
void runTool(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system((command + " > /dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError(("failed or missing: " + command).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encodedBody().size()));
}
void BM_SAXCount(benchmark::State& state) { runTool(state, "SAXCount " + bodyFile()); }
void BM_XmllintStream(benchmark::State& state) {
  runTool(state, "xmllint --stream --noout " + bodyFile());
}
BENCHMARK(BM_SAXCount)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmllintStream)->UseManualTime()->Unit(benchmark::kMillisecond);

// A loopback server answering every connection with one 200-byte envelope.
class EnvelopeServer {
 public:
  EnvelopeServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 128);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::string body = "<Message><SessionResponse><ReturnStatus>0</ReturnStatus>\r\n<SessionTimeout>";
    body += std::string(200 - body.size() - 60, '9');
    body += "</SessionTimeout>\r\n</SessionResponse>\r\n</Message>\r\n";
    reply_ = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    thread_ = std::thread([this] { serve(); });
  }
  ~EnvelopeServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    char buffer[8192];
    while (!stop_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      size_t need = std::string::npos;
      while (request.size() < need) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          const size_t at = request.find("Content-Length: ");
          need = end + 4 + (at != std::string::npos ? std::strtoul(request.c_str() + at + 16, nullptr, 10) : 0);
        }
      }
      send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }
  int listener_;
  int port_;
  std::string reply_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

constexpr int kExchanges = 1000;

void BM_SocketExchanges(benchmark::State& state) {
  EnvelopeServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/vrx";
  HTTPClient::HTTPMedia::SetType(HTTPClient::TRANSPORT_ACE);
  Vrx::SessionRequest request;
  request.setToken("token");
  for (auto _ : state) {
    HTTPClient::HttpTransport transport;
    for (int i = 0; i < kExchanges; ++i) {
      transport.openTransport(url.c_str());
      transport.sendMessage(&request, nullptr);
      std::unique_ptr<Vrx::VrxMessage> reply(transport.receiveMessage(5000));
    }
  }
  state.SetItemsProcessed(state.iterations() * kExchanges);
}
BENCHMARK(BM_SocketExchanges)->Unit(benchmark::kMillisecond);

void BM_CurlExchanges(benchmark::State& state) {
  EnvelopeServer server;
  const std::string command = "curl -s --http1.0 -d 'x' 'http://127.0.0.1:" +
                              std::to_string(server.port()) + "/vrx?[1-" +
                              std::to_string(kExchanges) + "]' > /dev/null 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed or is missing");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kExchanges);
}
BENCHMARK(BM_CurlExchanges)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
