// Fuzz target of a whole server session of one wavelet image, decoded
// through both wavelet pixel interfaces (16-bit and 32-bit samples): the
// image-initialisation answer (its coarsest band) and every block answer
// after it (detail blocks, refinements, top-band residuals). The input is a
// recorded session (see Session below); the seeds are sessions the pixel
// tests recorded from the coded image component service (PixelSession.h). Invariants: no
// crash, no undefined behaviour, no read or write outside the answers and
// the buffers; damage marks the image corrupt and surfaces as a
// std::exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <vector>

#include "soloframe/CoeffEngine/SAszVexelonPixelInterface.h"
#include "soloframe/fuzz/PixelSession.h"
#include "soloframe/tests/TestProvider.h"

namespace PixelResponseFuzz {

// The decoding operations of one interface, over a session's image
// attributes (no views, no provider traffic).
template <class Base>
class Decoder : public Base {
 public:
  Decoder(SACoeffProviderImpl* provider, const PixelInterfaceParams& params, const Session& s, int levels)
      : Base(provider, params) {
    this->version_ = s.version;
    this->format_ = s.format;
    this->planes_ = s.format == 1 || s.format == 2 ? 3 : 1;
    this->xformLevels_ = levels;
    this->SetBytesPerSample(sizeof(typename std::conditional<std::is_base_of<SAzVexelonPixelInterface, Base>::value,
                                                             int32_t, int16_t>::type));
  }
};

template <class Base>
void Decode(const Session& s) {
  // Images of at most 1024 x 1024 pixels keep every buffer within the
  // target's memory limit.
  const int levels = s.xformLevels & 0xFF;
  if (s.rows == 0 || s.cols == 0 || s.rows > 1024 || s.cols > 1024 || levels > 9) return;
  static TestProvider provider;
  PixelInterfaceParams params;
  params.rows = s.rows;
  params.cols = s.cols;
  params.partitionDimension = s.partitionDimension;
  Decoder<Base> decoder(&provider, params, s, levels);
  const int bandRows = (s.rows + (1 << levels) - 1) >> levels, bandCols = (s.cols + (1 << levels) - 1) >> levels;
  const int planes = decoder.GetPlanes();
  std::vector<uint8_t> band(size_t(planes) * bandRows * bandCols * decoder.GetBytesPerSample());
  std::vector<uint8_t> bandBytes = s.band;
  try {
    decoder.DecodeServerZLVResponse(bandBytes.data(), static_cast<unsigned>(bandBytes.size()), 0,
                                    static_cast<short>(s.quantValue & 0x7FF), s.quantLevel, band.data());
  } catch (const std::exception&) {
  }
  for (const Session::Block& b : s.blocks) {
    PartitionRequest p(b.level, b.full, b.row, b.col, b.from, b.to, decoder.GetPartitionDimension());
    p.SetData(b.answer);
    try {
      std::unique_ptr<unsigned char[]> decoded(b.level == -1 ? decoder.DecodeServerZLVResidualResponse(p)
                                                             : decoder.DecodeServerCoeffResponse(p));
    } catch (const std::exception&) {
    }
  }
}

inline void Run(const uint8_t* data, size_t size) {
  Session s;
  if (!Parse(data, size, s)) return;
  Decode<SAsVexelonPixelInterface>(s);
  Decode<SAzVexelonPixelInterface>(s);
}

}  // namespace PixelResponseFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PixelResponseFuzz::Run(data, size);
  return 0;
}
