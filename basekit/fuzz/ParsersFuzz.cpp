// Fuzz target over the foundation's readers of outside text and bytes. The
// first input byte picks the reader, the rest is its input. Invariants: no
// crash, no undefined behaviour, failures only as the readers' own
// exceptions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/Base/Times/BDateTime.h"
#include "basekit/Base/Text/BParser.h"
#include "basekit/Base/Text/BPersonName.h"
#include "basekit/Base/Text/Base64Coder.h"
#include "basekit/Base/Text/CSVParser.h"
#include "basekit/Base/Text/HexUtils.h"
#include "basekit/Base/Text/StringUtils.h"
#include "basekit/tags/TagMapper.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/StreamErrors.h"

namespace {

// Size() throws for an empty stream, so it has its own catch and the reading below still runs. An
// exception other than StreamError leaves the function and counts as a failure.
void FuzzZStream(const uint8_t* data, size_t size) {
  try {
    InputZMemStream in(data, size);
    try {
      (void)in.Size();
    } catch (const StreamError&) {
    }
    unsigned char buffer[4096];
    // Bounded: the prefix can announce at most 4 GiB; stop far earlier.
    size_t total = 0;
    // The read size follows the input size, from 1 to 4096 bytes: 5000 bytes of input are read in
    // pieces of 905. This varies the points at which ReadBytes stops and resumes inflating.
    for (unsigned long n; (n = in.ReadBytes(buffer, 1 + size % sizeof buffer)) != 0;) {
      total += n;
      if (total > (64u << 20)) break;
    }
  } catch (const StreamError&) {
  }
}

// Nothing is caught here, so an exception from any of these calls counts as a failure.
void FuzzDates(const std::string& text) {
  (void)BDate(text.c_str()).ToString();
  BDate strict;
  strict.FromString(text.c_str());
  (void)strict.GetDayofWeek();
  const BTime time(text.c_str());
  (void)time.AsString(3, true);
  (void)time.AsDICOMString();
  const BDateTime value(text.c_str());
  char buffer[64];
  value.ToString(buffer);
  (void)BDateTime(value.ToString()).IsValid();
  (void)value.LocalTimeToGMT();
  (void)value.ToLocal();
  (void)value.ToUTC();
  char out[24] = {0};
  UtlConvertDICOMString2Date(text.c_str(), out, sizeof out);
  // Each conversion starts from a zeroed buffer, so nothing left by the one before can show
  // through.
  std::memset(out, 0, sizeof out);
  UtlConvertString2DICOMDate(text.c_str(), out, sizeof out);
  std::memset(out, 0, sizeof out);
  UtlConvertDICOMString2Time(text.c_str(), out, sizeof out);
}

// The Base64 and hex readers get the raw bytes with their length, NULs included; the others see
// the text up to its first NUL.
void FuzzText(const uint8_t* data, size_t size, const std::string& text) {
  unsigned length = 0;
  auto decoded = Base64Coder().Decode(reinterpret_cast<const char*>(data),
                                      static_cast<unsigned>(size), length);
  // Four Base64 characters carry three bytes, so 8 characters give at most 6; output longer than
  // the input is a broken result.
  if (length > size) __builtin_trap();
  // Two hex digits make one byte; the extra byte leaves room for an odd digit (5 characters get 3
  // bytes) and keeps the buffer non-empty.
  std::vector<unsigned char> bytes(size / 2 + 1);
  Calpeno::HexStrToBinBuf(reinterpret_cast<const char*>(data), static_cast<unsigned>(size),
                          bytes.data());
  CSVParser csv(text.c_str());
  std::vector<ACE_CString> values;
  csv.ParseAllValues(values);
  BParser::StripOpaqueComments(text.c_str(), values);
  ACE_CString joined;
  BParser::TrimTokens(joined, text.c_str(), ',');
  BPersonName name(text.c_str());
  name.FromDisplayName(text.c_str());
  (void)name.ToDICOMName();
  if (TagMapper* mapper = TagMapper::Instance()) (void)mapper->FindDescription(text.c_str());
  if (size < 256) (void)Calpeno::matchesWildcard("CT.1.2.840.10008", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  ++data;
  --size;
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at NUL for C readers
  // The remainder gives every byte value a reader: 7 picks FuzzDates. Changing the divisor or the
  // order changes which reader a stored input reaches.
  switch (selector % 3) {
    case 0:
      FuzzZStream(data, size);
      break;
    case 1:
      FuzzDates(text);
      break;
    case 2:
      FuzzText(data, size, text);
      break;
  }
  return 0;
}
