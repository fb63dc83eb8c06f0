/*
 * Tries the readable name first and falls back to the hashed one when a character or the total
 * length rules it out. Nothing but the three arguments enters the name, so processes that share a
 * section must all use the same prefixes, separators and field order.
 */
#include "soloframe/Framework/ZLViewName.h"

#include <openssl/sha.h>

#include <cstdio>

namespace {

bool Readable(const ACE_CString& text) {
  for (size_t i = 0; i < text.length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// The length prefix keeps field borders distinct: "ab" and "c" give "2:ab1:c", while "a" and "bc"
// give "1:a2:bc".
void AppendField(std::string& out, const char* bytes, size_t length) {
  out += std::to_string(length);
  out += ':';
  out.append(bytes, length);
}

}  // namespace

ZLViewName::ZLViewName(const ACE_CString& studyUID, const ACE_CString& imageKey, int16_t level)
    : name_(Generate(studyUID, imageKey, level)) {}

std::string ZLViewName::Generate(const ACE_CString& studyUID, const ACE_CString& imageKey, int16_t level) {
  const std::string levelText = std::to_string(level);
  if (Readable(studyUID) && Readable(imageKey)) {
    std::string name = "zlv_";
    name.append(studyUID.c_str(), studyUID.length());
    name += '_';
    name.append(imageKey.c_str(), imageKey.length());
    name += '_';
    name += levelText;
    if (name.size() <= kMaxReadableLength) return name;
  }
  std::string fields;
  AppendField(fields, studyUID.c_str(), studyUID.length());
  AppendField(fields, imageKey.c_str(), imageKey.length());
  AppendField(fields, levelText.data(), levelText.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(fields.data()), fields.size(), digest);
  std::string name = "zlvh_";
  // Two hex digits and the terminating null that snprintf writes.
  char hex[3];
  for (unsigned char byte : digest) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}
