// GetCoefficients, TransferComponent and GetComponentByName reading 1, 16
// and 64 MiB bodies from the tests' stand-in of the study authority on
// 127.0.0.1, beside curl fetching the same bytes from the same server and URL
// into /dev/null (curl's own time_total, so its start-up is not counted; it
// sends a GET where GetCoefficients sends its POST with the method override).
//
// Two more rows give the floors: "REST GET, dropped" is the REST stack's
// own GET with the body read in 64 KiB blocks and dropped, and "first touch"
// (in the ours column) writes the same number of bytes into fresh memory,
// which any reader that keeps the body pays and curl -o /dev/null does not;
// on a virtual machine its page faults can cost more than the transfer.
// glibc hands bodies of this size back to the kernel when they are freed, so
// every read faults its memory in again; to see the reads without that, run
// with GLIBC_TUNABLES=glibc.malloc.trim_threshold=2000000000:
// glibc.malloc.mmap_threshold=2000000000 (one line), which keeps it.
//
// The contenders take turns within each round (the order swaps every round);
// the medians of the rounds and the ratio ours/curl are printed (below 1:
// ours is ahead; the target: 1.2 at 16 MiB). Usage:
// bench_study_authority [rounds [operation]], 5 rounds of every operation by
// default.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/testing/Peer.h"
#include "restclients/DevivOroradezuCommon/Coefficients.h"
#include "restclients/DevivOroradezuCommon/Component.h"
#include "restclients/DevivOroradezuCommon/ImageEntity.h"
#include "restclients/DevivOroradezuToolkit/DevivOroradezuRestAccessor.h"
#include "restclients/DevivOroradezuToolkit/RestCoefficients.h"
#include "restclients/DevivOroradezuToolkit/RestComponent.h"
#include "restclients/DevivOroradezuToolkit/RestImageEntity.h"
#include "transport/RestToolkit/HttpRestAccessor.h"

using namespace Tolvane::Qen::DevivOroradezu;
using Toolkit::DevivOroradezuRestAccessor;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::Transport::Common::UriParser;
using Clock = std::chrono::steady_clock;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// curl's time for the URL in seconds; negative when it failed.
double CurlSeconds(const std::string& url) {
  Platform::ProcessSpec spec;
  spec.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url};
  spec.timeoutMs = 120000;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  if (!result.Succeeded()) return -1;
  return std::atof(result.output.c_str());
}

// The REST stack alone: a GET whose body is read in 64 KiB blocks and
// dropped, the floor under the accessor's reads.
class DropStreamer : public Tolvane::Qen::Rest::Toolkit::IResourceStreamer {
 public:
  int64_t GetStreamSize(const std::string&) const override { return -1; }
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& c) const override {
    return c.empty() ? std::string() : c[0];
  }
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& c) const override {
    return c.empty() ? std::string() : c[0];
  }
  void GetSupportedToStreamRepresentations(std::vector<std::string>&) const override {}
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override {
    out.push_back("application/octet-stream");
  }
  bool WriteDataToStream(TSharedPtr<IStream>, const std::string&) override { return false; }
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string&) override {
    std::vector<unsigned char> block(1 << 16);
    uint64_t total = 0;
    for (;;) {
      const int n = stream->Read(block.data(), static_cast<unsigned int>(block.size()), 0, static_cast<int>(block.size()));
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
    }
    return total > 0;
  }
};

double Seconds(const std::function<bool()>& run) {
  const auto start = Clock::now();
  const bool ok = run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  TestSupport::Peer::Options options;
  options.setVariables = {"STUDY_AUTHORITY_QUIET=1"};
  TestSupport::Peer server({"/usr/bin/python3", std::string(CALPENO_TEST_DATA_DIR) + "/study_authority_server.py"},
                           options);
  const int port = std::atoi(server.ReadLine().c_str());
  if (port <= 0) {
    std::fprintf(stderr, "the study-authority stand-in did not start\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  DevivOroradezuRestAccessor accessor;
  accessor.SetDevivOroradezuUri(UriParser(base, false));
  accessor.SetAccessorTimeOutInterval(60);

  struct Row {
    const char* name;
    std::function<bool(const std::string& study)> ours;
    std::function<std::string(const std::string& study)> url;
  };
  Tolvane::Qen::Rest::Toolkit::HttpRestAccessor rest;
  const std::vector<Row> rows = {
      {"REST GET, dropped",
       [&](const std::string& study) {
         Tolvane::Qen::Rest::Toolkit::RestResource resource;
         DropStreamer drop;
         return static_cast<bool>(rest.GetResource(
             resource, UriParser(base + "ResultsAuthority/Study/" + study + "/Instance/1/TransferComponent", false),
             drop, nullptr));
       },
       [&](const std::string& study) {
         return base + "ResultsAuthority/Study/" + study + "/Instance/1/TransferComponent";
       }},
      {"GetCoefficients",
       [&](const std::string& study) {
         Toolkit::RestCoefficients resource;
         auto coefficients = TSharedPtr<Common::Coefficients>(new Common::Coefficients());
         coefficients->AddRequestBlock(true, 1, 0, 0, 0, 7);
         resource.SetCoefficients(coefficients);
         return static_cast<bool>(accessor.GetCoefficients(resource, study, "1", 1, 0, "s")) &&
                coefficients->GetBlockCount() == 1;
       },
       [&](const std::string& study) {
         return base + "ResultsAuthority/Study/" + study + "/Instance/1/VexelonCoeffs?P=0&V=1&sid=s";
       }},
      {"TransferComponent",
       [&](const std::string& study) {
         Toolkit::RestImageEntity resource;
         resource.SetImageEntity(TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()));
         return static_cast<bool>(accessor.TransferComponent(resource, study, "1", 0, 0, "s")) &&
                resource.GetImageEntity()->GetUsedSize() > 0;
       },
       [&](const std::string& study) {
         return base + "ResultsAuthority/Study/" + study + "/Instance/1/TransferComponent?P=0&Q=0&sid=s";
       }},
      {"GetComponentByName",
       [&](const std::string& study) {
         Toolkit::RestComponent resource;
         auto component = TSharedPtr<Common::Component>(new Common::Component());
         resource.SetComponent(component);
         return static_cast<bool>(accessor.GetComponentByName(resource, study, "1", 0, 0, "s")) &&
                component->GetUsedSize() > 0;
       },
       [&](const std::string& study) {
         return base + "ResultsAuthority/Study/" + study + "/Instance/1/ComponentByName?CS=0&OS=0&sid=s";
       }},
  };

  std::printf("%-20s %8s %12s %12s %8s\n", "operation", "MiB", "ours ms", "curl ms", "ratio");
  for (const int mebibytes : {1, 16, 64}) {
    std::vector<double> touch;
    for (int round = 0; round < rounds; ++round) {
      touch.push_back(Seconds([&] {
        const size_t size = static_cast<size_t>(mebibytes) << 20;
        auto* bytes = static_cast<volatile unsigned char*>(std::malloc(size));
        if (!bytes) return false;
        for (size_t i = 0; i < size; i += 4096) bytes[i] = 1;
        std::free(const_cast<unsigned char*>(bytes));
        return true;
      }));
    }
    std::printf("%-20s %8d %12.2f\n", "first touch", mebibytes, Median(touch) * 1000);
  }
  for (const Row& row : rows) {
    if (!only.empty() && only != row.name) continue;
    for (const int mebibytes : {1, 16, 64}) {
      const std::string study = "big-" + std::to_string(mebibytes << 20);
      // The server makes each body once; neither contender pays for that.
      if (!row.ours(study) || CurlSeconds(row.url(study)) < 0) {
        std::printf("%-20s %8d   failed\n", row.name, mebibytes);
        continue;
      }
      std::vector<double> ours, curl;
      for (int round = 0; round < rounds; ++round) {
        const auto runOurs = [&] { ours.push_back(Seconds([&] { return row.ours(study); })); };
        const auto runCurl = [&] { curl.push_back(CurlSeconds(row.url(study))); };
        if (round % 2 == 0) {
          runOurs();
          runCurl();
        } else {
          runCurl();
          runOurs();
        }
      }
      const double o = Median(ours);
      const double c = Median(curl);
      std::printf("%-20s %8d %12.2f %12.2f %8.2f\n", row.name, mebibytes, o * 1000, c * 1000, c > 0 ? o / c : 0.0);
    }
  }
  return 0;
}
