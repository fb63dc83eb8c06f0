// Test support: a study folder of three coded images (a 12-bit monochrome
// image, an RGB image and a palette colour image, both of the latter coded
// in three planes) and single-bit flips at seeded positions in each image's
// coarsest band and in each of its detail records. A flip is made in a copy
// of the study file's bytes, leaving the checksum the file stores with the
// component as it was (stale), as damage on a disc or in a copy leaves it.
// For the suites that hold a viewer's roads against such damage: every
// level either equal to the undamaged one or refused as corrupt.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "soloframe/Transport/Folder/FSStudyTransport.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace DamagedStudyFolder {

inline const char* const kStudy = "1.2.840.99.9";

// planes x rows x cols samples, plane after plane.
struct Picture {
  const char* key;
  const char* kind;
  int rows, cols, planes;
  CommonCodecMgr::ImageFormat format;
  int bits;
  std::vector<int32_t> samples;
};

inline std::vector<Picture> Pictures() {
  std::vector<Picture> pictures = {
      {"1.2.840.99.9.1.1", "monochrome", 300, 340, 1, CommonCodecMgr::MONOCHROME, 12, {}},
      {"1.2.840.99.9.1.2", "RGB", 201, 199, 3, CommonCodecMgr::YBR_FROM_RGB, 8, {}},
      {"1.2.840.99.9.1.3", "palette", 256, 240, 3, CommonCodecMgr::YBR_FROM_RGB, 8, {}},
  };
  std::mt19937 random(29);
  // The palette's sixteen colours (Y, Cb, Cr as its entries decode), laid
  // out in flat blocks as a palette image's indices are.
  int32_t palette[16][3];
  for (auto& entry : palette)
    for (int32_t& value : entry) value = static_cast<int32_t>(16 + random() % 224);
  for (Picture& p : pictures) {
    p.samples.resize(size_t(p.planes) * p.rows * p.cols);
    for (int plane = 0; plane < p.planes; ++plane)
      for (int r = 0; r < p.rows; ++r)
        for (int c = 0; c < p.cols; ++c) {
          int32_t& s = p.samples[(size_t(plane) * p.rows + r) * p.cols + c];
          if (p.planes == 1)
            s = (r * 29 + c * 17) % 3000 + static_cast<int32_t>(random() % 64);
          else if (p.kind == std::string("RGB"))
            s = (r * 3 + c * (plane + 1)) % 200 + static_cast<int32_t>(random() % 48);
          else
            s = palette[((r / 24) * 7 + (c / 20) * 3) % 16][plane];
        }
  }
  return pictures;
}

// The coded image as the codec's encoder writes it, completed as a stored
// component: the end of the tagged fields and the header's CRC.
inline std::vector<uint8_t> Coded(const Picture& p) {
  DynamicEncodeMgr encoder;
  encoder.Init(p.rows, p.cols, p.planes);
  encoder.SetiFormat(p.format);
  for (int plane = 0; plane < p.planes; ++plane)
    for (int r = 0; r < p.rows; ++r)
      for (int c = 0; c < p.cols; ++c)
        encoder.LL(0, plane)[ptrdiff_t(r) * encoder.GetBufCols() + c] =
            p.samples[(size_t(plane) * p.rows + r) * p.cols + c];
  encoder.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = encoder.GetProcessedDataToStore(length);
  std::vector<uint8_t> stored(data, data + length);
  stored.push_back(0xFF);
  stored.push_back(0xFF);
  VqkImageHeader header;
  if (!header.ReadFrom(stored.data(), stored.size())) throw std::runtime_error("the encoder wrote no header");
  header.UpdateHeaderCRC();
  header.WriteTo(stored.data());
  return stored;
}

inline std::string StudyFile(const std::string& folder) {
  return FSStudyTransport::StudyFilePath(kStudy, folder.c_str()).c_str();
}

// Writes the study file of the pictures into `folder`.
inline void WriteStudy(const std::string& folder, const std::vector<Picture>& pictures) {
  VqkFF file;
  file.Open(StudyFile(folder).c_str(), 0x102);
  for (const Picture& p : pictures) {
    const std::vector<uint8_t> bytes = Coded(p);
    VqkComponentPtr component =
        file.CreateComponent(p.key, VqkComponent::TypeImage, static_cast<long>(bytes.size()), false);
    TransactionGuard guard(component, 1);
    component->SeekAbsolute(0);
    component->Write(bytes.data(), static_cast<long>(bytes.size()));
    component->UsedSize(static_cast<long>(bytes.size()));
    guard.Commit();
  }
}

// One bit of one record of one image, at a byte of the study file.
struct Flip {
  int picture;
  std::string record;  // "coarsest band" or "detail record s" (1 the finest)
  uint64_t fileOffset;
  int bit;
  std::string Name(const std::vector<Picture>& pictures) const {
    return std::string(pictures[size_t(picture)].kind) + ", " + record + ", byte " + std::to_string(fileOffset) +
           " bit " + std::to_string(bit);
  }
};

// `perRecord` flips at seeded positions in the coarsest band and in each
// detail record of every picture stored in `folder`.
inline std::vector<Flip> Flips(const std::string& folder, const std::vector<Picture>& pictures, int perRecord,
                               unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Flip> flips;
  VqkFF file;
  file.Open(StudyFile(folder).c_str(), 0);
  for (size_t i = 0; i < pictures.size(); ++i) {
    VqkComponentPtr component = file.OpenComponent(pictures[i].key, VqkComponent::TypeImage);
    TransactionGuard guard(component, 0);
    VqkImageHeader header;
    header.ReadFrom(component->MappedRegion(), static_cast<size_t>(component->UsedSize()));
    const uint64_t data = component->Id();
    guard.Commit();
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> records = {
        {"coarsest band", {header.LLRecordBegin(), header.LLRecordEnd()}}};
    for (int s = 1; s <= header.m_levels; ++s)
      records.push_back({"detail record " + std::to_string(s), {header.LevelRecordBegin(s), header.LevelRecordEnd(s)}});
    for (const auto& [name, span] : records) {
      if (span.second <= span.first) throw std::runtime_error(name + " of " + pictures[i].kind + " is empty");
      for (int k = 0; k < perRecord; ++k)
        flips.push_back({static_cast<int>(i), name, data + span.first + random() % (span.second - span.first),
                         static_cast<int>(random() % 8)});
    }
  }
  return flips;
}

// A copy of the study in `pristine` with the flip made in its file's bytes.
inline void WriteDamaged(const std::string& pristine, const std::string& folder, const Flip& flip) {
  std::filesystem::copy_file(StudyFile(pristine), StudyFile(folder), std::filesystem::copy_options::overwrite_existing);
  const int fd = ::open(StudyFile(folder).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the copy");
  uint8_t byte = 0;
  const bool done = ::pread(fd, &byte, 1, static_cast<off_t>(flip.fileOffset)) == 1 &&
                    (byte ^= static_cast<uint8_t>(1u << flip.bit), true) &&
                    ::pwrite(fd, &byte, 1, static_cast<off_t>(flip.fileOffset)) == 1;
  ::close(fd);
  if (!done) throw std::runtime_error("cannot flip the bit");
}

}  // namespace DamagedStudyFolder
