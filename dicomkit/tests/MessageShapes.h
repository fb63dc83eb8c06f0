// Test helper: data sets of many shapes built byte by byte, for the bounds
// of what a received message, a search answer or an opened file may cost
// in memory: private blocks under creators of any length, values sent as UN
// on standard tags, multi-valued values, sequences nested with defined and
// undefined lengths, encapsulated fragments, long text inside items; in
// explicit or implicit VR little endian, and deflated. Header-only.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace DicomTest {

// Little-endian data set bytes, explicit or implicit VR.
class ShapeWriter {
 public:
  explicit ShapeWriter(bool implicitVr) : implicit_(implicitVr) {}

  const std::string& Bytes() const { return out_; }
  bool Implicit() const { return implicit_; }

  // An element's header: `length` may be undefined (0xFFFFFFFF).
  void Header(uint16_t group, uint16_t element, const char* vr, uint32_t length) {
    Put16(group);
    Put16(element);
    if (implicit_) {
      Put32(length);
      return;
    }
    out_.append(vr, 2);
    if (IsLong(vr)) {
      Put16(0);
      Put32(length);
    } else {
      Put16(static_cast<uint16_t>(length));
    }
  }
  // An element with its value, padded to even length (text with a space).
  void Element(uint16_t group, uint16_t element, const char* vr, std::string value) {
    if (value.size() % 2) value += IsLong(vr) && vr[0] == 'O' ? '\0' : ' ';
    Header(group, element, vr, static_cast<uint32_t>(value.size()));
    out_ += value;
  }
  // An element whose value is `length` bytes of `fill`.
  void Filled(uint16_t group, uint16_t element, const char* vr, uint32_t length, char fill) {
    Header(group, element, vr, length);
    out_.append(length, fill);
  }
  // Items and delimiters carry no VR in either encoding.
  void Item(uint32_t length = 0xFFFFFFFF) { Raw(0xFFFE, 0xE000, length); }
  void ItemEnd() { Raw(0xFFFE, 0xE00D, 0); }
  void SequenceEnd() { Raw(0xFFFE, 0xE0DD, 0); }
  void Append(const std::string& bytes) { out_ += bytes; }
  size_t Size() const { return out_.size(); }
  // Sets a 32-bit length written earlier at `at`.
  void PatchLength(size_t at, uint32_t length) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(length >> (8 * i));
  }

  static bool IsLong(const char* vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* l : kLong)
      if (vr[0] == l[0] && vr[1] == l[1]) return true;
    return false;
  }

 private:
  void Raw(uint16_t group, uint16_t element, uint32_t length) {
    Put16(group);
    Put16(element);
    Put32(length);
  }
  void Put16(uint16_t v) {
    out_ += static_cast<char>(v & 0xFF);
    out_ += static_cast<char>(v >> 8);
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v & 0xFFFF));
    Put16(static_cast<uint16_t>(v >> 16));
  }

  bool implicit_;
  std::string out_;
};

// `bytes` as one raw deflate stream, padded to even length (as a deflated
// data set travels).
inline std::string DeflatedBytes(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&stream, bytes.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (out.size() % 2) out += '\0';
  return out;
}

// The head every shape starts with: a CT image's class and `instanceUid`.
inline void ShapeHead(ShapeWriter& w, const std::string& instanceUid) {
  w.Element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.2") + '\0');
  std::string uid = instanceUid;
  if (uid.size() % 2) uid += '\0';
  w.Element(0x0008, 0x0018, "UI", uid);
}

// `levels` sequences nested in one another, each beside a group length of
// its group in its item (so DCMTK measures the sequence to recount that
// group), the innermost holding `items` empty items; explicit VR little
// endian, lengths undefined, a received C-STORE's data set.
inline std::string GroupLengthLadder(int levels, int items, const std::string& instance) {
  ShapeWriter w(false);
  ShapeHead(w, instance);
  for (int level = 0; level < levels; ++level) {
    w.Element(0x0040, 0x0000, "UL", std::string(4, '\0'));
    w.Header(0x0040, 0xA730, "SQ", 0xFFFFFFFF);
    w.Item();
  }
  w.Header(0x0040, 0xA730, "SQ", 0xFFFFFFFF);
  for (int i = 0; i < items; ++i) w.Item(0);
  w.SequenceEnd();
  for (int level = 0; level < levels; ++level) {
    w.ItemEnd();
    w.SequenceEnd();
  }
  return w.Bytes();
}

// `count` private blocks of group `group`, each under a creator of
// `creatorLength` bytes of 'A' (as `creatorVr`: LO or UT) followed by
// `elements` empty elements of its block.
inline void PrivateBlocks(ShapeWriter& w, uint16_t group, int count, uint32_t creatorLength, const char* creatorVr,
                          int elements) {
  for (int b = 0; b < count; ++b) w.Filled(group, static_cast<uint16_t>(0x0010 + b), creatorVr, creatorLength, 'A');
  for (int b = 0; b < count; ++b)
    for (int e = 0; e < elements; ++e)
      w.Header(group, static_cast<uint16_t>((0x10 + b) << 8 | e), "LO", 0);
}

// One random shape: the head, then content drawn from the generator, the
// whole kept near `budget` bytes before any deflate.
class ShapeGenerator {
 public:
  ShapeGenerator(uint32_t seed, size_t budget) : random_(seed), budget_(budget) {}

  std::string Next(bool implicitVr, const std::string& instanceUid, std::string& what) {
    ShapeWriter w(implicitVr);
    what.clear();
    ShapeHead(w, instanceUid);
    Content(w, 0, what);
    return w.Bytes();
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  // Elements of one data set or item in ascending tag order: the groups
  // visited in order, each piece of content in its own group.
  void Content(ShapeWriter& w, int depth, std::string& what) {
    static const uint16_t kGroups[] = {0x0009, 0x0010, 0x0011, 0x0013, 0x0018, 0x0019, 0x0020, 0x0028, 0x0029, 0x0040};
    const size_t pieces = 1 + Pick(depth == 0 ? 5 : 3);
    std::vector<uint16_t> groups(kGroups, kGroups + sizeof kGroups / sizeof kGroups[0]);
    std::vector<uint16_t> chosen;
    for (size_t i = 0; i < pieces && !groups.empty(); ++i) {
      const size_t at = Pick(groups.size());
      chosen.push_back(groups[at]);
      groups.erase(groups.begin() + static_cast<long>(at));
    }
    std::sort(chosen.begin(), chosen.end());
    for (uint16_t group : chosen) {
      if (w.Size() > budget_) break;
      Piece(w, group, depth, what);
    }
    if (depth == 0 && Pick(4) == 0) Fragments(w, what);
  }

  void Piece(ShapeWriter& w, uint16_t group, int depth, std::string& what) {
    const bool priv = group % 2 == 1;
    if (priv) {
      // Creators an LO holds, and (one time in three) longer ones.
      static const uint32_t kShort[] = {0, 8, 64}, kLong[] = {66, 1000, 65534, 1000000};
      const uint32_t creator = Pick(3) ? kShort[Pick(3)] : kLong[Pick(4)];
      const int elements = static_cast<int>(Pick(257));
      const char* vr = Pick(2) ? "LO" : "UT";
      if (w.Implicit() || creator > 0xFFFE) vr = "UT";
      if (!w.Implicit() && !ShapeWriter::IsLong(vr) && creator > 0xFFFE) return;
      what += " private(" + std::to_string(creator) + "," + std::to_string(elements) + ")";
      PrivateBlocks(w, group, 1 + static_cast<int>(Pick(2)), creator, vr, elements);
      return;
    }
    switch (Pick(4)) {
      case 0: {  // a standard tag's value sent as UN
        static const uint32_t kLengths[] = {2, 64, 4096, 65536, 1u << 20};
        const uint32_t length = kLengths[Pick(5)];
        what += " UN(" + std::to_string(length) + ")";
        w.Filled(group, StandardTag(group, kTextOrNumber), "UN", length, '1');
        return;
      }
      case 1: {  // multi-valued
        const size_t values = 1 + Pick(50000);
        what += " values(" + std::to_string(values) + ")";
        if (group == 0x0028) {
          w.Filled(0x0028, 0x0010, "US", static_cast<uint32_t>(2 * std::min<size_t>(values, 30000)), '\1');
        } else {
          std::string value;
          for (size_t i = 0; i < values; ++i) value += i ? "\\A" : "A";
          if (value.size() > 0xFFFE) value.resize(0xFFFE);
          w.Element(group, 0x9998, "CS", value);
        }
        return;
      }
      case 2: {  // a sequence, its items of defined or undefined length
        if (depth >= 40) return;
        const bool definedSequence = Pick(2) == 0;
        const size_t items = 1 + Pick(depth == 0 ? 4 : 2);
        what += " sq" + std::string(definedSequence ? "=" : "~") + std::to_string(items);
        w.Header(group, StandardTag(group, kSequence), "SQ", 0xFFFFFFFF);
        const size_t sequenceLength = w.Size() - 4;
        const size_t sequenceStart = w.Size();
        for (size_t i = 0; i < items; ++i) {
          const bool definedItem = Pick(2) == 0;
          w.Item(0xFFFFFFFF);
          const size_t itemLength = w.Size() - 4;
          const size_t itemStart = w.Size();
          Content(w, depth + 1, what);
          if (Pick(3) == 0) {  // a long text inside the item
            const uint32_t length = static_cast<uint32_t>(std::min<size_t>(budget_ / 4, 4u << 20));
            what += " UT(" + std::to_string(length) + ")";
            w.Filled(0x4000, 0x4000, "UT", length, 'T');
          }
          if (definedItem)
            w.PatchLength(itemLength, static_cast<uint32_t>(w.Size() - itemStart));
          else
            w.ItemEnd();
        }
        if (definedSequence)
          w.PatchLength(sequenceLength, static_cast<uint32_t>(w.Size() - sequenceStart));
        else
          w.SequenceEnd();
        what += " /sq";
        return;
      }
      default: {  // a value of undefined length that is neither sequence nor pixels
        if (Pick(3) == 0) {
          what += " undefined-OB";
          w.Header(group, 0x2000, "OB", 0xFFFFFFFF);
          w.Filled(group, 0x2002, "LO", 8, 'x');
        } else {
          what += " text";
          w.Element(group, 0x2000, "LO", std::string(1 + Pick(64), 'L'));
        }
        return;
      }
    }
  }

  // A standard element of `group` (one of Content's even groups): one of a
  // text or number VR, or a sequence.
  enum Kind { kTextOrNumber, kSequence };
  static uint16_t StandardTag(uint16_t group, Kind kind) {
    switch (group) {
      case 0x0010: return kind == kSequence ? 0x1002 : 0x0010;  // Other Patient IDs Sequence; Patient's Name
      case 0x0018: return kind == kSequence ? 0x0012 : 0x0050;  // Contrast/Bolus Agent Sequence; Slice Thickness
      case 0x0020: return kind == kSequence ? 0x9221 : 0x0010;  // Dimension Organization Sequence; Study ID
      case 0x0028: return kind == kSequence ? 0x3000 : 0x0010;  // Modality LUT Sequence; Rows
      default: return kind == kSequence ? 0x0275 : 0x0254;      // Request Attributes Sequence; Performed Procedure Step Description
    }
  }

  void Fragments(ShapeWriter& w, std::string& what) {
    const size_t count = 1 + Pick(20000);
    what += " fragments(" + std::to_string(count) + ")";
    w.Header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
    w.Item(0);
    for (size_t i = 0; i < count; ++i) {
      w.Item(2);
      w.Append(std::string(2, '\xFF'));
    }
    w.SequenceEnd();
  }

  std::mt19937 random_;
  size_t budget_;
};

}  // namespace DicomTest
