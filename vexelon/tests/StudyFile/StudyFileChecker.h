// An independent check of a study file, written from the file format alone
// (it uses none of the study file classes): reads the bytes, walks the
// component headers from offset 330 and the directory entries, and reports
// every inconsistency it finds as one line of text. Empty means consistent.
//
// Checked: a valid file header in state 0; the directory it names is a valid
// type-0 header whose allocated size equals the recorded size; every entry
// points at a valid header inside the file whose name hashes to the entry's
// hash and whose type, size and attribute equal the entry's; at most one
// live entry per name and type; no two live components overlap; and no live component lies in the
// file without an entry (a rebuild would take it for committed); a recorded
// file size (offsets 212 and 260) has only zeros after it. On request,
// every component's data CRC matches its used bytes, and a walk from 330
// by the next-component rule (id + allocated size + 284) meets a header with
// its own id at every step and ends where the file (or its recorded end)
// does.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"

namespace StudyFileTest {

struct CheckedComponent {
  uint64_t id;
  int32_t size, type, used, attribute;
  std::string name;
  bool crcFormat;  // version 1.4 or later
};

class StudyFileChecker {
 public:
  explicit StudyFileChecker(const std::string& path) : d_(ReadFileBytes(path)) {}

  // Also hold every indexed component's data CRC to its used bytes (a file
  // written only through the study file classes keeps them; a crash log
  // replays bytes as they were logged).
  StudyFileChecker& WithDataCrc() {
    checkDataCrc_ = true;
    return *this;
  }
  StudyFileChecker& WithWalk() {
    checkWalk_ = true;
    return *this;
  }

  std::string Problems() {
    std::string out;
    if (d_.size() < 330) return "file shorter than its header\n";
    if (std::memcmp(d_.data(), "QRNK", 4) != 0) out += "file header magic\n";
    if (U32(264) != 0x49494949u) out += "file header platform word\n";
    if (U32(280) != 0 && U32(280) != Crc(0, 276)) out += "file header CRC\n";
    if (U32(326) != 0) out += "file state " + std::to_string(U32(326)) + "\n";
    // A file size recorded while a writer had zeros past the end: the zeros
    // follow it and nothing live reaches past it.
    const uint64_t end = (static_cast<uint64_t>(U32(212)) << 32) | U32(260);
    if (end > d_.size()) out += "recorded end past the file\n";
    else if (end != 0 && std::any_of(d_.begin() + static_cast<std::ptrdiff_t>(end), d_.end(), [](uint8_t b) { return b != 0; }))
      out += "bytes past the recorded end\n";
    const uint64_t dirId = (static_cast<uint64_t>(U32(216)) << 32) | U32(268);
    CheckedComponent dir;
    if (!Component(dirId, dir, out) || dir.type != 0) return out + "directory header\n";
    if (static_cast<uint32_t>(dir.size) != U32(276)) out += "directory size disagrees\n";
    if (dir.used % 20 != 0 || dir.used > dir.size) return out + "directory used size\n";
    std::set<std::pair<std::string, int>> live;
    std::map<uint64_t, uint64_t> liveRegions;  // header start -> end of data
    std::set<uint64_t> indexed;
    for (int32_t i = 0; i < dir.used / 20; ++i) {
      const uint64_t at = dirId + static_cast<uint64_t>(i) * 20;
      const uint64_t id = (static_cast<uint64_t>(U16(at + 6)) << 48) | (static_cast<uint64_t>(U16(at + 18)) << 32) |
                          U32(at + 8);
      CheckedComponent c;
      const std::string where = "entry " + std::to_string(i) + ": ";
      std::string why;
      if (!Component(id, c, why)) {
        out += where + why;
        continue;
      }
      if (U32(at) != Hash(c.name)) out += where + "hash\n";
      if (U16(at + 4) != c.type) out += where + "type\n";
      if (U32(at + 12) != static_cast<uint32_t>(c.size)) out += where + "size\n";
      if (U16(at + 16) != c.attribute) out += where + "attribute\n";
      if (U16(at + 16) == 0 && !live.insert({c.name, c.type}).second) out += where + "second live " + c.name + "\n";
      if (checkDataCrc_ && c.crcFormat && U32(id - 284 + 276) != Crc(id, static_cast<size_t>(c.used))) out += where + "data CRC\n";
      indexed.insert(id);
      if (U16(at + 16) == 0) liveRegions[id - 284] = id + static_cast<uint64_t>(c.size);
    }
    uint64_t previousEnd = 0;
    for (const auto& region : liveRegions) {
      if (region.first < previousEnd) out += "live component at " + std::to_string(region.first + 284) + " overlaps\n";
      if (end != 0 && region.second > end) out += "live component at " + std::to_string(region.first + 284) + " past the recorded end\n";
      previousEnd = std::max(previousEnd, region.second);
    }
    if (checkWalk_) {
      const uint64_t stop = end != 0 ? end : d_.size();
      uint64_t h = 330;
      while (h < stop) {
        if (h + 284 > stop || std::memcmp(&d_[h], "QRNK", 4) != 0 || U32(h + 8) != 0x49494949u ||
            ((static_cast<uint64_t>(U32(h + 168)) << 32) | U32(h + 12)) != h + 284 ||
            static_cast<int32_t>(U32(h + 16)) < 0) {
          out += "walk stops at " + std::to_string(h) + "\n";
          break;
        }
        h += 284 + U32(h + 16);
      }
      if (h > stop) out += "walk runs past the end to " + std::to_string(h) + "\n";
    }
    // Live headers anywhere in the file that no entry names.
    for (uint64_t h = 330; h + 284 <= d_.size(); ++h) {
      if (d_[h] != 'Q' || std::memcmp(&d_[h], "QRNK", 4) != 0) continue;
      CheckedComponent c;
      std::string ignore;
      if (!Component(h + 284, c, ignore) || c.type == 0 || c.attribute != 0 || indexed.count(h + 284)) continue;
      out += "live component " + c.name + " at " + std::to_string(h + 284) + " without an entry\n";
    }
    return out;
  }

  // Live components reachable through the directory: name -> used bytes.
  std::map<std::string, std::string> LiveContents() {
    std::map<std::string, std::string> out;
    std::string ignore;
    const uint64_t dirId = (static_cast<uint64_t>(U32(216)) << 32) | U32(268);
    CheckedComponent dir;
    if (!Component(dirId, dir, ignore)) return out;
    for (int32_t i = 0; i < dir.used / 20; ++i) {
      const uint64_t at = dirId + static_cast<uint64_t>(i) * 20;
      CheckedComponent c;
      if (U16(at + 16) != 0 || !Component(U32(at + 8), c, ignore)) continue;
      out[c.name] = std::string(reinterpret_cast<const char*>(&d_[c.id]), static_cast<size_t>(c.used));
    }
    return out;
  }

 private:
  uint32_t U32(uint64_t at) const {
    return at + 4 <= d_.size() ? static_cast<uint32_t>(d_[at]) | (static_cast<uint32_t>(d_[at + 1]) << 8) |
                                     (static_cast<uint32_t>(d_[at + 2]) << 16) |
                                     (static_cast<uint32_t>(d_[at + 3]) << 24)
                               : 0xFFFFFFFFu;
  }
  uint16_t U16(uint64_t at) const {
    return at + 2 <= d_.size() ? static_cast<uint16_t>(d_[at] | (d_[at + 1] << 8)) : 0xFFFF;
  }
  uint32_t Crc(uint64_t at, size_t n) const {
    return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, d_.data() + at, static_cast<uInt>(n)));
  }
  static uint32_t Hash(const std::string& name) {
    uint32_t h = 0;
    for (char ch : name) {
      h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch))) * 13u;
      const uint32_t g = h & 0xF0000000u;
      if (g) h = h ^ (g >> 24) ^ g;
    }
    return h;
  }
  bool Component(uint64_t id, CheckedComponent& c, std::string& why) const {
    if (id < 614 || id > d_.size()) {
      why += "id " + std::to_string(id) + " outside the file\n";
      return false;
    }
    const uint64_t h = id - 284;
    c.id = id;
    c.size = static_cast<int32_t>(U32(h + 16));
    c.type = static_cast<int32_t>(U32(h + 20));
    c.used = static_cast<int32_t>(U32(h + 152));
    c.attribute = static_cast<int32_t>(U32(h + 164));
    const char* name = reinterpret_cast<const char*>(&d_[h + 24]);
    c.name.assign(name, strnlen(name, 128));
    const bool newFormat = d_[h + 4] == '1' && d_[h + 6] >= '4';
    c.crcFormat = newFormat;
    if (std::memcmp(&d_[h], "QRNK", 4) != 0 || U32(h + 8) != 0x49494949u) why += "header at " + std::to_string(id) + "\n";
    else if (U32(h + 280) != Crc(h, newFormat ? 276 : 280)) why += "header CRC at " + std::to_string(id) + "\n";
    else if (((static_cast<uint64_t>(U32(h + 168)) << 32) | U32(h + 12)) != id) why += "id field at " + std::to_string(id) + "\n";
    else if (c.size < 0 || id + static_cast<uint64_t>(c.size) > d_.size()) why += "size at " + std::to_string(id) + "\n";
    else if (c.used < 0 || c.used > c.size) why += "used size at " + std::to_string(id) + "\n";
    else return true;
    return false;
  }

  std::vector<uint8_t> d_;
  bool checkDataCrc_ = false;
  bool checkWalk_ = false;
};

}  // namespace StudyFileTest
