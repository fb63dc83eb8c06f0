// 12-bit lossy and lossless JPEG through DCMTK's IJG codecs, chosen by
// precision as DCMTK's own JPEG decoding chooses them (up to 8 bits, up to
// 12, up to 16). They write interleaved samples, 16-bit ones in host order.
#include <memory>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdijg12.h"
#include "dcmtk/dcmjpeg/djdijg16.h"
#include "dcmtk/dcmjpeg/djdijg8.h"
#include "dcmtk/dcmjpeg/djutils.h"

#include "vexelon/Transform/Internals/JPEGBackends.h"

namespace JPGDecoding {

int VexelonJpegDecodeIJG(const uint8_t* stream, size_t length,
                         const JPEGStream::FrameHeader& header, bool convert, uint8_t* out,
                         uint64_t outBytes) {
  // The colour space is decided before the codec sees the stream (by the
  // data set's photometric interpretation, else the frame header's markers):
  // the codec converts exactly when `convert` says so and guesses nothing.
  const DJCodecParameter parameters(ECC_lossyYCbCr, convert ? EDC_always : EDC_never, EUC_never,
                                    EPC_colorByPixel);
  std::unique_ptr<DJDecoder> decoder;
  if (header.precision > 12) {
    decoder.reset(new DJDecompressIJG16Bit(parameters, OFFalse));
  } else if (header.precision > 8) {
    decoder.reset(new DJDecompressIJG12Bit(parameters, OFFalse));
  } else {
    decoder.reset(new DJDecompressIJG8Bit(parameters, OFFalse));
  }
  OFCondition status = decoder->init();
  if (status.good()) {
    // The codec reads the stream and never writes to it.
    status = decoder->decode(const_cast<Uint8*>(stream), Uint32(length), out, Uint32(outBytes),
                             OFFalse);
  }
  if (status == EJ_Suspension) {
    JPEG_LOG(LM_WARNING, "JPEGMsgCodec: JPEG data error: the stream ends before the image\n");
    return -1;
  }
  if (status.bad()) {
    JPEG_LOG(LM_WARNING, "JPEGMsgCodec: JPEG data error: %C\n", status.text());
    return -1;
  }
  return 0;
}

}  // namespace JPGDecoding
