// Test helpers of the DICOM library: the sample files of Debian's
// python3-pydicom, outside programs started in the background, and a free
// port on 127.0.0.1 for outside programs; temporary folders and programs run to their end come
// from the shared test kit.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dicomkit/dicomkit.h"
#include "platform/Process.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/Samples.h"
#include "platform/testing/TestKit.h"

namespace DicomTest {

// A byte sink of MC_Message_To_Stream: appends what it is handed to the
// std::string its user data points at.
inline MC_STATUS AppendStreamed(int, void* user, int size, void* data, int, int) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  return MC_NORMAL_COMPLETION;
}

// The descriptors of this process that hold a spill file made under `folder`
// (a file without a name in it, or one whose name in a private folder there
// was removed).
inline std::vector<int> SpillFiles(const std::string& folder) {
  const std::string deleted = " (deleted)";
  std::vector<int> found;
  for (const auto& open : TestSupport::OpenDescriptors(getpid()))
    if (open.second.compare(0, folder.size() + 1, folder + "/") == 0 && open.second.size() > deleted.size() &&
        open.second.compare(open.second.size() - deleted.size(), deleted.size(), deleted) == 0)
      found.push_back(open.first);
  return found;
}

// The host's service list for files in the syntax `uid`: that syntax and the
// uncompressed ones (the little-endian ones, or `uncompressed`), for the
// storage classes of the samples, under the service names every such list
// shares. False when the toolkit refused it.
inline bool DefineSendList(const std::string& uid,
                           const std::vector<std::string>& uncompressed = {UID_LittleEndianExplicitTransferSyntax,
                                                                           UID_LittleEndianImplicitTransferSyntax}) {
  dicomkit::TransferSyntaxList syntaxes;
  syntaxes.name = "Send_" + uid;
  syntaxes.transferSyntaxes = {uid};
  syntaxes.transferSyntaxes.insert(syntaxes.transferSyntaxes.end(), uncompressed.begin(), uncompressed.end());
  dicomkit::SOPServiceList services;
  services.name = "Dovrell_" + uid;
  const char* const classes[] = {UID_MRImageStorage, UID_CTImageStorage, UID_SecondaryCaptureImageStorage,
                                 UID_RTDoseStorage};
  for (const char* sopClass : classes) {
    char service[128];
    if (MC_Get_MergeCOM_Service(sopClass, service, sizeof service) != MC_NORMAL_COMPLETION) return false;
    dicomkit::SOPServiceEntry entry;
    entry.serviceName = service;
    entry.sopClassUid = sopClass;
    entry.syntaxListName = syntaxes.name;
    services.services.push_back(entry);
  }
  return dicomkit::instance()->InitSOPServiceList({services}, {syntaxes}) == MC_NORMAL_COMPLETION;
}

inline std::string SampleDir() { return TestSupport::PydicomSamples(); }
inline std::string Sample(const std::string& name) { return SampleDir() + "/" + name; }

inline bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The regular files in `folder` (what a store server wrote there), in no
// particular order.
inline std::vector<std::string> RegularFiles(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  return files;
}

// Dates a file's last data change an hour back: a later rewrite or copy over
// it then moves that time whatever the grain of the file system's clock.
// False when the date cannot be set.
inline bool WrittenAnHourAgo(const std::string& file) {
  const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  return utimensat(AT_FDCWD, file.c_str(), hourAgo, 0) == 0;
}

// Puts `other` at `path` and leaves the file `path` named untouched, its
// names and change time as they were: the folder that holds it is moved
// aside (its name with ".aside" added) and made again to take `other`.
// (Renamed over the name, the file would lose its name, which moves its
// change time.) False when a step failed.
inline bool PutInItsPlace(const std::string& other, const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const std::string aside = folder.string() + ".aside";
  return rename(folder.c_str(), aside.c_str()) == 0 && mkdir(folder.c_str(), 0700) == 0 &&
         rename(other.c_str(), path.c_str()) == 0;
}

struct ProgramResult {
  int exitCode = -1;  // -1: did not end by itself within the time limit (killed)
  std::string output;  // standard output and standard error together
};

// Starts a program in the background, its standard output and error captured
// together; Finish(ms) waits for its end and kills it (with its process
// group) at the limit. It ends with the test process however that ends.
inline Platform::Process Start(const std::vector<std::string>& argv,
                               Platform::ProcessSpec::Output output = Platform::ProcessSpec::Output::Capture) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.output = output;
  return TestSupport::StartBesideTest(spec);
}

inline ProgramResult RunProgram(const std::vector<std::string>& argv, double seconds = 30) {
  const Platform::ProcessResult run = TestSupport::Run(argv, static_cast<int>(seconds * 1000));
  ProgramResult result;
  result.output = run.output;
  if (run.exited)
    result.exitCode = run.exitCode;
  else if (run.signal != 0 && !run.timedOut)
    result.exitCode = 128 + run.signal;
  return result;
}

// What pydicom says of the pixels of `path` against those of `expected`:
// "equal" when both decode to the same array (native, RLE; subsampled colour
// the way pydicom reads it), else its words.
inline std::string PydicomPixelComparison(const std::string& expected, const std::string& path) {
  const ProgramResult compared = RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys, warnings, numpy, pydicom\n"
       "warnings.simplefilter('ignore')\n"
       "a, b = (pydicom.dcmread(name).pixel_array for name in sys.argv[1:3])\n"
       "print('equal' if a.shape == b.shape and numpy.array_equal(a, b) else 'shapes %s %s differ' % (a.shape, b.shape)"
       " if a.shape != b.shape else '%d values differ' % int((a != b).sum()))\n",
       expected, path},
      60);
  std::string text = compared.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // its verdict, the last line
  return compared.exitCode == 0 ? text : "pydicom fails: " + compared.output;
}

// A port nobody listens on at the moment, for a peer that must be told one
// (the kit's probe).
using TestSupport::FreePort;

// The toolkit's configuration values, taken when the object is made and put
// back when it goes. They are process state that outlives a library session
// (values set before the first initialization must count, so a release
// keeps them): a test that changes them, such as a server with its large
// data in a temporary folder of its own, leaves them as it found them for
// the tests after it in the same process.
class ToolkitConfiguration {
 public:
  ToolkitConfiguration() {
    MC_Get_String_Config_Value(TEMP_FILE_DIRECTORY, sizeof tempDirectory_, tempDirectory_);
    MC_Get_String_Config_Value(LARGE_DATA_STORE, sizeof largeDataStore_, largeDataStore_);
    MC_Get_Int_Config_Value(LARGE_DATA_SIZE, &largeDataSize_);
    MC_Get_Int_Config_Value(TCPIP_LISTEN_PORT, &listenPort_);
    MC_Get_Int_Config_Value(ASSOC_REPLY_TIMEOUT, &replyTimeout_);
    MC_Get_Int_Config_Value(INACTIVITY_TIMEOUT, &inactivityTimeout_);
    MC_Get_Long_Config_Value(PDU_MAXIMUM_LENGTH, &maximumPdu_);
    MC_Get_Long_Config_Value(CALLBACK_MIN_DATA_SIZE, &callbackMinimum_);
    MC_Get_Long_Config_Value(RECEIVE_MEMORY_TOTAL, &receiveMemoryTotal_);
    MC_Get_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, &receiveParsedMaximum_);
  }
  ~ToolkitConfiguration() {
    MC_Set_String_Config_Value(TEMP_FILE_DIRECTORY, tempDirectory_);
    MC_Set_String_Config_Value(LARGE_DATA_STORE, largeDataStore_);
    MC_Set_Int_Config_Value(LARGE_DATA_SIZE, largeDataSize_);
    MC_Set_Int_Config_Value(TCPIP_LISTEN_PORT, listenPort_);
    MC_Set_Int_Config_Value(ASSOC_REPLY_TIMEOUT, replyTimeout_);
    MC_Set_Int_Config_Value(INACTIVITY_TIMEOUT, inactivityTimeout_);
    MC_Set_Long_Config_Value(PDU_MAXIMUM_LENGTH, maximumPdu_);
    MC_Set_Long_Config_Value(CALLBACK_MIN_DATA_SIZE, callbackMinimum_);
    MC_Set_Long_Config_Value(RECEIVE_MEMORY_TOTAL, receiveMemoryTotal_);
    MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, receiveParsedMaximum_);
  }
  ToolkitConfiguration(const ToolkitConfiguration&) = delete;
  ToolkitConfiguration& operator=(const ToolkitConfiguration&) = delete;

 private:
  char tempDirectory_[4096] = "";
  char largeDataStore_[16] = "MEM";
  int largeDataSize_ = 0;
  int listenPort_ = 0;
  int replyTimeout_ = 0;
  int inactivityTimeout_ = 0;
  long maximumPdu_ = 0;
  long callbackMinimum_ = 0;
  long receiveMemoryTotal_ = 0;
  long receiveParsedMaximum_ = 0;
};

// Whether the pixels pydicom reads from two files are equal; "equal", or
// what differs.
inline std::string PydicomPixelsCompared(const std::string& expected, const std::string& actual) {
  const ProgramResult compared = RunProgram(
      {TestSupport::Python3(), "-c",
       "import sys, pydicom\n"
       "a = pydicom.dcmread(sys.argv[1]).pixel_array\n"
       "b = pydicom.dcmread(sys.argv[2]).pixel_array\n"
       "same = a.shape == b.shape and (a == b).all()\n"
       "print('equal' if same else 'differ: %s %s %s' % (a.shape, a.flatten()[:4], b.flatten()[:4]))\n",
       expected, actual},
      60);
  return compared.output.substr(0, compared.output.find_last_not_of('\n') + 1);
}

// The pixel values DCMTK reads from a file (decoded from RLE where the file
// holds it so), as the bytes of explicit VR little endian: OW words each in
// little endian, so a 32-bit cell is its low word then its high word. DCMTK
// orders the words of a big-endian value as the standard does (each 2-byte
// word swapped, the words in the order they stand); pydicom reverses whole
// 32-bit cells instead. Empty when the file has no readable pixel data.
inline std::string DcmtkPixelBytes(const std::string& path) {
  DcmRLEDecoderRegistration::registerCodecs();
  DcmFileFormat format;
  if (format.loadFile(path.c_str()).bad()) return std::string();
  DcmDataset* data = format.getDataset();
  if (data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return std::string();
  DcmElement* pixels = nullptr;
  if (data->findAndGetElement(DCM_PixelData, pixels).bad() || !pixels || pixels->getLength() == 0)
    return std::string();
  std::string bytes(pixels->getLength(), '\0');
  if (pixels->getPartialValue(&bytes[0], 0, pixels->getLength(), nullptr, EBO_LittleEndian).bad()) return std::string();
  return bytes;
}

// The first 32-bit cells DCMTK reads from a file, for a message.
inline std::string DcmtkFirstCells(const std::string& bytes) {
  std::string text;
  for (size_t at = 0; at + 4 <= bytes.size() && at < 16; at += 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    text += (at ? " " : "") + std::to_string(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  }
  return text;
}

// Whether DCMTK reads the same pixel values from two files: "equal", or what
// differs.
inline std::string DcmtkPixelsCompared(const std::string& expected, const std::string& actual) {
  const std::string a = DcmtkPixelBytes(expected), b = DcmtkPixelBytes(actual);
  if (a.empty() || b.empty()) return a.empty() ? "no pixels read from " + expected : "no pixels read from " + actual;
  if (a == b) return "equal";
  return "differ: " + std::to_string(a.size()) + " bytes, first cells " + DcmtkFirstCells(a) + "; " +
         std::to_string(b.size()) + " bytes, first cells " + DcmtkFirstCells(b);
}

// A multi-frame secondary-capture file: 8-bit frames of 1024 x 1024 with a
// distinct pattern each, as many as make `pixelBytes`, and an attribute
// after the pixel data.
inline std::string MultiFrame(const std::string& path, size_t pixelBytes) {
  DcmFileFormat format;
  DcmDataset* data = format.getDataset();
  data->putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
  data->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.76.1");
  data->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.76.2");
  data->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.76.3");
  data->putAndInsertString(DCM_Modality, "OT");
  data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  const size_t frame = 1024 * 1024;
  const size_t frames = pixelBytes / frame;
  data->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
  data->putAndInsertUint16(DCM_Rows, 1024);
  data->putAndInsertUint16(DCM_Columns, 1024);
  data->putAndInsertUint16(DCM_BitsAllocated, 8);
  data->putAndInsertUint16(DCM_BitsStored, 8);
  data->putAndInsertUint16(DCM_HighBit, 7);
  data->putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::vector<Uint8> pixels(frames * frame);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint8>((i * 2654435761u >> 11) + i / frame);
  data->putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  data->putAndInsertString(DcmTag(0xFFFA, 0xFFFA, EVR_OB), "");
  if (format.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) return std::string();
  return path;
}

// Releases the library's singleton and the toolkit after each test, and puts
// back the configuration the test found.
// A CT object of ten 256 x 256 frames of 8-bit noise, explicit VR little
// endian, into `path`: compressed with DCMTK's tools, its fragments are
// larger than the blocks a writer hands over at a time.
inline bool WriteNoiseFrames(const std::string& path) {
  DcmFileFormat format;
  if (format.loadFile(Sample("CT_small.dcm").c_str()).bad()) return false;
  DcmDataset* data = format.getDataset();
  data->putAndInsertUint16(DCM_Rows, 256);
  data->putAndInsertUint16(DCM_Columns, 256);
  data->putAndInsertUint16(DCM_BitsAllocated, 8);
  data->putAndInsertUint16(DCM_BitsStored, 8);
  data->putAndInsertUint16(DCM_HighBit, 7);
  data->putAndInsertString(DCM_NumberOfFrames, "10");
  std::vector<Uint8> pixels(256 * 256 * 10);
  uint32_t noise = 12345;
  for (Uint8& pixel : pixels) pixel = static_cast<Uint8>((noise = noise * 1103515245u + 12345u) >> 24);
  data->putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
  return format.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

struct ToolkitReset {
  ~ToolkitReset() {
    dicomkit::Release();
    MC_Library_Release();
  }
  ToolkitConfiguration configuration;
};

// The library listening for "CALPENO_SCP" on a port the system picks;
// answers that port. It listens from the first wait for an association: one
// that ends at once opens the port here, before any peer is started (a peer
// that came first was refused).
inline int StartLibrary() {
  dicomkit* kit = dicomkit::instance();
  if (!kit) return 0;
  kit->SetSCPPort(0);
  kit->RegisterAETitle("CALPENO_SCP", false);
  int applicationId = 0, associationId = 0;
  if (MC_Wait_For_Association("Global_SCP_Service_List", 0, &applicationId, &associationId) != MC_TIMEOUT) return 0;
  int port = 0;
  MC_Get_Int_Config_Value(TCPIP_LISTEN_PORT, &port);
  return port;
}

// The association layer of the DICOM peers that tests write in Python
// without a DICOM library (TestSupport::ScriptedService runs them): a peer's
// script is this text followed by its own serve(c), which handles one
// association, and a call of serve_forever(serve, backlog, timeout), which
// listens on 127.0.0.1, prints the port and serves each association on a
// thread of its own (a stalled one holds up no other).
//   accept(c, rq, prefer=ILE)
//                   accepts every proposed context, in `prefer` (implicit
//                   VR little endian unless said) where proposed, else its
//                   first syntax; answers {context id: syntax}
//   message(c)      the next message as (context id, command bytes) once its
//                   data set, if any, has arrived (its bytes are dropped);
//                   'RELEASE' (answered) or 'ABORT' at the end
//   fields(command) {element: value} of a command's group 0000
//   respond(c, pc, sop, field, mid, status, data, step)
//                   a response (data None: none follows; b'': one is
//                   announced and left to the caller), in PDVs of `step`
inline const char* const kPythonPeerAssociation = R"PY(
import socket, struct, sys, threading, time, zlib
ILE = b'1.2.840.10008.1.2'
ELE = b'1.2.840.10008.1.2.1'

def exact(c, n):
    b = bytearray()
    while len(b) < n:
        d = c.recv(min(n - len(b), 1 << 20))
        if not d:
            raise EOFError
        b += d
    return bytes(b)

def pdu(c):
    h = exact(c, 6)
    return h[0], exact(c, struct.unpack('>I', h[2:6])[0])

def items(body):
    i = 0
    while i + 4 <= len(body):
        l = struct.unpack('>H', body[i + 2:i + 4])[0]
        yield body[i], body[i + 4:i + 4 + l]
        i += 4 + l

def accept(c, rq, prefer=ILE, force=None):
    contexts, out = {}, b''
    for t, v in items(rq[68:]):
        if t != 0x20:
            continue
        syntaxes = [sv.rstrip(b'\0') for st, sv in items(v[4:]) if st == 0x40]
        ts = force or (prefer if prefer in syntaxes else syntaxes[0])
        contexts[v[0]] = ts
        sub = struct.pack('>BBH', 0x40, 0, len(ts)) + ts
        out += struct.pack('>BBH', 0x21, 0, 4 + len(sub)) + bytes([v[0], 0, 0, 0]) + sub
    app = b'1.2.840.10008.3.1.1.1'
    implementation = b'1.2.826.0.1.3680043.2.1143.9'
    user = struct.pack('>BBHI', 0x51, 0, 4, 16384) + struct.pack('>BBH', 0x52, 0, len(implementation)) + implementation
    body = (struct.pack('>HH', 1, 0) + rq[4:36] + b'\0' * 32 + struct.pack('>BBH', 0x10, 0, len(app)) + app +
            out + struct.pack('>BBH', 0x50, 0, len(user)) + user)
    c.sendall(struct.pack('>BBI', 2, 0, len(body)) + body)
    return contexts

def fields(command):
    e, i = {}, 0
    while i + 8 <= len(command):
        g, el, l = struct.unpack('<HHI', command[i:i + 8])
        e[el] = command[i + 8:i + 8 + l]
        i += 8 + l
    return e

def message(c):
    command = b''
    while True:
        t, body = pdu(c)
        if t == 5:
            c.sendall(struct.pack('>BBI', 6, 0, 4) + b'\0' * 4)
            return 'RELEASE'
        if t != 4:
            return 'ABORT'
        i = 0
        while i < len(body):
            l = struct.unpack('>I', body[i:i + 4])[0]
            pc, mch = body[i + 4], body[i + 5]
            if mch & 1:
                command += body[i + 6:i + 4 + l]
            i += 4 + l
            if mch & 2 and (not mch & 1 or fields(command).get(0x0800) == struct.pack('<H', 0x0101)):
                return pc, command

def send(c, pc, payload, is_command, step=8000):
    for off in range(0, len(payload), step):
        part = payload[off:off + step]
        mch = (1 if is_command else 0) | (2 if off + step >= len(payload) else 0)
        pdv = struct.pack('>I', len(part) + 2) + bytes([pc, mch]) + part
        c.sendall(struct.pack('>BBI', 4, 0, len(pdv)) + pdv)

def respond(c, pc, sop, field, mid, status, data, step=8000):
    us = lambda x: struct.pack('<H', x)
    sop = sop + b'\0' * (len(sop) & 1)
    body = b''.join(struct.pack('<HHI', 0, el, len(v)) + v for el, v in
                    [(0x0002, sop), (0x0100, us(field)), (0x0120, us(mid)),
                     (0x0800, us(0x0101 if data is None else 0x0000)), (0x0900, us(status))])
    send(c, pc, struct.pack('<HHII', 0, 0, 4, len(body)) + body, True, step)
    if data:
        send(c, pc, data, False, step)

def serve_forever(serve, backlog, timeout):
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(backlog)
    print(s.getsockname()[1], flush=True)
    while True:
        c, _ = s.accept()
        c.settimeout(timeout)
        threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

}  // namespace DicomTest
