#include "soloframe/CoeffEngine/SAJPEGPixelInterface.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "basekit/Base/ByteReader.h"
#include "memory/memproxy/MemoryAllocation.h"
#include "platform/Log.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/Transport/SACoeffProviderImpl.h"

namespace {

// This process's number of an interface's own section.
uint64_t NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

}  // namespace

SAJPEGPixelInterface::SAJPEGPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params)
    : SADirectPixelInterface(provider, params) {}

SAJPEGPixelInterface::~SAJPEGPixelInterface() {
  if (section_) {
    if (section_->IsLocked()) section_->UnlockAllocation();
    section_.reset();
  }
}

int SAJPEGPixelInterface::ProcessIssueApply(Request&, iModalityProcessor*) {
  // A stream refused at the initialisation (its stored data failed their
  // checksum) is not there to be shown.
  ACE_CString why;
  return Corrupted(why) ? -1 : 0;
}

int SAJPEGPixelInterface::ProcessIssueApply(Request& request, int, int, int, int, int, int) {
  return ProcessIssueApply(request, nullptr);
}

int SAJPEGPixelInterface::RecomputeMemUsage() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(GetMutex());
  return section_ ? streamLength_ : 0;
}

std::string SAJPEGPixelInterface::SectionName(const ACE_CString& studyUID, const ACE_CString& imageKey) {
  ACE_CString key(imageKey);
  key += "-JPEG";
  return ZLViewName(studyUID, key, 0).Name();
}

void SAJPEGPixelInterface::PostConstructorInitialize(ImageInitResponse* response) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(GetMutex());
  if (!response) throw std::invalid_argument("SAJPEGPixelInterface::PostConstructorInitialize: no response");
  version_ = response->version;
  format_ = response->format;
  const bool colour = format_ == 5 || format_ == 7;
  planes_ = colour ? 3 : 1;
  uncompressedSize_ = static_cast<int>(std::min<int64_t>(int64_t(rows_) * cols_ * (colour ? 3 : 2), INT32_MAX));
  // Stored data that failed their checksum at the source: no section is
  // made, so no viewer finds a stream under the image's name.
  if (!response->damage.empty()) {
    MarkCorrupted(response->damage.c_str());
    return;
  }
  try {
    const uint32_t dataLength = response->GetDataLength();
    compressedBytesReceived_ =
        static_cast<int>(std::min<int64_t>(int64_t(compressedBytesReceived_) + dataLength, INT32_MAX));
    if (dataLength < 4) throw std::runtime_error("the response holds no JPEG stream length");
    const uint8_t* data = response->data.data();
    Calpeno::ByteReader reader(data, dataLength);
    const uint32_t length = reader.U32("JPEG stream length");
    // The stream must lie inside what the server sent.
    if (length == 0 || length > reader.Remaining())
      throw std::runtime_error("the JPEG stream length " + std::to_string(length) + " does not fit the " +
                               std::to_string(dataLength) + " bytes received");
    // The stream goes into a section of this holder's own, and from there,
    // whole, under the image's name when nobody's is there yet; another
    // holder's stream found there is this one's only when it is the same,
    // and otherwise this holder keeps its own (another copy of the study).
    const std::string shared = SectionName(GetProvider()->GetStudyUID(), GetImageKey());
    std::unique_ptr<SharedMemoryAllocation> section(
        new SharedMemoryAllocation(SharedMemoryAllocation::OwnName(shared, NextSerial()), length));
    if (!section->IsAllocated()) throw std::runtime_error("the memory budget gave no section for the JPEG stream");
    if (!section->Write(0, data + 4, length)) throw std::runtime_error("the JPEG section cannot be written");
    if (SharedMemoryAllocation::Publish(section, shared) == SharedMemoryAllocation::Publishing::Differs)
      CALPENO_LOG(LM_INFO,
                  "SAJPEGPixelInterface::PostConstructorInitialize: %C holds another copy's stream; this image keeps "
                  "its own\n",
                  shared.c_str());
    streamLength_ = static_cast<int>(std::min<uint32_t>(length, INT32_MAX));
    section_ = std::move(section);
    if (!colour && GetBitsAllocated() == 0) bitsPerPixel_ = 0;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, "Function %s, Line %d - Unexpected error: %s\n",
                "SAJPEGPixelInterface::PostConstructorInitialize", __LINE__, e.what());
    throw;
  }
}
