/*
 * Downloads one URL with libcurl into a string or an open file. FetchText and FetchFile fill a
 * Transfer and pass it to Run, which sets up the handle and blocks until the transfer ends.
 * Meanwhile libcurl calls Receive with the data and Progress for percentages and cancelling; both
 * leave their findings in the Transfer, which Run consults to choose the error text.
 */
#include "installer/pkgagent/PackageFetcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "basekit/Base/Text/PercentEncoding.h"
#include "platform/HttpClientSetup.h"

namespace PackageFetcher {

namespace {

// A set text chooses memory; with none, the bytes go to fd.
struct Transfer {
  size_t limit = 0;
  size_t received = 0;
  bool tooLong = false;
  std::string* text = nullptr;
  int fd = -1;
  bool writeFailed = false;
  const std::function<void(int)>* progress = nullptr;
  // Starts below 0 so that 0 percent is reported too.
  int lastPercent = -1;
  const std::atomic<bool>* cancelled = nullptr;
};

size_t Receive(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Checked before storing, so no byte beyond the limit is kept. Returning less than was offered
  // makes libcurl stop the transfer.
  if (transfer->received + bytes > transfer->limit) {
    transfer->tooLong = true;
    return 0;
  }
  transfer->received += bytes;
  if (transfer->text) {
    transfer->text->append(data, bytes);
    return bytes;
  }
  size_t done = 0;
  while (done < bytes) {
    // write may take fewer bytes than asked, so the rest is offered again.
    const ssize_t wrote = ::write(transfer->fd, data + done, bytes - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      transfer->writeFailed = true;
      return 0;
    }
    done += static_cast<size_t>(wrote);
  }
  return bytes;
}

int Progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // A non-zero answer makes libcurl abort, which Run then sees in the transfer's code.
  if (transfer->cancelled && *transfer->cancelled) return 1;
  // The total is 0 while the length is unknown; 512 of 2048 bytes give 25.
  if (transfer->progress && *transfer->progress && total > 0) {
    const int percent = static_cast<int>(now * 100 / total);
    if (percent != transfer->lastPercent) {
      transfer->lastPercent = percent;
      (*transfer->progress)(percent);
    }
  }
  return 0;
}

bool Run(const std::string& url, Transfer& transfer, std::string& error) {
  Platform::InitialiseHttpClients();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    error = "cannot start a transfer";
    return false;
  }
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // The authorities configured for the system's HTTP clients; the time-outs
  // of a download: 10 s to connect, 60 s of silence, the whole transfer.
  Platform::HttpClientOptions options;
  options.caFile = Platform::ConfiguredHttpCaFile();
  options.connectTimeoutMs = 10 * 1000;
  options.inactivityTimeoutMs = 60 * 1000;
  options.callTimeoutMs = static_cast<long>(kTransferSeconds) * 1000;
  Platform::SetUpHttpClient(handle, options);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Receive);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  // libcurl leaves progress calls off by default; without this, cancelling would have no effect.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Both flags come first because libcurl reports either case as the same general write error.
  if (transfer.tooLong) {
    error = url + ": longer than " + std::to_string(transfer.limit) + " bytes";
  } else if (transfer.writeFailed) {
    error = url + ": cannot write what came";
  } else if (code != CURLE_OK) {
    error = url + ": " + curl_easy_strerror(code);
  } else if (status != 200) {
    // By now the body of such an answer may already be in the text or file, so callers must not
    // use it after false.
    error = url + ": answered " + std::to_string(status);
  } else {
    return true;
  }
  return false;
}

}  // namespace

bool FetchText(const std::string& url, size_t limit, std::string& text, std::string& error,
               const std::atomic<bool>* cancelled) {
  Transfer transfer;
  transfer.limit = limit;
  transfer.text = &text;
  transfer.cancelled = cancelled;
  text.clear();
  return Run(url, transfer, error);
}

bool FetchFile(const std::string& url, size_t limit, int fd, std::string& error,
               const std::function<void(int)>& progress, const std::atomic<bool>* cancelled) {
  Transfer transfer;
  transfer.limit = limit;
  transfer.progress = &progress;
  transfer.cancelled = cancelled;
  transfer.fd = fd;
  return Run(url, transfer, error);
}

std::string Join(const std::string& base, std::initializer_list<std::string> parts) {
  // Trailing slashes go, so that "base//" and "a" give "base/a".
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const std::string& part : parts) url += "/" + Calpeno::PercentEncode(part);
  return url;
}

}  // namespace PackageFetcher
