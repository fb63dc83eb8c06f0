// The sending side (DICOMSCU) against DCMTK's storescp and wlmscpfs on
// 127.0.0.1, and against a scripted DCMTK peer in this process for what those
// do not do (N-SET, chosen statuses, several pending C-FIND responses).
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/Study/SCUStreamEditor.h"
#include "dicomkit/dicomkit.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "dicomkit/tests/MessageShapes.h"
#include "platform/DurabilitySeam.h"
#include "platform/MemoryFigures.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/OwnProcess.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/ScriptedService.h"

using DicomTest::DefineSendList;
using DicomTest::RegularFiles;
using DicomTest::Sample;
using DicomTest::ToolkitReset;
using DicomTest::WrittenAnHourAgo;

namespace {

const char* const kRleUid = "1.2.840.10008.1.2.5";
const char* const kJpegBaselineUid = "1.2.840.10008.1.2.4.50";

int Application() {
  dicomkit* kit = dicomkit::instance();
  if (!kit) return -1;
  return kit->RegisterAETitle("CALPENO_SCU", false);
}

// The pixel bytes of a file (empty when it has none or cannot be read).
std::string PixelBytes(const std::string& path) {
  DcmFileFormat format;
  if (format.loadFile(path.c_str()).bad()) return std::string();
  DcmElement* pixels = nullptr;
  if (format.getDataset()->findAndGetElement(DCM_PixelData, pixels).bad() || !pixels) return std::string();
  Uint8* bytes = nullptr;
  if (pixels->getUint8Array(bytes).bad() || !bytes) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), pixels->getLength());
}

std::string TransferSyntaxOf(const std::string& path) {
  DcmFileFormat format;
  OFString uid;
  if (format.loadFile(path.c_str()).bad()) return std::string();
  format.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid);
  return uid.c_str();
}

// A copy of a sample with the library's private block: element 05 holding
// `command` (when not 0) and element 06 holding `originalSyntax` (when set).
std::string WithPrivateBlock(const TestSupport::TempFolder& folder, const std::string& sample, const std::string& name,
                             Uint16 command, const char* originalSyntax) {
  DcmFileFormat format;
  if (format.loadFile(Sample(sample).c_str()).bad()) return std::string();
  DcmDataset* data = format.getDataset();
  data->putAndInsertString(DcmTag(0x0073, 0x0010, EVR_LO), "CALPENO");
  if (command) data->putAndInsertUint16(DcmTag(0x0073, 0x1005, EVR_US), command);
  if (originalSyntax) data->putAndInsertString(DcmTag(0x0073, 0x1006, EVR_LO), originalSyntax);
  const std::string path = folder / name;
  if (format.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) return std::string();
  return path;
}

// A secondary-capture Part-10 file whose pixel data (16-bit, a fixed pattern)
// take `pixelBytes` bytes, followed by one attribute after the pixel data.
std::string LargeImage(const std::string& path, size_t pixelBytes) {
  DcmFileFormat format;
  DcmDataset* data = format.getDataset();
  data->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  data->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.75.1");
  data->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.75.2");
  data->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.75.3");
  data->putAndInsertString(DCM_Modality, "OT");
  data->putAndInsertString(DCM_PatientName, "LARGE^IMAGE");
  data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  const Uint16 columns = 4096;
  const size_t rows = pixelBytes / (2 * columns);
  data->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(rows));
  data->putAndInsertUint16(DCM_Columns, columns);
  data->putAndInsertUint16(DCM_BitsAllocated, 16);
  data->putAndInsertUint16(DCM_BitsStored, 16);
  data->putAndInsertUint16(DCM_HighBit, 15);
  data->putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::vector<Uint16> pixels(rows * columns);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>(i * 2654435761u >> 7);
  data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  data->putAndInsertString(DcmTag(0xFFFA, 0xFFFA, EVR_OB), "");  // trailing padding after the pixels
  if (format.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) return std::string();
  return path;
}

// DCMTK's storescp on a free port of 127.0.0.1, storing into `folder`.
class StoreScp {
 public:
  // `preference`: storescp's options before the port (a transfer-syntax
  // option such as +xr, or -xf with a file and profile), or none.
  explicit StoreScp(const std::string& folder, const std::string& preference = std::string(),
                    const std::vector<std::string>& more = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = DicomTest::FreePort();
      TestSupport::Peer::Options options;
      options.captureStandardError = true;
      std::vector<std::string> argv{"storescp", "-aet", "STORESCP", "-od", folder};
      if (!preference.empty()) argv.push_back(preference);
      argv.insert(argv.end(), more.begin(), more.end());
      argv.push_back(std::to_string(port_));
      peer_.emplace(argv, options);
      if (TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(port_); }, 10000)) return;
      peer_.reset();
    }
    throw std::runtime_error("storescp did not start");
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  std::optional<TestSupport::Peer> peer_;
};

// A DCMTK peer in this process that accepts every context and answers as
// told: C-ECHO with success, C-STORE and N-SET with `storeStatus`, C-FIND
// with `findStatuses` one after the other (without waiting for a cancel).
class ScriptedPeer {
 public:
  struct Request {
    int command = 0;
    std::string affectedInstance;
    std::string requestedInstance;
    bool privateBlock = false;
  };
  std::atomic<unsigned> storeStatus{0};
  std::vector<unsigned> findStatuses{0};
  std::atomic<bool> echoAnsweredAsStore{false};  // a C-ECHO gets a C-STORE-RSP

  ScriptedPeer() {
    for (int attempt = 0; attempt < 5 && !network_; ++attempt) {
      port_ = DicomTest::FreePort();
      if (ASC_initializeNetwork(NET_ACCEPTOR, port_, 5, &network_).bad()) network_ = nullptr;
    }
    if (!network_) throw std::runtime_error("scripted peer cannot listen");
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ASC_dropNetwork(&network_);
  }
  int Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      T_ASC_Association* assoc = nullptr;
      const OFCondition received =
          ASC_receiveAssociation(network_, &assoc, ASC_DEFAULTMAXPDU, nullptr, nullptr, OFFalse, DUL_NOBLOCK, 1);
      if (received.bad()) {
        if (assoc) {
          ASC_dropAssociation(assoc);
          ASC_destroyAssociation(&assoc);
        }
        continue;
      }
      for (int i = 0; i < ASC_countPresentationContexts(assoc->params); ++i) {
        T_ASC_PresentationContext pc;
        ASC_getPresentationContext(assoc->params, i, &pc);
        ASC_acceptPresentationContext(assoc->params, pc.presentationContextID, pc.proposedTransferSyntaxes[0]);
      }
      if (ASC_acknowledgeAssociation(assoc).good()) Serve(assoc);
      ASC_dropAssociation(assoc);
      ASC_destroyAssociation(&assoc);
    }
  }

  void Serve(T_ASC_Association* assoc) {
    while (!stop_) {
      T_DIMSE_Message request;
      T_ASC_PresentationContextID id = 0;
      OFCondition result = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, 1, &id, &request, nullptr);
      if (result == DIMSE_NODATAAVAILABLE) continue;
      if (result == DUL_PEERREQUESTEDRELEASE) {
        ASC_acknowledgeRelease(assoc);
        return;
      }
      if (result.bad()) return;
      Request seen;
      seen.command = request.CommandField;
      DcmDataset* data = nullptr;
      const bool withData = (request.CommandField == DIMSE_C_STORE_RQ &&
                             request.msg.CStoreRQ.DataSetType != DIMSE_DATASET_NULL) ||
                            (request.CommandField == DIMSE_N_SET_RQ &&
                             request.msg.NSetRQ.DataSetType != DIMSE_DATASET_NULL) ||
                            request.CommandField == DIMSE_C_FIND_RQ;
      if (withData && DIMSE_receiveDataSetInMemory(assoc, DIMSE_BLOCKING, 0, &id, &data, nullptr, nullptr).bad())
        return;
      std::unique_ptr<DcmDataset> owned(data);
      if (data) seen.privateBlock = data->tagExists(DcmTagKey(0x0073, 0x0010));
      if (request.CommandField == DIMSE_C_STORE_RQ) seen.affectedInstance = request.msg.CStoreRQ.AffectedSOPInstanceUID;
      if (request.CommandField == DIMSE_N_SET_RQ) seen.requestedInstance = request.msg.NSetRQ.RequestedSOPInstanceUID;
      {
        // Recorded before it is answered: the client reads the record as
        // soon as it has its answer.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(seen);
      }
      T_DIMSE_Message response;
      memset(&response, 0, sizeof response);
      switch (request.CommandField) {
        case DIMSE_C_ECHO_RQ:
          if (echoAnsweredAsStore) {
            T_DIMSE_C_StoreRSP& r = response.msg.CStoreRSP;
            response.CommandField = DIMSE_C_STORE_RSP;
            r.MessageIDBeingRespondedTo = request.msg.CEchoRQ.MessageID;
            OFStandard::strlcpy(r.AffectedSOPClassUID, request.msg.CEchoRQ.AffectedSOPClassUID,
                                sizeof r.AffectedSOPClassUID);
            r.opts = O_STORE_AFFECTEDSOPCLASSUID;
            r.DataSetType = DIMSE_DATASET_NULL;
            DIMSE_sendMessageUsingMemoryData(assoc, id, &response, nullptr, nullptr, nullptr, nullptr);
          } else {
            DIMSE_sendEchoResponse(assoc, id, &request.msg.CEchoRQ, STATUS_Success, nullptr);
          }
          break;
        case DIMSE_C_STORE_RQ: {
          T_DIMSE_C_StoreRSP& r = response.msg.CStoreRSP;
          response.CommandField = DIMSE_C_STORE_RSP;
          r.MessageIDBeingRespondedTo = request.msg.CStoreRQ.MessageID;
          OFStandard::strlcpy(r.AffectedSOPClassUID, request.msg.CStoreRQ.AffectedSOPClassUID,
                              sizeof r.AffectedSOPClassUID);
          OFStandard::strlcpy(r.AffectedSOPInstanceUID, request.msg.CStoreRQ.AffectedSOPInstanceUID,
                              sizeof r.AffectedSOPInstanceUID);
          r.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
          r.DimseStatus = static_cast<DIC_US>(storeStatus.load());
          r.DataSetType = DIMSE_DATASET_NULL;
          DIMSE_sendMessageUsingMemoryData(assoc, id, &response, nullptr, nullptr, nullptr, nullptr);
          break;
        }
        case DIMSE_N_SET_RQ: {
          T_DIMSE_N_SetRSP& r = response.msg.NSetRSP;
          response.CommandField = DIMSE_N_SET_RSP;
          r.MessageIDBeingRespondedTo = request.msg.NSetRQ.MessageID;
          r.DimseStatus = static_cast<DIC_US>(storeStatus.load());
          r.DataSetType = DIMSE_DATASET_NULL;
          DIMSE_sendMessageUsingMemoryData(assoc, id, &response, nullptr, nullptr, nullptr, nullptr);
          break;
        }
        case DIMSE_C_FIND_RQ:
          for (unsigned status : findStatuses) {
            memset(&response, 0, sizeof response);
            T_DIMSE_C_FindRSP& r = response.msg.CFindRSP;
            response.CommandField = DIMSE_C_FIND_RSP;
            r.MessageIDBeingRespondedTo = request.msg.CFindRQ.MessageID;
            OFStandard::strlcpy(r.AffectedSOPClassUID, request.msg.CFindRQ.AffectedSOPClassUID,
                                sizeof r.AffectedSOPClassUID);
            r.opts = O_FIND_AFFECTEDSOPCLASSUID;
            r.DimseStatus = static_cast<DIC_US>(status);
            const bool pending = status == 0xFF00 || status == 0xFF01;
            r.DataSetType = pending ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
            DIMSE_sendMessageUsingMemoryData(assoc, id, &response, nullptr, pending ? data : nullptr, nullptr,
                                             nullptr);
          }
          break;
        default:
          break;  // C-CANCEL: the responses went already
      }
    }
  }

  int port_ = 0;
  T_ASC_Network* network_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// The fragments of an encapsulated pixel value, one after the other.
std::string Fragments(const std::string& path) {
  DcmFileFormat format;
  if (format.loadFile(path.c_str()).bad()) return std::string();
  DcmElement* element = nullptr;
  if (format.getDataset()->findAndGetElement(DCM_PixelData, element).bad()) return std::string();
  DcmPixelSequence* sequence = nullptr;
  const E_TransferSyntax xfer = format.getDataset()->getOriginalXfer();
  if (static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || !sequence)
    return std::string();
  std::string out;
  for (unsigned long i = 0; i < sequence->card(); ++i) {
    DcmPixelItem* item = nullptr;
    Uint8* bytes = nullptr;
    if (sequence->getItem(item, i).bad() || item->getUint8Array(bytes).bad()) return std::string();
    if (bytes) out.append(reinterpret_cast<const char*>(bytes), item->getLength());
  }
  return out;
}

// A DICOM peer in Python without a DICOM library, which answers a C-FIND
// with a pending response whose data set nests 20,000 sequences (640 KB),
// then the final one; an N-SET with a response of the same data set; a
// C-ECHO with success. It accepts every context, in implicit VR little
// endian when proposed, and prints one line per message or release.
const std::string kDeepPeer = std::string(DicomTest::kPythonPeerAssociation) + R"PY(
DEPTH = 20000
# Called titles whose search answers are crafted in explicit VR little endian
# (FILEE and FILEI answer with the bytes of answer.bin, in explicit and
# implicit VR).
HOSTILE = (b'PIXSQ', b'UNKVR', b'BIGLEN', b'CUT', b'MANY', b'FILEE')

def deep(explicit):
    sq = struct.pack('<HH', 0x0040, 0x0100) + (b'SQ\0\0' if explicit else b'') + struct.pack('<I', 0xFFFFFFFF)
    item = struct.pack('<HHI', 0xFFFE, 0xE000, 0xFFFFFFFF)
    ends = struct.pack('<HHI', 0xFFFE, 0xE00D, 0) + struct.pack('<HHI', 0xFFFE, 0xE0DD, 0)
    name = struct.pack('<HH', 0x0010, 0x0010) + (b'PN' + struct.pack('<H', 4) if explicit else struct.pack('<I', 4))
    return name + b'DEEP' + (sq + item) * DEPTH + ends * DEPTH

def hostile(kind):
    name = struct.pack('<HH', 0x0010, 0x0010) + b'PN' + struct.pack('<H', 4) + b'HOST'
    item = struct.pack('<HHI', 0xFFFE, 0xE000, 0xFFFFFFFF)
    ends = struct.pack('<HHI', 0xFFFE, 0xE00D, 0) + struct.pack('<HHI', 0xFFFE, 0xE0DD, 0)
    long_header = lambda g, e, vr, n: struct.pack('<HH', g, e) + vr + b'\0\0' + struct.pack('<I', n)
    if kind == b'PIXSQ':
        n = 100000
        return name + b''.join(long_header(0x7FE0, 0x0010, b'SQ', 0xFFFFFFFF) +
                               struct.pack('<HHI', 0xFFFE, 0xE000, 28 * (n - i - 1)) for i in range(n)) + \
            struct.pack('<HHI', 0xFFFE, 0xE0DD, 0) * n
    if kind == b'UNKVR':
        sq = struct.pack('<HHI', 0x0040, 0x0100, 0xFFFFFFFF)
        return name + long_header(0x0099, 0x1010, b'ZZ', 0xFFFFFFFF) + item + (sq + item) * 100000 + ends * 100001
    if kind == b'MANY':
        # 100,000 empty elements of private blocks, 800 KB.
        empty = struct.Struct('<HH2sH')
        return name + b''.join(empty.pack(0x0029 + 2 * (i // 0xF000), 0x1000 + i % 0xF000, b'LO', 0)
                               for i in range(100000))
    if kind == b'BIGLEN':
        return name + long_header(0x0042, 0x0011, b'OB', 1 << 30) + bytes(64)
    return name + long_header(0x0042, 0x0011, b'OB', 600000) + bytes(2000)

# A data set that announces a 200 MB element, sends 1 MB of it and stalls.
def stall(c, pc, explicit):
    n = 200 << 20
    head = struct.pack('<HH', 0x0009, 0x1010) + (b'OB\0\0' + struct.pack('<I', n) if explicit else struct.pack('<I', n))
    payload = head + bytes(1 << 20)
    for off in range(0, len(payload), 8000):
        part = payload[off:off + 8000]
        pdv = struct.pack('>I', len(part) + 2) + bytes([pc, 0]) + part
        c.sendall(struct.pack('>BBI', 4, 0, len(pdv)) + pdv)

def serve(c):
    try:
        t, rq = pdu(c)
        if t != 1:
            return
        called = rq[4:20].strip()
        # DEFLATE accepts every context in deflate, which the client never proposes.
        contexts = accept(c, rq, ELE if called in HOSTILE else ILE,
                          b'1.2.840.10008.1.2.1.99' if called == b'DEFLATE' else None)
        while True:
            m = message(c)
            if isinstance(m, str):
                print(m, flush=True)
                break
            pc, command = m
            e = fields(command)
            field = struct.unpack('<H', e[0x0100])[0]
            mid = struct.unpack('<H', e.get(0x0110, b'\0\0'))[0]
            sop = e.get(0x0002, e.get(0x0003, b'')).rstrip(b'\0')
            data = hostile(called) if called in HOSTILE else deep(contexts[pc] != ILE)
            if called in (b'FILEE', b'FILEI'):
                # The answer's data set as the test wrote it beside this script.
                with open(__file__.rsplit('/', 1)[0] + '/answer.bin', 'rb') as f:
                    data = f.read()
            if called == b'DEFLATE':
                # 256 MiB of zeros in a private OB, deflated to a few hundred KB.
                z = zlib.compressobj(9, zlib.DEFLATED, -15)
                zeros = bytes(1 << 20)
                data = z.compress(struct.pack('<HH', 0x0009, 0x1010) + b'OB\0\0' + struct.pack('<I', 256 << 20))
                data += b''.join(z.compress(zeros) for _ in range(256)) + z.flush()
            if field == 0x0030:
                respond(c, pc, sop, 0x8030, mid, 0, None)
                print('ECHO', flush=True)
            elif field == 0x0020 and called in (b'SILENT', b'BIGDECL'):
                if called == b'BIGDECL':
                    respond(c, pc, sop, 0x8020, mid, 0xFF00, b'')
                    stall(c, pc, contexts[pc] != ILE)
                print('FIND', flush=True)
                time.sleep(40)
                break
            elif field == 0x0020:
                respond(c, pc, sop, 0x8020, mid, 0xFF00, data)
                respond(c, pc, sop, 0x8020, mid, 0, None)
                print('FIND', flush=True)
            elif field == 0x0120:
                respond(c, pc, sop, 0x8120, mid, 0, data)
                print('NSET', flush=True)
    except (EOFError, OSError):
        pass
    finally:
        c.close()

serve_forever(serve, 8, 30)
)PY";

// Opens an association to 127.0.0.1:port with the default service list.
int Open(int application, int port, const char* remoteAE = "PEER") {
  int association = -1;
  if (DICOMSCU::OpenAssociation(application, "127.0.0.1", port, remoteAE, "defaultServiceList", association, 0, 0) !=
      0)
    return -1;
  return association;
}

}  // namespace

TEST(Client, A100MegabyteFileArrivesBitIdenticalAtStorescp) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  const std::string received = folder.Mkdir("received");
  // Every byte is copied and compared in instrumented code under a sanitizer:
  // there, 40 MB take as long as the 100 do otherwise.
  const size_t pixelBytes = *TestSupport::SanitizerName() ? size_t{40u << 20} : size_t{100u << 20};
  const std::string file = LargeImage(folder / "large.dcm", pixelBytes);
  ASSERT_FALSE(file.empty());
  StoreScp scp(received);
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(), dimseStatus,
                                     nullptr, 0, 0),
            MC_NORMAL_COMPLETION);
  EXPECT_EQ(dimseStatus, 0u);
  const std::vector<std::string> files = RegularFiles(received);
  ASSERT_EQ(files.size(), 1u);
  const std::string sent = PixelBytes(file);
  ASSERT_EQ(sent.size(), pixelBytes);
  EXPECT_TRUE(PixelBytes(files[0]) == sent);  // not EXPECT_EQ: megabytes of output on failure
  // The attribute after the pixel data arrived as an attribute.
  DcmFileFormat arrived;
  ASSERT_TRUE(arrived.loadFile(files[0].c_str()).good());
  EXPECT_TRUE(arrived.getDataset()->tagExists(DcmTagKey(0xFFFA, 0xFFFA)));
}

TEST(Client, RetriesAgainstARefusingPeerMakeThreeAttemptsWithTwoPauses) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  // A peer that takes each connection and closes it at once, counting them.
  TestSupport::LoopbackListener listener;
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  std::thread refuser([&] {
    while (!stop) {
      pollfd waiting{listener.Fd(), POLLIN, 0};
      if (poll(&waiting, 1, 50) == 1) {
        const int connection = accept(listener.Fd(), nullptr, nullptr);
        if (connection >= 0) {
          ++connections;
          close(connection);
        }
      }
    }
  });
  TestSupport::LogCapture log;
  int association = -1;
  EXPECT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", listener.Port(), "NOBODY", "defaultServiceList",
                                      association, 2, 1),
            -1);
  stop = true;
  refuser.join();
  EXPECT_EQ(connections.load(), 3);
  EXPECT_TRUE(log.Contains("DICOMSCU::OpenAssociation: Attempt 0."));
  EXPECT_TRUE(log.Contains("DICOMSCU::OpenAssociation: Attempt 1."));
  EXPECT_FALSE(log.Contains("DICOMSCU::OpenAssociation: Attempt 2."));
  EXPECT_TRUE(log.Contains("Could not open Association to remote SCP NOBODY!"));

  // dcmqrscp, whose AE table knows one caller only, rejects each of three attempts.
  const std::string db = folder.Mkdir("db");
  std::optional<TestSupport::Peer> qrscp;
  int qrPort = 0;
  for (int attempt = 0; attempt < 5 && !qrscp; ++attempt) {
    qrPort = DicomTest::FreePort();
    const std::string config = folder.Write("dcmqrscp.cfg", "NetworkTCPPort = " + std::to_string(qrPort) +
                                                                "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                                                                "HostTable BEGIN\nknown = (KNOWN_SCU, localhost, 0)\n"
                                                                "HostTable END\nVendorTable BEGIN\nVendorTable END\n"
                                                                "AETable BEGIN\nQRSCP " + db + " RW (9, 16mb) known\n"
                                                                "AETable END\n");
    TestSupport::Peer::Options options;
    options.captureStandardError = true;
    qrscp.emplace(std::vector<std::string>{"dcmqrscp", "-v", "--single-process", "-c", config, std::to_string(qrPort)}, options);
    if (!TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(qrPort); }, 10000)) qrscp.reset();
  }
  ASSERT_TRUE(qrscp.has_value());
  log.Clear();
  EXPECT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", qrPort, "QRSCP", "defaultServiceList", association,
                                      2, 1),
            -1);
  EXPECT_TRUE(log.Contains("Attempt 1.")) << log.Text();
  EXPECT_FALSE(log.Contains("Attempt 2."));
  // Its log reaches the pipe when it ends; each attempt is one request of ours.
  qrscp->Stop();
  const std::string& output = qrscp->Output();
  int received = 0;
  for (size_t at = output.find("CALPENO_SCU -> QRSCP"); at != std::string::npos;
       at = output.find("CALPENO_SCU -> QRSCP", at + 1))
    ++received;
  EXPECT_EQ(received, 3) << output;

  // Retries 0: one attempt. The self-opening send fails without sending.
  TestSupport::RefusingPort refusing;
  log.Clear();
  EXPECT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", refusing.Port(), "NOBODY", "defaultServiceList",
                                      association, 0, 1),
            -1);
  EXPECT_FALSE(log.Contains("Attempt 0."));
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", refusing.Port(), "NOBODY", application,
                                     Sample("MR_small.dcm").c_str(), dimseStatus, nullptr, 0, 0),
            MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_EQ(dimseStatus, 0xFFFFu);
}

TEST(Client, EchoAndSendsOnOneAssociationWithStorescp) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  const std::string received = folder.Mkdir("received");
  StoreScp scp(received);
  const int association = Open(application, scp.Port(), "STORESCP");
  ASSERT_GE(association, 0);
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);

  // A file whose meta group names no transfer syntax goes as explicit VR
  // little endian, after a warning.
  std::string bytes = TestSupport::ReadFile(Sample("MR_small.dcm"));
  ASSERT_GT(bytes.size(), 144u);
  // Drop (0002,0010) from the meta group and mend its group length.
  const size_t at = bytes.find(std::string("\x02\x00\x10\x00UI", 6));
  ASSERT_NE(at, std::string::npos);
  const size_t length = static_cast<unsigned char>(bytes[at + 6]) | static_cast<unsigned char>(bytes[at + 7]) << 8;
  bytes.erase(at, 8 + length);
  uint32_t groupLength = 0;
  memcpy(&groupLength, &bytes[140], 4);
  groupLength -= static_cast<uint32_t>(8 + length);
  memcpy(&bytes[140], &groupLength, 4);
  const std::string noSyntax = folder.Write("no-syntax.dcm", bytes);
  TestSupport::LogCapture log;
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File(association, application, noSyntax.c_str(), dimseStatus, nullptr),
            MC_NORMAL_COMPLETION);
  EXPECT_EQ(dimseStatus, 0u);
  EXPECT_TRUE(log.Contains("Could not find tag 0x00020010 in the dicom file. Using default transfer syntax"))
      << log.Text();

  // A data set stored without the Part-10 header, in implicit VR little
  // endian: its pixel element's header is 8 bytes long, and the pixels
  // arrive as they were.
  DcmFileFormat implicit;
  ASSERT_TRUE(implicit.loadFile(Sample("CT_small.dcm").c_str()).good());
  const std::string bare = folder / "bare.dcm";
  ASSERT_TRUE(implicit.getDataset()->saveFile(bare.c_str(), EXS_LittleEndianImplicit).good());
  EXPECT_EQ(DICOMSCU::SendNonPart10File(association, application, bare.c_str(), dimseStatus, nullptr),
            MC_NORMAL_COMPLETION);
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);

  std::vector<std::string> files = RegularFiles(received);
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end());  // CT.<uid>, MR.<uid>
  EXPECT_TRUE(PixelBytes(files[0]) == PixelBytes(Sample("CT_small.dcm")));
  EXPECT_TRUE(PixelBytes(files[1]) == PixelBytes(Sample("MR_small.dcm")));
  EXPECT_EQ(TransferSyntaxOf(files[1]), UID_LittleEndianExplicitTransferSyntax);
}

TEST(Client, AMemoryStreamWithPixelDataBeyondThirtyMegabytesIsSent) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  const std::string received = folder.Mkdir("received");
  const std::string file = LargeImage(folder / "stream.dcm", 40u << 20);
  const std::string bytes = TestSupport::ReadFile(file);
  StoreScp scp(received);
  const int association = Open(application, scp.Port(), "STORESCP");
  ASSERT_GE(association, 0);
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendDicomMemStream(application, association, bytes.data(), bytes.size(), dimseStatus, nullptr),
            MC_NORMAL_COMPLETION);
  EXPECT_EQ(dimseStatus, 0u);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
  const std::vector<std::string> files = RegularFiles(received);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(PixelBytes(files[0]) == PixelBytes(file));
}

TEST(Client, PrivateCommandStatusesAndWorklistProbesAgainstAScriptedPeer) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  ScriptedPeer peer;
  const int association = Open(application, peer.Port());
  ASSERT_GE(association, 0);

  // Element 05 holding N-SET-RQ: N-SET with the Requested SOP Instance UID, without the private block.
  const std::string nset = WithPrivateBlock(folder, "MR_small.dcm", "nset.dcm", 0x0120, kRleUid);
  const std::string store = WithPrivateBlock(folder, "MR_small.dcm", "store.dcm", 0, kRleUid);
  ASSERT_FALSE(nset.empty());
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File(association, application, nset.c_str(), dimseStatus, nullptr),
            MC_NORMAL_COMPLETION);
  // Without element 05: C-STORE with the Affected SOP Instance UID and the block.
  EXPECT_EQ(DICOMSCU::SendPart10File(association, application, store.c_str(), dimseStatus, nullptr),
            MC_NORMAL_COMPLETION);
  // A warning status fails the send and is handed back.
  peer.storeStatus = 0xB000;
  dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File(association, application, store.c_str(), dimseStatus, nullptr),
            MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_EQ(dimseStatus, 0xB000u);

  OFString instance;
  DcmFileFormat mr;
  ASSERT_TRUE(mr.loadFile(Sample("MR_small.dcm").c_str()).good());
  mr.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, instance);
  std::vector<ScriptedPeer::Request> seen = peer.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].command, DIMSE_N_SET_RQ);
  EXPECT_EQ(seen[0].requestedInstance, instance.c_str());
  EXPECT_FALSE(seen[0].privateBlock);
  EXPECT_EQ(seen[1].command, DIMSE_C_STORE_RQ);
  EXPECT_EQ(seen[1].affectedInstance, instance.c_str());
  EXPECT_TRUE(seen[1].privateBlock);

  // Worklist probes: a pending first response gives 0, and the search is
  // cancelled and read to its end, so the association serves the next
  // request; a failure status gives -1.
  const struct {
    std::vector<unsigned> statuses;
    int result;
  } probes[] = {
      {{0xFF01, 0xFF01, 0xFF00, 0xFE00}, 0},
      {{0xFF00, 0x0000}, 0},
      {{0x0000}, 0},
      {{0xA700}, -1},
      {{0xC000}, -1},
  };
  for (const auto& probe : probes) {
    peer.findStatuses = probe.statuses;
    EXPECT_EQ(DICOMSCU::PingModalityWorkList(association), probe.result) << std::hex << probe.statuses[0];
    EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0) << std::hex << probe.statuses[0];
  }
  // An echo answered by anything but a C-ECHO-RSP fails, whatever its status.
  peer.echoAnsweredAsStore = true;
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), -1);
  peer.echoAnsweredAsStore = false;
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
}

TEST(Client, WorklistProbeOfWlmscpfs) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  const std::string worklists = folder.Mkdir("worklists/WLMSCP");
  folder.Write("worklists/WLMSCP/lockfile", "");
  // Two scheduled steps for the patient the probe asks for: two pending responses.
  for (int i = 1; i <= 2; ++i) {
    const std::string dump = folder.Write("item" + std::to_string(i) + ".dump",
                                          "(0008,0005) CS [ISO_IR 100]\n"
                                          "(0008,0050) SH [ACC" + std::to_string(i) + "]\n"
                                          "(0010,0010) PN [CALPENO]\n"
                                          "(0010,0020) LO [PID1]\n"
                                          "(0020,000d) UI [1.2.826.0.1.3680043.2.1143.75.9" + std::to_string(i) + "]\n"
                                          "(0040,0100) SQ (Sequence with explicit length #=1)\n"
                                          "  (fffe,e000) na (Item with explicit length #=4)\n"
                                          "    (0008,0060) CS [CT]\n"
                                          "    (0040,0001) AE [STATION]\n"
                                          "    (0040,0002) DA [20260101]\n"
                                          "    (0040,0009) SH [SPS" + std::to_string(i) + "]\n"
                                          "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
                                          "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n"
                                          "(0040,1001) SH [RP" + std::to_string(i) + "]\n");
    const DicomTest::ProgramResult made = DicomTest::RunProgram(
        {"dump2dcm", dump, worklists + "/item" + std::to_string(i) + ".wl"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
  std::optional<TestSupport::Peer> scp;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !scp; ++attempt) {
    port = DicomTest::FreePort();
    TestSupport::Peer::Options options;
    options.captureStandardError = true;
    scp.emplace(std::vector<std::string>{"wlmscpfs", "-dfp", folder / "worklists", std::to_string(port)}, options);
    if (!TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(port); }, 10000)) scp.reset();
  }
  ASSERT_TRUE(scp.has_value());
  const int association = Open(application, port, "WLMSCP");
  ASSERT_GE(association, 0);
  EXPECT_EQ(DICOMSCU::PingModalityWorkList(association), 0);
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  EXPECT_EQ(DICOMSCU::PingModalityWorkList(association), 0);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
}

TEST(Client, OriginalTransferSyntaxIsReadAndRleRestored) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  const std::string rle = WithPrivateBlock(folder, "MR_small.dcm", "rle.dcm", 0, kRleUid);
  const std::string jpeg = WithPrivateBlock(folder, "MR_small.dcm", "jpeg.dcm", 0, kJpegBaselineUid);
  ASSERT_FALSE(rle.empty());
  int syntax = 0;
  EXPECT_EQ(DICOMSCU::GetOriginalTransferSyntax(application, rle.c_str(), syntax), MC_NORMAL_COMPLETION);
  EXPECT_EQ(syntax, RLE);

  const std::string restored = folder / "restored.dcm";
  int original = 0;
  // A conversion killed while it writes leaves its temporary beside the
  // output; the next one sweeps it (counted at the end).
  if (Platform::DurabilitySeam::Available()) {
    EXPECT_EQ(TestSupport::InChild([&] {
                Platform::DurabilitySeam::StopAt("ReplaceFile.written", 1);
                int unused = 0;
                DICOMSCU::ConverToOriginalTransferSyntax(application, rle.c_str(), EXPLICIT_LITTLE_ENDIAN,
                                                         restored.c_str(), unused);
                return 0;
              }),
              137);
    EXPECT_EQ(RegularFiles(folder.path()).size(), 3u);  // rle, jpeg and the killed one's temporary
  }
  Platform::DurabilitySeam::Disarm();
  ASSERT_EQ(DICOMSCU::ConverToOriginalTransferSyntax(application, rle.c_str(), EXPLICIT_LITTLE_ENDIAN,
                                                     restored.c_str(), original),
            MC_NORMAL_COMPLETION);
  if (Platform::DurabilitySeam::Available()) {
    EXPECT_EQ(Platform::DurabilitySeam::PointsReached(), 3);  // replaced durably: written, renamed, flushed
  }
  EXPECT_EQ(original, RLE);
  EXPECT_EQ(TransferSyntaxOf(restored), kRleUid);
  const std::string decoded = folder / "decoded.dcm";
  const DicomTest::ProgramResult run = DicomTest::RunProgram({"dcmdrle", restored, decoded});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(PixelBytes(decoded) == PixelBytes(Sample("MR_small.dcm")));

  // Another original syntax (or the current one): 4011 and nothing written.
  const std::string notWritten = folder / "not-written.dcm";
  EXPECT_EQ(DICOMSCU::ConverToOriginalTransferSyntax(application, jpeg.c_str(), EXPLICIT_LITTLE_ENDIAN,
                                                     notWritten.c_str(), original),
            MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_EQ(original, JPEG_BASELINE);
  EXPECT_EQ(DICOMSCU::ConverToOriginalTransferSyntax(application, rle.c_str(), RLE, notWritten.c_str(), original),
            MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_FALSE(DicomTest::Exists(notWritten));
  EXPECT_EQ(RegularFiles(folder.path()).size(), 4u);  // rle, jpeg, restored, decoded: no temporary left
}

// Each file goes out in what the library can send of it, whatever syntax the
// peer prefers: in its own syntax where the peer takes it, else converted to
// an uncompressed one where the library can (RLE decoded); a file the peer
// takes in no syntax the library can produce is refused as such (4028),
// never as a network error. The lists of three syntaxes share service names
// and each proposes its own syntax.
// Runs in a process of its own with the RLE file first: the library must
// register the decoder it converts with itself, before this test decodes
// anything (which registers it in the process).
TEST(Client, FilesArriveAtStorescpWhateverSyntaxItPrefers) {
  if (TestSupport::RanInOwnProcess()) return;
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  const char* const kDeflatedUid = "1.2.840.10008.1.2.1.99";
  for (const char* uid : {kRleUid, kDeflatedUid, kJpegBaselineUid}) ASSERT_TRUE(DefineSendList(uid));
  TestSupport::TempFolder folder("dc-client");
  TestSupport::LogCapture quiet;

  enum Arrival { UNCOMPRESSED, AS_SENT, REFUSED };
  const struct {
    const char* sample;
    const char* syntax;  // the sample's own
    // By preference: default, +xr (RLE), +xy (JPEG baseline), +xv (JPEG 2000 lossless), +xa (all).
    Arrival arrival[5];
  } cases[] = {
      {"MR_small_RLE.dcm", kRleUid, {UNCOMPRESSED, AS_SENT, UNCOMPRESSED, UNCOMPRESSED, AS_SENT}},
      {"SC_rgb_rle.dcm", kRleUid, {UNCOMPRESSED, AS_SENT, UNCOMPRESSED, UNCOMPRESSED, AS_SENT}},
      {"MR_small.dcm", UID_LittleEndianExplicitTransferSyntax, {AS_SENT, AS_SENT, AS_SENT, AS_SENT, AS_SENT}},
      {"CT_small.dcm", UID_LittleEndianExplicitTransferSyntax, {AS_SENT, AS_SENT, AS_SENT, AS_SENT, AS_SENT}},
      {"image_dfl.dcm", kDeflatedUid, {UNCOMPRESSED, UNCOMPRESSED, UNCOMPRESSED, UNCOMPRESSED, AS_SENT}},
      {"SC_rgb_jpeg_dcmtk.dcm", kJpegBaselineUid, {REFUSED, REFUSED, AS_SENT, REFUSED, AS_SENT}},
  };
  const char* const preferences[] = {"", "+xr", "+xy", "+xv", "+xa"};
  for (int p = 0; p < 5; ++p) {
    const std::string received = folder.Mkdir(std::string("received") + std::to_string(p));
    StoreScp scp(received, preferences[p]);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.sample) + " at storescp " + preferences[p]);
      unsigned dimseStatus = 0xFFFF;
      const int status = DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application,
                                                  Sample(c.sample).c_str(), dimseStatus, nullptr, 0, 0);
      std::vector<std::string> files = RegularFiles(received);
      if (c.arrival[p] == REFUSED) {
        EXPECT_EQ(status, MC_INVALID_TRANSFER_SYNTAX);
        EXPECT_TRUE(files.empty());
        continue;
      }
      ASSERT_EQ(status, MC_NORMAL_COMPLETION);
      EXPECT_EQ(dimseStatus, 0u);
      ASSERT_EQ(files.size(), 1u);
      const std::string arrived = TransferSyntaxOf(files[0]);
      if (c.arrival[p] == AS_SENT) {
        EXPECT_EQ(arrived, c.syntax);
      } else {
        const DcmXfer xfer(arrived.c_str());
        EXPECT_TRUE(xfer.isNotEncapsulated() && xfer.getXfer() != EXS_DeflatedLittleEndianExplicit) << arrived;
      }
      if (std::string(c.syntax) == kJpegBaselineUid) {
        EXPECT_FALSE(Fragments(files[0]).empty());
        EXPECT_TRUE(Fragments(files[0]) == Fragments(Sample(c.sample)));
      } else {
        EXPECT_FALSE(DicomTest::DcmtkPixelBytes(files[0]).empty());
        EXPECT_TRUE(DicomTest::DcmtkPixelBytes(files[0]) == DicomTest::DcmtkPixelBytes(Sample(c.sample)));
      }
      // CT_small's signed padding value arrives signed.
      if (std::string(c.sample) == "CT_small.dcm") {
        DcmFileFormat ct;
        Sint16 padding = 0;
        ASSERT_TRUE(ct.loadFile(files[0].c_str()).good());
        EXPECT_TRUE(ct.getDataset()->findAndGetSint16(DCM_PixelPaddingValue, padding).good());
        EXPECT_EQ(padding, -2000);
      }
      std::filesystem::remove(files[0]);
    }
  }
}

// RT Dose files whose data sets hold their attributes encoded UN (the SOP
// Class and Instance UIDs, Rows...; the meta names the class) go out as
// their class: RLE as they are where storescp takes RLE, uncompressed where
// it does not, with pydicom's pixels either way.
TEST(Client, AttributesEncodedUNAreSentAsTheirClass) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  ASSERT_TRUE(DefineSendList(kRleUid));
  TestSupport::TempFolder folder("dc-client");
  for (const char* preference : {"", "+xr"}) {
    const std::string received = folder.Mkdir(std::string("received") + preference);
    StoreScp scp(received, preference);
    for (const char* sample : {"rtdose_rle_1frame.dcm", "rtdose_rle.dcm"}) {
      SCOPED_TRACE(std::string(sample) + " at storescp " + preference);
      unsigned dimseStatus = 0xFFFF;
      ASSERT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, Sample(sample).c_str(),
                                         dimseStatus, nullptr, 0, 0),
                MC_NORMAL_COMPLETION);
      EXPECT_EQ(dimseStatus, 0u);
      const std::vector<std::string> files = RegularFiles(received);
      ASSERT_EQ(files.size(), 1u);
      DcmFileFormat arrived;
      ASSERT_TRUE(arrived.loadFile(files[0].c_str()).good());
      OFString sopClass, sopInstance;
      arrived.getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass);
      arrived.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, sopInstance);
      EXPECT_EQ(sopClass, UID_RTDoseStorage);
      EXPECT_EQ(sopInstance, "1.9.999.999.99.9.9999.9999.20030818153516");
      EXPECT_EQ(TransferSyntaxOf(files[0]), *preference ? kRleUid : UID_LittleEndianExplicitTransferSyntax);
      EXPECT_EQ(DicomTest::PydicomPixelComparison(Sample(sample), files[0]), "equal");
      std::filesystem::remove(files[0]);
    }
  }
}

// A hostile peer's deep answers: the data set of a pending C-FIND response
// and of an N-SET response nests 20,000 sequences. The client refuses each
// (before anything parses it by recursion on the caller's stack), lives,
// keeps an association whose bytes it read in step, and its next
// association works.
TEST(Client, DeepResponsesAreRefusedAndTheClientGoesOn) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  TestSupport::ScriptedService peer(folder.Write("deep_peer.py", kDeepPeer));
  TestSupport::LogCapture log;

  int association = Open(application, peer.Port(), "DEEP");
  ASSERT_GE(association, 0);
  EXPECT_EQ(DICOMSCU::PingModalityWorkList(association), -1);
  EXPECT_EQ(peer.Next(), std::vector<std::string>{"FIND"});
  EXPECT_TRUE(log.Contains("refused")) << log.Text();
  // The refused search was cancelled and read to its final response: the
  // association goes on.
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);

  association = Open(application, peer.Port(), "DEEP");
  ASSERT_GE(association, 0);
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  const std::string nset = WithPrivateBlock(folder, "MR_small.dcm", "nset.dcm", 0x0120, nullptr);
  ASSERT_FALSE(nset.empty());
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File(association, application, nset.c_str(), dimseStatus, nullptr),
            MC_INVALID_MESSAGE_RECEIVED);
  // The refused response was read whole: the association is still in step.
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
}

// The client's association socket sends each piece at once (TCP_NODELAY),
// whatever the environment says: with Nagle's rule a request's second piece
// waits for the peer's delayed acknowledgement of the first.
TEST(Client, TheAssociationSocketSendsWithoutWaitingForAcknowledgements) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  StoreScp scp(folder.Mkdir("received"));
  const int association = Open(application, scp.Port(), "STORESCP");
  ASSERT_GE(association, 0);
  int found = 0;
  for (const auto& open : TestSupport::OpenDescriptors(getpid())) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (open.second.rfind("socket:", 0) != 0 || getpeername(open.first, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != scp.Port())
      continue;
    ++found;
    int noDelay = 0;
    length = sizeof noDelay;
    ASSERT_EQ(getsockopt(open.first, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
  }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
}

// A storescp that takes MR images only: the CT file is not sent, and the log
// names the class the peer refused (it said only "Invalid service name").
TEST(Client, AClassThePeerRefusedIsNamedInTheLog) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  const std::string received = folder.Mkdir("received");
  const std::string profile = folder.Write("mr-only.cfg",
                                           "[[TransferSyntaxes]]\n[Uncompressed]\nTransferSyntax1 = LocalEndianExplicit\n"
                                           "TransferSyntax2 = LittleEndianImplicit\n[[PresentationContexts]]\n[MROnly]\n"
                                           "PresentationContext1 = MRImageStorage\\Uncompressed\n[[Profiles]]\n"
                                           "[MR]\nPresentationContexts = MROnly\n");
  StoreScp scp(received, "-xf", {profile, "MR"});
  TestSupport::LogCapture log;
  unsigned dimseStatus = 0xFFFF;
  EXPECT_NE(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, Sample("CT_small.dcm").c_str(),
                                     dimseStatus, nullptr, 0, 0),
            MC_NORMAL_COMPLETION);
  EXPECT_TRUE(log.Contains(std::string("the peer refused ") + UID_CTImageStorage)) << log.Text();
  EXPECT_TRUE(RegularFiles(received).empty());
}

// A worklist server that accepts the client's contexts in deflate, which the
// client never proposed (and answers with 256 MiB of zeros deflated): the
// contexts are taken as refused, so no association is made and nothing is
// inflated; the log says why.
TEST(Client, AContextAcceptedInASyntaxItDidNotProposeIsRefused) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  TestSupport::ScriptedService peer(folder.Write("deep_peer.py", kDeepPeer));
  TestSupport::LogCapture log;
  const int association = Open(application, peer.Port(), "DEFLATE");
  EXPECT_LT(association, 0);
  if (association >= 0) {
    EXPECT_EQ(DICOMSCU::PingModalityWorkList(association), -1);
    DICOMSCU::CloseAssociation(association);
  }
  EXPECT_TRUE(log.Contains("in transfer syntax 1.2.840.10008.1.2.1.99, which was not proposed for it")) << log.Text();
}

// Search answers crafted against the client's reading of responses, as it
// reads every response: sequences on the Pixel Data tag and inside an
// unknown VR (100,000 levels each), a declared length of 1 GiB after a few
// bytes, a data set cut short, 100,000 empty elements (800 KB, which DCMTK
// would parse into some 25 MB, past a parsed form's bound of 16 MiB set for
// the test; the others are refused before their parsed form passes it). Each
// is refused, the client lives and its association stays in step.
TEST(Client, HostileSearchAnswersAreRefusedAndTheClientGoesOn) {
  ToolkitReset reset;
  ASSERT_EQ(MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, 16L << 20), MC_NORMAL_COMPLETION);
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  TestSupport::ScriptedService peer(folder.Write("deep_peer.py", kDeepPeer));
  for (const char* kind : {"PIXSQ", "UNKVR", "BIGLEN", "CUT", "MANY"}) {
    SCOPED_TRACE(kind);
    TestSupport::LogCapture log;
    const int association = Open(application, peer.Port(), kind);
    ASSERT_GE(association, 0);
    EXPECT_EQ(DICOMSCU::PingModalityWorkList(association), -1);
    EXPECT_EQ(peer.Next(), std::vector<std::string>{"FIND"});
    EXPECT_TRUE(log.Contains("refused")) << log.Text();
    EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
    EXPECT_EQ(peer.Next(), std::vector<std::string>{"ECHO"});
    EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
    EXPECT_EQ(peer.Next(), std::vector<std::string>{"RELEASE"});
  }
}

// Search answers of the shapes a server's messages are drawn from
// (HostilePeer.AnyShapeIsStoredOrRefusedWithinTheBound), first private
// blocks under creators of 1,000,000 bytes (256 elements each: DCMTK copies
// the creator into each, which took the client to 1.37 GB): each is read or
// refused, the client's peak resident size grows by no more than the
// parsed-form bound and a fixed overhead, and its association stays in step.
TEST(Client, AnyShapeOfSearchAnswerIsReadOrRefusedWithinTheBound) {
  ToolkitReset reset;
  const long parsedMaximum = 32L << 20;
  ASSERT_EQ(MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, parsedMaximum), MC_NORMAL_COMPLETION);
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  TestSupport::ScriptedService peer(folder.Write("deep_peer.py", kDeepPeer));
  TestSupport::LogCapture quiet;
  std::vector<std::pair<std::string, bool>> answers;
  for (const bool implicitVr : {false, true}) {
    DicomTest::ShapeWriter w(implicitVr);
    DicomTest::ShapeHead(w, "1.2.826.0.1.3680043.2.1143.154.2");
    DicomTest::PrivateBlocks(w, 0x0009, 4, 1000000, "UT", 256);
    answers.emplace_back(w.Bytes(), implicitVr);
  }
  DicomTest::ShapeGenerator shapes(154, 2u << 20);
  for (int round = 0; round < 10; ++round)
    for (const bool implicitVr : {false, true}) {
      std::string what;
      answers.emplace_back(shapes.Next(implicitVr, "1.2.826.0.1.3680043.2.1143.154.3", what), implicitVr);
    }
  Platform::ProcessMemoryFigures before;
  ASSERT_TRUE(Platform::ReadProcessMemory(before));
  TestSupport::ResetPeakResident();
  int read = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    folder.Write("answer.bin", answers[i].first);
    const int association = Open(application, peer.Port(), answers[i].second ? "FILEI" : "FILEE");
    ASSERT_GE(association, 0);
    if (DICOMSCU::PingModalityWorkList(association) == 0) ++read;
    EXPECT_EQ(peer.Next(), std::vector<std::string>{"FIND"});
    EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
    EXPECT_EQ(peer.Next(), std::vector<std::string>{"ECHO"});
    EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
    EXPECT_EQ(peer.Next(), std::vector<std::string>{"RELEASE"});
  }
  EXPECT_GT(read, 0);
  Platform::ProcessMemoryFigures after;
  ASSERT_TRUE(Platform::ReadProcessMemory(after));
  const long overheadKB = (*TestSupport::SanitizerName() ? 256L : 96L) << 10;
  EXPECT_LT(long(after.peakResident / 1024) - long(before.resident / 1024), parsedMaximum / 1024 + overheadKB)
      << "KB more at the peak";
}

// A search answer of 200,000 empty items (3.2 MB) is read within the
// probe's wait: the library walks a sequence's items once. It asked DCMTK
// for each item by its number, which walks DCMTK's list from the start each
// time (an answer of 1,000,000 items kept the probe past 90 s; 200,000 take
// hours).
TEST(Client, AWorklistAnswerOfManyItemsIsReadWithinTheProbesWait) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  TestSupport::ScriptedService peer(folder.Write("deep_peer.py", kDeepPeer));
  DicomTest::ShapeWriter w(false);
  w.Element(0x0010, 0x0010, "PN", "MANY^ITEMS");
  w.Header(0x0040, 0x0100, "SQ", 0xFFFFFFFF);
  for (int i = 0; i < 200000; ++i) {
    w.Item();
    w.ItemEnd();
  }
  w.SequenceEnd();
  folder.Write("answer.bin", w.Bytes());
  DICOMSCU::SetWorkListTimeout(30);
  const int association = Open(application, peer.Port(), "FILEE");
  ASSERT_GE(association, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DICOMSCU::PingModalityWorkList(association), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(peer.Next(), std::vector<std::string>{"FIND"});
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
  EXPECT_EQ(peer.Next(), std::vector<std::string>{"RELEASE"});
  DICOMSCU::SetWorkListTimeout(0);
}

// A worklist probe whose peer never answers, or announces a 200 MB data set,
// sends 1 MB of it and stalls: the probe fails within the worklist wait as a
// whole, its association is aborted so that the close returns at once, and
// the client's next association works.
TEST(Client, AFailedWorklistProbeEndsWithinItsWaitAndAbortsItsAssociation) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  TestSupport::ScriptedService peer(folder.Write("deep_peer.py", kDeepPeer));
  TestSupport::LogCapture quiet;
  DICOMSCU::SetWorkListTimeout(2);
  for (const char* called : {"SILENT", "BIGDECL"}) {
    SCOPED_TRACE(called);
    int association = Open(application, peer.Port(), called);
    ASSERT_GE(association, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DICOMSCU::PingModalityWorkList(association), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(DICOMSCU::CloseAssociation(association), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    association = Open(application, peer.Port());
    ASSERT_GE(association, 0);
    EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
    EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
  }
  DICOMSCU::SetWorkListTimeout(0);
}

// A peer that answers an association request one byte a second: the set-up
// is given up at the reply time-out as a whole, not after each byte.
TEST(Client, AnAnswerTrickledByteByByteIsGivenUpAtTheReplyTimeOut) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  ASSERT_EQ(MC_Set_Int_Config_Value(ASSOC_REPLY_TIMEOUT, 2), MC_NORMAL_COMPLETION);
  TestSupport::TempFolder folder("dc-client");
  TestSupport::ScriptedService peer(folder.Write("trickle.py", R"PY(
import socket, time
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(4)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    try:
        if c.recv(65536):
            for b in b'\x02\x00\x00\x00\x00\x14' + b'\x00' * 20:
                c.sendall(bytes([b]))
                time.sleep(1)
    except OSError:
        pass
    finally:
        c.close()
)PY"));
  TestSupport::LogCapture quiet;
  const auto start = std::chrono::steady_clock::now();
  int association = -1;
  EXPECT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", peer.Port(), "SLOW", "defaultServiceList",
                                      association, 0, 0),
            -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A file whose syntax has no list of the host's is not sent, at the first
// attempt, and the log names the list the host is to define.
TEST(Client, AMissingListForAFilesSyntaxIsNamed) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::LogCapture log;
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", 1, "NOBODY", application, Sample("MR_small_RLE.dcm").c_str(),
                                     dimseStatus, nullptr, 3, 5),
            MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_TRUE(log.Contains("No service list named Dovrell_1.2.840.10008.1.2.5")) << log.Text();
  EXPECT_FALSE(log.Contains("Attempt 0.")) << log.Text();
}

// Samples of 32 bits in big endian arrive at storescp with the values DCMTK
// reads from the source, whatever syntax storescp prefers: converted (default,
// +xr, +xa) or sent as they are (+xb). In big endian a 32-bit cell is its low
// 16-bit word then its high one, each word's bytes swapped (the standard's
// order for OW pixel data, DCMTK's): so dcmconv's big-endian copy of
// rtdose_1frame.dcm holds 1,249,000 and the rest, and pydicom's own
// big-endian RT Dose files, written with whole cells reversed, hold
// 250,085,395 and the rest as DCMTK reads them (pydicom reads them back as
// 1,249,000: its reading is not the judge here).
TEST(Client, WideBigEndianSamplesArriveWithTheirValues) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  TestSupport::LogCapture quiet;
  const std::string dcmtkBig = folder / "rtdose_1frame_tb.dcm";
  ASSERT_EQ(DicomTest::RunProgram({"dcmconv", "+tb", Sample("rtdose_1frame.dcm"), dcmtkBig}).exitCode, 0);
  ASSERT_EQ(DicomTest::DcmtkFirstCells(DicomTest::DcmtkPixelBytes(dcmtkBig)).substr(0, 8), "1249000 ");
  for (const char* preference : {"", "+xr", "+xa", "+xb"}) {
    const std::string received = folder.Mkdir(std::string("received") + preference);
    StoreScp scp(received, preference);
    for (const std::string& sample : {Sample("rtdose_expb.dcm"), Sample("rtdose_expb_1frame.dcm"), dcmtkBig}) {
      SCOPED_TRACE(sample + " at storescp " + preference);
      unsigned dimseStatus = 0xFFFF;
      ASSERT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, sample.c_str(),
                                         dimseStatus, nullptr, 0, 0),
                MC_NORMAL_COMPLETION);
      const std::vector<std::string> files = RegularFiles(received);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(DicomTest::DcmtkPixelsCompared(sample, files[0]), "equal");
      std::filesystem::remove(files[0]);
    }
  }
}

// RLE-coded samples of 32 bits (pydicom's RT Dose files) sent to a peer that
// takes explicit VR big endian arrive with the values DCMTK decodes from the
// source, as DCMTK reads the big-endian arrival (each cell's low word first).
TEST(Client, WideRleSamplesArriveInBigEndianWithTheirValues) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  ASSERT_TRUE(DefineSendList(kRleUid, {UID_BigEndianExplicitTransferSyntax}));
  TestSupport::TempFolder folder("dc-client");
  TestSupport::LogCapture quiet;
  const std::string received = folder.Mkdir("received");
  StoreScp scp(received, "+xb");
  for (const char* sample : {"rtdose_rle.dcm", "rtdose_rle_1frame.dcm"}) {
    SCOPED_TRACE(sample);
    unsigned dimseStatus = 0xFFFF;
    ASSERT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, Sample(sample).c_str(),
                                       dimseStatus, nullptr, 0, 0),
              MC_NORMAL_COMPLETION);
    EXPECT_EQ(dimseStatus, 0u);
    const std::vector<std::string> files = RegularFiles(received);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(TransferSyntaxOf(files[0]), UID_BigEndianExplicitTransferSyntax);
    EXPECT_EQ(DicomTest::DcmtkPixelsCompared(Sample(sample), files[0]), "equal");
    std::filesystem::remove(files[0]);
  }
}

// A host's list of one service per storage class (and Verification, last)
// needs more presentation contexts than one association request holds (two
// a class: its syntax, and the uncompressed ones together). The services
// left out of a request that asks for no class are logged once, a count and
// then a line each. A file of such a class goes through on the association
// SendPart10File opens for it (its class proposed first); on an association
// opened for no class it is refused with an error naming the class and the
// list, not sent on a context that was never proposed; C-ECHO works on both.
TEST(Client, ServicesPastTheContextsOfARequestAreSentWhenAskedFor) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  dicomkit::TransferSyntaxList syntaxes;
  syntaxes.name = "Send_jpeg_many";
  syntaxes.transferSyntaxes = {kJpegBaselineUid, UID_LittleEndianExplicitTransferSyntax};
  dicomkit::SOPServiceList services;
  services.name = std::string("Dovrell_") + kJpegBaselineUid;
  for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs && services.services.size() < 70; ++i) {
    if (strcmp(dcmAllStorageSOPClassUIDs[i], UID_SecondaryCaptureImageStorage) == 0) continue;
    dicomkit::SOPServiceEntry entry;
    entry.serviceName = "MANY_" + std::to_string(i);
    entry.sopClassUid = dcmAllStorageSOPClassUIDs[i];
    entry.syntaxListName = syntaxes.name;
    services.services.push_back(entry);
  }
  dicomkit::SOPServiceEntry last;  // contexts 141 and 142
  last.serviceName = "MANY_SECONDARY_CAPTURE";
  last.sopClassUid = UID_SecondaryCaptureImageStorage;
  last.syntaxListName = syntaxes.name;
  services.services.push_back(last);
  dicomkit::SOPServiceEntry echo;  // contexts 143 and 144 in list order
  echo.serviceName = "STANDARD_ECHO";
  echo.sopClassUid = UID_VerificationSOPClass;
  echo.syntaxListName = syntaxes.name;
  services.services.push_back(echo);
  ASSERT_EQ(dicomkit::instance()->InitSOPServiceList({services}, {syntaxes}), MC_NORMAL_COMPLETION);
  TestSupport::TempFolder folder("dc-client");
  const std::string received = folder.Mkdir("received");
  StoreScp scp(received, "+xy");
  TestSupport::LogCapture log;
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application,
                                     Sample("SC_rgb_jpeg_dcmtk.dcm").c_str(), dimseStatus, nullptr, 0, 0),
            MC_NORMAL_COMPLETION);
  EXPECT_EQ(dimseStatus, 0u);
  ASSERT_EQ(RegularFiles(received).size(), 1u);
  std::filesystem::remove(RegularFiles(received)[0]);
  EXPECT_TRUE(log.Contains("service list " + services.name +
                           " needs 144 presentation contexts and an association proposes at most 128; 8 of its "
                           "services are proposed only on an association opened for their classes:\n"))
      << log.Text();
  // Verification is proposed before the storage classes; the last seven of
  // them and Secondary Capture are left out, a line each.
  EXPECT_TRUE(log.Contains("service list " + services.name + ": MANY_SECONDARY_CAPTURE (" +
                           UID_SecondaryCaptureImageStorage + ") left out\n"))
      << log.Text();
  EXPECT_FALSE(log.Contains("STANDARD_ECHO (")) << log.Text();

  int association = -1;
  ASSERT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", scp.Port(), "STORESCP", services.name.c_str(),
                                      association, 0, 0),
            0);
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  EXPECT_EQ(DICOMSCU::SendPart10File(association, application, Sample("SC_rgb_jpeg_dcmtk.dcm").c_str(), dimseStatus,
                                     nullptr),
            MC_INVALID_SERVICE_LIST_NAME);
  EXPECT_TRUE(log.Contains(std::string(UID_SecondaryCaptureImageStorage) +
                           " (service MANY_SECONDARY_CAPTURE) was not proposed"))
      << log.Text();
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
  EXPECT_TRUE(RegularFiles(received).empty());

  // Opened for the class, the association proposes it, and Verification.
  ASSERT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", scp.Port(), "STORESCP", services.name.c_str(),
                                      {UID_SecondaryCaptureImageStorage}, association, 0, 0),
            0);
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  EXPECT_EQ(DICOMSCU::SendPart10File(association, application, Sample("SC_rgb_jpeg_dcmtk.dcm").c_str(), dimseStatus,
                                     nullptr),
            MC_NORMAL_COMPLETION);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
  EXPECT_EQ(RegularFiles(received).size(), 1u);
}

// The built-in default list names every storage class DCMTK knows (more
// contexts than one request holds): real files of classes past the 128th
// context, a Segmentation and a 12-lead ECG, go through on the association
// SendPart10File opens for each, and C-ECHO works on an association of that
// list opened for no class.
TEST(Client, DefaultListSendsClassesPastTheContextsOfARequest) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-client");
  const std::string received = folder.Mkdir("received");
  StoreScp scp(received, "");
  TestSupport::LogCapture log;
  for (const char* sample : {"liver_1frame.dcm", "waveform_ecg.dcm"}) {
    SCOPED_TRACE(sample);
    unsigned dimseStatus = 0xFFFF;
    EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, Sample(sample).c_str(),
                                       dimseStatus, nullptr, 0, 0),
              MC_NORMAL_COMPLETION)
        << log.Text();
    EXPECT_EQ(dimseStatus, 0u);
  }
  EXPECT_EQ(RegularFiles(received).size(), 2u);
  int association = -1;
  ASSERT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", scp.Port(), "STORESCP", "defaultServiceList",
                                      association, 0, 0),
            0);
  EXPECT_EQ(DICOMSCU::PingDicomServer(association), 0);
  EXPECT_EQ(DICOMSCU::CloseAssociation(association), 0);
}

namespace client_replaced {

// An RLE file of 300 frames, a fragment of 8 KiB each (longer than what the
// parse reads: each is read from the file when it is sent), every fragment's
// bytes drawn from `seed`.
std::string ManyFragments(const std::string& path, unsigned seed) {
  DcmFileFormat format;
  DcmDataset* data = format.getDataset();
  data->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  data->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.77.1");
  data->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.77.2");
  data->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.77.3");
  data->putAndInsertString(DCM_Modality, "OT");
  data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  data->putAndInsertString(DCM_NumberOfFrames, "300");
  data->putAndInsertUint16(DCM_Rows, 128);
  data->putAndInsertUint16(DCM_Columns, 128);
  data->putAndInsertUint16(DCM_BitsAllocated, 8);
  data->putAndInsertUint16(DCM_BitsStored, 8);
  data->putAndInsertUint16(DCM_HighBit, 7);
  data->putAndInsertUint16(DCM_PixelRepresentation, 0);
  DcmPixelSequence* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
  sequence->insert(new DcmPixelItem(DCM_PixelItemTag));  // an empty offset table
  std::vector<Uint8> fragment(8192);
  for (int frame = 0; frame < 300; ++frame) {
    for (size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<Uint8>((i * 2654435761u >> 9) + frame + seed);
    DcmPixelItem* item = new DcmPixelItem(DCM_PixelItemTag);
    item->putUint8Array(fragment.data(), static_cast<unsigned long>(fragment.size()));
    sequence->insert(item);
  }
  DcmPixelData* pixels = new DcmPixelData(DCM_PixelData);
  pixels->putOriginalRepresentation(EXS_RLELossless, nullptr, sequence);
  data->insert(pixels);
  if (format.saveFile(path.c_str(), EXS_RLELossless).bad()) return std::string();
  return path;
}

// Puts another file where the one being sent was, once it was opened and
// parsed: at its name (the file opened left as it was), or copied over its
// bytes (same length).
class ReplacingEditor : public SCUStreamEditor {
 public:
  ReplacingEditor(std::string other, std::string path, bool copy)
      : other_(std::move(other)), path_(std::move(path)), copy_(copy) {}
  void Edit(int) override {
    replaced_ = copy_ ? DicomTest::RunProgram({"cp", other_, path_}).exitCode == 0
                      : DicomTest::PutInItsPlace(other_, path_);
  }
  bool replaced_ = false;

 private:
  std::string other_;
  std::string path_;
  bool copy_;
};

// An encapsulated file of 300 fragments, each read from the file as it is
// sent: another file of the same layout put at its name after it was
// opened leaves the file opened to be sent whole; copied over its bytes, the
// send is refused by name and nothing arrives. Both went out with success as
// a mix of the two files' fragments.
TEST(Client, FragmentsOfAFileReplacedAfterItWasOpenedAreTheFilesOwnOrRefused) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  ASSERT_TRUE(DefineSendList(kRleUid));
  TestSupport::TempFolder folder("dc-client");
  TestSupport::LogCapture log;
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied over" : "put at its name");
    const std::string received = folder.Mkdir(copy ? "received-copied" : "received-renamed");
    const std::string sent = folder.Mkdir(copy ? "sent-copied" : "sent-renamed");
    StoreScp scp(received, "+xr");
    const std::string file = ManyFragments(sent + "/fragments.dcm", 0);
    const std::string other = ManyFragments(folder / "other.dcm", 1);
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(std::filesystem::file_size(file), std::filesystem::file_size(other));
    ASSERT_TRUE(WrittenAnHourAgo(file)) << file;
    const std::string fragments = Fragments(file);
    ASSERT_EQ(fragments.size(), 300u * 8192u);
    ASSERT_NE(Fragments(other), fragments);
    ReplacingEditor editor(other, file, copy);
    log.Clear();
    unsigned dimseStatus = 0xFFFF;
    const int status = DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(),
                                                dimseStatus, &editor, 0, 0);
    EXPECT_TRUE(editor.replaced_);
    if (copy) {
      EXPECT_NE(status, MC_NORMAL_COMPLETION);
      EXPECT_TRUE(log.Contains(file + " changed since it was opened")) << log.Text();
      EXPECT_TRUE(RegularFiles(received).empty());
      continue;
    }
    EXPECT_EQ(status, MC_NORMAL_COMPLETION);
    const std::vector<std::string> files = RegularFiles(received);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(Fragments(files[0]) == fragments);  // not EXPECT_EQ: 2.4 MB of output on failure
  }
}

}  // namespace client_replaced
