// The send from file windows held against the send of the whole file, shared
// by the libFuzzer target and the differential test of the suite. A file goes
// to DCMTK's storescp twice: whole (read by the toolkit and sent as a
// message) and through DICOMSCU::SendPart10File in windows of a given size.
// Both arrive byte for byte alike, or both are refused. The peers are
// storescp in each transfer syntax it may choose for an uncompressed file:
// explicit VR little endian, explicit VR big endian, implicit VR only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"

namespace SendWindows {

// storescp's options for the syntaxes it may choose.
const char* const kPreferences[] = {"+xe", "+xb", "+xi"};
const int kPeers = 3;

// storescp on a free port of 127.0.0.1, storing into a folder of its own.
class StoreScp {
 public:
  StoreScp(const std::string& folder, const std::string& preference) : folder_(folder) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = TestSupport::FreePort();
      TestSupport::Peer::Options options;
      options.captureStandardError = true;
      peer_.emplace(std::vector<std::string>{"storescp", "-aet", "STORESCP", "-od", folder, preference,
                                             std::to_string(port_)},
                    options);
      if (TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(port_); }, 10000)) return;
      peer_.reset();
    }
    throw std::runtime_error("storescp did not start");
  }
  int Port() const { return port_; }
  pid_t Pid() const { return peer_->Pid(); }
  // The one file stored since the last call (then removed), or "".
  std::string TakeArrival() {
    std::string bytes;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (!entry.is_regular_file()) continue;
      ++count;
      bytes = TestSupport::ReadFile(entry.path().string());
      std::filesystem::remove(entry.path());
    }
    return count == 1 ? bytes : std::string();
  }

 private:
  std::string folder_;
  int port_ = 0;
  std::optional<TestSupport::Peer> peer_;
};

// One storescp for each syntax, in a folder of their own.
class Peers {
 public:
  Peers() : folder_("dc-windows") {
    for (int i = 0; i < kPeers; ++i)
      peers_.emplace_back(new StoreScp(folder_.Mkdir("peer" + std::to_string(i)), kPreferences[i]));
  }
  StoreScp& operator[](int i) { return *peers_[static_cast<size_t>(i)]; }
  const TestSupport::TempFolder& Folder() const { return folder_; }

 private:
  TestSupport::TempFolder folder_;
  std::vector<std::unique_ptr<StoreScp>> peers_;
};

struct Arrival {
  int status = 0;
  std::string bytes;  // the file the peer stored
};

// The whole road: the file read whole by the toolkit and sent as a message.
inline Arrival SendWhole(int application, StoreScp& peer, const std::string& file) {
  Arrival arrival;
  DICOM::MessageClose message;
  int syntax = 0;
  arrival.status = DICOMSCU::ConstructDicomMessage(file.c_str(), application, -1, nullptr, 0, nullptr, message, syntax);
  if (arrival.status != MC_NORMAL_COMPLETION) return arrival;
  std::string serviceList;
  DICOMSCU::getServiceList(syntax, serviceList);
  char sopClass[128] = "";
  MC_Get_Value_To_String(message.Id(), 0x00080016, sizeof sopClass, sopClass);
  int association = -1;
  if (DICOMSCU::OpenAssociation(application, "127.0.0.1", peer.Port(), "STORESCP", serviceList.c_str(), {sopClass},
                                association, 0, 0) != 0) {
    arrival.status = MC_CALLBACK_CANNOT_COMPLY;
    return arrival;
  }
  unsigned dimseStatus = 0xFFFF;
  arrival.status = DICOMSCU::SendDicomMessage(association, message.Id(), dimseStatus);
  MC_Assoc_Info info;
  if (MC_Get_Association_Info(association, &info) == MC_NORMAL_COMPLETION) DICOMSCU::CloseAssociation(association);
  arrival.bytes = peer.TakeArrival();
  return arrival;
}

// The window road, in windows of `window` bytes.
inline Arrival SendWindowed(int application, StoreScp& peer, const std::string& file, uint64_t window) {
  Arrival arrival;
  DICOMSCU::SetWindowForThisThread(window);
  unsigned dimseStatus = 0xFFFF;
  arrival.status = DICOMSCU::SendPart10File("127.0.0.1", peer.Port(), "STORESCP", application, file.c_str(),
                                            dimseStatus, nullptr, 0, 0);
  DICOMSCU::SetWindowForThisThread(0);
  arrival.bytes = peer.TakeArrival();
  return arrival;
}

// Both roads refused the file, or both delivered the same file.
inline bool Agree(const Arrival& whole, const Arrival& windowed) {
  const bool wholeSent = whole.status == MC_NORMAL_COMPLETION;
  const bool windowedSent = windowed.status == MC_NORMAL_COMPLETION;
  if (wholeSent != windowedSent) return false;
  return !wholeSent || windowed.bytes == whole.bytes;
}

// The window and the peer an input picks: its bytes hashed (FNV-1a), so a
// seed file needs no prefix. Windows run from 1 byte to a little more than
// the file, a third of them under 64 bytes (ending inside headers).
inline void Pick(const uint8_t* data, size_t size, uint64_t& window, int& peer) {
  uint64_t hash = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ULL;
  peer = static_cast<int>(hash % kPeers);
  hash /= kPeers;
  const uint64_t span = hash % 3 == 0 ? 64 : size + 16;
  window = 1 + (hash / 3) % span;
}

}  // namespace SendWindows
