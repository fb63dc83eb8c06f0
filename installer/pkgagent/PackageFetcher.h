// Fetches files of the package service over HTTP or HTTPS with libcurl:
// certificates and host names verified, no other protocol and no redirect
// followed, one deadline per transfer, a stalled transfer ended, and at most
// `limit` bytes taken (a longer answer fails). Only a 200 answer counts.
//
// Any thread may call these; a transfer ends early when `cancelled` (if
// given) becomes true.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace PackageFetcher {

// Seconds a whole transfer may take.
constexpr long kTransferSeconds = 600;

// The text at url; false with `error` saying why.
bool FetchText(const std::string& url, size_t limit, std::string& text, std::string& error,
               const std::atomic<bool>* cancelled = nullptr);
// Writes the answer into the open file `fd` (from its offset on), reporting
// the percent done (when the length is known) as it goes. Flushing is the
// caller's (platform/DurableReplace.h).
bool FetchFile(const std::string& url, size_t limit, int fd, std::string& error,
               const std::function<void(int percent)>& progress, const std::atomic<bool>* cancelled = nullptr);

// base + "/" + the parts joined by "/", each part escaped for a URL path.
std::string Join(const std::string& base, std::initializer_list<std::string> parts);

}  // namespace PackageFetcher
