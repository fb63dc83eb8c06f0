// The check sum both study-document readers of bench_study_doc_read print,
// so that the bench can see they read the same images, tags and values:
// each (image UID, tag, values) entry hashed alone and the hashes added, so
// the order in which a reader keeps its tags does not matter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace BenchSupport {

class StudyDigest {
 public:
  // One tag of one image; the values in their order.
  void Add(const std::string& imageUid, uint32_t tag, const std::vector<std::string>& values) {
    char key[16];
    std::snprintf(key, sizeof key, "|%08x|", static_cast<unsigned>(tag));
    uint64_t hash = 1469598103934665603ull;
    const auto mix = [&hash](const char* p, size_t n) {
      for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    };
    mix(imageUid.data(), imageUid.size());
    mix(key, 10);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) mix("\\", 1);
      mix(values[i].data(), values[i].size());
    }
    m_sum += hash;
    m_values += values.size();
  }
  void AddImage() { ++m_images; }

  // "images values sum", as the probes print it.
  std::string Text() const {
    char text[80];
    std::snprintf(text, sizeof text, "%lu %lu %016llx", static_cast<unsigned long>(m_images),
                  static_cast<unsigned long>(m_values), static_cast<unsigned long long>(m_sum));
    return text;
  }

 private:
  uint64_t m_sum = 0;
  uint64_t m_values = 0;
  uint64_t m_images = 0;
};

}  // namespace BenchSupport
