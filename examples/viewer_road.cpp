// A viewer's road, from a DICOM file to the pixels a viewer shows, with the
// installed libraries alone. Copy it: every call below is one a viewer (or
// the tool that prepares its test studies) makes, in the order it makes it.
//
//   viewer_road <DICOM file> <work folder> <finest level file>
//
//  1. Makes a study folder of the DICOM file in <work folder>/study: the
//     pixel reader fills an encoder manager, the coded image gets its tagged
//     fields and its header CRC, the study document and the image go into
//     the study file.
//  2. Reads the image as a viewer does, in process: the folder's study
//     transport behind a load-balancing provider, the image's pixel
//     interface, then every zoom level from the coarsest to the finest, each
//     read back from its view in shared memory by name. <finest level file>
//     receives the finest level as the viewer shows it: a monochrome image's
//     samples as its view holds them (signed little-endian integers of
//     bytesPerPixel bytes, row after row), a colour image as interleaved
//     8-bit samples (R, G, B for an image coded from RGB; an image whose
//     file holds YBR_FULL or YBR_FULL_422 keeps its own Y, Cb, Cr, which a
//     viewer turns into RGB with the standard's YBR_FULL equations), a JPEG
//     image its stream, read from the image's own section.
//  3. Shows how a viewer that goes through the server-access module learns
//     that an image is corrupt: a stored copy of the study whose finest
//     level was then damaged in the study file (<work folder>/damaged, its
//     stored checksum stale, as a disc or a copy is damaged) is opened
//     through the module, which must say so: ProcessIssueApply or
//     ExecuteRequest fails and Corrupted gives the reason. A JPEG image
//     skips this step: its stream is the viewer's to decode, and nothing
//     here checks it.
//
// Exit status 0 when every step did what it should; the reason is printed
// otherwise. The memory budget, the views and the registry live in the
// runtime folders and the registry root that the environment names
// (XDG_RUNTIME_DIR, CALPENO_RUNTIME_DIR, CALPENO_REGISTRY_ROOT).
//
// Native pixel data must be little endian and not deflated (the pixel
// readers read the bytes of the file as they stand): convert other files
// with `dcmconv +te` first. Of a multi-frame image the first frame is shown.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "basekit/iostreams/OutputZMemStream.h"
#include "dicomkit/dicomkit.h"
#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memproxy/MemoryManager.h"
#include "platform/Automation.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/ReconstructionTarget.h"
#include "soloframe/CoeffEngine/SAJPEGPixelInterface.h"
#include "soloframe/CoeffEngine/SAPixelInterface.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/Transport/Folder/FSStudyTransport.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "vexelon/StudyDoc/StudyDocWriter.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/CodecMgr/StaticEncodeMgr.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the road needs to know of the image, from its study document.
struct Image {
  std::string studyUID;
  std::string key;  // the SOP Instance UID: the image's component and views are named by it
  int rows = 0;
  int cols = 0;
  int bitsAllocated = 0;
  int bitsStored = 0;
  bool isUnsigned = true;
};

// ---------------------------------------------------------------------------
// 1. A study folder from a DICOM file
// ---------------------------------------------------------------------------

// Where the DICOM file's pixel data lie.
struct PixelDataPlace {
  TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
  int64_t element = 0;  // file offset of the Pixel Data element (its tag)
  int64_t value = 0;    // file offset of its value (encapsulated: the first item)
};

// DCMTK reads the file up to the Pixel Data element and stops after the
// element's tag and length: the stream's position is then the value's.
PixelDataPlace LocatePixelData(const std::string& path) {
  DcmInputFileStream stream(path.c_str());
  if (!stream.good()) throw std::runtime_error("cannot open " + path);
  DcmFileFormat file;
  file.transferInit();
  const OFCondition read = file.readUntilTag(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DCM_PixelData);
  file.transferEnd();
  if (read.bad()) throw std::runtime_error("cannot read " + path + ": " + read.text());
  const DcmXfer syntax(file.getDataset()->getOriginalXfer());
  if (syntax.isBigEndian() || syntax.getStreamCompression() != ESC_none)
    throw std::runtime_error(path + " is big endian or deflated: convert it with dcmconv +te first");
  PixelDataPlace place;
  // The DICOM library names syntaxes by the numbers the pixel readers use.
  if (MC_Get_Enum_From_Transfer_Syntax(syntax.getXferID(), &place.syntax) != MC_NORMAL_COMPLETION)
    throw std::runtime_error(path + ": transfer syntax " + syntax.getXferID() + " is not known");
  place.value = static_cast<int64_t>(stream.tell());
  place.element = place.value - (syntax.isImplicitVR() ? 8 : 12);
  // A file without pixel data is read to its end: the element's tag must
  // be where the reading stopped.
  char tag[4] = {};
  std::ifstream check(path, std::ios::binary);
  if (place.element < 0 || !check.seekg(place.element).read(tag, sizeof tag) ||
      std::memcmp(tag, "\xE0\x7F\x10\x00", sizeof tag) != 0)
    throw std::runtime_error(path + " has no pixel data");
  return place;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

std::string Attribute(const StudyDoc::XmlStudy& study, const char* key, const char* otherwise = "") {
  return study.hasSingletonTag(key) ? study.getSingletonTagAsString(key).c_str() : otherwise;
}

void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// The stored form of a document or a DICOM header: a 32-bit length, then the
// zlib data.
Bytes Stored(const Bytes& plain) {
  OutputZMemStream out(static_cast<unsigned>(plain.size() / 2 + 1024), 0, nullptr, 6);
  out.WriteBytes(plain.data(), static_cast<unsigned long>(plain.size()));
  out.Flush();
  Bytes stored(out.Data(), out.Data() + out.CurPos());
  out.Close();
  return stored;
}

// The image as study storage keeps it: the coded image, its tagged fields
// and the header's CRC.
Bytes CodeImage(const std::string& path, const PixelDataPlace& place, StudyDoc::XmlStudy& study) {
  const int rows = std::stoi(Attribute(study, "00280010", "0"));
  const int cols = std::stoi(Attribute(study, "00280011", "0"));
  const bool colour = Attribute(study, "00280002", "1") == "3" || Attribute(study, "00280004") == "PALETTE COLOR";
  const int planes = colour ? 3 : 1;

  // The pixel reader fills the encoder manager with the image in canonical
  // form (signed 32-bit planes; RGB becomes Y, Cb, Cr), or keeps a JPEG or
  // JPEG 2000 stream as it stands. The factory picks the reader by the
  // photometric interpretation and reads the pixel description from the
  // study document.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) throw std::runtime_error("cannot open " + path);
  DynamicEncodeMgr encoder(rows, cols, planes);
  std::unique_ptr<DICOMReader> reader = FormatReaderFactory::CreateDICOMReader(study, &encoder, file.get(), place.syntax);
  if (!reader) throw std::runtime_error(path + ": no pixel reader for this image (see the log)");
  // The pixel offset: encapsulated data are found from the value's start;
  // native data are read from the file's position, so the file is put at
  // the frame (the first frame: the value's start).
  reader->SetPixelDataStartLocation(place.value);
  std::fseek(file.get(), static_cast<long>(place.value), SEEK_SET);
  reader->SetFrame(0);
  if (reader->ReadPixelData() != 1) throw std::runtime_error(path + ": the pixel reader refused the image (see the log)");

  // The encoder manager codes it: the wavelet encoder codes the canonical
  // planes; a stream the reader kept (formats 5 to 8) goes to the static
  // encoder, which puts the coded-image header before it.
  uint32_t length = 0;
  const uint8_t* coded = nullptr;
  StaticEncodeMgr kept(rows, cols, planes);
  if (encoder.GetiFormat() >= CommonCodecMgr::COLOR_JPEG) {
    const uint32_t streamLength = encoder.GetpbdataCodedLengthInBytes();
    kept.CreatepbData(streamLength, streamLength);
    std::memcpy(kept.Getpbdata(), encoder.Getpbdata(), streamLength);
    kept.SetiFormat(encoder.GetiFormat());
    kept.ProcessFromCanonicalForm();
    coded = kept.GetProcessedDataToStore(length);
  } else {
    encoder.ProcessFromCanonicalForm();
    coded = encoder.GetProcessedDataToStore(length);
  }
  Bytes component(coded, coded + length);

  // Tagged fields after the coded image (u16 tag, u32 length, the data),
  // ended by TAG_END. Tag 1 is the image's DICOM header in stored form: the
  // file's bytes before its Pixel Data element.
  const Bytes whole = ReadFile(path);
  const Bytes header(whole.begin(), whole.begin() + place.element);
  const Bytes stored = Stored(header);
  Put16(component, 1);
  Put32(component, static_cast<uint32_t>(stored.size()));
  component.insert(component.end(), stored.begin(), stored.end());
  Put16(component, VqkImageHeader::TAG_END);

  // The header's CRC (of its first 100 bytes), made last: the encoders
  // leave it 0, and a component whose CRC does not match is refused when
  // the image is opened.
  VqkImageHeader codedHeader;
  codedHeader.ReadFrom(component.data(), component.size());
  codedHeader.UpdateHeaderCRC();
  codedHeader.WriteTo(component.data());
  return component;
}

// Writes the study file <folder>/<study UID>.vqk: the study document, then
// the image component.
void WriteStudyFolder(const std::string& folder, const StudyDoc::XmlStudy& study, const Image& image,
                      const Bytes& component) {
  std::filesystem::create_directories(folder);
  const ACE_CString path = FSStudyTransport::StudyFilePath(image.studyUID.c_str(), folder.c_str());
  {
    // Open modes: 0 read-only, 2 read-write, plus 0x100 to create a missing
    // file. The document writer takes the open study file over and writes
    // the four document entities; open(true) reads what is there first.
    Calpeno::auto_ptr<VqkFF> file(new VqkFF());
    file->Open(path.c_str(), 0x102);
    StudyDoc::StudyDocWriter writer(image.studyUID.c_str(), file, false);
    writer.open(true);
    if (!writer.addImages(study)) throw std::runtime_error("the study document was not written");
  }
  // The image is one component named by its key. Its data are written
  // inside a transaction (1: with sync on), which holds the study file's
  // lock; Commit makes the component, its bytes and its used size durable
  // in one flush.
  VqkFF file;
  file.Open(path.c_str(), 2);
  VqkComponentPtr stored = file.CreateComponent(image.key.c_str(), VqkComponent::TypeImage,
                                                static_cast<long>(component.size()), false);
  TransactionGuard transaction(stored, 1);
  stored->SeekAbsolute(0);
  stored->Write(component.data(), static_cast<long>(component.size()));
  stored->UsedSize(static_cast<long>(component.size()));
  transaction.Commit();
}

// ---------------------------------------------------------------------------
// 2. The pixels, as a viewer reads them (in process)
// ---------------------------------------------------------------------------

// A colour view holds the coded planes (Y, Cb, Cr), not RGB. Planes that
// were computed from RGB (format YBR_FROM_RGB) carry 3 fractional bits, and
// YbrFullToRgb gives the 8-bit R, G, B back exactly. Planes of a YBR_FULL
// (or YBR_FULL_422) image are the file's own Y, Cb, Cr without fractional
// bits: they are written as they are, and the run says so, since RGB from
// them is the viewer's conversion by the photometric interpretation.
Bytes ShownColour(const int16_t* view, size_t pixels, int format) {
  Bytes rgb(pixels * 3);
  const int16_t *y = view, *cb = view + pixels, *cr = view + 2 * pixels;
  for (size_t i = 0; i < pixels; ++i) {
    int16_t sample[3] = {y[i], cb[i], cr[i]};
    if (format == CommonCodecMgr::YBR_FROM_RGB) YbrFullToRgb(y[i], cb[i], cr[i], &sample[0], &sample[1], &sample[2]);
    for (int s = 0; s < 3; ++s) rgb[3 * i + s] = static_cast<uint8_t>(std::clamp<int16_t>(sample[s], 0, 255));
  }
  return rgb;
}

// Opens the image of the study folder and returns its finest level as shown.
Bytes ReadFinestLevel(const std::string& folder, const Image& image) {
  // The study's transport (here a folder; a server study differs only in
  // this transport) stays the caller's. The provider takes it wrapped in an
  // SACoeffTransport entry (true: active), which the provider owns.
  SAFSStudyTransport transport(image.studyUID.c_str(), folder.c_str());
  SALoadBalancingProvider provider;
  provider.AppendTransport(new SACoeffTransport(&transport, true));

  // What the viewer fills from the study document (PixelData takes the
  // parameters over):
  //  - imageKey, rows, cols: always;
  //  - bpp (bits stored) and dataIsUnsigned: the expected range that
  //    GetExpectedMinMax answers when pixelMin/pixelMax and coeffMin/coeffMax
  //    are left 0, as here;
  //  - bitsAllocated: a monochrome JPEG image given 0 reports 0 bits per
  //    pixel;
  //  - partitionDimension: anything (-1 is the usual default); the provider
  //    sets the side the image is coded in;
  //  - quantLevel (the quality asked of the first response) and priority
  //    stay 0, the best and the default.
  // The provider completes bytesPerPixel, format, initImageDataLength and
  // coeffBitDepth.
  auto* params = new PixelInterfaceParams;
  params->imageKey = image.key.c_str();
  params->rows = image.rows;
  params->cols = image.cols;
  params->bpp = params->bitsStored = image.bitsStored;
  params->dataIsUnsigned = image.isUnsigned;
  params->bitsAllocated = image.bitsAllocated;
  params->partitionDimension = -1;
  PixelData pixels;
  if (provider.ImageInit(params, pixels) != 0) throw std::runtime_error("ImageInit failed");
  // bytesPerPixel is the size of one sample of a view: 2, or 4 for
  // coefficients wider than 16 bits (for a JPEG image, the sample size its
  // stream decodes to). Initialize makes the pixel interface that fits the
  // format.
  if (pixels.Initialize() != 0) throw std::runtime_error("the pixel interface could not be made");
  SAPixelInterface& pixelInterface = pixels.Impl();
  std::printf("format %d, %d bytes per pixel, partition side %d\n", params->format, params->bytesPerPixel,
              params->partitionDimension);

  if (params->format >= CommonCodecMgr::COLOR_JPEG) {
    // A JPEG or JPEG 2000 image: no levels to compose. Initialize put the
    // stream the viewer decodes into the pixel interface's section, read
    // here from GetSection(): the section of this holder's own copy. The
    // image's shared name (the key followed by "-JPEG", level 0) holds the
    // first holder's stream, which is another copy's when that copy
    // differs from this one (another picture under the same UIDs, or
    // damaged before storing), so the stream is not read by name.
    auto* jpeg = dynamic_cast<SAJPEGPixelInterface*>(&pixelInterface);
    SharedMemoryAllocation* section = jpeg ? jpeg->GetSection() : nullptr;
    const uint8_t* stream = section ? static_cast<const uint8_t*>(section->GetAllocation()) : nullptr;
    if (!stream) throw std::runtime_error("the JPEG stream's section cannot be read");
    return Bytes(stream, stream + jpeg->GetStreamLength());
  }

  // A wavelet image: the coarsest level first, as a viewer zooms in. Each
  // level is asked for whole at quant level 0 (exact): ProcessIssueApply
  // fetches and applies what the level needs, ExecuteRequest composes the
  // level's view, in samples of bytesPerPixel bytes, and answers the quant
  // level it stands at (0: exact), or -1 when it failed.
  const int planes = pixelInterface.Color() ? 3 : 1;
  if (planes == 3 && params->bytesPerPixel != 2) throw std::runtime_error("colour deeper than 8 bits is not shown here");
  Bytes shown;
  for (int level = pixelInterface.GetXformLevels(); level >= 0; --level) {
    int rows = image.rows, cols = image.cols;
    pixelInterface.GetSizeAtLevel(rows, cols, level);
    Request request;
    pixelInterface.ProcessIssueApply(request, 0, rows, 0, cols, level, 0);
    ReconstructionTarget target;
    target.rows = rows;
    target.cols = cols;
    target.level = level;
    target.quantLevel = 0;
    target.bytesPerSample = static_cast<int16_t>(params->bytesPerPixel);
    if (pixelInterface.ExecuteRequest(target, nullptr) != 0) {
      ACE_CString why;
      pixelInterface.Corrupted(why);
      throw std::runtime_error("level " + std::to_string(level) + " is not exact: " + why.c_str());
    }

    // The view, by its name, as any viewer process reads it: rows x cols
    // samples per plane, planes one after the other. A name nobody made
    // fails here (never a black image).
    const size_t count = static_cast<size_t>(rows) * cols;
    const uint32_t size = static_cast<uint32_t>(count * planes * params->bytesPerPixel);
    ReadOnlySharedMemoryAllocation view(
        ZLViewName::Generate(image.studyUID.c_str(), image.key.c_str(), static_cast<int16_t>(level)), size);
    const uint8_t* samples = static_cast<const uint8_t*>(view.GetAllocation());
    if (!samples) throw std::runtime_error("the view of level " + std::to_string(level) + " cannot be opened");
    std::printf("level %d: %d x %d\n", level, rows, cols);
    if (level == 0) {
      if (planes == 3) {
        shown = ShownColour(reinterpret_cast<const int16_t*>(samples), count, params->format);
        if (params->format != CommonCodecMgr::YBR_FROM_RGB)
          std::printf("the colour samples written are the file's own Y, Cb, Cr, not RGB\n");
      } else
        shown.assign(samples, samples + size);
    }
    view.UnlockAllocation();
  }
  return shown;
}

// ---------------------------------------------------------------------------
// 3. Through the server-access module: learning that an image is corrupt
// ---------------------------------------------------------------------------

// A stored copy damaged as a disc or a copy damages it: the study of
// <work folder>/study written again into `folder`, then 16 bytes in the
// middle of the image's finest level (the finest detail level, or the
// coarsest band of an image of no wavelet level, one whose smaller side is
// 128 or less) changed in the study file itself. The checksum the study
// file keeps of the component's bytes is now stale, and that is what the
// format checks: on the folder road the component is held against it before
// anything is decoded, and refused whole (Initialize succeeds, every request
// of the image fails, Corrupted names the image and both checksums).
//
// Damage made before a component is stored (its checksum computed over the
// damaged bytes) is not what the format's checks cover: only the sum of an
// exact level's first plane stands against it, which changes in the second
// and third planes of a colour image, or equal and opposite changes in the
// first, leave as they were.
void DamageStoredCopy(const std::string& folder, const StudyDoc::XmlStudy& study, const Image& image,
                      const Bytes& component) {
  WriteStudyFolder(folder, study, image, component);
  VqkImageHeader header;
  header.ReadFrom(component.data(), component.size());
  const uint32_t begin = header.m_levels > 0 ? header.LevelRecordBegin(1) : header.LLRecordBegin();
  const uint32_t end = header.m_levels > 0 ? header.LevelRecordEnd(1) : header.LLRecordEnd();
  const uint32_t middle = (begin + end) / 2;
  const std::string path = FSStudyTransport::StudyFilePath(image.studyUID.c_str(), folder.c_str()).c_str();
  // Where the component's bytes lie in the study file: its id is their
  // offset.
  uint64_t at = 0;
  {
    VqkFF file;
    file.Open(path.c_str(), 0);
    VqkComponentPtr stored = file.OpenComponent(image.key.c_str(), VqkComponent::TypeImage);
    at = stored->Id();
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (uint32_t i = middle; i < middle + 16 && i < end; ++i) {
    file.seekg(static_cast<std::streamoff>(at + i));
    const int byte = file.get();
    file.seekp(static_cast<std::streamoff>(at + i));
    file.put(static_cast<char>(byte ^ 0x5A));
  }
  if (!file.flush()) throw std::runtime_error("cannot damage " + path);
}

// The module's own class factory makes the server-access object in this
// process, as its surrogate host does. A viewer of its own process gets the
// same interfaces from CoCreateInstanceServerAccess (objbridge) once the
// module is registered (TavioServerAccessModule::RegisterModule).
// Returns how the caller learnt that the image is corrupt, empty when it
// did not.
std::string CorruptionThroughTheModule(const std::string& folder, const Image& image) {
  using namespace TavioServerAccessLib;
  using Platform::S_OK;
  Platform::ComPtr<Platform::IClassFactory> factory;
  Platform::ComPtr<IServerAccess> access;
  if (DllGetClassObject(CLSID_ServerAccess, Platform::IID_IClassFactory, reinterpret_cast<void**>(factory.Receive())) !=
          S_OK ||
      factory->CreateInstance(nullptr, IID_IServerAccess, reinterpret_cast<void**>(access.Receive())) != S_OK)
    throw std::runtime_error("the server-access object cannot be made");
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  if (access->CreateStudyTransport(image.studyUID, folder, TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                   transport.Receive()) != S_OK ||
      access->CreateCoeffProvider(image.studyUID, provider.Receive()) != S_OK ||
      provider->Initialize({folder + "/" + image.studyUID}) != S_OK)
    throw std::runtime_error("the study cannot be opened through the module");
  // The attributes are PixelInterfaceParams under their interface names;
  // InitImage completes them as ImageInit does.
  PIXELINTERFACEATTRIB attributes;
  attributes.bstrImageKey = image.key;
  attributes.nRows = image.rows;
  attributes.nCols = image.cols;
  attributes.nBitsAllocated = image.bitsAllocated;
  attributes.nBitsStored = attributes.nBpp = image.bitsStored;
  attributes.bDataIsUnsigned = image.isUnsigned;
  attributes.nPartitionDimension = -1;
  Platform::ComPtr<IPixelData> pixels;
  if (provider->InitImage(&attributes, pixels.Receive()) != S_OK)
    throw std::runtime_error("the image cannot be opened through the module");
  // The coarsest band comes with the image's initialisation: when it cannot
  // be decoded, Initialize answers E_FAIL and the image cannot be shown at
  // all (the reason goes to the log; Corrupted needs an initialised image).
  int32_t version = 0;
  if (pixels->Initialize(&version) != S_OK) return "Initialize answered E_FAIL";

  // The finest level, whole and exact. The request's region is given at
  // full resolution (the module divides it by the level), the target's at
  // the level. A level that cannot be composed fails the call itself
  // (ProcessIssueApply or ExecuteRequest answers E_FAIL, and the level is
  // not marked fully composed); Corrupted then says why: it answers 1 and
  // the reason once any level failed its decoding or its checksum (the
  // image stays marked from then on).
  SAREQUEST request;
  request.bstrImageKey = image.key;
  request.nRows = static_cast<int16_t>(image.rows);
  request.nCols = static_cast<int16_t>(image.cols);
  request.nLevel = 0;
  request.nDesiredQuantLevel = 0;
  RECONSTRUCTIONTARGET target;
  target.nRows = image.rows;
  target.nCols = image.cols;
  target.nPixelLevel = 0;
  target.nQuantLevel = 0;
  target.sBytesPerSample = static_cast<int16_t>(attributes.nBytesPerPixel);
  int32_t maxQuantLevel = 0, fullyComposed = 0;
  const bool composed = pixels->ProcessIssueApply(&request) == S_OK &&
                        pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed) == S_OK && fullyComposed;
  int16_t corrupted = 0;
  std::string why;
  if (pixels->Corrupted(&corrupted, &why) != S_OK) throw std::runtime_error("Corrupted failed");
  if (composed) return std::string();  // a damaged level must never be composed
  if (!corrupted) throw std::runtime_error("the module refused the request and Corrupted says nothing");
  return "the call failed and Corrupted answered 1, " + why;
}

int Run(const std::string& dicomPath, const std::string& work, const std::string& output) {
  for (const char* made : {"/study", "/damaged"})
    if (std::filesystem::exists(work + made))
      throw std::runtime_error(work + made + " exists already: remove it or name another work folder");
  // 1. The study folder. The study document comes from the DICOM library,
  // which reads the file's attributes into a study of one series holding
  // the image.
  dicomkit* dicom = dicomkit::instance();
  if (!dicom) throw std::runtime_error("the DICOM library did not start");
  const int application = dicom->RegisterAETitle("VIEWER_ROAD", false);
  StudyDoc::XmlStudy study;
  if (dicomkit::ConvertDcmFileToStudy(dicomPath.c_str(), application, study) != 0)
    throw std::runtime_error("cannot read the attributes of " + dicomPath);
  Image image;
  image.studyUID = study.UID().c_str();
  image.key = study.getSeries(study.currentSeriesUid()).currentImageUid().c_str();
  image.rows = std::stoi(Attribute(study, "00280010", "0"));
  image.cols = std::stoi(Attribute(study, "00280011", "0"));
  image.bitsAllocated = std::stoi(Attribute(study, "00280100", "0"));
  image.bitsStored = std::stoi(Attribute(study, "00280101", "0"));
  image.isUnsigned = Attribute(study, "00280103", "0") == "0";

  const PixelDataPlace place = LocatePixelData(dicomPath);
  const Bytes component = CodeImage(dicomPath, place, study);
  WriteStudyFolder(work + "/study", study, image, component);
  std::printf("study %s, image %s: %d x %d, coded in %zu bytes\n", image.studyUID.c_str(), image.key.c_str(),
              image.rows, image.cols, component.size());

  // 2. The memory budget comes before any view: MemoryManager::Init with
  // the per-process manager's ProgID (false: not the machine-wide one).
  if (!MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false))
    throw std::runtime_error("the memory budget did not start");
  struct BudgetEnd {
    ~BudgetEnd() { MemoryManager::Fini(); }
  } budgetEnd;
  const Bytes shown = ReadFinestLevel(work + "/study", image);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out.write(reinterpret_cast<const char*>(shown.data()), static_cast<std::streamsize>(shown.size())).flush())
    throw std::runtime_error("cannot write " + output);
  std::printf("finest level: %zu bytes in %s\n", shown.size(), output.c_str());

  // 3. A damaged copy, through the server-access module.
  VqkImageHeader header;
  header.ReadFrom(component.data(), component.size());
  if (header.m_imageFormat >= CommonCodecMgr::COLOR_JPEG) return 0;
  DamageStoredCopy(work + "/damaged", study, image, component);
  const std::string why = CorruptionThroughTheModule(work + "/damaged", image);
  if (why.empty()) {
    std::printf("the module did not report the damaged image corrupt\n");
    return 1;
  }
  std::printf("through the server-access module the damaged copy is corrupt: %s\n", why.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <DICOM file> <work folder> <finest level file>\n", argv[0]);
    return 2;
  }
  // DCMTK says that it stopped at the pixel data; that is what is asked of it.
  OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
  try {
    return Run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
}
