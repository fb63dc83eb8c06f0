// Distinct CT objects for the transfer benchmarks, made from one sample.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <string>
#include <vector>

namespace DicomBench {

// `count` distinct CT objects in `folder` ("<i>.dcm"), made from `from`:
// its pixels tiled to 512 x 512 (525 KB) when smaller, then each object with
// a new SOP Instance UID, its own Instance Number and its first pixel set to
// its index, so no two objects carry the same bytes.
inline std::vector<std::string> MakeObjects(const std::string& from, const std::string& folder, int count) {
  DcmFileFormat file;
  if (file.loadFile(from.c_str()).bad()) return {};
  DcmDataset* data = file.getDataset();
  const Uint16* pixels = nullptr;
  unsigned long pixelCount = 0;
  Uint16 rows = 0, columns = 0;
  if (data->findAndGetUint16Array(DCM_PixelData, pixels, &pixelCount).bad() ||
      data->findAndGetUint16(DCM_Rows, rows).bad() || data->findAndGetUint16(DCM_Columns, columns).bad() ||
      pixelCount < static_cast<unsigned long>(rows) * columns || rows == 0 || columns == 0)
    return {};
  std::vector<Uint16> image(pixels, pixels + static_cast<size_t>(rows) * columns);
  if (rows < 512 || columns < 512) {
    std::vector<Uint16> tiled(512 * 512);
    for (size_t y = 0; y < 512; ++y)
      for (size_t x = 0; x < 512; ++x) tiled[y * 512 + x] = image[(y % rows) * columns + x % columns];
    image.swap(tiled);
    data->putAndInsertUint16(DCM_Rows, 512);
    data->putAndInsertUint16(DCM_Columns, 512);
  }
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
    image[0] = static_cast<Uint16>(i);
    data->putAndInsertString(DCM_SOPInstanceUID, uid);
    data->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
    data->putAndInsertUint16Array(DCM_PixelData, image.data(), image.size());
    const std::string name = folder + "/" + std::to_string(i) + ".dcm";
    // The file meta information follows the data set (its SOP Instance UID).
    file.getMetaInfo()->clear();
    if (file.saveFile(name.c_str(), EXS_LittleEndianExplicit).bad()) return {};
    names.push_back(name);
  }
  return names;
}

}  // namespace DicomBench
