// The back end's transport at work beside public tools doing the same work,
// like with like: in-process work beside in-process work, whole programs
// (start-up included) beside whole programs.
//
//  - decode of a 10,000-row DataResponse (about 0.9 MB of XML): in process,
//    beside a bare Xerces SAX pass over the same bytes; as whole programs,
//    this program decoding the file (--decode) beside Xerces' SAXCount
//    sample (package libxerces-c-samples) and `xmllint --stream --noout`;
//  - 1,000 POSTs of a back-end envelope to a local nginx: in process, the
//    persistent family on one open transport beside a plain libcurl loop on
//    one easy handle (keep-alive both), and the persistent connection alone
//    (a prepared request, no message encoding or decoding) beside the same
//    loop; the socket family (a connection per
//    exchange) beside a libcurl loop that forbids reuse; as whole programs,
//    this program (--posts) beside one `curl` process making the same POSTs
//    with keep-alive.
//
// The contenders take turns within each round (the order swaps every
// round); the medians of the rounds (wall clock, and the CPU time of the
// client side, steadier on a busy machine) and the ratios ours/peer are
// printed (below 1: ours is ahead), then the peak resident memory of each
// whole program (/usr/bin/time). Usage: bench_webclnt [rounds], 7 by
// default.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xercesc/sax/HandlerBase.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/Process.h"
#include "vrx/Vrxlib/DataMessages.h"
#include "vrx/Vrxlib/SessionMessages.h"
#include "vrx/webclnt/HTTPMedia.h"
#include "vrx/webclnt/HttpMessageFactory.h"
#include "vrx/webclnt/HttpTransport.h"
#include "xml/Sax/XmlParser.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPosts = 1000;

std::unique_ptr<Vrx::DataResponse> bigResponse() {
  auto response = std::make_unique<Vrx::DataResponse>();
  response->setReturnStatus("0");
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "DOE^JOHN^" + std::to_string(i);
    const std::string uid = "1.2.840.113619.2." + std::to_string(i);
    response->addQueryResult({{"PatientName", name.c_str()},
                              {"StudyUID", uid.c_str()},
                              {"Modality", "CT"},
                              {"StudyDate", "20240101"}});
  }
  return response;
}

std::string bodyOf(const Vrx::VrxMessage& message) {
  HTTPClient::HttpMessageFactory factory;
  std::unique_ptr<HTTPClient::HTTPRequest> request(factory.encodeMessage(message, "http://h/p"));
  return std::string(request->MessageBody().c_str(), request->MessageBody().length());
}

std::unique_ptr<Vrx::VrxMessage> decode(const std::string& body) {
  HTTPClient::HttpMessageFactory factory;
  HTTPClient::HTTPResponse response;
  response.SetMessageBody(ACE_CString(body.data(), static_cast<ACE_CString::size_type>(body.size())));
  return std::unique_ptr<Vrx::VrxMessage>(factory.decodeMessage(response));
}

Vrx::SessionRequest sessionRequest() {
  Vrx::SessionRequest request;
  request.setToken("0123456789abcdef0123456789abcdef");
  return request;
}

// n POSTs of a session request on one open transport of the chosen family;
// false at the first that fails.
bool transportPosts(const std::string& url, int n, HTTPClient::eTRANSPORTTYPE family) {
  HTTPClient::HTTPMedia::SetType(family);
  Vrx::SessionRequest request = sessionRequest();
  HTTPClient::HttpTransport transport;
  try {
    for (int i = 0; i < n; ++i) {
      if (i == 0 || family == HTTPClient::TRANSPORT_ACE) transport.openTransport(url.c_str());
      if (!transport.sendMessage(&request, nullptr)) return false;
      std::unique_ptr<Vrx::VrxMessage> reply(transport.receiveMessage(10000));
      if (reply->getType() != ACE_CString("SessionResponse")) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// n POSTs of one prepared request on one connection of the persistent
// family: the connection alone, without the message encoding and decoding.
bool connectionPosts(const std::string& url, const std::string& body, int n) {
  HTTPClient::HTTPMedia* media = HTTPClient::HTTPMedia::Instance(HTTPClient::TRANSPORT_WINHTTP);
  const size_t portAt = url.rfind(':');
  const uint16_t port = static_cast<uint16_t>(std::atoi(url.c_str() + portAt + 1));
  std::unique_ptr<HTTPClient::Connection> connection(media->CreateConnection("127.0.0.1", port));
  HTTPClient::HTTPRequest request(url.c_str(), "POST", "HTTP/1.0");
  request.SetMessageBody(ACE_CString(body.data(), static_cast<ACE_CString::size_type>(body.size())));
  request.AddHeader("Content-Length", std::to_string(body.size()).c_str());
  request.AddHeader("Content-Type", "text/xml");
  for (int i = 0; i < n; ++i) {
    HTTPClient::HTTPResponse response;
    if (connection->Send(request, nullptr) != 0 || connection->Receive(response, 10000) <= 0) return false;
  }
  return true;
}

size_t keep(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The loop a libcurl user writes: one easy handle, its options set once,
// curl_easy_perform per POST, each answer kept in memory.
bool libcurlPosts(const std::string& url, const std::string& body, int n, bool reuse) {
  CURL* curl = curl_easy_init();
  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (!reuse) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    received.clear();
    long status = 0;
    ok = curl_easy_perform(curl) == CURLE_OK &&
         curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
         received.find("SessionResponse") != std::string::npos;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

// nginx on a free loopback port answering every POST with one envelope,
// connections kept for as many requests as the benchmark makes.
class Nginx {
 public:
  Nginx() {
    char pattern[] = "/tmp/bench-webclnt-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    port_ = ntohs(address.sin_port);
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
        << "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " << dir_
        << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n  fastcgi_temp_path " << dir_
        << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n  scgi_temp_path " << dir_
        << "/scgi;\n  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n  server {\n"
        << "    listen 127.0.0.1:" << port_ << ";\n    location / {\n      default_type text/xml;\n"
        << "      return 200 '<Message><SessionResponse><ReturnStatus>0</ReturnStatus>"
        << "<SessionTimeout>1800</SessionTimeout></SessionResponse></Message>';\n    }\n  }\n}\n";
    Platform::ProcessSpec spec;
    spec.argv = {access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx", "-p", dir_ + "/", "-c",
                 dir_ + "/nginx.conf"};
    spec.output = Platform::ProcessSpec::Output::Discard;
    try {
      process_ = std::make_unique<Platform::Process>(spec);
    } catch (const std::exception&) {
      return;
    }
    for (int i = 0; i < 200 && !ready_; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      ready_ = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      close(fd);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Nginx() {
    process_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/vrx"; }

 private:
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Platform::Process> process_;
};

bool runs(const std::vector<std::string>& argv) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.output = Platform::ProcessSpec::Output::Discard;
  return Platform::RunProgram(spec).Succeeded();
}

// The peak resident memory of a whole program in KiB, from /usr/bin/time;
// -1 when it cannot be measured.
long peakKiB(const std::vector<std::string>& argv) {
  Platform::ProcessSpec spec;
  spec.argv = {"/usr/bin/time", "-f", "peak %M"};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.outputLimit = 1 << 20;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  const size_t at = result.output.rfind("peak ");
  return result.Succeeded() && at != std::string::npos ? std::atol(result.output.c_str() + at + 5) : -1;
}

struct Row {
  Row(std::string w, std::string p, std::function<bool()> o, std::function<bool()> t)
      : work(std::move(w)), peer(std::move(p)), ours(std::move(o)), theirs(std::move(t)) {}
  std::string work;
  std::string peer;
  std::function<bool()> ours;
  std::function<bool()> theirs;
  std::vector<double> oursSeconds, peerSeconds;
  std::vector<double> oursCpu, peerCpu;  // CPU seconds of this process and its children
  bool failed = false;
};

// The CPU seconds this process and its reaped children have used.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// One run: its wall-clock seconds, and its CPU seconds in cpu.
double timed(const std::function<bool()>& run, bool& failed, std::vector<double>& cpu) {
  const double cpuStart = cpuSeconds();
  const auto start = Clock::now();
  failed |= !run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cpu.push_back(cpuSeconds() - cpuStart);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int childMain(int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "--decode" && argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      return decode(body) ? 0 : 1;
    } catch (const std::exception&) {
      return 1;
    }
  }
  if (mode == "--posts" && argc == 4)
    return transportPosts(argv[2], std::atoi(argv[3]), HTTPClient::TRANSPORT_WINHTTP) ? 0 : 1;
  std::fprintf(stderr, "usage: %s [rounds] | --decode FILE | --posts URL COUNT\n", argv[0]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == '-') return childMain(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string self = Platform::ExecutablePath();

  const std::string big = bodyOf(*bigResponse());
  const std::string bodyFile = "/tmp/bench_webclnt_" + std::to_string(getpid()) + ".xml";
  std::ofstream(bodyFile, std::ios::binary) << big;
  const std::string post = bodyOf(sessionRequest());
  const std::string postFile = "/tmp/bench_webclnt_post_" + std::to_string(getpid()) + ".xml";
  std::ofstream(postFile, std::ios::binary) << post;

  Nginx nginx;
  if (!nginx.ready()) std::fprintf(stderr, "nginx did not start: the POST rows fail\n");
  const std::string url = nginx.url();
  const std::string curlUrl = url + "?[1-" + std::to_string(kPosts) + "]";

  std::vector<Row> rows;
  rows.emplace_back("decode 0.9 MB DataResponse, in process", "bare Xerces SAX pass",
                  [&] { return decode(big) != nullptr; },
                  [&] {
                    xercesc::HandlerBase handler;
                    XmlParser parser;
                    parser.setDocumentHandler(handler);
                    parser.setErrorHandler(handler);
                    parser.parse(reinterpret_cast<const unsigned char*>(big.data()), big.size());
                    return true;
                  });
  rows.emplace_back("decode, whole programs", "SAXCount", [&] { return runs({self, "--decode", bodyFile}); },
                  [&] { return runs({"SAXCount", bodyFile}); });
  rows.emplace_back("decode, whole programs", "xmllint --stream", [&] { return runs({self, "--decode", bodyFile}); },
                  [&] { return runs({"xmllint", "--stream", "--noout", bodyFile}); });
  rows.emplace_back("1000 POSTs, persistent family, in process", "libcurl loop, keep-alive",
                  [&] { return transportPosts(url, kPosts, HTTPClient::TRANSPORT_WINHTTP); },
                  [&] { return libcurlPosts(url, post, kPosts, true); });
  rows.emplace_back("1000 POSTs, persistent connection alone", "libcurl loop, keep-alive",
                    [&] { return connectionPosts(url, post, kPosts); },
                    [&] { return libcurlPosts(url, post, kPosts, true); });
  rows.emplace_back("1000 POSTs, socket family, in process", "libcurl loop, no reuse",
                  [&] { return transportPosts(url, kPosts, HTTPClient::TRANSPORT_ACE); },
                  [&] { return libcurlPosts(url, post, kPosts, false); });
  rows.emplace_back("1000 POSTs, whole programs", "curl, keep-alive",
                  [&] { return runs({self, "--posts", url, std::to_string(kPosts)}); },
                  [&] {
                    return runs({"curl", "-s", "-f", "-H", "Content-Type: text/xml", "--data-binary",
                                 "@" + postFile, "-o", "/dev/null", curlUrl});
                  });

  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      if (round % 2 == 0) {
        row.oursSeconds.push_back(timed(row.ours, row.failed, row.oursCpu));
        row.peerSeconds.push_back(timed(row.theirs, row.failed, row.peerCpu));
      } else {
        row.peerSeconds.push_back(timed(row.theirs, row.failed, row.peerCpu));
        row.oursSeconds.push_back(timed(row.ours, row.failed, row.oursCpu));
      }
    }
  }

  std::printf("%d rounds, contenders taking turns; medians in ms of wall clock and of the client's CPU\n"
              "(this process and the programs it ran; the server's is not counted); ratio = ours / peer\n\n",
              rounds);
  std::printf("%-42s %8s %8s  %-25s %8s %8s %6s %6s\n", "work", "ours", "cpu", "peer", "peer", "cpu", "ratio",
              "cpu");
  for (const Row& row : rows) {
    const double ours = median(row.oursSeconds) * 1e3;
    const double peer = median(row.peerSeconds) * 1e3;
    const double oursCpu = median(row.oursCpu) * 1e3;
    const double peerCpu = median(row.peerCpu) * 1e3;
    std::printf("%-42s %8.1f %8.1f  %-25s %8.1f %8.1f %6.2f %6.2f%s\n", row.work.c_str(), ours, oursCpu,
                row.peer.c_str(), peer, peerCpu, peer > 0 ? ours / peer : 0.0,
                peerCpu > 0 ? oursCpu / peerCpu : 0.0, row.failed ? "  FAILED" : "");
  }

  std::printf("\npeak resident memory of the whole programs (KiB)\n");
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } programs[] = {
      {"ours --decode", {self, "--decode", bodyFile}},
      {"SAXCount", {"SAXCount", bodyFile}},
      {"xmllint --stream", {"xmllint", "--stream", "--noout", bodyFile}},
      {"ours --posts", {self, "--posts", url, std::to_string(kPosts)}},
      {"curl, keep-alive",
       {"curl", "-s", "-f", "-H", "Content-Type: text/xml", "--data-binary", "@" + postFile, "-o", "/dev/null",
        curlUrl}},
  };
  for (const auto& program : programs) std::printf("  %-20s %8ld\n", program.name, peakKiB(program.argv));
  std::printf("  (the decoded 0.9 MB body: %zu bytes)\n", big.size());
  unlink(bodyFile.c_str());
  unlink(postFile.c_str());
  return 0;
}
