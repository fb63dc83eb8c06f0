// One viewer's pixel side of a coded image over a component: a pixel-data
// object with a provider of its own, asking for whole levels as a viewer
// does and reading back what its views hold.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/CoeffEngine/SAszVexelonPixelInterface.h"
#include "soloframe/tests/CodedImageSession.h"
#include "soloframe/tests/FakeStudyTransport.h"
#include "soloframe/testing/ViewSamples.h"

namespace CodedImageSession {

// Image keys differ between viewers that must not share views; viewers of
// one key share the image's name, as viewers in several viewports do.
class ImageViewer {
 public:
  ImageViewer(VexelonComponent& component, FakeStudyTransport& transport, int bits, int initQuality,
              int defaultQuality, const std::string& key) {
    provider_.component = &component;
    provider_.AppendTransport(new SACoeffTransport(&transport, true));
    provider_.SetDefaultQualityFactor(defaultQuality);
    PixelInterfaceParams params = Params(component, bits);
    params.imageKey = key.c_str();
    data_ = Fill(provider_, params, InitResponse(component, static_cast<int16_t>(initQuality)));
    initialised_ = data_->Initialize() == 0;
  }
  ~ImageViewer() {
    data_.reset();
    provider_.ClearTransports();
  }
  ImageViewer(const ImageViewer&) = delete;
  ImageViewer& operator=(const ImageViewer&) = delete;

  bool Initialised() const { return initialised_; }
  SAVexelonPixelInterface& Pixels() { return dynamic_cast<SAVexelonPixelInterface&>(data_->Impl()); }

  // The whole of a level at a quality, as a viewer asks: the blocks it
  // needs, then its reconstruction. The reconstruction's answer, or -2 when
  // the blocks were refused.
  int Compose(int level, int quality) {
    SAVexelonPixelInterface& pi = Pixels();
    int rows = pi.GetRows(), cols = pi.GetCols();
    pi.GetSizeAtLevel(rows, cols, level);
    Request request(0, static_cast<int16_t>(pi.GetRows()), 0, static_cast<int16_t>(pi.GetCols()),
                    static_cast<int16_t>(level), static_cast<int16_t>(quality));
    if (pi.ProcessIssueApply(request, nullptr) < 0) return -2;
    ReconstructionTarget target;
    target.firstRow = 0;
    target.rows = rows;
    target.firstCol = 0;
    target.cols = cols;
    target.level = level;
    target.quantLevel = quality;
    target.bytesPerSample = 2;
    target.destinationStride = cols;
    return pi.ExecuteRequest(target, nullptr);
  }

  // A region of a level (in that level's samples) at a quality, as a
  // viewer asks for what its window shows; answered as Compose.
  int ComposeRegion(int level, int r0, int rows, int c0, int cols, int quality) {
    SAVexelonPixelInterface& pi = Pixels();
    Request request(static_cast<int16_t>(r0 << level), static_cast<int16_t>(rows << level),
                    static_cast<int16_t>(c0 << level), static_cast<int16_t>(cols << level),
                    static_cast<int16_t>(level), static_cast<int16_t>(quality));
    if (pi.ProcessIssueApply(request, nullptr) < 0) return -2;
    ReconstructionTarget target;
    target.firstRow = r0;
    target.rows = rows;
    target.firstCol = c0;
    target.cols = cols;
    target.level = level;
    target.quantLevel = quality;
    target.bytesPerSample = 2;
    target.destinationStride = cols;
    return pi.ExecuteRequest(target, nullptr);
  }

  // What the view of a level holds, from the section it reads.
  std::vector<int32_t> Samples(int level) { return PixelCorpus::ViewSamples(Pixels().GetZoomLevelViewAt(level)); }

  // Why the image is marked corrupt; empty while it is not.
  std::string Damage() {
    ACE_CString text;
    return Pixels().Corrupted(text) ? std::string(text.c_str()) : std::string();
  }

 private:
  ComponentProvider provider_;
  std::unique_ptr<PixelData> data_;
  bool initialised_ = false;
};

}  // namespace CodedImageSession
