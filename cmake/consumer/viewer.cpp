// A viewer's first road, built against the installed libraries alone: a
// study folder holding one coded image, opened through the folder transport
// with the parameters a viewer passes by default (partition side -1), and
// every pixel of the finest zoom level read back from its view in shared
// memory by name, in the size the completed bytes per pixel gives. Runs in
// runtime and registry folders of its own, removed at the end; exit status 0
// when every pixel is the source's.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memproxy/MemoryManager.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/ReconstructionTarget.h"
#include "soloframe/CoeffEngine/SAPixelInterface.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/Transport/Folder/FSStudyTransport.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace {

const char* const kStudy = "1.2.840.99.9";
const char* const kImage = "1.2.840.99.9.1.1";
const int kRows = 300, kCols = 260;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The coded image as study storage keeps it: the encoder's output, then the
// tagged fields (a DICOM header block under tag 1, the end mark), with the
// header's CRC made again.
std::vector<uint8_t> Encode(const std::vector<int32_t>& pixels) {
  DynamicEncodeMgr encoder(kRows, kCols, 1);
  encoder.SetiFormat(CommonCodecMgr::MONOCHROME);
  for (int r = 0; r < kRows; ++r)
    std::memcpy(reinterpret_cast<int32_t*>(encoder.GetpCanonicalData()) + static_cast<ptrdiff_t>(r) * encoder.GetBufCols(),
                pixels.data() + static_cast<size_t>(r) * kCols, kCols * sizeof(int32_t));
  encoder.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = encoder.GetProcessedDataToStore(length);
  std::vector<uint8_t> stored(data, data + length);
  const uint8_t header[] = {4, 0, 0, 0, 'z', 'l', 'i', 'b'};
  Put16(stored, 1);
  Put16(stored, sizeof header);
  Put16(stored, 0);
  stored.insert(stored.end(), header, header + sizeof header);
  Put16(stored, VqkImageHeader::TAG_END);
  VqkImageHeader coded;
  coded.ReadFrom(stored.data(), stored.size());
  coded.UpdateHeaderCRC();
  coded.WriteTo(stored.data());
  return stored;
}

void WriteStudyFolder(const std::string& folder, const std::vector<int32_t>& pixels) {
  const std::vector<uint8_t> bytes = Encode(pixels);
  VqkFF file;
  file.Open(FSStudyTransport::StudyFilePath(kStudy, folder.c_str()).c_str(), 0x102);
  VqkComponentPtr component = file.CreateComponent(kImage, VqkComponent::TypeImage, static_cast<long>(bytes.size()), false);
  TransactionGuard guard(component, 1);
  component->SeekAbsolute(0);
  component->Write(bytes.data(), static_cast<long>(bytes.size()));
  component->UsedSize(static_cast<long>(bytes.size()));
  guard.Commit();
}

// Initialises the image as a viewer does and counts the pixels of its finest
// view that differ from the source; -1 when the road fails on the way.
long WrongPixels(const std::string& folder, const std::vector<int32_t>& source) {
  SAFSStudyTransport transport(kStudy, folder.c_str());
  SALoadBalancingProvider provider;
  provider.AppendTransport(new SACoeffTransport(&transport, true));
  PixelData pixels;
  auto* params = new PixelInterfaceParams;
  params->imageKey = kImage;
  params->rows = kRows;
  params->cols = kCols;
  params->bitsAllocated = 16;
  params->bitsStored = 12;
  params->partitionDimension = -1;
  if (provider.ImageInit(params, pixels) != 0 || pixels.Initialize() != 0) return -1;
  std::printf("partition side %d, %d bytes per pixel\n", params->partitionDimension, params->bytesPerPixel);
  SAPixelInterface& image = pixels.Impl();
  Request request;
  image.ProcessIssueApply(request, 0, kRows, 0, kCols, 0, 0);
  ReconstructionTarget target;
  target.rows = kRows;
  target.cols = kCols;
  target.bytesPerSample = static_cast<int16_t>(params->bytesPerPixel);
  if (image.ExecuteRequest(target, nullptr) != 0 || params->bytesPerPixel != 2) return -1;

  const size_t count = static_cast<size_t>(kRows) * kCols;
  ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(kStudy, kImage, 0),
                                      static_cast<uint32_t>(count * params->bytesPerPixel));
  const int16_t* shared = static_cast<const int16_t*>(view.GetAllocation());
  if (!shared) return -1;
  long wrong = 0;
  for (size_t i = 0; i < count; ++i) wrong += shared[i] != source[i];
  view.UnlockAllocation();
  return wrong;
}

}  // namespace

int main() {
  char scratch[] = "/tmp/calpeno-viewer-XXXXXX";
  if (!mkdtemp(scratch)) return 2;
  const std::filesystem::path root(scratch);
  for (const char* sub : {"user", "registry", "study"}) std::filesystem::create_directory(root / sub);
  std::filesystem::permissions(root / "user", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (root / "user").c_str(), 1);
  setenv("CALPENO_RUNTIME_DIR", (root / "machine").c_str(), 1);
  setenv("CALPENO_REGISTRY_ROOT", (root / "registry").c_str(), 1);

  std::vector<int32_t> source(static_cast<size_t>(kRows) * kCols);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      source[static_cast<size_t>(r) * kCols + c] = (r * 29 + c * 17) % 3000 + ((r * 7919 + c * 104729) % 61);

  long wrong = -1;
  try {
    WriteStudyFolder((root / "study").string(), source);
    if (MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)) {
      wrong = WrongPixels((root / "study").string(), source);
      MemoryManager::Fini();
    }
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::printf("%ld of %d pixels differ\n", wrong, kRows * kCols);
  return wrong == 0 ? 0 : 1;
}
