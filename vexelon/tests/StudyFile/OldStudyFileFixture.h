// Study files of the older format versions "1.0" - "1.3", written byte by
// byte from the layout (not by the study file classes): the file header and
// every component header carry the old version text, component headers
// their CRC over bytes 0-279, and "1.0" components no used size of their own.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace StudyFileTest {

struct OldComponent {
  std::string name;
  int32_t type;
  std::string data;
  int32_t allocated;
  int32_t attribute;
};

inline uint32_t OldCrc(const uint8_t* p, size_t n) {
  return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, p, static_cast<uInt>(n)));
}

inline std::vector<uint8_t> OldStudyFile(const std::string& uid, const std::string& version,
                                         const std::vector<OldComponent>& components, uint32_t slots = 100) {
  std::vector<uint8_t> d(330, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const bool noUsedSize = version == "1.0";
  auto header = [&](uint64_t id, int32_t allocated, int32_t type, const std::string& name, int32_t used,
                    int32_t attribute) {
    const size_t h = d.size();
    d.resize(h + 284 + static_cast<size_t>(allocated), 0);
    std::memcpy(&d[h], "QRNK", 4);
    std::memcpy(&d[h + 4], version.c_str(), 3);
    put(h + 8, 0x49494949);
    put(h + 12, static_cast<uint32_t>(id));
    put(h + 16, static_cast<uint32_t>(allocated));
    put(h + 20, static_cast<uint32_t>(type));
    std::memcpy(&d[h + 24], name.c_str(), name.size());
    put(h + 152, noUsedSize ? 0 : static_cast<uint32_t>(used));
    put(h + 164, static_cast<uint32_t>(attribute));
    put(h + 280, OldCrc(&d[h], 280));
    return h + 284;
  };
  std::memcpy(&d[0], "QRNK", 4);
  std::memcpy(&d[4], version.c_str(), 3);
  std::memcpy(&d[8], uid.c_str(), uid.size());
  put(264, 0x49494949);
  put(268, 614);
  put(272, 2);
  put(276, slots * 20);
  const size_t directory = header(614, static_cast<int32_t>(slots * 20), 0, "Directory",
                                  static_cast<int32_t>(components.size() * 20), 0);
  for (size_t i = 0; i < components.size(); ++i) {
    const OldComponent& c = components[i];
    const uint64_t id = d.size() + 284;
    const size_t data = header(id, c.allocated, c.type, c.name, static_cast<int32_t>(c.data.size()), c.attribute);
    std::memcpy(&d[data], c.data.data(), c.data.size());
    // The directory entry: hash, type, id, size, attribute.
    uint32_t hash = 0;
    for (char ch : c.name) {
      hash = (hash << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch))) * 13u;
      const uint32_t g = hash & 0xF0000000u;
      if (g) hash = hash ^ (g >> 24) ^ g;
    }
    const size_t e = directory + i * 20;
    put(e, hash);
    d[e + 4] = static_cast<uint8_t>(c.type);
    put(e + 8, static_cast<uint32_t>(id));
    put(e + 12, static_cast<uint32_t>(c.allocated));
    d[e + 16] = static_cast<uint8_t>(c.attribute);
  }
  // The directory's header CRC covers its used size: renew it.
  put(614 - 284 + 280, OldCrc(&d[330], 280));
  put(280, OldCrc(&d[0], 276));
  return d;
}

}  // namespace StudyFileTest
