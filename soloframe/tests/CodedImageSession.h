// A coded image served as a study server serves it, for the pixel
// interface tests, the fuzz seeds and the benchmark: an image encoded with
// the codec's encoder is stored as a component of a real study file and
// answered by the coded image component service behind a coefficient
// provider of the tests. The provider keeps what it was asked (level, whole
// level, partition, steps) and every answer, in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/TestKit.h"
#include "soloframe/testing/PixelCorpus.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/tests/TestProvider.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/VexelonComponent.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VqkFF/ComponentDirectory.h"
#include "vexelon/VqkFF/TransactionGuard.h"

namespace CodedImageSession {

using PixelCorpus::Image;
using PixelCorpus::MakeImage;

// The codec's encoder over the image.
inline std::vector<uint8_t> Encode(const Image& image) {
  DynamicEncodeMgr mgr;
  mgr.Init(image.rows, image.cols, image.planes);
  mgr.SetiFormat(image.planes == 3 ? CommonCodecMgr::YBR_FULL : CommonCodecMgr::MONOCHROME);
  for (int p = 0; p < image.planes; ++p)
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c) mgr.LL(0, p)[ptrdiff_t(r) * mgr.GetBufCols() + c] = image.at(p, r, c);
  mgr.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = mgr.GetProcessedDataToStore(length);
  std::vector<uint8_t> bytes(data, data + length);
  // The component service checks the header's CRC, which the study writer
  // (not the encoder) seals.
  VqkImageHeader header;
  if (header.ReadFrom(bytes.data(), bytes.size())) {
    header.UpdateHeaderCRC();
    header.WriteTo(bytes.data());
  }
  return bytes;
}

using PixelCorpus::Analyse;
using PixelCorpus::Bands;

// One block asked of the server and its answer.
struct Block {
  int level;
  bool full;
  int row, col, from, to;
  std::vector<uint8_t> answer;
};

// A provider whose blocks come from a coded image component.
class ComponentProvider : public TestProvider {
 public:
  VexelonComponent* component = nullptr;
  std::vector<Block> blocks;
  int calls = 0;

  void GetCoefficients(unsigned long, Request& request) override {
    ++calls;
    CoefficientRequestEx wire;
    for (int i = 0; i < request.GetNumRequests(); ++i) {
      const PartitionRequest& p = *request.GetRequest(i);
      BlockRequestEx b;
      b.FullLevel = p.IsFullLevel();
      b.CoeffLevel = p.GetLevel();
      b.RowPartitionNumber = static_cast<int16_t>(p.GetPartitionRow());
      b.ColPartitionNumber = static_cast<int16_t>(p.GetPartitionCol());
      b.FromQuant = static_cast<int16_t>(p.GetFrom());
      b.ToQuant = static_cast<int16_t>(p.GetTo());
      wire.Requests.push_back(b);
    }
    CoefficientResponseEx answers;
    answers.Responses.resize(wire.Requests.size());
    for (size_t i = 0; i < wire.Requests.size(); ++i) {
      component->ProcessRequest(wire, answers, i);
      PartitionRequest& p = *request.GetRequest(static_cast<int>(i));
      std::vector<uint8_t> bytes(answers.Responses[i].Data(), answers.Responses[i].Data() + answers.Responses[i].Length());
      blocks.push_back({p.GetLevel(), p.IsFullLevel(), p.GetPartitionRow(), p.GetPartitionCol(), p.GetFrom(),
                        p.GetTo(), bytes});
      p.SetData(std::move(bytes));
    }
  }
};

// The component's image initialisation at quant level q, as a transport
// hands it to the pixel side.
inline ImageInitResponse* InitResponse(VexelonComponent& component, int16_t q) {
  InitImageResponseEx wire;
  if (component.ProcessInitImage(q, wire) != 0) return nullptr;
  auto* response = new ImageInitResponse;
  response->version = wire.Version;
  response->format = wire.Format;
  response->rows = wire.Rows;
  response->cols = wire.Cols;
  response->quantLevel = wire.QuantLevel;
  response->quantValue = static_cast<uint16_t>(wire.QuantValue);
  response->xformLevels = static_cast<uint16_t>(wire.XformLevels);
  response->coeffBitDepth = wire.CoeffBitDepth;
  response->levelChecksums = wire.LevelChecksums;
  response->data.assign(wire.Data.Data(), wire.Data.Data() + wire.Data.Length());
  return response;
}

// A study file in a folder of its own holding coded images.
class StudyFile {
 public:
  StudyFile() : path_(folder_ / "study.vqk") { dir_.Open(path_.c_str(), 0x102); }

  const std::string& Path() const { return path_; }

  std::unique_ptr<VexelonComponent> Store(const std::vector<uint8_t>& bytes) {
    VqkComponentPtr c = dir_.Create(("i" + std::to_string(count_++)).c_str(), VqkComponent::TypeImage,
                                    static_cast<long>(bytes.size()), false);
    {
      TransactionGuard guard(c, 0);
      c->SeekAbsolute(0);
      c->Write(bytes.data(), static_cast<long>(bytes.size()));
      c->UsedSize(static_cast<long>(bytes.size()));
      guard.Commit();
    }
    return std::unique_ptr<VexelonComponent>(new VexelonComponent(c));
  }

 private:
  TestSupport::TempFolder folder_{"pixels"};
  std::string path_;
  ComponentDirectory dir_;
  int count_ = 0;
};

// The parameters the pixel side knows of a stored image.
inline PixelInterfaceParams Params(const VexelonComponent& component, int bits, const char* version = "") {
  PixelInterfaceParams params;
  params.imageKey = "img-1";
  params.rows = component.Rows();
  params.cols = component.Cols();
  params.bpp = bits;
  params.bitsAllocated = bits > 8 ? 16 : 8;
  params.dataIsUnsigned = true;
  params.partitionDimension = component.PartitionSide();
  params.consolidatedSWVersion = version;
  return params;
}

// A pixel-data holder filled as the provider fills it.
inline std::unique_ptr<PixelData> Fill(SACoeffProviderImpl& provider, const PixelInterfaceParams& params,
                                       ImageInitResponse* response) {
  std::unique_ptr<PixelData> data(new PixelData);
  data->SetPIParams(new PixelInterfaceParams(params));
  data->SetProvider(&provider);
  data->SetImageInitResponse(response);
  data->CoeffBitDepthCorrection();
  return data;
}

}  // namespace CodedImageSession
