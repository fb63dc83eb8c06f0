// The receive of a data set under fuzzing: its verdict and its data set must
// be those of one whole read of the same bytes, whatever the PDVs the peer
// cut them into and whichever store (memory, or a spill file with its large
// values left in it) held them on the way.
//
// The input is one byte naming the transfer syntax, one byte that steers the
// cutting, and the data set (see make_receive_seeds.py). The whole read is
// the receive of the data set in one piece held in memory; it is compared
// with the data set cut into PDVs of one size, at random points, a byte at a
// time for its first bytes, and spilled to a file: read by the nesting scan
// and by DCMTK in the windows a receive uses, and in windows of a size the
// steering byte picks (from one byte, so that window edges fall inside
// element headers and values, to a few KB). A data set that was read
// must also nest no deeper than the bound the scan vouched for. A data set
// read is then stored as the server stores a received C-STORE, once written
// whole and once with its pixel data handed to the pixel-data call-back in
// blocks (of a size the steering byte picks): both give the same status and
// the same file; so does each spilled data set written whole, its large
// values copied from its spill file into the stored file, and written again
// (a second store, and one after the message was written to a stream), odd
// lengths among its values. Run returns "" when everything agrees, else what
// differed.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <memory>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dicomkit/Server/DICOMSCP.h"
#include "dicomkit/Toolkit/Internals/DataSetReception.h"
#include "dicomkit/dicomkit.h"
#include "platform/testing/TestKit.h"

namespace ReceiveFuzz {

// The nesting bound of the receive under test (that of a client's answers).
constexpr int kDepthBound = Toolkit::kMaximumFileNesting;

inline E_TransferSyntax SyntaxOf(uint8_t code) {
  static const E_TransferSyntax kSyntaxes[] = {EXS_LittleEndianImplicit,
                                               EXS_LittleEndianExplicit,
                                               EXS_BigEndianExplicit,
                                               EXS_DeflatedLittleEndianExplicit,
                                               EXS_RLELossless,
                                               EXS_JPEGProcess2_4,
                                               EXS_JPEGProcess14SV1};
  return kSyntaxes[code % (sizeof kSyntaxes / sizeof kSyntaxes[0])];
}

// The depth of sequences of a data set DCMTK holds.
inline int Depth(DcmItem& item) {
  int deepest = 0;
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* element = item.getElement(i);
    if (element->ident() != EVR_SQ) continue;
    auto* sequence = static_cast<DcmSequenceOfItems*>(element);
    int inner = 0;
    for (unsigned long j = 0; j < sequence->card(); ++j) inner = std::max(inner, Depth(*sequence->getItem(j)));
    deepest = std::max(deepest, 1 + inner);
  }
  return deepest;
}

// The data set written out again (in `xfer`, or explicit VR little endian
// for a deflated one), or why it cannot be.
inline std::string Encoded(DcmDataset& dataset, E_TransferSyntax xfer) {
  if (DcmXfer(xfer).getStreamCompression() != ESC_none) xfer = EXS_LittleEndianExplicit;
  std::string out;
  std::vector<char> buffer(64 * 1024);
  DcmOutputBufferStream stream(buffer.data(), static_cast<offile_off_t>(buffer.size()));
  dataset.transferInit();
  OFCondition written = EC_StreamNotifyClient;
  while (written == EC_StreamNotifyClient) {
    written = dataset.write(stream, xfer, EET_ExplicitLength, nullptr);
    void* bytes = nullptr;
    offile_off_t length = 0;
    stream.flushBuffer(bytes, length);
    out.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
  }
  dataset.transferEnd();
  return written.good() ? out : std::string("not writable: ") + written.text();
}

struct Result {
  Toolkit::Parse verdict = Toolkit::Parse::UNREADABLE;
  std::string encoded;  // when read
  int depth = 0;
  std::unique_ptr<DcmDataset> dataset;  // when read
};

struct StoredFile {
  int status = 0;
  std::string bytes;  // empty when nothing was stored
};

inline MC_STATUS DropStreamed(int, void*, int, void*, int, int) { return MC_NORMAL_COMPLETION; }

// `dataset` as a received C-STORE stored into `file` by the server: written
// whole, or with its pixel data through the pixel-data call-back in blocks of
// at least `blockBytes` (0: written whole); with `streamedFirst`, the
// message is written to a stream (in explicit VR little endian) before it is
// stored.
inline StoredFile Store(DcmDataset& dataset, E_TransferSyntax xfer, const std::string& file, size_t blockBytes,
                        bool streamedFirst = false) {
  static dicomkit* const kit = dicomkit::instance();  // the library the server's bodies need
  StoredFile stored;
  if (!kit) return stored;
  dicomkit::StreamState& state = dicomkit::GetStreamState();
  state = dicomkit::StreamState();
  state.state = 1;
  state.fileName = file.c_str();
  int messageId = -1, command = 0;
  stored.status = DICOMSCP::StoreAsRead(
      state, file.c_str(), false,
      [&](int& id, int& commandRead) {
        id = Toolkit::AddReceivedMessage(dataset, xfer, C_STORE_RQ);
        commandRead = C_STORE_RQ;
        if (streamedFirst) MC_Message_To_Stream(id, 0x00080000, 0xFFFFFFFF, EXPLICIT_LITTLE_ENDIAN, nullptr, DropStreamed);
        if (blockBytes == 0) return static_cast<int>(MC_NORMAL_COMPLETION);
        return static_cast<int>(Toolkit::HandPixelData(id, dicomkit::PixelDataCallback, nullptr, blockBytes));
      },
      messageId, command);
  if (messageId > 0) MC_Free_Message(&messageId);
  if (access(file.c_str(), F_OK) == 0) stored.bytes = TestSupport::ReadFile(file);
  unlink(file.c_str());
  return stored;
}

inline Result Receive(const std::vector<std::string>& pieces, const Toolkit::ReceivePolicy& policy,
                      E_TransferSyntax xfer) {
  Result result;
  DcmDataset dataset;
  std::string detail;
  result.verdict = Toolkit::ReceiveFromPieces(pieces, policy, xfer, kDepthBound, dataset, detail);
  if (result.verdict == Toolkit::Parse::READ) {
    result.encoded = Encoded(dataset, xfer);
    result.depth = Depth(dataset);
    result.dataset.reset(new DcmDataset(dataset));
  }
  return result;
}

inline std::vector<std::string> CutEvery(const std::string& bytes, size_t size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

inline std::vector<std::string> CutAtRandom(const std::string& bytes, uint32_t seed) {
  std::vector<std::string> pieces;
  uint32_t state = seed * 2654435761u + 1;
  for (size_t at = 0; at < bytes.size();) {
    state = state * 1103515245u + 12345u;
    const size_t size = 1 + (state >> 8) % 4096;
    pieces.push_back(bytes.substr(at, size));
    at += size;
  }
  return pieces;
}

// `storeFolder`: where the stored files go ("": the spill folder), for a
// spill folder on another file system than the store.
inline std::string Run(const uint8_t* data, size_t size, const std::string& spillFolder,
                       const std::string& storeFolder = "") {
  if (size < 2 || size > (4u << 20)) return "";
  const E_TransferSyntax xfer = SyntaxOf(data[0]);
  const uint8_t steer = data[1];
  const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  Toolkit::ReceivePolicy memory;
  memory.folder = spillFolder;
  const Result whole = Receive({bytes}, memory, xfer);
  if (whole.verdict == Toolkit::Parse::READ && whole.depth > kDepthBound)
    return "a data set nested " + std::to_string(whole.depth) + " deep was read";

  // A spill file from the first bytes on, its values of more than 64 bytes
  // left in it (the large-data store "FILE").
  Toolkit::ReceivePolicy spilling = memory;
  spilling.inMemoryBytes = 16;
  spilling.largeValueBytes = 64;
  Toolkit::ReceivePolicy smallWindows = spilling;
  smallWindows.spillReadWindowBytes = steer < 128 ? 1 + steer % 64 : 64 + steer * 131u % 8192;
  struct Way {
    const char* name;
    std::vector<std::string> pieces;
    const Toolkit::ReceivePolicy* policy;
  };
  std::vector<std::string> firstBytes;
  for (size_t at = 0; at < std::min<size_t>(bytes.size(), 64); ++at) firstBytes.push_back(bytes.substr(at, 1));
  if (bytes.size() > 64) firstBytes.push_back(bytes.substr(64));
  const Way ways[] = {
      {"PDVs of one size", CutEvery(bytes, 1 + steer * 37u % 8192), &memory},
      {"PDVs cut at random", CutAtRandom(bytes, steer), &memory},
      {"a byte at a time, then the rest", firstBytes, &memory},
      {"spilled, PDVs cut at random", CutAtRandom(bytes, steer + 1u), &spilling},
      {"spilled, read in small windows", CutAtRandom(bytes, steer + 2u), &smallWindows},
  };
  std::vector<Result> spilled;
  for (const Way& way : ways) {
    Result cut = Receive(way.pieces, *way.policy, xfer);
    if (cut.verdict != whole.verdict)
      return std::string(way.name) + ": verdict " + std::to_string(static_cast<int>(cut.verdict)) +
             ", whole read " + std::to_string(static_cast<int>(whole.verdict));
    if (cut.encoded != whole.encoded)
      return std::string(way.name) + ": a data set of " + std::to_string(cut.encoded.size()) +
             " bytes, whole read " + std::to_string(whole.encoded.size());
    if (way.policy != &memory && cut.dataset) spilled.push_back(std::move(cut));
  }

  // Stored through the pixel-data call-back as written whole.
  if (whole.verdict == Toolkit::Parse::READ) {
    const std::string file =
        (storeFolder.empty() ? spillFolder : storeFolder) + "/receive-fuzz-" + std::to_string(getpid()) + ".dcm";
    const StoredFile written = Store(*whole.dataset, xfer, file, 0);
    const StoredFile streamed = Store(*whole.dataset, xfer, file, 1 + steer * 977u % 70000);
    if (streamed.status != written.status)
      return "stored through the call-back: status " + std::to_string(streamed.status) + ", written whole " +
             std::to_string(written.status);
    if (streamed.bytes != written.bytes)
      return "stored through the call-back: a file of " + std::to_string(streamed.bytes.size()) +
             " bytes, written whole " + std::to_string(written.bytes.size());
    // Stored from its spill file (its large values copied from there into
    // the file) as from memory: at once, again, and after a stream of it.
    for (const Result& cut : spilled) {
      const struct {
        const char* name;
        bool streamedFirst;
      } stores[] = {{"stored from its spill file", false},
                    {"stored again from its spill file", false},
                    {"stored from its spill file after a stream of it", true}};
      for (const auto& store : stores) {
        const StoredFile fromSpill = Store(*cut.dataset, xfer, file, 0, store.streamedFirst);
        if (fromSpill.status != written.status)
          return std::string(store.name) + ": status " + std::to_string(fromSpill.status) + ", from memory " +
                 std::to_string(written.status);
        if (fromSpill.bytes != written.bytes)
          return std::string(store.name) + ": a file of " + std::to_string(fromSpill.bytes.size()) +
                 " bytes, from memory " + std::to_string(written.bytes.size());
      }
    }
  }
  return "";
}

}  // namespace ReceiveFuzz
