// The DICOM server against peers that misbehave: data sets nested deep
// enough to exhaust a stack, a peer that sends its association request a
// byte at a time, more idle associations than the process has descriptors,
// requests for services nobody serves. Servers that may die of the input
// run in a child process (this binary in the role "hostile-peer-server"); the
// others in the test process.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dirent.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <zlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/Toolkit/Internals/DataSetReception.h"
#include "dicomkit/tests/MessageShapes.h"
#include "dicomkit/tests/ServerTestSupport.h"
#include "platform/Files.h"
#include "platform/MemoryFigures.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/Peer.h"

using namespace DicomTest;

namespace {

const char* const kRolePort = "CALPENO_DICOM_ROLE_PORT";
const char* const kRoleFolder = "CALPENO_DICOM_ROLE_FOLDER";
const char* const kRoleStop = "CALPENO_DICOM_ROLE_STOP";
const char* const kRoleTimeout = "CALPENO_DICOM_ROLE_REPLY_TIMEOUT";
const char* const kRoleInMemory = "CALPENO_DICOM_ROLE_IN_MEMORY";
const char* const kRoleParsedMaximum = "CALPENO_DICOM_ROLE_PARSED_MAXIMUM";
const char* const kRoleSpillTotal = "CALPENO_DICOM_ROLE_SPILL_TOTAL";

size_t CountFiles(const std::string& folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

std::string Self() { return Platform::ExecutablePath(); }

// A DICOM server in a child process: store handler for CT, echo handler;
// `prefix` runs before it (prlimit, for instance).
class ServerChild {
 public:
  // The child listens on a port the system picks and, once it listens,
  // writes the port to a file here.
  // `inMemory`: the default large-data store (data sets in memory up to
  // 32 MB) in place of the spilling one the test server sets.
  // `parsedMaximum`: the server's RECEIVE_PARSED_MAXIMUM when not 0;
  // `spillTotal` its SPILL_FOLDER_TOTAL when not 0.
  ServerChild(const std::vector<std::string>& prefix, int replyTimeout = 0, bool inMemory = false,
              long parsedMaximum = 0, long spillTotal = 0) {
    std::vector<std::string> variables = {std::string(kRolePort) + "=" + (out_ / "port"),
                                          std::string(kRoleFolder) + "=" + out_.path(),
                                          std::string(kRoleStop) + "=" + (out_ / "stop")};
    if (replyTimeout > 0) variables.push_back(std::string(kRoleTimeout) + "=" + std::to_string(replyTimeout));
    if (inMemory) variables.push_back(std::string(kRoleInMemory) + "=1");
    if (parsedMaximum > 0) variables.push_back(std::string(kRoleParsedMaximum) + "=" + std::to_string(parsedMaximum));
    if (spillTotal > 0) variables.push_back(std::string(kRoleSpillTotal) + "=" + std::to_string(spillTotal));
    // The program by its path: a prefix such as prlimit runs it.
    Platform::ProcessSpec spec = TestSupport::RoleSpec("hostile-peer-server", variables, Self());
    spec.argv.insert(spec.argv.begin(), prefix.begin(), prefix.end());
    spec.outputLimit = 1 << 20;
    process_.reset(new Platform::Process(spec));
    TestSupport::WaitUntil([this] { return (port_ = atoi(TestSupport::ReadFile(out_ / "port").c_str())) > 0; }, 20000);
  }
  int Port() const { return port_; }
  pid_t Pid() const { return process_->Pid(); }
  std::string Folder() const { return out_ / "stored"; }
  // Asks the server to end and waits for it.
  Platform::ProcessResult Stop() {
    fclose(fopen((out_ / "stop").c_str(), "w"));
    return process_->Finish(60000);
  }

 private:
  TestSupport::TempFolder out_;
  int port_ = 0;
  std::unique_ptr<Platform::Process> process_;
};

int ConnectLoopback(int port) {
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(peer);
    return -1;
  }
  return peer;
}

// The association request PDU that echoscu sends, caught on a socket of our own.
std::string EchoscuAssociationRequest() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return "";
  }
  Platform::Process echo = Start({"echoscu", "-ta", "2", "-aec", "CALPENO_SCP", "127.0.0.1",
                                  std::to_string(ntohs(address.sin_port))});
  std::string pdu;
  pollfd entry = {listener, POLLIN, 0};
  if (poll(&entry, 1, 10000) == 1) {
    const int peer = accept(listener, nullptr, nullptr);
    timeval wait = {5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    size_t expected = 6;
    while (pdu.size() < expected) {
      const ssize_t got = recv(peer, buffer, std::min(sizeof buffer, expected - pdu.size()), 0);
      if (got <= 0) break;
      pdu.append(buffer, static_cast<size_t>(got));
      if (pdu.size() == 6) {
        const auto* h = reinterpret_cast<const unsigned char*>(pdu.data());
        expected = 6 + (size_t{h[2]} << 24 | size_t{h[3]} << 16 | size_t{h[4]} << 8 | h[5]);
      }
    }
    close(peer);
  }
  close(listener);
  echo.Finish(10000);
  return pdu;
}

// A data set in explicit VR little endian: CT_small with a new instance UID
// and `depth` sequences nested at its end (each the only element of its
// parent's item), the nesting written by hand so that no stack is needed here.
std::string NestedDataSet(int depth, std::string& instanceUid) {
  DcmFileFormat format;
  if (format.loadFile(Sample("CT_small.dcm").c_str()).bad()) return "";
  char uid[100];
  instanceUid = dcmGenerateUniqueIdentifier(uid);
  DcmDataset* data = format.getDataset();
  data->putAndInsertString(DCM_SOPInstanceUID, instanceUid.c_str());
  data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
  TestSupport::TempFolder folder;
  const std::string path = folder / "dataset";
  if (data->saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) return "";
  std::string bytes = TestSupport::ReadFile(path);
  // (FFFA,FFFA) sorts after every other tag: appending keeps the order.
  static const unsigned char kSequence[] = {0xFA, 0xFF, 0xFA, 0xFF, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  static const unsigned char kItem[] = {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF};
  static const unsigned char kItemEnd[] = {0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0};
  static const unsigned char kSequenceEnd[] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
  for (int i = 0; i < depth; ++i) {
    bytes.append(reinterpret_cast<const char*>(kSequence), sizeof kSequence);
    bytes.append(reinterpret_cast<const char*>(kItem), sizeof kItem);
  }
  for (int i = 0; i < depth; ++i) {
    bytes.append(reinterpret_cast<const char*>(kItemEnd), sizeof kItemEnd);
    bytes.append(reinterpret_cast<const char*>(kSequenceEnd), sizeof kSequenceEnd);
  }
  return bytes;
}

// A small data set in explicit VR little endian (CT_small without its
// pixels and the attributes after them) with a new instance UID.
std::string SmallDataSet(std::string& instanceUid) {
  DcmFileFormat format;
  if (format.loadFile(Sample("CT_small.dcm").c_str()).bad()) return "";
  char uid[100];
  instanceUid = dcmGenerateUniqueIdentifier(uid);
  DcmDataset* data = format.getDataset();
  data->putAndInsertString(DCM_SOPInstanceUID, instanceUid.c_str());
  while (data->card() > 0 && data->getElement(data->card() - 1)->getGTag() >= 0x0028)
    delete data->remove(data->card() - 1);
  TestSupport::TempFolder folder;
  const std::string path = folder / "dataset";
  if (data->saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) return "";
  return TestSupport::ReadFile(path);
}

void Put16(std::string& out, uint16_t value, bool bigEndian = false) {
  const char bytes[2] = {static_cast<char>(bigEndian ? value >> 8 : value & 0xFF),
                         static_cast<char>(bigEndian ? value & 0xFF : value >> 8)};
  out.append(bytes, 2);
}
void Put32(std::string& out, uint32_t value, bool bigEndian = false) {
  if (bigEndian) {
    Put16(out, static_cast<uint16_t>(value >> 16), true);
    Put16(out, static_cast<uint16_t>(value & 0xFFFF), true);
  } else {
    Put16(out, static_cast<uint16_t>(value & 0xFFFF));
    Put16(out, static_cast<uint16_t>(value >> 16));
  }
}
std::string EvenUid(const std::string& uid) { return uid.size() % 2 ? uid + '\0' : uid; }

// Explicit VR little endian element headers, items and delimiters.
std::string LongHeader(uint16_t group, uint16_t element, const char* vr, uint32_t length) {
  std::string out;
  Put16(out, group);
  Put16(out, element);
  out.append(vr, 2);
  Put16(out, 0);
  Put32(out, length);
  return out;
}
std::string ImplicitHeader(uint16_t group, uint16_t element, uint32_t length) {
  std::string out;
  Put16(out, group);
  Put16(out, element);
  Put32(out, length);
  return out;
}
const std::string kItem = ImplicitHeader(0xFFFE, 0xE000, 0xFFFFFFFF);
const std::string kEnds = ImplicitHeader(0xFFFE, 0xE00D, 0) + ImplicitHeader(0xFFFE, 0xE0DD, 0);

// `levels` sequences coded SQ on the Pixel Data tag, each the only element
// of its parent's item; the items have defined lengths, as fragments do.
std::string PixelDataSequences(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i)
    out += LongHeader(0x7FE0, 0x0010, "SQ", 0xFFFFFFFF) + ImplicitHeader(0xFFFE, 0xE000, 28u * (levels - i - 1));
  for (int i = 0; i < levels; ++i) out += ImplicitHeader(0xFFFE, 0xE0DD, 0);
  return out;
}

// A storage peer written from the upper-layer PDU layout: one association
// proposing CT storage in explicit VR little endian, C-STOREs sent as
// P-DATA fragments, the responses' status read from their command sets.
class RawStorePeer {
 public:
  explicit RawStorePeer(int port) : socket_(ConnectLoopback(port)) {
    timeval wait = {60, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RawStorePeer() {
    if (socket_ >= 0) close(socket_);
  }

  // How long a read waits for the server (60 s unless set).
  void WaitUpTo(int seconds) {
    timeval wait = {seconds, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }

  // Each PDU goes out at once, not held for the acknowledgement of the last.
  void SendAtOnce() {
    const int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  bool Associate(const char* transferSyntax = UID_LittleEndianExplicitTransferSyntax) {
    std::string body;
    Put16(body, 1, true);  // protocol version
    Put16(body, 0, true);
    body += Padded("CALPENO_SCP") + Padded("RAWPEER");
    body.append(32, '\0');
    body += Item(0x10, "1.2.840.10008.3.1.1.1");
    std::string context("\x01\0\0\0", 4);  // presentation context 1
    context += Item(0x30, UID_CTImageStorage) + Item(0x40, transferSyntax);
    body += Item(0x20, context);
    std::string maximum;
    Put32(maximum, 16384, true);
    body += Item(0x50, Item(0x51, maximum) + Item(0x52, "1.2.826.0.1.3680043.2.1"));
    if (!SendPdu(0x01, body)) return false;
    uint8_t type = 0;
    std::string reply;
    return ReadPdu(type, reply) && type == 0x02;
  }

  // The response status of a C-STORE of `dataSet`, sent in PDVs of
  // `firstPdv` bytes, then of `otherPdvs`; -1 when none came.
  int Store(const std::string& dataSet, const std::string& instanceUid, size_t firstPdv = 8000,
            size_t otherPdvs = 8000) {
    if (!BeginStore(dataSet, instanceUid, dataSet.size(), firstPdv, otherPdvs)) return -1;
    return FinishStore();
  }

  // The command of a C-STORE of `dataSet` and its first `upTo` bytes; the
  // rest (up to the whole when `upTo` is the data set's size) waits for
  // FinishStore.
  bool BeginStore(const std::string& dataSet, const std::string& instanceUid, size_t upTo, size_t firstPdv = 8000,
                  size_t otherPdvs = 8000) {
    std::string command;
    auto element = [&](uint16_t tag, const std::string& value) {
      Put16(command, 0x0000);
      Put16(command, tag);
      Put32(command, static_cast<uint32_t>(value.size()));
      command += value;
    };
    auto us = [](uint16_t value) {
      std::string out;
      Put16(out, value);
      return out;
    };
    element(0x0002, EvenUid(UID_CTImageStorage));
    element(0x0100, us(0x0001));
    element(0x0110, us(++messageId_));
    element(0x0700, us(0));
    element(0x0800, us(0x0000));
    element(0x1000, EvenUid(instanceUid));
    std::string length;
    Put32(length, static_cast<uint32_t>(command.size()));
    std::string group;
    Put16(group, 0x0000);
    Put16(group, 0x0000);
    Put32(group, 4);
    if (!SendPdv(0x03, group + length + command)) return false;
    pending_ = dataSet;
    sent_ = 0;
    otherPdvs_ = otherPdvs;
    return SendUpTo(upTo, firstPdv);
  }

  // The rest of the data set BeginStore began; its response status, -1 when none came.
  int FinishStore() {
    if (!SendUpTo(pending_.size(), otherPdvs_)) return -1;
    // The response's command set, possibly in several fragments.
    std::string response;
    for (;;) {
      uint8_t type = 0;
      std::string pdu;
      if (!ReadPdu(type, pdu) || type != 0x04) return -1;
      for (size_t at = 0; at + 6 <= pdu.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(pdu.data() + at);
        const size_t itemLength = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
        const unsigned char header = p[5];
        response.append(pdu, at + 6, itemLength - 2);
        at += 4 + itemLength;
        if ((header & 0x03) == 0x03) return StatusOf(response);
      }
    }
  }

  // Sends `command` as the one, last fragment of a command set.
  bool SendCommandSet(const std::string& command) { return SendPdv(0x03, command); }
  // Whether the server ends the association (an A-ABORT, or the connection
  // closed within the socket's wait) rather than answer.
  bool EndedByTheServer() {
    unsigned char type = 0;
    const ssize_t got = recv(socket_, &type, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET) || (got == 1 && type == 0x07);
  }

  // Whether the server closes the connection (after whatever it sends)
  // before the socket's wait runs out.
  bool ClosedByTheServer() {
    char bytes[4096];
    for (;;) {
      const ssize_t got = recv(socket_, bytes, sizeof bytes, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0 && errno != EINTR) return false;
    }
  }

 private:
  // The pending data set's fragments from where the last call left off up
  // to `upTo` bytes, the first of `firstPdv` bytes.
  bool SendUpTo(size_t upTo, size_t firstPdv) {
    for (size_t fragment = firstPdv; sent_ < upTo; fragment = otherPdvs_) {
      fragment = std::min(fragment, upTo - sent_);
      const bool last = sent_ + fragment >= pending_.size();
      if (!SendPdv(last ? 0x02 : 0x00, pending_.substr(sent_, fragment))) return false;
      sent_ += fragment;
    }
    return true;
  }

  static std::string Padded(const std::string& title) { return (title + std::string(16, ' ')).substr(0, 16); }
  static std::string Item(uint8_t type, const std::string& value) {
    std::string out(1, static_cast<char>(type));
    out += '\0';
    Put16(out, static_cast<uint16_t>(value.size()), true);
    return out + value;
  }
  static int StatusOf(const std::string& command) {
    for (size_t at = 0; at + 8 <= command.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(command.data() + at);
      const uint16_t element = static_cast<uint16_t>(p[2] | p[3] << 8);
      const uint32_t length = uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
      if (element == 0x0900 && length == 2) return p[8] | p[9] << 8;
      at += 8 + length;
    }
    return -1;
  }
  bool SendPdv(uint8_t header, const std::string& value) {
    std::string item;
    Put32(item, static_cast<uint32_t>(value.size() + 2), true);
    item += '\x01';
    item += static_cast<char>(header);
    return SendPdu(0x04, item + value);
  }
  bool SendPdu(uint8_t type, const std::string& body) {
    std::string pdu(1, static_cast<char>(type));
    pdu += '\0';
    Put32(pdu, static_cast<uint32_t>(body.size()), true);
    pdu += body;
    return send(socket_, pdu.data(), pdu.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pdu.size());
  }
  bool ReadExactly(std::string& out, size_t count) {
    out.resize(count);
    for (size_t done = 0; done < count;) {
      const ssize_t got = recv(socket_, &out[done], count - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  bool ReadPdu(uint8_t& type, std::string& body) {
    std::string header;
    if (!ReadExactly(header, 6)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    type = p[0];
    return ReadExactly(body, size_t{p[2]} << 24 | size_t{p[3]} << 16 | size_t{p[4]} << 8 | p[5]);
  }

  int socket_;
  uint16_t messageId_ = 0;
  std::string pending_;
  size_t sent_ = 0;
  size_t otherPdvs_ = 8000;
};

}  // namespace

// The server of the hostile-peer tests, in a process of its own.
CALPENO_CHILD_ROLE_CHECKED(HostilePeerServer, "hostile-peer-server") {
  const char* portFile = getenv(kRolePort);
  ASSERT_NE(portFile, nullptr);
  const std::string folder = std::string(getenv(kRoleFolder)) + "/stored";
  mkdir(folder.c_str(), 0700);
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new EchoHandler));
  Server server(4, false);
  if (const char* timeout = getenv(kRoleTimeout)) {
    MC_Set_Int_Config_Value(ASSOC_REPLY_TIMEOUT, atoi(timeout));
    MC_Set_Int_Config_Value(INACTIVITY_TIMEOUT, atoi(timeout));
  }
  if (getenv(kRoleInMemory)) {
    ASSERT_EQ(MC_Set_String_Config_Value(LARGE_DATA_STORE, "MEM"), MC_NORMAL_COMPLETION);
  }
  if (const char* parsed = getenv(kRoleParsedMaximum)) {
    ASSERT_EQ(MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, atol(parsed)), MC_NORMAL_COMPLETION);
  }
  if (const char* spill = getenv(kRoleSpillTotal)) {
    ASSERT_EQ(MC_Set_Long_Config_Value(SPILL_FOLDER_TOTAL, atol(spill)), MC_NORMAL_COMPLETION);
  }
  RegisterStoreHandlers({Sample("CT_small.dcm")}, folder);
  server.Start();
  {
    const std::string written = std::string(portFile) + ".new";
    std::ofstream(written) << server.Port();
    rename(written.c_str(), portFile);  // whole, or not there yet
  }
  // Serves until the test asks it to end, or for as long as a test may run
  // (the heaviest take minutes under a sanitizer on a busy machine).
  const std::string stop = getenv(kRoleStop);
  TestSupport::WaitUntil([&] { return Exists(stop); }, 600000);
  // VmHWM starts anew at exec (the rusage figure keeps the parent's peak).
  Platform::ProcessMemoryFigures figures;
  if (Platform::ReadProcessMemory(figures)) printf("peak resident %ld KB\n", long(figures.peakResident / 1024));
  fflush(stdout);
}

namespace {

// The peak resident size a server child printed as it ended, in KB; -1 when none.
long PeakResidentKB(const std::string& output) {
  const size_t at = output.find("peak resident ");
  return at == std::string::npos ? -1 : atol(output.c_str() + at + 14);
}

// `head` followed by an OB value of `zeros` zero bytes (and `tail`),
// deflated as a deflated data set travels (one raw deflate stream, padded
// to even length).
std::string DeflatedWithZeros(const std::string& head, uint64_t zeros, const std::string& tail = "") {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out;
  std::vector<char> buffer(1 << 20);
  auto feed = [&](const char* data, size_t size, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  const std::string value = head + LongHeader(0x0042, 0x0011, "OB", static_cast<uint32_t>(zeros));
  feed(value.data(), value.size(), Z_NO_FLUSH);
  const std::vector<char> block(1 << 20, 0);
  for (uint64_t left = zeros; left > 0;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    feed(block.data(), take, Z_NO_FLUSH);
    left -= take;
  }
  if (!tail.empty()) feed(tail.data(), tail.size(), Z_NO_FLUSH);
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  if (out.size() % 2) out += '\0';  // a data set's fragments are of even length
  return out;
}

}  // namespace

// A deflated C-STORE of a few hundred KB whose value inflates to 512 MiB of
// zeros costs what an undeflated one of that size would, in memory and in
// spill mode alike: inflated past the memory hold into a spill file, its
// large value left there, stored with success, and the server's peak stays
// far below the inflated size (it held the whole inflated data set, 1.09 GB
// for 1 GiB).
TEST(HostilePeer, ADeflatedDataSetCostsWhatAnUndeflatedOneOfItsSizeWould) {
  std::string instance;
  const std::string head = SmallDataSet(instance);
  ASSERT_FALSE(head.empty());
  const uint64_t zeros = uint64_t{512} << 20;
  const std::string deflated = DeflatedWithZeros(head, zeros);
  ASSERT_FALSE(deflated.empty());
  ASSERT_LT(deflated.size(), size_t{2} << 20);
  // A sanitizer's own memory beside the program's (ThreadSanitizer's shadow
  // took the peak to 390 MB) gets a wider bound, still below the inflated
  // size alone.
  const long bound = *TestSupport::SanitizerName() ? 480L << 10 : 256L << 10;
  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "memory mode" : "spill mode");
    ServerChild server({}, 0, inMemory);
    {
      RawStorePeer peer(server.Port());
      ASSERT_TRUE(peer.Associate(UID_DeflatedExplicitVRLittleEndianTransferSyntax));
      EXPECT_EQ(peer.Store(deflated, instance), 0x0000);
    }
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == 1; }, 10000));
    const Platform::ProcessResult ended = server.Stop();
    EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
    const long peak = PeakResidentKB(ended.output);
    EXPECT_GT(peak, 0) << ended.output;
    EXPECT_LT(peak, bound) << "KB at the peak";
  }
}

// The resident size of this process now, in KB.
long ResidentKB() {
  Platform::ProcessMemoryFigures figures;
  return Platform::ReadProcessMemory(figures) ? long(figures.resident / 1024) : 0;
}

// `dataSet` (explicit VR little endian) with its SOP Instance UID's value
// put in place of the one it holds, padded with a NUL to even length.
std::string WithInstanceValue(const std::string& dataSet, std::string value) {
  const size_t at = dataSet.find(std::string("\x08\x00\x18\x00UI", 6));
  if (at == std::string::npos) return "";
  const size_t length = uint8_t(dataSet[at + 6]) | size_t{uint8_t(dataSet[at + 7])} << 8;
  if (value.size() % 2) value += '\0';
  std::string element = dataSet.substr(at, 6);
  Put16(element, static_cast<uint16_t>(value.size()));
  return dataSet.substr(0, at) + element + value + dataSet.substr(at + 8 + length);
}

// A C-STORE whose command names another instance than its data set holds
// is refused with 0xA900 and nothing stored, as storescp refuses it, also
// where the two agree up to a second value or a NUL inside the value; the
// matching one after them on the same association is stored. Those stored
// the image as the command's first value, and answered 0x0000.
TEST(HostilePeer, ACommandNamingAnotherObjectIsRefused) {
  std::string instance;
  const std::string dataSet = SmallDataSet(instance);
  ASSERT_FALSE(dataSet.empty());
  ServerChild server({});
  std::string other = instance;
  other.back() = other.back() == '1' ? '2' : '1';
  // Short enough that two of them fit the 64 bytes of a command's UID.
  const std::string one = "1.2.826.0.1.3680043.2.1143.51", two = "1.2.826.0.1.3680043.2.1143.52";
  const std::string twoValues = one + "\\" + two;
  const std::string withNul = one + std::string(1, '\0') + "9";
  const struct {
    const char* what;
    std::string command, dataSet;
  } cases[] = {
      {"another instance", other, instance},
      {"a second value in the data set", one, twoValues},
      {"a second value in the command", twoValues, one},
      {"a NUL inside the data set's value", one, withNul},
      {"a NUL inside the command's value", withNul, one},
  };
  {
    RawStorePeer peer(server.Port());
    ASSERT_TRUE(peer.Associate());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string sent = WithInstanceValue(dataSet, c.dataSet);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(peer.Store(sent, c.command), 0xA900);
    }
    EXPECT_EQ(peer.Store(dataSet, instance), 0x0000);
  }
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == 1; }, 10000));
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
  EXPECT_NE(ended.output.find("the command names " + other), std::string::npos) << ended.output;
  EXPECT_EQ(CountFiles(server.Folder()), 1u);
}

// A data set whose instance UID holds a million values "1" is compared with
// its command's UID in one walk: three of them at once, each on a scheduler
// thread of its own (the server has four, one an association), are refused
// 0xA900, and another peer's store made while they are read is answered.
// The compare asked each value by its number, every ask walking the values
// from the first: each such message held its thread for more than an hour
// (four of them and a fifth peer's store got no answer in 120 s).
TEST(HostilePeer, AnInstanceUidOfAMillionValuesIsRefusedWithoutHoldingAThread) {
  std::string values;
  for (int n = 0; n < 1000000; ++n) values += n ? "\\1" : "1";
  values = EvenUid(values);
  const std::string classUid = EvenUid(UID_CTImageStorage);
  const std::string manyValued = ImplicitHeader(0x0008, 0x0016, static_cast<uint32_t>(classUid.size())) + classUid +
                                 ImplicitHeader(0x0008, 0x0018, static_cast<uint32_t>(values.size())) + values;
  std::string instance;
  const std::string plain = SmallDataSet(instance);
  ASSERT_FALSE(plain.empty());
  ServerChild server({});
  std::vector<std::unique_ptr<RawStorePeer>> peers;
  for (int n = 0; n < 3; ++n) {
    peers.emplace_back(new RawStorePeer(server.Port()));
    ASSERT_TRUE(peers.back()->Associate(UID_LittleEndianImplicitTransferSyntax));
    ASSERT_TRUE(peers.back()->BeginStore(manyValued, "1", manyValued.size()));
  }
  {
    RawStorePeer another(server.Port());
    ASSERT_TRUE(another.Associate());
    EXPECT_EQ(another.Store(plain, instance), 0x0000);
  }
  for (auto& peer : peers) EXPECT_EQ(peer->FinishStore(), 0xA900);
  peers.clear();
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == 1; }, 10000));
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output.substr(0, 4096);
  EXPECT_EQ(CountFiles(server.Folder()), 1u);
  // The refusal's log line shows the start of the value and its length, not
  // the 2 MB value itself (each message wrote it whole).
  EXPECT_NE(ended.output.find("... (" + std::to_string(values.size() - 1) + " bytes)"), std::string::npos)
      << ended.output.substr(0, 4096);  // the value without its pad
  EXPECT_LT(ended.output.size(), size_t(1) << 20) << "bytes of log";
}

// A deflated file as the server stores one: the meta group DCMTK writes for
// a deflated file, then a small data set followed by an OB value of
// `zeros` zero bytes, deflated; its path, empty when it cannot be made.
std::string DeflatedFile(const TestSupport::TempFolder& folder, uint32_t zeros) {
  std::string instance;
  const std::string head = SmallDataSet(instance);
  if (head.empty()) return "";
  std::string meta;
  {
    DcmFileFormat format;
    format.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    format.getDataset()->putAndInsertString(DCM_SOPInstanceUID, instance.c_str());
    const std::string small = folder / "small.dcm";
    if (format.saveFile(small.c_str(), EXS_DeflatedLittleEndianExplicit).bad()) return "";
    const std::string bytes = TestSupport::ReadFile(small);
    const uint32_t groupLength = uint32_t(uint8_t(bytes[140])) | uint32_t(uint8_t(bytes[141])) << 8 |
                                 uint32_t(uint8_t(bytes[142])) << 16 | uint32_t(uint8_t(bytes[143])) << 24;
    meta = bytes.substr(0, 144 + groupLength);
  }
  const std::string file = folder / "deflated.dcm";
  std::ofstream out(file, std::ios::binary);
  out << meta << DeflatedWithZeros(head, zeros);
  return out.good() ? file : "";
}

// A stored deflated file whose value inflates to 512 MiB of zeros is opened
// as the receive takes it: inflated past the memory hold into a spill file
// where its large value stays, not held in memory (DCMTK's own read held all
// of it), its value whole and readable.
TEST(HostilePeer, ADeflatedFileIsOpenedAsTheReceiveTakesIt) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("OPENER", false);
  TestSupport::TempFolder folder("dc-deflated");
  const uint32_t zeros = 512u << 20;
  const std::string file = DeflatedFile(folder, zeros);
  ASSERT_FALSE(file.empty());
  const long before = ResidentKB();
  int id = -1;
  ASSERT_EQ(MC_Create_Empty_File(&id, file.c_str()), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Open_File(application, id), MC_NORMAL_COMPLETION);
  EXPECT_LT(ResidentKB() - before, 128L << 10) << "KB held by the open file";
  char name[80] = {};
  EXPECT_EQ(MC_Get_Value_To_String(id, 0x00100010, sizeof name, name), MC_NORMAL_COMPLETION);
  unsigned long length = 0;
  EXPECT_EQ(MC_Get_Value_Length(id, 0x00420011, 1, &length), MC_NORMAL_COMPLETION);
  EXPECT_EQ(length, zeros);
  TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
  EXPECT_EQ(MC_Get_Message_Transfer_Syntax(id, &syntax), MC_NORMAL_COMPLETION);
  EXPECT_EQ(syntax, DEFLATED_EXPLICIT_LITTLE_ENDIAN);
  MC_Free_File(&id);
}

// The most resident this process has been since TestSupport::ResetPeakResident, in KB.
long PeakResidentKBNow() {
  Platform::ProcessMemoryFigures figures;
  return Platform::ReadProcessMemory(figures) ? long(figures.peakResident / 1024) : 0;
}

// The send's open of a stored deflated file costs what MC_Open_File's does:
// its value of 256 MiB of zeros inflated past the memory hold into a spill
// file, not held in memory; sent from there to storescp, whole. DCMTK's
// read of it held all of it, and the send twice that.
TEST(HostilePeer, ADeflatedFileIsSentAsTheReceiveTakesIt) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("SENDER", false);
  // The list a deflated file is sent with: deflated in a context of its
  // own, which storescp refuses, so that it goes out inflated.
  dicomkit::TransferSyntaxList syntaxes;
  syntaxes.name = "Deflated_Send";
  syntaxes.transferSyntaxes = {UID_DeflatedExplicitVRLittleEndianTransferSyntax, UID_LittleEndianExplicitTransferSyntax};
  dicomkit::SOPServiceList services;
  services.name = std::string("Dovrell_") + UID_DeflatedExplicitVRLittleEndianTransferSyntax;
  dicomkit::SOPServiceEntry entry;
  entry.serviceName = "STANDARD_CT";
  entry.sopClassUid = UID_CTImageStorage;
  entry.syntaxListName = syntaxes.name;
  services.services.push_back(entry);
  ASSERT_EQ(kit->InitSOPServiceList({services}, {syntaxes}), MC_NORMAL_COMPLETION);
  TestSupport::TempFolder folder("dc-deflated");
  const uint32_t zeros = 256u << 20;
  const std::string file = DeflatedFile(folder, zeros);
  ASSERT_FALSE(file.empty());
  ASSERT_LT(std::filesystem::file_size(file), size_t{2} << 20);
  const long bound = *TestSupport::SanitizerName() ? 192L << 10 : 96L << 10;
  {
    DicomFileWindows mapping;
    uint64_t size = 0;
    ASSERT_TRUE(DICOMSCU::mapDicomFile(file.c_str(), mapping, size));
    const long before = ResidentKB();
    DICOM::MessageClose message;
    long pixelOffset = -1;
    int syntax = 0;
    ASSERT_EQ(DICOMSCU::ConstructDicomMessageFromMemMap(dicomkit::GetStreamState(), file.c_str(), application, -1,
                                                        mapping, size, nullptr, message, pixelOffset, syntax),
              MC_NORMAL_COMPLETION);
    EXPECT_LT(ResidentKB() - before, bound) << "KB held by the opened file";
    unsigned long length = 0;
    EXPECT_EQ(MC_Get_Value_Length(message.Id(), 0x00420011, 1, &length), MC_NORMAL_COMPLETION);
    EXPECT_EQ(length, zeros);
  }
  const std::string received = folder.Mkdir("received");
  int port = 0;
  std::unique_ptr<Platform::Process> scp;
  for (int attempt = 0; attempt < 5 && !scp; ++attempt) {
    port = FreePort();
    scp.reset(new Platform::Process(Start({"storescp", "-aet", "STORESCP", "-od", received, std::to_string(port)})));
    if (!TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(port); }, 10000)) scp.reset();
  }
  ASSERT_TRUE(scp);
  const long before = ResidentKB();
  TestSupport::ResetPeakResident();
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", port, "STORESCP", application, file.c_str(), dimseStatus, nullptr,
                                     0, 0),
            MC_NORMAL_COMPLETION);
  EXPECT_EQ(dimseStatus, 0u);
  EXPECT_LT(PeakResidentKBNow() - before, bound) << "KB more at the peak of the send";
  const std::vector<std::string> files = RegularFiles(received);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_GT(std::filesystem::file_size(files[0]), zeros);
  scp->Finish(1);
}

// Past the message's bound counted on its inflated bytes, a deflated data
// set is refused with the reason, whichever store holds it.
TEST(HostilePeer, ADeflatedDataSetPastItsBoundIsRefusedAsItInflates) {
  std::string instance;
  const std::string head = SmallDataSet(instance);
  const std::string deflated = DeflatedWithZeros(head, uint64_t{8} << 20);
  for (const size_t hold : {size_t{32} << 20, size_t{16}}) {
    Toolkit::ReceivePolicy policy;
    policy.inMemoryBytes = hold;
    policy.maximumBytes = uint64_t{4} << 20;
    DcmDataset dataset;
    std::string detail;
    EXPECT_EQ(Toolkit::ReceiveFromPieces({deflated}, policy, EXS_DeflatedLittleEndianExplicit,
                                         Toolkit::kMaximumDataSetNesting, dataset, detail),
              Toolkit::Parse::REFUSED);
    EXPECT_EQ(detail, "it inflates to more than 4194304 bytes");
    policy.maximumBytes = uint64_t{16} << 20;
    detail.clear();
    EXPECT_EQ(Toolkit::ReceiveFromPieces({deflated}, policy, EXS_DeflatedLittleEndianExplicit,
                                         Toolkit::kMaximumDataSetNesting, dataset, detail),
              Toolkit::Parse::READ)
        << detail;
    DcmElement* value = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_EncapsulatedDocument, value).good());
    EXPECT_EQ(value->getLength(), uint32_t{8} << 20);
    // Held in memory, its inflated bytes count against the total of all
    // received data sets; spilled, they do not.
    policy.memoryTotalBytes = uint64_t{4} << 20;
    detail.clear();
    EXPECT_EQ(Toolkit::ReceiveFromPieces({deflated}, policy, EXS_DeflatedLittleEndianExplicit,
                                         Toolkit::kMaximumDataSetNesting, dataset, detail),
              hold > 16 ? Toolkit::Parse::REFUSED : Toolkit::Parse::READ)
        << detail;
    EXPECT_EQ(Toolkit::ReceiveMemoryHeld(), 0u);
  }
}

// Several associations whose data sets together would hold more than the
// memory total: the one that would pass it is answered "out of resources"
// once whole, nothing of it stored, while the one that fits is stored; the
// server serves on, and every byte is given back (also by a peer that
// leaves halfway).
TEST(HostilePeer, DataSetsPastTheMemoryTotalOfAllAssociationsAreRefused) {
  TestSupport::TempFolder out;
  Server server;
  RegisterStoreHandlers({Sample("CT_small.dcm")}, out.path());
  ASSERT_EQ(MC_Set_String_Config_Value(LARGE_DATA_STORE, "MEM"), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Set_Long_Config_Value(RECEIVE_MEMORY_TOTAL, 3L << 20), MC_NORMAL_COMPLETION);
  server.Start();
  auto dataSet = [](size_t valueBytes, std::string& instance) {
    const std::string head = SmallDataSet(instance);
    return head.empty() ? head : head + LongHeader(0x0042, 0x0011, "OB", static_cast<uint32_t>(valueBytes)) +
                                     std::string(valueBytes, '\x5A');
  };
  std::string first, second, third;
  const std::string held = dataSet(2u << 20, first), refused = dataSet(2u << 20, second),
                    small = dataSet(1u << 10, third);
  ASSERT_FALSE(held.empty() || refused.empty() || small.empty());
  RawStorePeer holder(server.Port()), other(server.Port());
  ASSERT_TRUE(holder.Associate());
  ASSERT_TRUE(other.Associate());
  // The first holds 1.5 MiB while the second sends its 2 MiB.
  ASSERT_TRUE(holder.BeginStore(held, first, size_t{3} << 19));
  ASSERT_TRUE(TestSupport::WaitUntil([] { return Toolkit::ReceiveMemoryHeld() >= (size_t{3} << 19); }, 20000));
  EXPECT_EQ(other.Store(refused, second), 0xA700);
  EXPECT_EQ(holder.FinishStore(), 0x0000);
  // Both associations, and a new one, go on.
  EXPECT_EQ(other.Store(small, third), 0x0000);
  {
    RawStorePeer next(server.Port());
    ASSERT_TRUE(next.Associate());
    std::string fourth;
    EXPECT_EQ(next.Store(dataSet(2u << 20, fourth), fourth), 0x0000);
  }
  {
    // A peer that leaves halfway through its data set.
    RawStorePeer quitter(server.Port());
    ASSERT_TRUE(quitter.Associate());
    std::string fifth;
    ASSERT_TRUE(quitter.BeginStore(dataSet(2u << 20, fifth), fifth, size_t{1} << 20));
    ASSERT_TRUE(TestSupport::WaitUntil([] { return Toolkit::ReceiveMemoryHeld() >= (size_t{1} << 20); }, 20000));
  }
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(out.path()) == 3; }, 10000));
  EXPECT_TRUE(TestSupport::WaitUntil([] { return Toolkit::ReceiveMemoryHeld() == 0; }, 10000))
      << Toolkit::ReceiveMemoryHeld() << " bytes still counted";
}

// `count` empty elements of private blocks (8 bytes each in explicit VR
// little endian), in tag order after the elements of SmallDataSet.
std::string EmptyPrivateElements(size_t count) {
  std::string out;
  out.reserve(count * 8);
  for (size_t i = 0; i < count; ++i) {
    Put16(out, static_cast<uint16_t>(0x0029 + 2 * (i / 0xF000)));
    Put16(out, static_cast<uint16_t>(0x1000 + i % 0xF000));
    out += "LO";
    Put16(out, 0);
  }
  return out;
}

// `count` private sequences, each nesting `depth` levels (a sequence in an
// item of the one above), in tag order after the elements of SmallDataSet.
std::string NestedPrivateSequences(int count, int depth) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    for (int level = 0; level < depth; ++level)
      out += LongHeader(0x0029, static_cast<uint16_t>(level == 0 ? 0x1000 + i : 0x1000), "SQ", 0xFFFFFFFF) + kItem;
    for (int level = 0; level < depth; ++level) out += kEnds;
  }
  return out;
}

// A Part-10 file of `dataSet` (explicit VR little endian, a CT of
// `instance`): the meta group DCMTK writes for it, then the bytes as they are.
bool WritePart10(const std::string& path, const std::string& dataSet, const std::string& instance) {
  DcmFileFormat format;
  format.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
  format.getDataset()->putAndInsertString(DCM_SOPInstanceUID, instance.c_str());
  if (format.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) return false;
  const std::string bytes = TestSupport::ReadFile(path);
  if (bytes.size() < 144) return false;
  const uint32_t groupLength = uint32_t(uint8_t(bytes[140])) | uint32_t(uint8_t(bytes[141])) << 8 |
                               uint32_t(uint8_t(bytes[142])) << 16 | uint32_t(uint8_t(bytes[143])) << 24;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes.substr(0, 144 + groupLength) << dataSet;
  return out.good();
}

// Data sets of tens of megabytes that DCMTK would parse into more than the
// default bound of a gigabyte: four million empty elements (32 MB) sent by
// storescu, three thousand private sequences nested 600 levels each (65 MB)
// sent raw. Each is refused with a failure status before it is parsed,
// nothing of it stored, the server's memory stays far below what the parse
// would have taken, and it stores the next object and ends cleanly. One test
// for each: each is a long read on its own under a sanitizer.
enum class HugeParse { ManyEmptyElements, DeepSequences };

class HugeParses : public ::testing::TestWithParam<HugeParse> {};

TEST_P(HugeParses, DataSetsThatWouldParseToHundredsOfMegabytesAreRefused) {
  // storescu reads the whole file once the association is open, and the
  // server reads the data set to its end before it answers: on a busy
  // machine, under a sanitizer most of all, that takes longer than the
  // server's default wait for a message.
  const int wait = *TestSupport::SanitizerName() ? 540 : 300;
  ServerChild server({}, wait);
  TestSupport::TempFolder folder("parsed-form");
  if (GetParam() == HugeParse::ManyEmptyElements) {
    std::string instance;
    const std::string head = SmallDataSet(instance);
    ASSERT_FALSE(head.empty());
    const std::string many = folder / "many.dcm";
    ASSERT_TRUE(WritePart10(many, head + EmptyPrivateElements(4000000), instance));
    const ProgramResult sent =
        RunProgram({"storescu", "-v", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), many}, wait);
    EXPECT_NE(sent.output.find("Error: CannotUnderstand"), std::string::npos) << sent.output;
    EXPECT_EQ(CountFiles(server.Folder()), 0u);
    std::string soundInstance;
    const std::string sound = folder / "sound.dcm";
    ASSERT_TRUE(WritePart10(sound, SmallDataSet(soundInstance), soundInstance));
    const ProgramResult next =
        RunProgram({"storescu", "-v", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), sound}, 60);
    EXPECT_NE(next.output.find("Received Store Response (Success)"), std::string::npos) << next.output;
  } else {
    RawStorePeer peer(server.Port());
    peer.SendAtOnce();
    // The server reads the 65 MB to their end before it answers; on a busy
    // machine under a sanitizer that takes longer than the peer's minute.
    peer.WaitUpTo(480);
    ASSERT_TRUE(peer.Associate());
    std::string nestedInstance;
    const std::string nested = SmallDataSet(nestedInstance) + NestedPrivateSequences(3000, 600);
    EXPECT_EQ(peer.Store(nested, nestedInstance), 0xC000);
    std::string soundInstance;
    EXPECT_EQ(peer.Store(SmallDataSet(soundInstance), soundInstance), 0x0000);
  }
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == 1; }, 10000));

  Platform::ProcessMemoryFigures figures;
  ASSERT_TRUE(Platform::ReadProcessMemory(figures, server.Pid()));
  // AddressSanitizer keeps what was freed in its quarantine (up to 256 MB)
  // and its shadow beside it: the same work peaked at 211 MB there. The
  // parse refused would have taken several hundred megabytes more.
  const uint64_t bound = std::string(TestSupport::SanitizerName()) == "address" ? uint64_t{320} << 20
                                                                                 : uint64_t{200} << 20;
  EXPECT_LT(figures.peakResident, bound) << "bytes the server held at its peak";
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
}

INSTANTIATE_TEST_SUITE_P(Parts, HugeParses, ::testing::Values(HugeParse::ManyEmptyElements, HugeParse::DeepSequences),
                         [](const ::testing::TestParamInfo<HugeParse>& part) {
                           return std::string(part.param == HugeParse::ManyEmptyElements ? "ManyEmptyElements"
                                                                                         : "DeepSequences");
                         });

// A received message's parsed form counts against the memory total of all
// associations for as long as the message lives: a request of 100,000 empty
// elements (800 KB received, over 25 MB parsed) holds its count until it is
// freed; below a total that holds it, it is answered "out of resources" and
// nothing of it is kept.
TEST(HostilePeer, AReceivedMessageCountsItsParsedFormAgainstTheMemoryTotal) {
  ToolkitReset reset;
  TestSupport::TempFolder folder("parsed-total");
  std::string instance;
  const std::string head = SmallDataSet(instance);
  ASSERT_FALSE(head.empty());
  const std::string file = folder / "many.dcm";
  ASSERT_TRUE(WritePart10(file, head + EmptyPrivateElements(100000), instance));
  ASSERT_EQ(MC_Set_String_Config_Value(LARGE_DATA_STORE, "MEM"), MC_NORMAL_COMPLETION);
  const int port = StartLibrary();
  ASSERT_NE(port, 0);
  struct Case {
    long total;
    MC_STATUS read;
    const char* answer;
  };
  const Case cases[] = {{2L << 30, MC_NORMAL_COMPLETION, "Success"},
                        {8L << 20, MC_INVALID_MESSAGE_RECEIVED, "Refused: OutOfResources"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    ASSERT_EQ(MC_Set_Long_Config_Value(RECEIVE_MEMORY_TOTAL, c.total), MC_NORMAL_COMPLETION);
    uint64_t whileHeld = 0;
    auto read = std::async(std::launch::async, [&] {
      int applicationId = 0, associationId = 0;
      MC_STATUS status = MC_Wait_For_Association("Global_SCP_Service_List", 20, &applicationId, &associationId);
      if (status != MC_NORMAL_COMPLETION) return status;
      MC_Accept_Association(associationId);
      int message = -1;
      const char* service = nullptr;
      int command = 0;
      status = MC_Read_Message(associationId, 20, &message, &service, &command);
      if (status == MC_NORMAL_COMPLETION) {
        const std::string serviceName = service;
        whileHeld = Toolkit::ReceiveMemoryHeld();
        MC_Free_Message(&message);
        dicomkit::HandleResponse(associationId, serviceName.c_str(), C_STORE_RSP, MC_RESPONSE_SUCCESS, nullptr);
      }
      MC_Read_Message(associationId, 10, &message, &service, &command);  // the release
      return status;
    });
    const ProgramResult sent =
        RunProgram({"storescu", "-v", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port), file}, 60);
    EXPECT_EQ(read.get(), c.read);
    EXPECT_NE(sent.output.find(c.answer), std::string::npos) << sent.output;
    if (c.read == MC_NORMAL_COMPLETION) {
      EXPECT_GE(whileHeld, uint64_t{100000} * 256);
    }
    EXPECT_EQ(Toolkit::ReceiveMemoryHeld(), 0u);
  }
}

TEST(HostilePeer, DeepNestingIsRefusedWithAStatusAndTheServerLives) {
  ServerChild server({});
  {
    RawStorePeer peer(server.Port());
    ASSERT_TRUE(peer.Associate());
    // On one association: refused ("cannot understand"), then stored, then
    // stored at the depth the bound still allows.
    struct Case {
      int depth;
      int status;
    };
    const Case cases[] = {{10000, 0xC000}, {0, 0x0000}, {5000, 0x0000}};
    for (const Case& c : cases) {
      std::string instance;
      const std::string dataSet = NestedDataSet(c.depth, instance);
      ASSERT_FALSE(dataSet.empty());
      EXPECT_EQ(peer.Store(dataSet, instance), c.status) << c.depth << " levels";
    }
  }  // closed, so that the server need not wait the association out to end
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == 2; }, 10000));
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
}

// A command set of a few bytes whose element declares 3.3 GB: the server
// measures it before DCMTK allocates anything for it, ends the association
// with the reason in its log, and serves on.
TEST(HostilePeer, ACommandElementDeclaringGigabytesEndsTheConnection) {
  ServerChild server({});
  {
    RawStorePeer peer(server.Port());
    ASSERT_TRUE(peer.Associate());
    std::string command;
    Put16(command, 0x0000);
    Put16(command, 0x0002);  // Affected SOP Class UID
    Put32(command, 0xC5000000u);
    command += UID_CTImageStorage;
    ASSERT_TRUE(peer.SendCommandSet(command));
    EXPECT_TRUE(peer.EndedByTheServer());
  }  // closed on the abort, as a peer does, so that the server's abort does not wait for it
  EXPECT_EQ(RunProgram({"echoscu", "-to", "5", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port())}, 30)
                .exitCode,
            0);
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
  EXPECT_NE(ended.output.find("declares 3305111552 bytes; connection closed"), std::string::npos) << ended.output;
}

// A peer that goes silent after associating, or stalls part-way through a
// data set, and then neither sends nor closes is given up at the server's
// time-out, and the connection ends then: the server's abort does not wait
// for the peer to close its end (it waited as long again, 30 s at the
// default time-out, holding a scheduler thread each time).
TEST(HostilePeer, APeerThatGoesSilentIsLetGoAtTheTimeOut) {
  ServerChild server({}, 4);
  std::string instance;
  const std::string dataSet = SmallDataSet(instance);
  for (const bool partWay : {false, true}) {
    SCOPED_TRACE(partWay ? "stalled part-way through a data set" : "silent after associating");
    RawStorePeer peer(server.Port());
    ASSERT_TRUE(peer.Associate());
    if (partWay) {
      ASSERT_TRUE(peer.BeginStore(dataSet, instance, dataSet.size() / 2));
    }
    const auto silent = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.ClosedByTheServer());
    const long waited = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - silent).count());
    // The time-out, not the time-out twice (the abort's wait for the peer
    // took as long again).
    EXPECT_LT(waited, 7) << "seconds from the silence to the end of the connection";
  }
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output.substr(0, 4000);
}

TEST(HostilePeer, ASlowAssociationRequestKeepsNobodyWaiting) {
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new EchoHandler));
  Server server;
  server.Start();
  // A request header sent a byte a second, for at most 20 s.
  const int slow = ConnectLoopback(server.Port());
  ASSERT_GE(slow, 0);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const unsigned char header[] = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
    for (size_t i = 0; i < 20 && !done; ++i) {
      send(slow, header + i % sizeof header, 1, MSG_NOSIGNAL);
      for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProgramResult echo =
      RunProgram({"echoscu", "-ta", "5", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port())}, 30);
  done = true;
  trickle.join();
  close(slow);
  EXPECT_EQ(echo.exitCode, 0) << echo.output;
}

TEST(HostilePeer, AssociationsBeyondTheDescriptorLimitAreRefusedAndIdleOnesClosed) {
  const std::string request = EchoscuAssociationRequest();
  ASSERT_GT(request.size(), 6u);
  ServerChild server({"prlimit", "--nofile=64"}, 10);
  // Seventy requests at once against 64 descriptors, the server's first
  // associations: nothing it runs has been met before. The server keeps
  // descriptors free of connections for the rest of the process, so a
  // sanitizer build's checks (UndefinedBehaviorSanitizer validates a vtable it
  // has not met yet through a pipe, and without a free descriptor reports a
  // sound object as unsound) find what they need, as the server's own file
  // writes do.
  std::vector<int> peers;
  for (int i = 0; i < 70; ++i) {
    const int peer = ConnectLoopback(server.Port());
    ASSERT_GE(peer, 0);
    send(peer, request.data(), request.size(), MSG_NOSIGNAL);
    peers.push_back(peer);
  }
  // Each peer's first answer within 15 s: accepted (2), rejected (3), or none yet (0).
  std::map<int, int> answers;
  std::vector<int> accepted;
  std::vector<pollfd> waiting;
  for (int peer : peers) waiting.push_back({peer, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    if (poll(waiting.data(), waiting.size(), 250) <= 0) continue;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (!it->revents) {
        ++it;
        continue;
      }
      unsigned char type = 0;
      const int answer = recv(it->fd, &type, 1, MSG_DONTWAIT) == 1 ? type : 0;
      ++answers[answer];
      if (answer == 2) accepted.push_back(it->fd);
      it = waiting.erase(it);
    }
  }
  answers[0] += static_cast<int>(waiting.size());
  EXPECT_GT(answers[2], 0);
  EXPECT_GT(answers[3], 0) << "none refused: " << answers[2] << " accepted, " << answers[0] << " unanswered";
  // Two accepted ones stay silent: the server aborts them after its reply
  // time-out, and serves again. The others go now, so that the server's
  // workers need not sit out a time-out for each of them.
  for (int peer : peers) {
    if (accepted.size() >= 2 && (peer == accepted[0] || peer == accepted[1])) continue;
    shutdown(peer, SHUT_RDWR);
  }
  bool served = false;
  for (int attempt = 0; attempt < 30 && !served; ++attempt) {
    served = RunProgram({"echoscu", "-to", "5", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port())}, 10)
                 .exitCode == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The two silent ones are ended by the server once its reply time-out has
  // passed (10 s): the rest of its acceptance, its abort, then the end.
  EXPECT_GE(accepted.size(), 2u);
  for (size_t i = 0; i < accepted.size() && i < 2; ++i) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      pollfd entry = {accepted[i], POLLIN, 0};
      char bytes[4096];
      if (poll(&entry, 1, 1000) == 1) ended = recv(accepted[i], bytes, sizeof bytes, 0) <= 0;
    }
    EXPECT_TRUE(ended) << "silent association " << i << " not ended by the server";
  }
  for (int peer : peers) close(peer);
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(served) << ended.output;
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
  EXPECT_NE(ended.output.find("out of descriptors; association refused"), std::string::npos) << ended.output;
  EXPECT_NE(ended.output.find("silent for 10 s; aborted"), std::string::npos) << ended.output;
  EXPECT_EQ(ended.output.find("runtime error"), std::string::npos) << ended.output;
}

TEST(HostilePeer, AnUnservedSopClassIsRefusedAndTheBatchGoesOn) {
  TestSupport::TempFolder out;
  Server server;
  RegisterStoreHandlers({Sample("CT_small.dcm")}, out.path());
  DcmFileFormat format;
  ASSERT_TRUE(format.loadFile(Sample("CT_small.dcm").c_str()).good());
  // A SOP class that no handler of this process serves.
  const char* unserved = UID_UltrasoundImageStorage;
  if (DICOM::DicomHandlerFactory::create("STANDARD_US_IMAGE").get()) GTEST_SKIP() << "a handler serves it here";
  TestSupport::TempFolder in;
  format.getDataset()->putAndInsertString(DCM_SOPClassUID, unserved);
  format.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, unserved);
  ASSERT_TRUE(format.saveFile((in / "us.dcm").c_str(), EXS_LittleEndianExplicit).good());
  server.Start();
  const ProgramResult sent = RunProgram(
      {"storescu", "-v", "--no-halt", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), in / "us.dcm",
       Sample("CT_small.dcm")},
      60);
  EXPECT_NE(sent.output.find("Received Store Response (Refused: SOPClassNotSupported)"), std::string::npos)
      << sent.output;
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(out.path()) == 1; }, 10000)) << sent.output;
}

namespace {
// Answers every move with "Refused: Move Destination unknown".
class MoveHandler : public DICOM::DicomHandler {
 public:
  int handle(int associationId, int messageId) override {
    MC_Free_Message(&messageId);
    dicomkit::HandleResponse(associationId, "STUDY_ROOT_QR_MOVE", C_MOVE_RSP, 0xA801, nullptr);
    return 0;
  }
  Ptr clone() const override { return Ptr(new MoveHandler); }
  const ACE_CString& name() const override { return name_; }

 private:
  ACE_CString name_ = "MoveHandler";
};
}  // namespace

TEST(HostilePeer, MoveRequestsAreAnswered) {
  DICOM::DicomHandlerFactory::registerHandler("STUDY_ROOT_QR_MOVE", DICOM::DicomHandler::Ptr(new MoveHandler));
  if (DICOM::DicomHandlerFactory::create("PATIENT_ROOT_QR_MOVE").get()) GTEST_SKIP() << "a handler serves it here";
  Server server;
  server.Start();
  struct Case {
    const char* model;
    const char* status;
  };
  // By the host's handler, and by the server for want of one.
  const Case cases[] = {{"-S", "Refused: MoveDestinationUnknown"}, {"-P", "Refused: SOPClassNotSupported"}};
  for (const Case& c : cases) {
    const ProgramResult moved =
        RunProgram({"movescu", "-v", c.model, "-aec", "CALPENO_SCP", "-aem", "NOWHERE", "-k", "QueryRetrieveLevel=STUDY",
                    "-k", "StudyInstanceUID=1.2.3", "-k", "PatientID=1", "127.0.0.1", std::to_string(server.Port())},
                   30);
    EXPECT_NE(moved.exitCode, -1) << "movescu still waiting: " << moved.output;
    EXPECT_NE(moved.output.find(c.status), std::string::npos) << c.model << "\n" << moved.output;
  }
}

// Sequences coded on the Pixel Data tag are sequences of data sets to DCMTK,
// not fragments (items of defined length, which fragments look like):
// 100,000 levels (2.8 MB) and 10,000 (past the bound) are
// refused, in the memory store and the spilling one, and the server lives
// and stores the next data set.
TEST(HostilePeer, SequencesOnThePixelDataTagAreCountedInEveryStore) {
  for (const bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in memory" : "spilled");
    ServerChild server({}, 0, inMemory);
    {
      RawStorePeer peer(server.Port());
      ASSERT_TRUE(peer.Associate());
      for (const int levels : {100000, 10000}) {
        std::string instance;
        std::string dataSet = SmallDataSet(instance);
        ASSERT_FALSE(dataSet.empty());
        dataSet += PixelDataSequences(levels);
        EXPECT_EQ(peer.Store(dataSet, instance, 16000, 16000), 0xC000) << levels << " levels";
      }
      std::string instance;
      EXPECT_EQ(peer.Store(SmallDataSet(instance), instance), 0x0000);
    }  // the peer closes its connection: the server's association ends
    const Platform::ProcessResult ended = server.Stop();
    EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
  }
}

// An element of an unknown VR of capital letters has a 32-bit length, as
// DCMTK reads it; undefined, it holds items of implicit VR whose sequences
// count: 100,000 levels hidden in one are refused and the server lives.
TEST(HostilePeer, AnUnknownVrIsReadAsDcmtkReadsIt) {
  ServerChild server({}, 0, true);
  {
    RawStorePeer peer(server.Port());
    ASSERT_TRUE(peer.Associate());
    std::string instance;
    std::string dataSet = SmallDataSet(instance);
    ASSERT_FALSE(dataSet.empty());
    dataSet += LongHeader(0x0099, 0x1010, "ZZ", 0xFFFFFFFF) + kItem;
    for (int i = 0; i < 100000; ++i) dataSet += ImplicitHeader(0x0040, 0x0100, 0xFFFFFFFF) + kItem;
    for (int i = 0; i < 100001; ++i) dataSet += kEnds;
    EXPECT_EQ(peer.Store(dataSet, instance, 16000, 16000), 0xC000);
    // A value of that VR, 32-bit length and all, is stored.
    std::string sound = SmallDataSet(instance);
    sound += LongHeader(0x0099, 0x1010, "ZZ", 6) + "ABCDEF";
    EXPECT_EQ(peer.Store(sound, instance), 0x0000);
  }  // the peer closes its connection: the server's association ends
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
}

// A data set whose last element declares far more bytes than follow is
// refused at once, whether it comes in one PDV or several: no allocation
// follows the declared length (1 GiB), and a data set cut short (600,000
// declared, 2,000 sent) is not stored padded with bytes never sent.
TEST(HostilePeer, DeclaredLengthsBeyondTheBytesAreRefusedAtEveryCut) {
  ServerChild server({}, 0, true);
  {
    RawStorePeer peer(server.Port());
    ASSERT_TRUE(peer.Associate());
    struct Case {
      uint32_t declared;
      size_t sent;
    };
    for (const Case c : {Case{1u << 30, 64}, Case{0xFFFFFFF0u, 64}, Case{600000, 2000}}) {
      for (const size_t firstPdv : {size_t{1} << 20, size_t{1000}, size_t{100}}) {
        std::string instance;
        std::string dataSet = SmallDataSet(instance);
        ASSERT_FALSE(dataSet.empty());
        dataSet += LongHeader(0x0042, 0x0011, "OB", c.declared) + std::string(c.sent, 'x');
        EXPECT_EQ(peer.Store(dataSet, instance, firstPdv, 16000), 0xC000)
            << c.declared << " declared, first PDV of " << firstPdv;
      }
    }
    EXPECT_EQ(CountFiles(server.Folder()), 0u);
  }  // the peer closes its connection: the server's association ends
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output;
}

// An explicit VR little endian data set with the UI value of (0008,`element`)
// replaced; the element lies before any value of undefined length.
std::string WithUid(const std::string& bytes, uint16_t element, const std::string& uid) {
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const uint16_t group = static_cast<uint16_t>(p[0] | p[1] << 8), tag = static_cast<uint16_t>(p[2] | p[3] << 8);
    const std::string vr = bytes.substr(at + 4, 2);
    const bool wide = vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT" || vr == "UC" ||
                      vr == "UR" || vr == "OF" || vr == "OD" || vr == "OL";
    const size_t head = wide ? 12 : 8;
    const uint32_t length = wide ? uint32_t{p[8]} | uint32_t{p[9]} << 8 | uint32_t{p[10]} << 16 | uint32_t{p[11]} << 24
                                 : uint32_t{p[6]} | uint32_t{p[7]} << 8;
    if (group == 0x0008 && tag == element) {
      std::string value = EvenUid(uid), header = bytes.substr(at, 6);
      Put16(header, static_cast<uint16_t>(value.size()));
      return bytes.substr(0, at) + header + value + bytes.substr(at + head + length);
    }
    if (length == 0xFFFFFFFF) break;
    at += head + length;
  }
  return bytes;
}

// A structured report with a sequence out of tag order is stored the same,
// byte for byte, whether it comes in one PDV, in PDVs of 100 bytes, or in
// a first PDV ending anywhere in it (every 62 bytes; PDVs of odd length end
// the association) and the rest.
TEST(HostilePeer, WhatIsStoredDoesNotDependOnThePdvCuts) {
  std::string dataSet;
  for (const auto& seed : TestSupport::ReadCorpus("receive"))
    if (seed.path.find("fault_5_sequence_out_of_order") != std::string::npos) dataSet = seed.bytes.substr(2);
  ASSERT_GT(dataSet.size(), 4626u);
  // The class and instance the peer's commands name (the server refuses a
  // command that names another object than its data set holds).
  dataSet = WithUid(WithUid(dataSet, 0x0016, UID_CTImageStorage), 0x0018, "1.2.826.0.1.3680043.2.1143.77.2");
  std::vector<std::pair<size_t, size_t>> cuts = {{1 << 20, 1 << 20}, {100, 100}};
  for (size_t first = 64; first < dataSet.size(); first += 62) cuts.emplace_back(first, 1 << 20);
  ServerChild server({}, 0, true);
  {
    RawStorePeer peer(server.Port());
    ASSERT_TRUE(peer.Associate());
    for (const auto& cut : cuts)
      EXPECT_EQ(peer.Store(dataSet, "1.2.826.0.1.3680043.2.1143.77.2", cut.first, cut.second), 0x0000) << cut.first;
  }  // the peer closes its connection: the server's association ends
  TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == cuts.size(); }, 10000);
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output.substr(0, 4000);
  ASSERT_EQ(CountFiles(server.Folder()), cuts.size());
  const std::string first = TestSupport::ReadFile(server.Folder() + "/1.dcm");
  EXPECT_GT(first.size(), dataSet.size());
  for (size_t i = 2; i <= cuts.size(); ++i)
    EXPECT_TRUE(TestSupport::ReadFile(server.Folder() + "/" + std::to_string(i) + ".dcm") == first)
        << "stored from a first PDV of " << cuts[i - 1].first << " bytes";
}

namespace {

// The parsed-form bound the servers below run with, and what their peak
// resident size may reach beyond it: the server's own (some 40 MB), the
// received bytes held in memory, DCMTK's buffers. A sanitizer's own memory
// beside the program's gets more.
constexpr long kShapeParsedMaximum = 32L << 20;
long ShapePeakBoundKB() { return (*TestSupport::SanitizerName() ? 480L : 160L) << 10; }

struct ShapeCase {
  std::string what;
  std::string bytes;  // before any deflate
  bool implicitVr = false;
  bool deflated = false;
};

const char* SyntaxOf(bool implicitVr, bool deflated) {
  return deflated     ? UID_DeflatedExplicitVRLittleEndianTransferSyntax
         : implicitVr ? UID_LittleEndianImplicitTransferSyntax
                      : UID_LittleEndianExplicitTransferSyntax;
}

// A data set of just the head, in the syntax given: the message sent after
// each shape, which the server must store.
std::string PlainShape(bool implicitVr, bool deflated, std::string& instance) {
  char uid[100];
  instance = dcmGenerateUniqueIdentifier(uid);
  ShapeWriter w(implicitVr);
  ShapeHead(w, instance);
  return deflated ? DeflatedBytes(w.Bytes()) : w.Bytes();
}

}  // namespace

// Group lengths beside 2,000 nested sequences over 1,000,000 empty items
// (some 12 KB deflated) are left out as the server stores the message, in
// one pass: it is answered with success for a few seconds of the server's
// processor, and a plain store after it is served. The store's recount of
// those group lengths walked every level below each (60 to 90 s of
// processor a message, four such peers keeping a fifth's plain store from
// its association). The work is bounded, not the wait: a busy machine
// stretches the wait, so the peer waits as long as the test may run.
TEST(HostilePeer, GroupLengthsBesideDeepSequencesAreStoredInOnePass) {
  ServerChild server({});
  ASSERT_GT(server.Port(), 0);
  const double boundSeconds = *TestSupport::SanitizerName() ? 45 : 15;
  {
    RawStorePeer peer(server.Port());
    peer.WaitUpTo(480);
    ASSERT_TRUE(peer.Associate(UID_DeflatedExplicitVRLittleEndianTransferSyntax));
    const std::string instance = "1.2.826.0.1.3680043.2.1143.170.30";
    const std::string ladder = DeflatedBytes(GroupLengthLadder(2000, 1000000, instance));
    EXPECT_LT(ladder.size(), 64u << 10);
    const double before = TestSupport::ProcessorSeconds(server.Pid());
    EXPECT_EQ(peer.Store(ladder, instance, 16000, 16000), 0x0000);
    const double used = TestSupport::ProcessorSeconds(server.Pid()) - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(used, boundSeconds) << "the server's processor seconds for the message";
    printf("the message took %.2f s of the server's processor\n", used);
    std::string plain;
    EXPECT_EQ(peer.Store(PlainShape(false, true, plain), plain), 0x0000);
  }
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == 2; }, 20000));
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output.substr(0, 4000);
}

// The tests below run once with the memory store and once with the
// spilling one (each within its own time-out).
class HostilePeerStores : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(, HostilePeerStores, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& store) {
                           return store.param ? "MemoryStore" : "SpillingStore";
                         });

// Messages of a few KB or MB that DCMTK's parse or a later load of their
// values would swell to gigabytes: private blocks under creators longer
// than an LO holds (DCMTK copies the creator into every element of the
// block), UN values of a standard tag in every item (decoded after the
// parse, also those the parse left in the spill file), a long text inside
// an item (the store's write loads it whole). Each is refused with the
// server's peak resident size bounded, and the message after it is stored.
// Those took the server to 256 MB and more each (a gigabyte at the sizes
// first seen).
TEST_P(HostilePeerStores, MessagesThatWouldSwellAreRefusedWithinTheBound) {
  const auto make = [](bool implicitVr, const std::function<void(ShapeWriter&)>& body) {
    ShapeWriter w(implicitVr);
    ShapeHead(w, "1.2.826.0.1.3680043.2.1143.154.1");
    body(w);
    return w.Bytes();
  };
  std::vector<ShapeCase> cases;
  cases.push_back({"4 creators UT of 1,000,000 bytes, 256 elements each, deflated",
                   make(false, [](ShapeWriter& w) { PrivateBlocks(w, 0x0009, 4, 1000000, "UT", 256); }), false, true});
  cases.push_back({"4 creators UT of 1,000,000 bytes, 256 elements each, implicit",
                   make(true, [](ShapeWriter& w) { PrivateBlocks(w, 0x0009, 4, 1000000, "UT", 256); }), true, false});
  cases.push_back({"4 creators LO of 65,534 bytes, 256 elements each",
                   make(false, [](ShapeWriter& w) { PrivateBlocks(w, 0x0009, 4, 65534, "LO", 256); }), false, false});
  cases.push_back({"96 items each a UN (0008,0080) of 1 MiB, deflated", make(false, [](ShapeWriter& w) {
                     w.Header(0x0040, 0x0275, "SQ", 0xFFFFFFFF);
                     for (int i = 0; i < 96; ++i) {
                       w.Item();
                       w.Filled(0x0008, 0x0080, "UN", 1u << 20, 'A');
                       w.ItemEnd();
                     }
                     w.SequenceEnd();
                   }),
                   false, true});
  cases.push_back({"a UT of 96 MiB in a sequence's item, deflated", make(false, [](ShapeWriter& w) {
                     w.Header(0x0040, 0x0275, "SQ", 0xFFFFFFFF);
                     w.Item();
                     w.Filled(0x0040, 0x0280, "UT", 96u << 20, 'T');
                     w.ItemEnd();
                     w.SequenceEnd();
                   }),
                   false, true});
  {
    const bool inMemory = GetParam();
    SCOPED_TRACE(inMemory ? "memory store" : "spilling store");
    ServerChild server({}, 0, inMemory, kShapeParsedMaximum);
    size_t stored = 0;
    for (const ShapeCase& c : cases) {
      SCOPED_TRACE(c.what);
      RawStorePeer peer(server.Port());
      ASSERT_TRUE(peer.Associate(SyntaxOf(c.implicitVr, c.deflated)));
      const std::string sent = c.deflated ? DeflatedBytes(c.bytes) : c.bytes;
      ASSERT_LT(sent.size(), size_t{8} << 20);
      const int status = peer.Store(sent, "1.2.826.0.1.3680043.2.1143.154.1", 16000, 16000);
      EXPECT_EQ(status, 0xC000);
      std::string instance;
      EXPECT_EQ(peer.Store(PlainShape(c.implicitVr, c.deflated, instance), instance), 0x0000);
      ++stored;
      EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == stored; }, 20000));
    }
    const Platform::ProcessResult ended = server.Stop();
    EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output.substr(0, 4000);
    EXPECT_EQ(CountFiles(server.Folder()), stored);
    const long peak = PeakResidentKB(ended.output);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, ShapePeakBoundKB()) << "KB at the peak";
  }
}

// The property behind the cases above, over shapes drawn at random (seed
// fixed; CALPENO_SHAPE_SEED draws others): nested sequences of defined and
// undefined lengths, private blocks under creators of any length, UN values
// of standard tags, multi-valued values, values of undefined length,
// fragments, long text in items; in explicit and implicit VR and deflated.
// Each is stored (the file holds the instance) or refused with nothing
// stored, the message after it is stored, and the server's peak resident
// size stays within the bound.
TEST_P(HostilePeerStores, AnyShapeIsStoredOrRefusedWithinTheBound) {
  const char* seedText = getenv("CALPENO_SHAPE_SEED");
  const uint32_t seed = seedText ? static_cast<uint32_t>(strtoul(seedText, nullptr, 10)) : 154u;
  {
    const bool inMemory = GetParam();
    SCOPED_TRACE(inMemory ? "memory store" : "spilling store");
    ServerChild server({}, 0, inMemory, kShapeParsedMaximum);
    ShapeGenerator shapes(seed, 2u << 20);
    size_t stored = 0, refused = 0;
    std::set<std::string> known;  // the files stored so far
    for (int round = 0; round < 20; ++round) {
      for (const int syntax : {0, 1, 2}) {
        const bool implicitVr = syntax == 1, deflated = syntax == 2;
        char uid[100];
        const std::string instance = dcmGenerateUniqueIdentifier(uid);
        std::string what;
        const std::string bytes = shapes.Next(implicitVr, instance, what);
        SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(syntax) + ":" + what);
        RawStorePeer peer(server.Port());
        ASSERT_TRUE(peer.Associate(SyntaxOf(implicitVr, deflated)));
        const int status = peer.Store(deflated ? DeflatedBytes(bytes) : bytes, instance, 16000, 16000);
        if (status == -1) {
          const Platform::ProcessResult ended = server.Stop();
          FAIL() << "no answer; the server's log: " << ended.output.substr(0, 8000);
        }
        if (status == 0x0000) {
          ++stored;
          ASSERT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == stored; }, 20000));
          std::string path;
          for (const std::string& name : RegularFiles(server.Folder()))
            if (!known.count(name)) path = name;
          known.insert(path);
          DcmFileFormat file;
          ASSERT_TRUE(file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 4096).good()) << path;
          OFString held;
          file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, held);
          EXPECT_EQ(held.c_str(), instance);
        } else {
          ++refused;
        }
        std::string plain;
        EXPECT_EQ(peer.Store(PlainShape(implicitVr, deflated, plain), plain), 0x0000);
        ++stored;
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == stored; }, 20000));
        for (const std::string& name : RegularFiles(server.Folder())) known.insert(name);
      }
    }
    const Platform::ProcessResult ended = server.Stop();
    EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output.substr(0, 4000);
    EXPECT_EQ(CountFiles(server.Folder()), stored);
    EXPECT_GT(refused, 0u);
    const long peak = PeakResidentKB(ended.output);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, ShapePeakBoundKB()) << "KB at the peak";
  }
}

namespace {

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One attack shape of the work and spill bounds at a scale: the deflated
// bytes a peer stores, or the path of a file opened; `size` receives the
// bytes the shape is (inflated, or the file's).
struct AttackShape {
  const char* what;
  bool store;
  std::function<std::string(int scale, const TestSupport::TempFolder& folder, uint64_t& size)> make;
};

// The meta group of a Part-10 file in explicit VR little endian naming
// `syntax`, preamble and all.
std::string MetaGroup(const char* syntax) {
  ShapeWriter group(false);
  group.Element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
  group.Element(0x0002, 0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.2") + '\0');
  group.Element(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.2.1143.170.1");
  group.Element(0x0002, 0x0010, "UI", EvenUid(syntax));
  ShapeWriter meta(false);
  std::string length;
  Put32(length, static_cast<uint32_t>(group.Size()));
  meta.Element(0x0002, 0x0000, "UL", length);
  return std::string(128, '\0') + "DICM" + meta.Bytes() + group.Bytes();
}

// `head`, `gap` zero bytes that take no room on disk, and nothing after, at `path`.
std::string SparseFile(const std::string& path, const std::string& head, uint64_t gap) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
  }
  std::filesystem::resize_file(path, head.size() + gap);
  return path;
}

}  // namespace

// The property of the work, memory and spill bounds: each attack shape, at
// sizes that would take 1x, 4x and 16x the work or memory, is refused
// within the bound, and the plain store after it is served:
// - a zero OB (a skip to DCMTK) before elements in descending order (their
//   placing work grows with the square of their number), deflated: the OB
//   allowed them 16 steps a byte (130 CPU s of DCMTK's parse at 1 GiB);
// - one zero value of 64 MiB to 1 GiB, deflated to a few hundred KB: the
//   server's spill files are held to its spill folder total (the bytes were
//   written to disk whole, by every association at once);
// - an implicit file whose Pixel Data is of odd length, 96 MiB to 1.5 GiB,
//   opened past a parsed bound of 64 MiB (DCMTK loaded it whole);
// - a file whose meta group's first element has no VR, the next element's
//   VR and reserved bytes read by DCMTK as a length of 64 MiB to 1 GiB.
// The server's peak resident size stays within its bound, an open takes no
// more address space than the bound; the time per byte of each size is
// recorded beside the test (a speed goal is not asserted here).
TEST(HostilePeer, EachAttackShapeIsRefusedWithinItsBoundAtEverySize) {
  const long parsedMaximum = 32L << 20;
  const long spillTotal = 48L << 20;
  const auto head = [](ShapeWriter& w) { ShapeHead(w, "1.2.826.0.1.3680043.2.1143.170.1"); };
  // The opens first, the one whose cost is address space first of all: a
  // process's peak address space shows what an open took only until
  // something took more (a value loaded shows in the resident peak, which
  // is reset before each).
  const AttackShape shapes[] = {
      {"a meta group whose first element has no VR", false,
       [&](int scale, const TestSupport::TempFolder& folder, uint64_t& size) {
         std::string bytes = std::string(128, '\0') + "DICM";
         std::string value;
         Put32(value, 600);
         bytes += std::string("\2\0\0\0", 4) + std::string("\x63\0\0\0", 4) + value + std::string(95, '\0');
         // "OB" and reserved bytes that read, without a VR, as 64 MiB x scale.
         bytes += std::string("\2\0\1\0", 4);
         Put32(bytes, (static_cast<uint32_t>(scale) << 26) | 0x424F);
         bytes += std::string("\2\0\0\0\0\1", 6);
         bytes.resize(763, 'x');
         size = uint64_t{static_cast<uint32_t>(scale)} << 26;  // what DCMTK is asked for
         const std::string path = folder.path() + "/meta.dcm";
         std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
         return path;
       }},
      {"an implicit file's Pixel Data of odd length", false,
       [&](int scale, const TestSupport::TempFolder& folder, uint64_t& size) {
         ShapeWriter w(true);
         head(w);
         const uint32_t length = (static_cast<uint32_t>(scale) * 96u << 20) + 1;
         w.Header(0x7FE0, 0x0010, "OW", length);
         const std::string bytes = MetaGroup(UID_LittleEndianImplicitTransferSyntax) + w.Bytes();
         size = bytes.size() + length;
         return SparseFile(folder.path() + "/odd.dcm", bytes, length);
       }},
      {"a zero OB, then elements in descending order", true,
       [&](int scale, const TestSupport::TempFolder&, uint64_t& size) {
         ShapeWriter w(false);
         head(w);
         ShapeWriter tail(false);
         const int count = 10000 * (scale == 1 ? 1 : scale == 4 ? 2 : 4);  // placing work: 1x, 4x, 16x
         for (int i = count; i > 0; --i) tail.Header(0x0043, static_cast<uint16_t>(0x1000 + i), "LO", 0);
         const uint64_t zeros = uint64_t{static_cast<uint32_t>(scale)} << 22;
         size = w.Size() + zeros + tail.Size();
         return DeflatedWithZeros(w.Bytes(), zeros, tail.Bytes());
       }},
      {"one zero value past the spill folder total", true,
       [&](int scale, const TestSupport::TempFolder&, uint64_t& size) {
         ShapeWriter w(false);
         head(w);
         const uint64_t zeros = uint64_t{static_cast<uint32_t>(scale)} << 26;
         size = w.Size() + zeros;
         return DeflatedWithZeros(w.Bytes(), zeros);
       }},
  };
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("OPENER", false);
  ASSERT_EQ(MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, 64L << 20), MC_NORMAL_COMPLETION);
  ServerChild server({}, 0, false, parsedMaximum, spillTotal);
  ASSERT_GT(server.Port(), 0);
  TestSupport::TempFolder folder("dc-attacks");
  size_t stored = 0;
  for (const AttackShape& shape : shapes) {
    for (const int scale : {1, 4, 16}) {
      SCOPED_TRACE(std::string(shape.what) + " at " + std::to_string(scale) + "x");
      uint64_t bytes = 0;
      const std::string made = shape.make(scale, folder, bytes);
      double seconds = 0;
      if (shape.store) {
        RawStorePeer peer(server.Port());
        ASSERT_TRUE(peer.Associate(UID_DeflatedExplicitVRLittleEndianTransferSyntax));
        ASSERT_LT(made.size(), size_t{8} << 20);
        const double start = Seconds();
        const int status = peer.Store(made, "1.2.826.0.1.3680043.2.1143.170.1", 16000, 16000);
        seconds = Seconds() - start;
        EXPECT_TRUE(status == 0xC000 || status == 0xA700) << std::hex << status;
        std::string instance;
        EXPECT_EQ(peer.Store(PlainShape(false, true, instance), instance), 0x0000);
        ++stored;
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == stored; }, 20000));
      } else {
        int id = -1;
        ASSERT_EQ(MC_Create_Empty_File(&id, made.c_str()), MC_NORMAL_COMPLETION);
        const long before = TestSupport::PeakVirtualKiB();
        const long residentBefore = ResidentKB();
        TestSupport::ResetPeakResident();
        const double start = Seconds();
        EXPECT_EQ(MC_Open_File(application, id), MC_INVALID_MESSAGE_RECEIVED);
        seconds = Seconds() - start;
        EXPECT_LT(PeakResidentKBNow() - residentBefore, 48L << 10) << "KB more at the resident peak";
        if (!*TestSupport::SanitizerName()) {
          EXPECT_LT(TestSupport::PeakVirtualKiB() - before, 48L << 10) << "KiB more address space";
        }
        MC_Free_File(&id);
      }
      RecordProperty(std::string(shape.what) + " " + std::to_string(scale) + "x ns per byte",
                     std::to_string(seconds * 1e9 / static_cast<double>(bytes)));
    }
  }
  MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, static_cast<long>(Toolkit::kDefaultParsedDataSetBytes));
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output.substr(0, 4000);
  EXPECT_EQ(CountFiles(server.Folder()), stored);
  EXPECT_NE(ended.output.find("spill folder's total"), std::string::npos) << ended.output.substr(0, 4000);
  const long peak = PeakResidentKB(ended.output);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, ShapePeakBoundKB()) << "KB at the peak";
}

namespace {

// A file: the preamble, a meta group naming `syntax` (a CT image's class and
// an instance), then `dataSet` as it is given.
std::string Part10(const char* syntax, const std::string& dataSet) {
  ShapeWriter group(false);
  group.Element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
  group.Element(0x0002, 0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.2") + '\0');
  group.Element(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.2.1143.154.1");
  group.Element(0x0002, 0x0010, "UI", EvenUid(syntax));
  ShapeWriter meta(false);
  std::string length;
  Put32(length, static_cast<uint32_t>(group.Size()));
  meta.Element(0x0002, 0x0000, "UL", length);
  return std::string(128, '\0') + "DICM" + meta.Bytes() + group.Bytes() + dataSet;
}

// A reader handing over a file's bytes held in memory, in pieces.
struct HeldBytesReader {
  std::string bytes;
  size_t at = 0;
  static MC_STATUS Read(char*, void* user, int* size, void** data, int isFirst, int* isLast) {
    auto* reader = static_cast<HeldBytesReader*>(user);
    if (isFirst) reader->at = 0;
    const size_t piece = std::min<size_t>(65536, reader->bytes.size() - reader->at);
    *data = &reader->bytes[reader->at];
    *size = static_cast<int>(piece);
    reader->at += piece;
    *isLast = reader->at == reader->bytes.size() ? 1 : 0;
    return MC_NORMAL_COMPLETION;
  }
};

}  // namespace

// Files whose open would swell or ask DCMTK for gigabytes: a meta group
// whose sequence of undefined length hides an OB declaring 0xF0000000 bytes
// after it (426 bytes), private blocks under creators of 1,000,000 bytes, a
// deflated file whose item holds a text of 192 MiB (its values all loaded by
// the open that pulls the file through a reader), an implicit file whose
// Pixel Data is of odd length (DCMTK makes it a word value and loads it
// whole: 1 GiB and a byte opened holding 1.07 GB, sent holding 2.1 GB). Each is refused by
// MC_Open_File, MC_Open_File_Bypass_OBOW and SendPart10File with the peak
// resident size bounded; a sound file opens and is sent after them.
TEST(HostilePeer, FilesThatWouldSwellAreRefusedWhenOpened) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("OPENER", false);
  const long parsedMaximum = 32L << 20;
  ASSERT_EQ(MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, parsedMaximum), MC_NORMAL_COMPLETION);
  TestSupport::TempFolder folder("dc-swell");
  std::string instance;
  const std::string head = SmallDataSet(instance);
  ASSERT_FALSE(head.empty());
  std::string hidden(128, '\0');
  {
    hidden += "DICM";
    ShapeWriter w(false);
    w.Element(0x0002, 0x0010, "UI", EvenUid(UID_LittleEndianExplicitTransferSyntax));
    w.Header(0x0002, 0x0100, "SQ", 0xFFFFFFFF);
    w.Item();
    w.ItemEnd();
    w.SequenceEnd();
    w.Header(0x0002, 0x0102, "OB", 0xF0000000);
    hidden += w.Bytes();
    hidden.resize(426, 'x');
  }
  ShapeWriter creators(false);
  PrivateBlocks(creators, 0x0009, 4, 1000000, "UT", 256);
  ShapeWriter oddPixels(true);
  ShapeHead(oddPixels, instance);
  oddPixels.Filled(0x7FE0, 0x0010, "OW", (48u << 20) + 1, '\0');
  ShapeWriter text(false);
  text.Header(0x0040, 0x0275, "SQ", 0xFFFFFFFF);
  text.Item();
  text.Filled(0x0040, 0x0280, "UT", 192u << 20, 'T');
  text.ItemEnd();
  text.SequenceEnd();
  const struct {
    const char* what;
    std::string bytes;
    bool opens;
  } cases[] = {
      {"a meta group hiding a declared length of 0xF0000000", hidden, false},
      {"private blocks under creators of 1,000,000 bytes",
       Part10(UID_LittleEndianExplicitTransferSyntax, head + creators.Bytes()), false},
      {"a deflated text of 192 MiB in an item",
       Part10(UID_DeflatedExplicitVRLittleEndianTransferSyntax, DeflatedBytes(head + text.Bytes())), false},
      {"an implicit Pixel Data of 48 MiB and a byte (a word value DCMTK loads whole)",
       Part10(UID_LittleEndianImplicitTransferSyntax, oddPixels.Bytes()), false},
      {"a sound file", Part10(UID_LittleEndianExplicitTransferSyntax, head), true},
  };
  const std::string received = folder.Mkdir("received");
  int port = 0;
  std::unique_ptr<Platform::Process> scp;
  for (int attempt = 0; attempt < 5 && !scp; ++attempt) {
    port = FreePort();
    scp.reset(new Platform::Process(Start({"storescp", "-aet", "STORESCP", "-od", received, std::to_string(port)})));
    if (!TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(port); }, 10000)) scp.reset();
  }
  ASSERT_TRUE(scp);
  const long boundKB = parsedMaximum / 1024 + ((*TestSupport::SanitizerName() ? 256L : 96L) << 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.Write("file.dcm", c.bytes);
    for (const char* road : {"MC_Open_File", "MC_Open_File_Bypass_OBOW", "SendPart10File"}) {
      SCOPED_TRACE(road);
      const long before = ResidentKB();
      TestSupport::ResetPeakResident();
      if (std::string(road) == "SendPart10File") {
        unsigned dimseStatus = 0xFFFF;
        const int sent = DICOMSCU::SendPart10File("127.0.0.1", port, "STORESCP", application, path.c_str(),
                                                  dimseStatus, nullptr, 0, 0);
        EXPECT_EQ(sent == MC_NORMAL_COMPLETION && dimseStatus == 0, c.opens) << sent;
      } else {
        int id = -1;
        ASSERT_EQ(MC_Create_Empty_File(&id, path.c_str()), MC_NORMAL_COMPLETION);
        HeldBytesReader reader{c.bytes};
        const MC_STATUS status = std::string(road) == "MC_Open_File_Bypass_OBOW"
                                     ? MC_Open_File_Bypass_OBOW(application, id, &reader, HeldBytesReader::Read)
                                     : MC_Open_File(application, id);
        EXPECT_EQ(status == MC_NORMAL_COMPLETION, c.opens) << status;
        MC_Free_File(&id);
      }
      EXPECT_LT(PeakResidentKBNow() - before, boundKB) << "KB more at the peak";
    }
  }
  EXPECT_EQ(RegularFiles(received).size(), 1u);
  scp->Finish(1);
}

// Memory DCMTK cannot have while it parses (a server whose address space is
// capped, its parsed-form bound set far above what it may take) refuses the
// message: two million empty elements (16 MB, some 460 MB parsed) are
// answered 0xC000, the server lives and stores the next message. DCMTK's
// std::bad_alloc ended the process (exit 134).
TEST(HostilePeer, MemoryDcmtkCannotHaveRefusesTheMessage) {
  if (*TestSupport::SanitizerName()) GTEST_SKIP() << "a sanitizer reserves more address space than the cap";
  // The server takes some 570 MB of address space once it listens (thread
  // stacks and arenas reserved, not used): 230 MB more is room for the
  // next message, not for the parse.
  ServerChild server({"prlimit", "--as=" + std::to_string(uint64_t{800} << 20)}, 0, false, 2000L << 20);
  ASSERT_GT(server.Port(), 0);
  {
    RawStorePeer peer(server.Port());
    ASSERT_TRUE(peer.Associate());
    ShapeWriter w(false);
    ShapeHead(w, "1.2.826.0.1.3680043.2.1143.154.4");
    for (int i = 0; i < 2000000; ++i) w.Header(static_cast<uint16_t>(0x0029 + 2 * (i / 0xF000)), 0x1000 + i % 0xF000, "LO", 0);
    EXPECT_EQ(peer.Store(w.Bytes(), "1.2.826.0.1.3680043.2.1143.154.4", 16000, 16000), 0xC000);
    std::string instance;
    EXPECT_EQ(peer.Store(PlainShape(false, false, instance), instance), 0x0000);
  }
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return CountFiles(server.Folder()) == 1; }, 20000));
  const Platform::ProcessResult ended = server.Stop();
  EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.output.substr(0, 4000);
  EXPECT_NE(ended.output.find("could not allocate"), std::string::npos) << ended.output.substr(0, 4000);
}
