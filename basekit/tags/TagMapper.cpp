/*
 * Turns the built-in table of texts into a hash map once per process and answers lookups from it.
 * Instance publishes the filled map through an atomic pointer, so later callers skip instanceLock.
 * The file writer goes the other way: it adds parsed lines to the same map and prints the map as
 * table source.
 */
#include "basekit/tags/TagMapper.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Indexed by eDCMType, so the order must match the enum; WriteTagsToFile also uses it backwards,
// from name to number.
const char* const kVRNames[] = {"UN", "AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO",
                                "LT", "PN", "SH", "ST", "TM", "UT", "UI", "SS", "US",
                                "AT", "SL", "UL", "FL", "FD", "OB", "OW", "SQ"};
const int kVRCount = sizeof kVRNames / sizeof kVRNames[0];

std::mutex instanceLock;
std::unique_ptr<TagMapper> instance;

}  // namespace

TagMapper* TagMapper::Instance() {
  static std::atomic<TagMapper*> published{nullptr};
  if (TagMapper* mapper = published.load(std::memory_order_acquire)) return mapper;
  std::lock_guard<std::mutex> guard(instanceLock);
  if (!instance) {
    try {
      instance.reset(new TagMapper);
    } catch (const std::exception&) {
      // instance stays null here, so the next call tries to build again.
      return nullptr;
    }
    // The release pairs with the acquire load above: a thread that sees the pointer also sees the
    // filled map.
    published.store(instance.get(), std::memory_order_release);
  }
  return instance.get();
}

TagMapper::TagMapper() {
  map_.open(1024);
  for (const char** row = m_GETable; row[0]; row += 3) {
    const uint32_t tag = static_cast<uint32_t>(std::strtoul(row[0], nullptr, 16));
    const int type = std::atoi(row[2]);
    map_.bind(tag, Entry(ACE_CString(row[1]), static_cast<eDCMType>(type)));
  }
}

TagMapper::~TagMapper() { map_.close(); }

const char* TagMapper::FindDescription(uint32_t tag) const {
  // Looked up by entry pointer, because the returned text must belong to the map and not to a
  // local copy.
  ACE_Hash_Map_Entry<uint32_t, Entry>* entry = nullptr;
  if (map_.find(tag, entry) != 0) return nullptr;
  return entry->int_id_.first.c_str();
}

const char* TagMapper::FindDescription(const char* text) const {
  unsigned group = 0, element = 0;
  // Both halves must read: "0010,0020" gives 0x0010 << 16 | 0x0020 = 0x00100020.
  if (!text || std::sscanf(text, "%04X,%04X", &group, &element) != 2) return nullptr;
  return FindDescription(static_cast<uint32_t>(group << 16 | element));
}

TagMapper::eDCMType TagMapper::FindVR(uint32_t tag) const {
  Entry entry;
  if (map_.find(tag, entry) != 0) return UN;
  return entry.second;
}

uint16_t TagMapper::DCMType2VR(int type) {
  if (type < 0 || type >= kVRCount) return 0;
  const char* name = kVRNames[type];
  return static_cast<uint16_t>(static_cast<unsigned char>(name[0]) |
                               static_cast<unsigned char>(name[1]) << 8);
}

void TagMapper::WriteTagsToFile() {
  WriteTagsToFile("../../../mc3src/mc3msg/Message.txt", "tags.cpp");
}

void TagMapper::WriteTagsToFile(const char* messageFile, const char* outputFile) {
  std::ifstream in(messageFile ? messageFile : "");
  if (!in) return;
  std::map<std::string, int> types;
  for (int i = 0; i < kVRCount; ++i) types[kVRNames[i]] = i;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 8192) line.resize(8192);
    // Fixed columns: group at 0, comma at 4, element at 5, description at 13 to 56, VR at 57.
    // Lines without that comma are skipped.
    if (line.size() <= 7 || line[4] != ',') continue;
    const uint32_t group = static_cast<uint32_t>(std::strtoul(line.substr(0, 4).c_str(), nullptr, 16));
    const uint32_t element =
        static_cast<uint32_t>(std::strtoul(line.substr(5, 4).c_str(), nullptr, 16));
    std::string description = line.size() > 13 ? line.substr(13, 44) : std::string();
    while (!description.empty() && description.back() == ' ') description.pop_back();
    const std::string vr = line.size() > 57 ? line.substr(57, 2) : std::string();
    const auto found = types.find(vr);
    // A VR text that is not in the list becomes 0, UN.
    const int type = found == types.end() ? 0 : found->second;
    // bind leaves a tag that is already present unchanged, so built-in entries win over the
    // file's.
    map_.bind(group << 16 | element, Entry(ACE_CString(description.c_str()), static_cast<eDCMType>(type)));
  }
  std::FILE* out = std::fopen(outputFile, "w");
  if (!out) return;
  std::fprintf(out, "const char * TagMapper::m_GETable[] = {\n");
  for (TagMap::iterator it = map_.begin(); it != map_.end(); ++it)
    std::fprintf(out, "  \"%X\", \"%s\", \"%d\",\n", (*it).ext_id_, (*it).int_id_.first.c_str(),
                 static_cast<int>((*it).int_id_.second));
  std::fprintf(out, "0,0,0}");
  std::fclose(out);
}
