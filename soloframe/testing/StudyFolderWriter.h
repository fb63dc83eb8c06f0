// Test support: a study folder as study storage writes it, for the suites
// that read a study from a folder. One study file holds the study document
// (one CT series of two images), the two images coded by the codec's
// encoder from 12-bit samples (Pixels) and a presentation state.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/FileAccess.h"
#include "soloframe/Transport/Folder/FSStudyTransport.h"
#include "vexelon/StudyDoc/StudyDocWriter.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace StudyFolderSample {

inline const char* const kStudy = "1.2.840.99.7";
inline const char* const kSeries = "1.2.840.99.7.1";
inline const char* const kImages[] = {"1.2.840.99.7.1.1", "1.2.840.99.7.1.2"};
inline const int kRows[] = {300, 260};
inline const int kCols[] = {260, 520};

// 12-bit samples of a smooth ramp with noise, one plane.
inline std::vector<int32_t> Pixels(int rows, int cols, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<int32_t> pixels(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      pixels[static_cast<size_t>(r) * cols + c] = (r * 29 + c * 17) % 3000 + static_cast<int32_t>(random() % 64);
  return pixels;
}

// The stored form of an image's DICOM header: its length (32-bit little
// endian), then what stands for its zlib data here.
inline const std::vector<uint8_t> kHeaderBlock = {0xd2, 0x04, 0, 0, 'z', 'l', 'i', 'b'};

inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The coded image of the pixels as the codec's encoder writes it, completed
// as a stored component: the tagged fields (the DICOM header block, the end
// mark) after the levels and the header's CRC.
inline std::vector<uint8_t> Encode(const std::vector<int32_t>& pixels, int rows, int cols) {
  DynamicEncodeMgr encoder(rows, cols, 1);
  encoder.SetiFormat(CommonCodecMgr::MONOCHROME);
  for (int r = 0; r < rows; ++r)
    std::memcpy(
        reinterpret_cast<int32_t*>(encoder.GetpCanonicalData()) + static_cast<ptrdiff_t>(r) * encoder.GetBufCols(),
        pixels.data() + static_cast<size_t>(r) * cols, cols * sizeof(int32_t));
  encoder.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = encoder.GetProcessedDataToStore(length);
  std::vector<uint8_t> stored(data, data + length);
  Put16(stored, 1);
  Put16(stored, static_cast<uint16_t>(kHeaderBlock.size()));
  Put16(stored, 0);
  stored.insert(stored.end(), kHeaderBlock.begin(), kHeaderBlock.end());
  Put16(stored, 0xFFFF);
  VqkImageHeader header;
  header.ReadFrom(stored.data(), stored.size());
  header.UpdateHeaderCRC();
  header.WriteTo(stored.data());
  return stored;
}

inline StudyDoc::ElementPtr Tag(const char* key, const std::string& value) {
  return StudyDoc::ElementPtr(new SOS::Element(key, value.c_str(), -1));
}

inline void Store(VqkFF& file, const char* name, int type, const std::vector<uint8_t>& bytes) {
  VqkComponentPtr component = file.CreateComponent(name, type, static_cast<long>(bytes.size()), false);
  TransactionGuard guard(component, 1);
  component->SeekAbsolute(0);
  component->Write(bytes.data(), static_cast<long>(bytes.size()));
  component->UsedSize(static_cast<long>(bytes.size()));
  guard.Commit();
}

// Writes the study document of the study's one CT series, holding the
// images named (each with its rows), into the study file at `path`. Throws
// when the document cannot be written.
inline void WriteStudyDocument(const ACE_CString& path, const std::vector<std::pair<const char*, int>>& images) {
  StudyDoc::XmlStudy study;
  StudyDoc::ElementPtr uid = Tag("0020000d", kStudy);
  study.addTag(uid);
  Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
  StudyDoc::ElementPtr modality = Tag("00080060", "CT");
  series->addTag(modality);
  StudyDoc::XmlSeries& held = *series;
  study.addSeries(kSeries, series);
  for (const auto& [name, rowCount] : images) {
    Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(held));
    StudyDoc::ElementPtr rows = Tag("00280010", std::to_string(rowCount));
    image->addTag(rows);
    held.addImage(name, image);
  }
  Calpeno::auto_ptr<VqkFF> file(new VqkFF());
  file->Open(path.c_str(), 0x102);
  StudyDoc::StudyDocWriter writer(kStudy, file, false);
  writer.open(true);
  if (!writer.addImages(study)) throw std::runtime_error("the study document was not written");
}

// Writes the study folder: the study document first, then the images and a
// presentation state into the same study file. Throws when the document
// cannot be written.
inline void WriteStudyFolder(const std::string& folder) {
  const ACE_CString path = FSStudyTransport::StudyFilePath(kStudy, folder.c_str());
  WriteStudyDocument(path, {{kImages[0], kRows[0]}, {kImages[1], kRows[1]}});
  VqkFF file;
  file.Open(path.c_str(), 2);
  for (int i = 0; i < 2; ++i)
    Store(file, kImages[i], VqkComponent::TypeImage, Encode(Pixels(kRows[i], kCols[i], i + 1), kRows[i], kCols[i]));
  const std::string state = "<PresentationState/>";
  Store(file, "ps-1", VqkComponent::TypeXmlPresentationState, std::vector<uint8_t>(state.begin(), state.end()));
}

// Writes a study folder of one square image of `side` x `side` 12-bit
// samples, named `image`; another seed gives another copy of the study.
inline void WriteOneImageStudyFolder(const std::string& folder, const char* image, int side, unsigned seed = 1) {
  const ACE_CString path = FSStudyTransport::StudyFilePath(kStudy, folder.c_str());
  WriteStudyDocument(path, {{image, side}});
  VqkFF file;
  file.Open(path.c_str(), 2);
  Store(file, image, VqkComponent::TypeImage, Encode(Pixels(side, side, seed), side, side));
}

// Waits until the file at `path` was last changed more than two seconds
// ago, as the folders a viewer opens were written long before: what is
// learnt of a study file's bytes (its images' checksum answers, the folder
// transport's kept open) is kept only for a file whose inode change time is
// that old, and that time cannot be set back. False when the file cannot
// be asked or its change time stays ahead of the clock.
inline bool WaitUntilSettled(const std::string& path) {
  constexpr int64_t kSettledNs = 2100000000;
  for (int i = 0; i < 10; ++i) {
    Platform::FileVersion version;
    if (!Platform::PathVersionOf(path.c_str(), version)) return false;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - version.changed;
    if (age >= kSettledNs) return true;
    std::this_thread::sleep_for(std::chrono::nanoseconds(kSettledNs - age));
  }
  return false;
}

}  // namespace StudyFolderSample
