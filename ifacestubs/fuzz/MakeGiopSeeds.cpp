// Writes the seed corpus of the GIOP dispatch fuzz target: what a client
// sends on one connection, built here byte by byte (little-endian CDR, GIOP
// 1.2 unless named otherwise). Object keys are those of GiopFuzzHarness.h.
//   make_giop_seeds <corpus folder>
//     <corpus folder>/giop/seed_01_ping          Broker.Ping
//     <corpus folder>/giop/seed_02_is_a          Study._is_a
//     <corpus folder>/giop/seed_03_get_volumes   Broker.getVolumes, then
//                                                Broker.markVolumeOnline
//     <corpus folder>/giop/seed_04_locate        LocateRequest for Service
//     <corpus folder>/giop/seed_05_fragments     Broker.markVolumeOnline in
//                                                a Request and a Fragment
//     <corpus folder>/giop/seed_06_giop_1_0      Broker.Ping in GIOP 1.0
//     <corpus folder>/giop/seed_07_cancel        CancelRequest, then a Ping
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// One GIOP message; alignment counts from the first byte of its header.
class Message {
 public:
  Message(uint8_t minor, uint8_t type, uint8_t flags = 1) {
    raw("GIOP", 4);
    octet(1).octet(minor).octet(flags).octet(type).ulong(0);
  }
  Message& octet(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Message& align(size_t n) {
    while (bytes_.size() % n) bytes_.push_back(0);
    return *this;
  }
  Message& ushort(uint16_t v) {
    align(2);
    return octet(static_cast<uint8_t>(v)).octet(static_cast<uint8_t>(v >> 8));
  }
  Message& ulong(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) octet(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Message& raw(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  Message& string(const std::string& text) {
    ulong(static_cast<uint32_t>(text.size() + 1));
    raw(text.c_str(), text.size() + 1);
    return *this;
  }
  Message& sequence(const std::string& octets) {
    ulong(static_cast<uint32_t>(octets.size()));
    return raw(octets.data(), octets.size());
  }
  // A GIOP 1.2 request header; the body follows, aligned to 8.
  Message& request(uint32_t id, const std::string& key, const std::string& operation) {
    ulong(id).octet(3).octet(0).octet(0).octet(0);
    ushort(0);  // KeyAddr
    sequence(key);
    string(operation);
    ulong(0);  // no service contexts
    return align(8);
  }
  size_t size() const { return bytes_.size(); }
  Bytes done() {
    const uint32_t size = static_cast<uint32_t>(bytes_.size() - 12);
    std::memcpy(&bytes_[8], &size, 4);  // little-endian hosts only, as the flag says
    return bytes_;
  }

 private:
  Bytes bytes_;
};

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

bool Save(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

Bytes Ping(uint32_t id) { return Message(2, 0).request(id, "Broker", "Ping").done(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/giop";
  ::mkdir(dir.c_str(), 0755);
  bool ok = true;

  ok &= Save(dir + "/seed_01_ping", Ping(1));

  ok &= Save(dir + "/seed_02_is_a", Message(2, 0)
                                        .request(2, "Study", "_is_a")
                                        .string("IDL:calpeno.com/VqkStudyFile/VqkStudy:1.0")
                                        .done());

  Bytes volumes = Message(2, 0).request(3, "Broker", "getVolumes").octet(0).done();
  Append(volumes, Message(2, 0).request(4, "Broker", "markVolumeOnline").string("/volumes/a").octet(1).done());
  ok &= Save(dir + "/seed_03_get_volumes", volumes);

  Message locate(2, 3);
  locate.ulong(5).ushort(0).sequence("Service");
  ok &= Save(dir + "/seed_04_locate", locate.done());

  // The request's body continues in a fragment (flags: little-endian, more
  // fragments follow; then little-endian, last). A fragment that others
  // follow ends on a multiple of eight bytes.
  const std::string volume("/volumes/b", 11);  // with its NUL
  Message first(2, 0, 3);
  first.request(6, "Broker", "markVolumeOnline").ulong(static_cast<uint32_t>(volume.size()));
  const size_t head = 8 - first.size() % 8;
  first.raw(volume.data(), head);
  Message rest(2, 7, 1);
  rest.ulong(6).raw(volume.data() + head, volume.size() - head).octet(1);
  Bytes fragments = first.done();
  Append(fragments, rest.done());
  ok &= Save(dir + "/seed_05_fragments", fragments);

  // GIOP 1.0: service contexts, request id, response expected, object key,
  // operation, requesting principal.
  Message old(0, 0);
  old.ulong(0).ulong(7).octet(1).sequence("Broker").string("Ping").sequence("");
  ok &= Save(dir + "/seed_06_giop_1_0", old.done());

  Message cancel(2, 2);
  cancel.ulong(8);
  Bytes cancelled = cancel.done();
  Append(cancelled, Ping(9));
  ok &= Save(dir + "/seed_07_cancel", cancelled);
  return ok ? 0 : 1;
}
