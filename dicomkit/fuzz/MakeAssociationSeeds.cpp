// Writes the seed corpus of the association fuzz target: what a peer sends
// to the server, PDU after PDU, built here byte by byte.
//   make_association_seeds <corpus folder>
//     <corpus folder>/association/seed_01_echo    request, C-ECHO, release
//     <corpus folder>/association/seed_02_store   request, a small CT C-STORE
//                                                 (command and data set in
//                                                 fragments), release
//     <corpus folder>/association/seed_03_abort   request, an abort
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds three byte streams a DICOM peer could send and saves each as one seed file. Small writers
// append integers in either byte order; PDU headers and association items use big endian, while
// command and data set elements use little endian. Inner parts are built first, because each
// enclosing layer needs their finished size for its length field. main puts an association request
// first in each stream, then the messages, then a release or an abort.
const char* const kVerification = "1.2.840.10008.1.1";
const char* const kCtStorage = "1.2.840.10008.5.1.4.1.1.2";
const char* const kImplicitLittle = "1.2.840.10008.1.2";

void Be16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Be32(Bytes& out, uint32_t v) {
  Be16(out, v >> 16);
  Be16(out, v & 0xFFFF);
}
void Le16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes& out, uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// An item of the association request: type, reserved, 16-bit length.
Bytes Item(uint8_t type, const Bytes& body) {
  Bytes out = {type, 0};
  // Counts the body only, not the four bytes before it. Just the low 16 bits are written, so a
  // body must stay below 65536 bytes.
  Be16(out, static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes AssociateRequest() {
  Bytes body;
  Be16(body, 1);  // protocol version
  Be16(body, 0);
  std::string called = "CALPENO_SCP", calling = "FUZZ_SCU";
  // AE titles are fixed 16-byte fields padded with spaces; a shorter one would shift what follows.
  called.resize(16, ' ');
  calling.resize(16, ' ');
  Append(body, Text(called));
  Append(body, Text(calling));
  // The 32 reserved bytes complete the fixed part: 2 + 2 + 16 + 16 + 32 = 68 bytes before the
  // first item.
  body.resize(body.size() + 32, 0);
  Append(body, Item(0x10, Text("1.2.840.10008.3.1.1.1")));
  uint8_t id = 1;
  for (const char* abstract : {kVerification, kCtStorage}) {
    Bytes context = {id, 0, 0, 0};
    Append(context, Item(0x30, Text(abstract)));
    Append(context, Item(0x40, Text(kImplicitLittle)));
    Append(body, Item(0x20, context));
    // Presentation context ids must be odd, so verification gets 1 and CT storage 3. The Data
    // calls in main rely on these numbers and on the order of the loop.
    id += 2;
  }
  Bytes maximum;
  Be32(maximum, 16384);
  // The maximum PDU length sits in a sub-item, so the outer length is 8: a 4-byte sub-item header
  // and the 4-byte value.
  Append(body, Item(0x50, Item(0x51, maximum)));
  Bytes pdu = {0x01, 0};
  Be32(pdu, static_cast<uint32_t>(body.size()));
  Append(pdu, body);
  return pdu;
}

// An implicit VR little endian element; texts are padded to an even length
// (UIDs with NUL, others with a space).
void Element(Bytes& out, uint16_t group, uint16_t element, const Bytes& value) {
  Le16(out, group);
  Le16(out, element);
  Le32(out, static_cast<uint32_t>(value.size()));
  Append(out, value);
}
Bytes Uid(const std::string& uid) {
  Bytes out = Text(uid);
  if (out.size() % 2) out.push_back(0);
  return out;
}
Bytes Str(const std::string& text) {
  Bytes out = Text(text);
  if (out.size() % 2) out.push_back(' ');
  return out;
}
Bytes US(uint16_t v) {
  Bytes out;
  Le16(out, v);
  return out;
}

// A command set with its group length first.
Bytes Command(const Bytes& elements) {
  Bytes out;
  Bytes length;
  // The group length counts the bytes after its own element. For the echo command that is 26 + 10
  // + 10 + 10 = 56, and the whole set is 12 bytes longer, 68.
  Le32(length, static_cast<uint32_t>(elements.size()));
  Element(out, 0, 0, length);
  Append(out, elements);
  return out;
}

// A P-DATA-TF PDU of one fragment.
Bytes Data(uint8_t context, bool command, bool last, const Bytes& fragment) {
  Bytes pdv;
  // The length covers the context id and control byte besides the fragment. The 68-byte echo
  // command gives 70 here, 74 in the PDU header and 80 bytes in total.
  Be32(pdv, static_cast<uint32_t>(fragment.size() + 2));
  pdv.push_back(context);
  // Bit 0 marks a command and bit 1 the last fragment: a whole command gives 3, the first data set
  // fragment 0 and its last one 2.
  pdv.push_back(static_cast<uint8_t>((command ? 1 : 0) | (last ? 2 : 0)));
  Append(pdv, fragment);
  Bytes pdu = {0x04, 0};
  Be32(pdu, static_cast<uint32_t>(pdv.size()));
  Append(pdu, pdv);
  return pdu;
}

Bytes Release() { return {0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0}; }
Bytes Abort() { return {0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0}; }

bool Save(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Also false when the file could not be opened, since the failed open leaves the stream in a
  // failed state.
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/association";
  ::mkdir(dir.c_str(), 0755);
  // The mkdir result is not looked at, so an existing folder is fine; a folder that could not be
  // made shows up when the saves fail.
  bool ok = true;

  Bytes echo = AssociateRequest();
  Bytes echoCommand;
  Element(echoCommand, 0, 0x0002, Uid(kVerification));
  Element(echoCommand, 0, 0x0100, US(0x0030));
  Element(echoCommand, 0, 0x0110, US(1));
  // 0x0101 says that no data set follows, so the release can come right after this command.
  Element(echoCommand, 0, 0x0800, US(0x0101));
  Append(echo, Data(1, true, true, Command(echoCommand)));
  Append(echo, Release());
  ok &= Save(dir + "/seed_01_echo", echo);

  const std::string instance = "1.2.826.0.1.3680043.2.1143.7001.1";
  Bytes store = AssociateRequest();
  Bytes storeCommand;
  Element(storeCommand, 0, 0x0002, Uid(kCtStorage));
  Element(storeCommand, 0, 0x0100, US(0x0001));
  Element(storeCommand, 0, 0x0110, US(2));
  Element(storeCommand, 0, 0x0700, US(0));
  // A value other than 0x0101 announces a data set, which must then follow on the same context, 3.
  Element(storeCommand, 0, 0x0800, US(0x0000));
  Element(storeCommand, 0, 0x1000, Uid(instance));
  Append(store, Data(3, true, true, Command(storeCommand)));
  Bytes dataSet;
  Element(dataSet, 0x0008, 0x0016, Uid(kCtStorage));
  Element(dataSet, 0x0008, 0x0018, Uid(instance));
  Element(dataSet, 0x0008, 0x0060, Str("CT"));
  Element(dataSet, 0x0010, 0x0010, Str("Fuzz^Seed"));
  Element(dataSet, 0x0010, 0x0020, Str("FZ-1"));
  Element(dataSet, 0x0020, 0x000D, Uid("1.2.826.0.1.3680043.2.1143.7001"));
  Element(dataSet, 0x0020, 0x000E, Uid("1.2.826.0.1.3680043.2.1143.7001.2"));
  Element(dataSet, 0x0028, 0x0002, US(1));
  Element(dataSet, 0x0028, 0x0004, Str("MONOCHROME2"));
  Element(dataSet, 0x0028, 0x0010, US(2));
  Element(dataSet, 0x0028, 0x0011, US(2));
  Element(dataSet, 0x0028, 0x0100, US(16));
  Element(dataSet, 0x0028, 0x0101, US(12));
  Element(dataSet, 0x0028, 0x0102, US(11));
  Element(dataSet, 0x0028, 0x0103, US(0));
  // Eight bytes match the description above: 2 rows by 2 columns of 16-bit samples, with values 1
  // to 4 in little endian.
  Element(dataSet, 0x7FE0, 0x0010, {1, 0, 2, 0, 3, 0, 4, 0});
  // The data set in two fragments, the second the last.
  const size_t half = dataSet.size() / 2;
  // The cut goes by byte count and ignores element borders, so the receiver has to join both
  // fragments before parsing.
  Append(store, Data(3, false, false, Bytes(dataSet.begin(), dataSet.begin() + half)));
  Append(store, Data(3, false, true, Bytes(dataSet.begin() + half, dataSet.end())));
  Append(store, Release());
  ok &= Save(dir + "/seed_02_store", store);

  Bytes abort = AssociateRequest();
  Append(abort, Abort());
  ok &= Save(dir + "/seed_03_abort", abort);
  // One failed save does not stop the others, but it makes the exit code 1; wrong usage gives 2.
  return ok ? 0 : 1;
}
