/*
 * Builds unique identifiers from a process-wide prefix, the time in seconds and a counter. One of
 * the Initialize methods must succeed before GenerateUID, which otherwise throws. The prefix holds
 * the process id and either a hardware address or two numbers from the caller, so processes
 * differ; the counter separates identifiers made in the same second.
 */
#include "basekit/Base/Ids/UIDGenerator.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/NetworkAdapters.h"

namespace {

const size_t kPrefixCapacity = 64;  // at most 63 characters
const char kTooLong[] = "Unable to create UID that is less than 64 characters";

// Guards uidGenRoot and initialized; the counter is atomic and needs no lock.
std::mutex prefixLock;
char uidGenRoot[kPrefixCapacity];
bool initialized = false;
std::atomic<uint32_t> counter{0};

// The 6-byte hardware addresses of this machine's interfaces, in interface
// index order.
std::vector<std::vector<unsigned char>> AdapterAddresses() {
  std::vector<Platform::NetworkAdapter> adapters;
  std::vector<std::vector<unsigned char>> addresses;
  if (!Platform::NetworkAdapters(adapters)) return addresses;
  for (const Platform::NetworkAdapter& a : adapters) {
    if (a.hardwareAddress.size() == 6) addresses.emplace_back(a.hardwareAddress.begin(), a.hardwareAddress.end());
  }
  return addresses;
}

// The caller must hold prefixLock. A prefix that is too long leaves the earlier one in place.
bool SetPrefix(const std::string& prefix) {
  if (prefix.size() >= kPrefixCapacity) return false;
  std::memcpy(uidGenRoot, prefix.c_str(), prefix.size() + 1);
  initialized = true;
  return true;
}

}  // namespace

bool UIDGenerator::InitializeMAC(const char* root) {
  std::lock_guard<std::mutex> guard(prefixLock);
  // A prefix already set, by either method, is kept and root is ignored.
  if (initialized) return true;
  if (!root) return false;
  unsigned high = 0, low = 0;
  for (const auto& address : AdapterAddresses()) {
    // The address is split into two 24-bit numbers: 00:1A:2B:3C:4D:5E gives 6699 and 3951966.
    // All-zero addresses, such as the loopback's, are passed over.
    high = static_cast<unsigned>(address[0]) << 16 | address[1] << 8 | address[2];
    low = static_cast<unsigned>(address[3]) << 16 | address[4] << 8 | address[5];
    if (high != 0 || low != 0) break;
  }
  const long pid = static_cast<long>(getpid());
  if (high == 0 || low == 0 || pid == 0) return false;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, ".1.%u.%u.%ld.", high, low, pid);
  return SetPrefix(std::string(root) + buffer);
}

bool UIDGenerator::InitializeAlternate(unsigned long first, unsigned long second, const char* root) {
  std::lock_guard<std::mutex> guard(prefixLock);
  const long pid = static_cast<long>(getpid());
  if (!root || pid == 0) return false;
  char buffer[256];
  // ".2." keeps these prefixes apart from the ".1." of InitializeMAC. Unlike there, an earlier
  // prefix is replaced.
  std::snprintf(buffer, sizeof buffer, ".2.%lu.%lu.%ld.", first, second, pid);
  return SetPrefix(std::string(root) + buffer);
}

bool UIDGenerator::IsInitialized() {
  std::lock_guard<std::mutex> guard(prefixLock);
  return initialized;
}

void UIDGenerator::GenerateUID(ACE_CString& uid) {
  std::string prefix;
  {
    std::lock_guard<std::mutex> guard(prefixLock);
    if (!initialized) throw std::exception();
    prefix = uidGenRoot;
  }
  const int64_t seconds = static_cast<int64_t>(time(nullptr));
  uint32_t c = ++counter;
  // Skips 0 when the counter wraps after 4,294,967,295.
  if (c == 0) c = ++counter;
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%s%" PRId64 ".%u", prefix.c_str(), seconds, c);
  // Ten digits of seconds, a dot and a counter of up to ten digits leave 42 characters for the
  // prefix; a longer one can pass SetPrefix and still fail here once the counter has grown. uid is
  // unchanged then.
  if (std::strlen(buffer) >= 64) {
    CALPENO_LOG(LM_ERROR, "Function: %C, Line: %d, %C - %C\n", "UIDGenerator::GenerateUID", __LINE__,
                kTooLong, std::string(buffer, 63).c_str());
    throw std::runtime_error(kTooLong);
  }
  uid = buffer;
}

ACE_CString UIDGenerator::GenerateUID() {
  ACE_CString uid;
  GenerateUID(uid);
  return uid;
}
