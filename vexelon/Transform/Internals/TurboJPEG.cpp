// 8-bit lossy JPEG through libjpeg-turbo. libjpeg reports a fatal error by
// calling error_exit, which must not return: ours jumps back to the decode
// with longjmp, so nothing between setjmp and the jump may own anything
// (the decode below holds only plain pointers and numbers there).
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "vexelon/Transform/Internals/JPEGBackends.h"

namespace JPGDecoding {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer is ours
  std::jmp_buf jump;
  bool endedEarly;     // the data ran out before the image was complete
  char message[JMSG_LENGTH_MAX];
};

extern "C" void ErrorExit(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

extern "C" void EmitMessage(j_common_ptr info, int level) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  if (level >= 0) return;  // trace messages
  if (info->err->msg_code == JWRN_JPEG_EOF) errors->endedEarly = true;
  if (errors->pub.num_warnings++ == 0) (*info->err->format_message)(info, errors->message);
}

// The decode proper. Returns 0, or -1 with the reason in errors.message.
int Run(jpeg_decompress_struct* info, ErrorManager* errors, const uint8_t* stream, size_t length,
        bool convert, uint8_t* out, uint64_t outBytes) {
  if (setjmp(errors->jump)) return -1;
  jpeg_create_decompress(info);
  // No backing store: the working memory libjpeg may take is bounded.
  info->mem->max_memory_to_use = long(4 * outBytes + (16 << 20));
  jpeg_mem_src(info, stream, static_cast<unsigned long>(length));
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) {
    std::strcpy(errors->message, "no image in the stream");
    return -1;
  }
  if (convert) {
    info->jpeg_color_space = JCS_YCbCr;
    info->out_color_space = JCS_RGB;
  } else {
    info->jpeg_color_space = JCS_UNKNOWN;
    info->out_color_space = JCS_UNKNOWN;
  }
  info->dct_method = JDCT_ISLOW;
  jpeg_start_decompress(info);
  const uint64_t stride = uint64_t(info->output_width) * info->output_components;
  if (stride * info->output_height != outBytes) {
    std::strcpy(errors->message, "decoded size differs from the frame header");
    return -1;
  }
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = out + stride * info->output_scanline;
    if (jpeg_read_scanlines(info, &row, 1) != 1) {
      std::strcpy(errors->message, "no scan line decoded");
      return -1;
    }
  }
  if (errors->endedEarly) return -1;
  jpeg_finish_decompress(info);
  return errors->endedEarly ? -1 : 0;
}

}  // namespace

int VexelonJpegDecodeTurbo(const uint8_t* stream, size_t length, const JPEGStream::FrameHeader&,
                           bool convert, uint8_t* out, uint64_t outBytes) {
  jpeg_decompress_struct info;
  ErrorManager errors;
  std::memset(&info, 0, sizeof info);
  std::memset(&errors, 0, sizeof errors);
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = ErrorExit;
  errors.pub.emit_message = EmitMessage;
  const int result = Run(&info, &errors, stream, length, convert, out, outBytes);
  jpeg_destroy_decompress(&info);
  if (result != 0) {
    JPEG_LOG(LM_WARNING, "JPEGMsgCodec: JPEG data error: %C\n",
             errors.endedEarly ? "the stream ends before the image" : errors.message);
  } else if (errors.pub.num_warnings > 0) {
    JPEG_LOG(LM_WARNING, "JPEGMsgCodec: JPEG stream decoded with %d warning(s): %C\n",
             int(errors.pub.num_warnings), errors.message);
  }
  return result;
}

}  // namespace JPGDecoding
