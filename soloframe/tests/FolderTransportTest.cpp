// The study transport of a study folder over a folder that study storage
// wrote: a study file with a study document, coded images from the codec's
// encoder and a presentation state. Its image answers are held against the
// coded image component service run on its own over the same file; its
// fixed answers, its failures and its place in the load balancer follow.
// The folder is the shared sample (soloframe/testing/StudyFolderWriter.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "ifacestubs/VqkStudyFile.h"
#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memproxy/MemoryManager.h"
#include "platform/DurabilitySeam.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/FileBytes.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAPixelInterface.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "soloframe/tests/FakeStudyTransport.h"
#include "soloframe/testing/DamagedStudyFolder.h"
#include "soloframe/testing/StudyFolderWriter.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "vexelon/StudyDoc/StudyFileDocumentStore.h"
#include "vexelon/Transform/VexelonComponent.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace {

using Location = Configuration::LocationConfiguration;
using namespace StudyFolderSample;

class FolderTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteStudyFolder(folder_.path());
    reference_.Open(FSStudyTransport::StudyFilePath(kStudy, folder_.path().c_str()).c_str(), 0);
  }

  // The coded image component service over the same file, opened on its own.
  std::unique_ptr<VexelonComponent> Service(const char* image) {
    return std::make_unique<VexelonComponent>(reference_.OpenComponent(image, VqkComponent::TypeImage));
  }

  std::vector<uint8_t> StoredBytes(const char* image) {
    VqkComponentPtr component = reference_.OpenComponent(image, VqkComponent::TypeImage);
    TransactionGuard guard(component, 0);
    const uint8_t* data = component->MappedRegion();
    return std::vector<uint8_t>(data, data + component->UsedSize());
  }

  TestSupport::TempFolder folder_;
  VqkFF reference_;
};

std::vector<uint8_t> BytesOf(PartitionRequest& block) {
  const uint32_t length = block.GetDataLength();
  const uint8_t* data = block.GetpData(false);
  return data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

TEST_F(FolderTransport, FixedAnswers) {
  SAFSStudyTransport transport(kStudy, folder_.path().c_str());
  SAFSStudyTransport other(kStudy, folder_.path().c_str());
  EXPECT_EQ(transport.GetLocation(), Location::FILESYSTEM);
  EXPECT_FALSE(transport.IsServerTransport());
  EXPECT_TRUE(transport.IsLocalTransport());
  EXPECT_EQ(transport.GetHost(), folder_.path().c_str());
  EXPECT_EQ(transport.GetFolderPath(), (folder_.path() + "/").c_str());
  EXPECT_EQ(transport.GetURL(), "");
  EXPECT_FALSE(transport.OpenStudyDoc());
  EXPECT_FALSE(transport.GetMetaData().IsValid());
  EXPECT_TRUE(transport.GetPSNames().empty());
  EXPECT_EQ(&transport.GetPSNames(), &other.GetPSNames());
  // The empty pointer is each transport's own: one written through its
  // reference leaves the other's empty.
  EXPECT_NE(&transport.GetAncillaryComponentPtr(), &other.GetAncillaryComponentPtr());
  EXPECT_EQ(transport.GetAncillaryComponentPtr().get(), nullptr);
  transport.GetAncillaryComponentPtr() = StudyTransport::AncillaryComponentPtr(new StudyDoc::AncillaryComponent());
  EXPECT_EQ(other.GetAncillaryComponentPtr().get(), nullptr);
  EXPECT_EQ(transport.RecoverDeletedImages(nullptr, 0, nullptr), -1);
  EXPECT_EQ(transport.GetStudyInformation(StudyFileTypes::IMAGE_XMLENTITY_SIZE), 0);
  EXPECT_EQ(transport.AddAncillaryComponent("a", nullptr, 0), 0);
  EXPECT_FALSE(transport.DeleteStudy(kStudy));
  EXPECT_FALSE(transport.SendStudyAuditMessage("", "", "", "", "", "", StudyFileTypes::VIEWING));
}

// The study keeps one error count: what the implementation counts (a
// communication failure it saw) and what is counted through the base (the
// load balancer's) land in one place, whatever type the caller holds.
TEST_F(FolderTransport, OneErrorCountForTheStudy) {
  struct Sharing : FakeStudyTransport {
    using FakeStudyTransport::FakeStudyTransport;
    using SAStudyTransportBase::ShareErrorCount;
  } form(kStudy, "pacs", Location::LOCAL);
  FSStudyTransport implementation(kStudy, folder_.path().c_str());
  form.ShareErrorCount(implementation);
  implementation.IncrementErrorCount();
  EXPECT_EQ(form.GetErrorCount(), 1);
  static_cast<SAStudyTransportBase&>(form).IncrementErrorCount();
  EXPECT_EQ(implementation.GetErrorCount(), 2);

  SAFSStudyTransport transport(kStudy, folder_.path().c_str());
  transport.IncrementErrorCount();
  EXPECT_EQ(static_cast<SAStudyTransportBase&>(transport).GetErrorCount(), 1);
}

// Initialisation, coefficient blocks, the modality-LUT record and the
// transfer, each equal to the component service's answer on the same image.
TEST_F(FolderTransport, ImageAnswersAreTheComponentServicesAnswers) {
  SAFSStudyTransport transport(kStudy, folder_.path().c_str());
  for (const char* image : kImages) {
    std::unique_ptr<VexelonComponent> service = Service(image);
    InitImageResponseEx expected;
    ASSERT_EQ(service->ProcessInitImage(0, expected), 0);
    std::unique_ptr<ImageInitResponse> init(transport.ImageInit(image, REQUEST_PRIORITY_HIGH, 0));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->version, expected.Version);
    EXPECT_EQ(init->rows, expected.Rows);
    EXPECT_EQ(init->cols, expected.Cols);
    EXPECT_EQ(init->xformLevels, static_cast<uint16_t>(expected.XformLevels));
    EXPECT_EQ(init->levelChecksums, expected.LevelChecksums);
    EXPECT_EQ(init->data, std::vector<uint8_t>(expected.Data.Data(), expected.Data.Data() + expected.Data.Length()));

    // Every detail level whole, then partition (0, 0) of the finest one
    // quantised with step 4.
    CoefficientRequestEx blocks;
    Request request(0, kRows[0], 0, kCols[0], 0, 0);
    request.SetImageKey(image);
    for (int level = 1; level <= service->Levels(); ++level) {
      blocks.Requests.push_back({true, static_cast<int16_t>(level), 0, 0, 0, 0});
      request.AddRequest(new PartitionRequest(static_cast<int16_t>(level), true, 0, 0, 0, 0, 64));
    }
    blocks.Requests.push_back({false, 1, 0, 0, 0, 4});
    request.AddRequest(new PartitionRequest(1, false, 0, 0, 0, 4, 64));
    CoefficientResponseEx answers;
    answers.Responses.resize(blocks.Requests.size());
    for (size_t i = 0; i < blocks.Requests.size(); ++i) ASSERT_EQ(service->ProcessRequest(blocks, answers, i), 0);
    transport.GetCoefficients(init->version, request);
    for (size_t i = 0; i < blocks.Requests.size(); ++i) {
      const Octets& want = answers.Responses[i];
      EXPECT_EQ(BytesOf(*request.GetRequest(static_cast<int>(i))),
                std::vector<uint8_t>(want.Data(), want.Data() + want.Length()))
          << image << " block " << i;
    }

    Octets record;
    service->RetrieveMLUTInversionInfo(record);
    std::unique_ptr<MLUTInversionInfo> info(transport.RetrieveMLUTInversionInfo(image));
    EXPECT_EQ(info->GetSizeInBytes(), static_cast<int32_t>(record.Length()));

    ImageEntity* entity = nullptr;
    transport.TransferComponent(0x40000, image, REQUEST_PRIORITY_LOW, 0, entity);
    std::unique_ptr<ImageEntity> owned(entity);
    unsigned componentLength = 0, headerLength = 1, frameLength = 0;
    transport.GetComponentSizeInformation(kSeries, image, componentLength, headerLength, frameLength);
    EXPECT_EQ(owned->data.size(), componentLength);
    EXPECT_EQ(owned->data, StoredBytes(image));
    EXPECT_EQ(headerLength, 1234u);
    EXPECT_EQ(frameLength, static_cast<unsigned>(service->EstimatePart10FileFrameSize()));
    std::unique_ptr<Part10Header> header(transport.GetCompressedDICOMHeader(kSeries, image, REQUEST_PRIORITY_LOW, false));
    uint32_t length = 0;
    const uint8_t* bytes = header->GetPart10Header(length);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), kHeaderBlock);
  }
  EXPECT_EQ(transport.GetNumRequests(), 2);
  EXPECT_EQ(transport.GetNumImageInitRequests(), 2);
}

// One block request's answer on both of the transport's roads: the bytes
// GetCoefficients puts into the request and those the interface's form
// (GetCoeffs) answers, or each one's refusal (its type and text).
struct BothRoads {
  std::string requestRoad, interfaceRoad;
};

std::string Refusal(const std::exception& e) { return std::string("refused: ") + typeid(e).name() + ": " + e.what(); }

BothRoads AskBothRoads(FSStudyTransport& transport, const char* image, const PartitionRequest& block) {
  BothRoads both;
  auto request = std::make_unique<Request>(0, 8, 0, 8, 0, 0);
  request->SetImageKey(image);
  request->AddRequest(new PartitionRequest(block.GetLevel(), block.IsFullLevel(), block.GetPartitionRow(),
                                           block.GetPartitionCol(), block.GetFrom(), block.GetTo(),
                                           block.GetPartitionDimension()));
  VqkStudyFile::CoefficientRequest wire;
  wire.Priority = VqkStudyFile::LOW;
  wire.ImageUID = image;
  wire.Requests.length(1);
  wire.Requests[0].FullLevel = block.IsFullLevel();
  wire.Requests[0].CoeffLevel = block.GetLevel();
  wire.Requests[0].RowPartitionNumber = static_cast<CORBA::Short>(block.GetPartitionRow());
  wire.Requests[0].ColPartitionNumber = static_cast<CORBA::Short>(block.GetPartitionCol());
  wire.Requests[0].FromQuant = static_cast<CORBA::Short>(block.GetFrom());
  wire.Requests[0].ToQuant = static_cast<CORBA::Short>(block.GetTo());
  try {
    transport.GetCoefficients(0x40000, *request);
    const std::vector<uint8_t> bytes = BytesOf(*request->GetRequest(0));
    both.requestRoad.assign(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    both.requestRoad = Refusal(e);
  }
  try {
    VqkStudyFile::CoefficientResponse_var answer = transport.GetCoeffs(0x40000, wire);
    const Calpeno::octetSeq& data = answer->Responses[0].Data;
    both.interfaceRoad.assign(data.get_buffer(), data.get_buffer() + data.length());
  } catch (const std::exception& e) {
    both.interfaceRoad = Refusal(e);
  }
  return both;
}

// The blocks a request gets are the interface form's answers, byte for
// byte, and a block it refuses is refused alike: every level whole, the
// first and last partitions of each level first delivered at several
// steps and refined, the top view's residuals, and blocks outside the
// image.
TEST_F(FolderTransport, RequestBlocksAreTheInterfaceFormsAnswers) {
  FSStudyTransport transport(kStudy, folder_.path().c_str());
  int answered = 0, refused = 0;
  for (int i = 0; i < 2; ++i) {
    const std::unique_ptr<VexelonComponent> service = Service(kImages[i]);
    const int side = service->PartitionSide();
    std::vector<PartitionRequest*> blocks;
    for (int level = 1; level <= service->Levels() + 1; ++level) {
      blocks.push_back(new PartitionRequest(static_cast<int16_t>(level), true, 0, 0, 0, 0, side));
      const int rows = (kRows[i] >> level) / side, cols = (kCols[i] >> level) / side;
      for (auto [row, col] : {std::pair<int, int>{0, 0}, {rows, cols}, {rows + 1, 0}})
        for (auto [from, to] : {std::pair<int, int>{0, 0}, {0, 4}, {0, 16}, {16, 4}, {4, 0}})
          blocks.push_back(new PartitionRequest(static_cast<int16_t>(level), false, row, col, from, to, side));
    }
    for (auto [from, to] : {std::pair<int, int>{0, 0}, {16, 4}, {4, 0}})
      blocks.push_back(new PartitionRequest(-1, false, 0, 0, from, to, side));
    for (PartitionRequest* block : blocks) {
      std::unique_ptr<PartitionRequest> owned(block);
      const BothRoads both = AskBothRoads(transport, kImages[i], *block);
      EXPECT_TRUE(both.requestRoad == both.interfaceRoad)
          << kImages[i] << " level " << block->GetLevel() << (block->IsFullLevel() ? " whole" : " partition ")
          << block->GetPartitionRow() << "," << block->GetPartitionCol() << " steps " << block->GetFrom() << "->"
          << block->GetTo() << ": " << both.requestRoad.substr(0, 120) << " | " << both.interfaceRoad.substr(0, 120);
      (both.requestRoad.rfind("refused: ", 0) == 0 ? refused : answered) += 1;
    }
  }
  // Both kinds of outcome were held equal.
  EXPECT_GT(answered, 20);
  EXPECT_GT(refused, 0);
}

TEST_F(FolderTransport, StudyDocumentAndPresentationStatesComeFromTheStudyFile) {
  SAFSStudyTransport transport(kStudy, folder_.path().c_str());
  StudyDoc::XmlStudy study;
  std::vector<StudyDoc::XmlZEntity> entities;
  ASSERT_TRUE(transport.OpenStudyDoc(&study, entities));
  EXPECT_EQ(study.UID(), kStudy);
  ASSERT_EQ(study.beginSeries() == study.endSeries(), false);
  std::vector<std::string> images;
  for (auto series = study.beginSeries(); series != study.endSeries(); ++series)
    for (auto image = series->second->beginImages(); image != series->second->endImages(); ++image)
      images.push_back(image->first.c_str());
  EXPECT_EQ(images, (std::vector<std::string>{kImages[0], kImages[1]}));

  VqkStudyFile::XmlEntities_var stored = transport.GetStudyDoc("", "");
  ASSERT_EQ(stored->length(), entities.size());
  for (CORBA::ULong i = 0; i < stored->length(); ++i) {
    EXPECT_EQ(std::string(stored[i].Uri.in()), entities[i].name.c_str());
    ASSERT_EQ(stored[i].Data.length(), entities[i].length);
    // An empty entity's buffers may be null, which memcmp may not be given.
    if (entities[i].length != 0) {
      EXPECT_EQ(std::memcmp(stored[i].Data.get_buffer(), entities[i].data, entities[i].length), 0);
    }
  }
  VqkStudyFile::XmlEntities_var none = transport.GetStudyDoc("9.9", "");
  EXPECT_EQ(none->length(), 0u);
  uint64_t pixelBytes = 0, metaDataBytes = 0;
  transport.GetStudySize(pixelBytes, metaDataBytes);
  EXPECT_GT(pixelBytes, 0u);
  EXPECT_GT(metaDataBytes, 0u);

  std::vector<ACE_CString> names;
  transport.ListPresentationStates(names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "ps-1");
  unsigned char* data = nullptr;
  unsigned long length = 0;
  transport.GetPresentationState("ps-1", data, length);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "<PresentationState/>");
  delete[] data;
  EXPECT_THROW(transport.CreatePresentationState("ps-2", data, 0, nullptr), Framework::Client);
  EXPECT_THROW(transport.DeletePresentationState("ps-1", nullptr), Framework::Client);
}

// How each failure is raised, so that the load balancer can judge it.
// The members no caller here uses yet. Made from a study-folder setting,
// the transport serves as the one made from the folder's path; the image
// initialisation that would make pixel data gives none and asks the folder
// nothing; a move by image reaches the folder transport, which refuses it
// (a folder is not changed) and leaves the result alone.
TEST_F(FolderTransport, TheSettingsFormAndTheFurtherOperations) {
  FSSetting setting;
  setting.path = folder_.path();
  SAFSStudyTransport transport(kStudy, setting);
  EXPECT_EQ(transport.GetLocation(), Location::FILESYSTEM);
  EXPECT_EQ(transport.GetHost(), folder_.path().c_str());
  EXPECT_EQ(transport.GetFolderPath(), (folder_.path() + "/").c_str());
  std::vector<StudyDoc::XmlZEntity> entities;
  EXPECT_TRUE(transport.OpenStudyDoc(nullptr, entities));
  EXPECT_FALSE(entities.empty());

  PixelInterfaceAttrib attributes;
  attributes.imageKey = kImages[0];
  EXPECT_EQ(transport.ImageInit(attributes, CoeffTransportsParam()), nullptr);
  EXPECT_EQ(transport.GetNumImageInitRequests(), 0);

  SUIDMapper mapper;
  mapper.studyUIDOfImage[kImages[0]] = "1.2.840.99.8";
  ACE_CString result = "untouched";
  EXPECT_THROW(transport.MoveImages(&mapper, result), Framework::Client);
  EXPECT_EQ(result, "untouched");

  FSSetting elsewhere;
  elsewhere.path = folder_.path() + "/no-study-here";
  EXPECT_THROW(SAFSStudyTransport(kStudy, elsewhere), Framework::Communication);
}

TEST_F(FolderTransport, FailuresAreRaisedByKind) {
  EXPECT_THROW(SAFSStudyTransport("../../etc/1.2", folder_.path().c_str()), Framework::Client);
  EXPECT_THROW(SAFSStudyTransport("1.2.3", folder_.path().c_str()), Framework::Communication);

  SAFSStudyTransport transport(kStudy, folder_.path().c_str());
  EXPECT_THROW(std::unique_ptr<ImageInitResponse>(transport.ImageInit("1.2.9", REQUEST_PRIORITY_LOW, 0)),
               VqkStudyFile::ComponentDoesNotExist);
  Request outside(0, 1, 0, 1, 0, 0);
  outside.SetImageKey(kImages[0]);
  outside.AddRequest(new PartitionRequest(40, true, 0, 0, 0, 0, 64));
  EXPECT_THROW(transport.GetCoefficients(0x40000, outside), Framework::Server);

  // A component whose header is damaged is the folder's fault, not the
  // request's.
  {
    VqkFF file;
    file.Open(FSStudyTransport::StudyFilePath(kStudy, folder_.path().c_str()).c_str(), 2);
    Store(file, "1.2.840.99.7.1.3", VqkComponent::TypeImage, std::vector<uint8_t>(200, 0x11));
  }
  SAFSStudyTransport reopened(kStudy, folder_.path().c_str());
  EXPECT_THROW(std::unique_ptr<ImageInitResponse>(reopened.ImageInit("1.2.840.99.7.1.3", REQUEST_PRIORITY_LOW, 0)),
               Framework::Server);
}

// The folder transport, the study document store and an image component
// held open, each read in a loop by a process of its own while another
// program copies the study over its file again and again and cuts it once
// at a time to 0, 330, 4,096 bytes and half: the reader ends by no signal,
// every request that fails names the file (never a component missing from
// a study taken for new and empty, never other bytes with success), and
// once the file is whole again its requests answer what the study holds.
TEST_F(FolderTransport, ReadersLiveThroughCopiesAndCutsOfTheirStudyFile) {
  const std::string path = FSStudyTransport::StudyFilePath(kStudy, folder_.path().c_str()).c_str();
  TestSupport::TempFolder spare;
  const std::string backup = spare.path() + "/whole.vqk";
  ASSERT_TRUE(TestSupport::Run({"cp", path, backup}).Succeeded());
  struct stat whole {};
  ASSERT_EQ(::stat(path.c_str(), &whole), 0);

  // What each reader must answer, read before anything is cut.
  using Entities = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
  const auto documentOf = [](StudyDoc::StudyFileDocumentStore& store) {
    Entities read;
    store.ReadDocumentEntities([&](const StudyDoc::XmlZEntities& entities) {
      for (const StudyDoc::XmlZEntity& e : entities)
        read.emplace_back(e.name.c_str(), std::vector<uint8_t>(e.data, e.data + e.length));
    });
    return read;
  };
  const auto imageOf = [](SAFSStudyTransport& transport, const char* image) {
    std::unique_ptr<ImageInitResponse> init(transport.ImageInit(image, REQUEST_PRIORITY_HIGH, 0));
    std::vector<uint8_t> answer = init->data;
    for (uint32_t sum : init->levelChecksums) answer.push_back(static_cast<uint8_t>(sum));
    return answer;
  };
  const auto stateOf = [](SAFSStudyTransport& transport) {
    unsigned char* data = nullptr;
    unsigned long length = 0;
    transport.GetPresentationState("ps-1", data, length);
    std::string text(reinterpret_cast<char*>(data), length);
    delete[] data;
    return text;
  };
  const auto heldBytes = [](const VqkComponentPtr& held) {
    TransactionGuard guard(held, 0);
    const uint8_t* data = held->MappedRegion();
    std::vector<uint8_t> bytes(data, data + held->UsedSize());
    guard.Commit();
    return bytes;
  };
  SAFSStudyTransport before(kStudy, folder_.path().c_str());
  const std::vector<uint8_t> images[2] = {imageOf(before, kImages[0]), imageOf(before, kImages[1])};
  const std::string state = stateOf(before);
  VqkStudyFile::XmlEntities_var documentBefore = before.GetStudyDoc("", "");
  const std::vector<uint8_t> heldWhole = StoredBytes(kImages[0]);
  Entities document;
  {
    StudyDoc::StudyFileDocumentStore store(Calpeno::auto_ptr<VqkFF>(new VqkFF));
    store.File().Open(path.c_str(), 0);
    document = documentOf(store);
  }
  ASSERT_FALSE(document.empty());

  // One request of a reader: true when it answered right; an exception when
  // it failed.
  struct Reader {
    const char* name;
    std::function<bool(int)> request;
  };
  std::unique_ptr<SAFSStudyTransport> transport;
  std::unique_ptr<StudyDoc::StudyFileDocumentStore> store;
  VqkComponentPtr held;
  VqkFF heldFile;
  bool heldFileOpen = false;
  const Reader readers[] = {
      {"folder transport",
       [&](int i) {
         // A viewer makes a transport for each image it opens: every
         // eighth request starts with a new one, which opens the file as
         // it stands (empty, at the start of a copy).
         if (i % 8 == 0) transport.reset();
         if (!transport) transport = std::make_unique<SAFSStudyTransport>(kStudy, folder_.path().c_str());
         switch (i % 4) {
           case 0:
           case 1:
             return imageOf(*transport, kImages[i % 2]) == images[i % 2];
           case 2:
             return stateOf(*transport) == state;
           default: {
             VqkStudyFile::XmlEntities_var entities = transport->GetStudyDoc("", "");
             return entities->length() == documentBefore->length();
           }
         }
       }},
      {"document store",
       [&](int) {
         if (!store) {
           // Kept once open: a store whose open failed is made anew.
           auto opened = std::make_unique<StudyDoc::StudyFileDocumentStore>(Calpeno::auto_ptr<VqkFF>(new VqkFF));
           opened->File().Open(path.c_str(), 0);
           store = std::move(opened);
         }
         return documentOf(*store) == document;
       }},
      {"held component",
       [&](int) {
         // Held across every cut; once one has met a cut, opened anew.
         if (!heldFileOpen) heldFile.Open(path.c_str(), 0);
         heldFileOpen = true;
         if (!held.get()) held = heldFile.OpenComponent(kImages[0], VqkComponent::TypeImage);
         try {
           return heldBytes(held) == heldWhole;
         } catch (...) {
           held = VqkComponentPtr();
           throw;
         }
       }},
  };
  const std::string sizes[] = {"0", "330", "4096", std::to_string(whole.st_size / 2)};
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(stop[1]);
      int bad = 0;
      long answered = 0, notFound = 0, otherBytes = 0;
      for (int i = 0;; ++i) {
        pollfd ended{stop[0], POLLIN, 0};
        if (::poll(&ended, 1, 0) == 1) break;
        try {
          if (!reader.request(i)) ++otherBytes;
          ++answered;
        } catch (const std::exception& e) {
          if (std::string(e.what()).find(path) == std::string::npos) {
            std::fprintf(stderr, "a failure that does not name the file: %s\n", e.what());
            bad |= 2;
          }
        } catch (const VqkStudyFile::ComponentDoesNotExist&) {
          ++notFound;
        } catch (...) {
          std::fprintf(stderr, "a failure of another kind, naming nothing\n");
          bad |= 2;
        }
      }
      if (notFound) {
        std::fprintf(stderr, "%ld requests found no component while the file was copied\n", notFound);
        bad |= 32;
      }
      if (otherBytes) {
        std::fprintf(stderr, "%ld requests answered other bytes while the file was copied\n", otherBytes);
        bad |= 64;
      }
      // The file is whole again: every kind of request answers right.
      for (int i = 0; i < 4; ++i) {
        try {
          if (!reader.request(i)) bad |= 4;
        } catch (...) {
          try {
            if (!reader.request(i)) bad |= 4;  // a held component is opened anew
          } catch (const std::exception& again) {
            std::fprintf(stderr, "after the file was put back: %s\n", again.what());
            bad |= 8;
          } catch (...) {
            bad |= 8;
          }
        }
      }
      ::_exit(bad | (answered == 0 ? 16 : 0));
    }
    ::close(stop[0]);
    // `cp` writes whole pages but the last; a copy in blocks of another
    // size (`dd`, as a copy over the network writes) leaves the file ending
    // inside a page after each block, whose rest reads as zeros with no fault.
    for (int round = 0; round < 6; ++round) {
      for (const std::string& size : sizes) {
        EXPECT_TRUE(TestSupport::Run({"cp", backup, path}).Succeeded());
        EXPECT_TRUE(TestSupport::Run({"truncate", "-s", size, path}).Succeeded());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(TestSupport::Run({"cp", backup, path}).Succeeded());
        EXPECT_TRUE(TestSupport::Run({"dd", "if=" + backup, "of=" + path, "bs=3000", "status=none"}).Succeeded());
      }
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the reader died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
}

// Readers making folder transports of a study of a few megabytes again and
// again, in processes of their own, while a sound copy of the study is
// copied over its file with `cp` in a loop: an open that meets the file
// part-way through a copy never repairs it, so after each copy the file is
// its source byte for byte. Many small components make each open long
// enough to meet the copy's cut at any of its steps.
TEST_F(FolderTransport, ACopyOverAStudyReadersKeepOpeningEndsAsItsSource) {
  constexpr int kReaders = 16, kCopies = 80, kSmall = 3000, kLarge = 4;
  TestSupport::TempFolder spare("copied-over");
  const std::string path = FSStudyTransport::StudyFilePath(kStudy, folder_.path().c_str()).c_str();
  {
    VqkFF file;
    file.Open(path.c_str(), 2);
    for (int i = 0; i < kLarge; ++i)
      Store(file, ("large-" + std::to_string(i)).c_str(), VqkComponent::TypeXmlAncillaryData,
            std::vector<uint8_t>(1 << 20, static_cast<uint8_t>(i + 1)));
    for (int i = 0; i < kSmall; ++i) {
      const std::string name = "small-" + std::to_string(i);
      VqkComponentPtr c = file.CreateComponent(name.c_str(), VqkComponent::TypeXmlAncillaryData, 200, false);
      TransactionGuard guard(c, 0);
      c->SeekAbsolute(0);
      c->Write(name.data(), static_cast<long>(name.size()));
      c->UsedSize(static_cast<long>(name.size()));
      guard.Commit();
    }
  }
  const std::string source = spare.path() + "/source.vqk";
  ASSERT_TRUE(TestSupport::Run({"cp", path, source}).Succeeded());
  const std::vector<uint8_t> sound = TestSupport::ReadFileBytes(source);
  ASSERT_GT(sound.size(), 4u << 20);

  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::fflush(nullptr);
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(stop[1]);
      for (int i = 0;; ++i) {
        pollfd ended{stop[0], POLLIN, 0};
        if (::poll(&ended, 1, 0) == 1) break;
        try {
          SAFSStudyTransport transport(kStudy, folder_.path().c_str());
          std::unique_ptr<ImageInitResponse>(transport.ImageInit(kImages[i % 2], REQUEST_PRIORITY_HIGH, 0));
        } catch (...) {
          // The file part-way through a copy: the next transport tries again.
        }
      }
      ::_exit(0);
    }
    readers.push_back(child);
  }
  ::close(stop[0]);
  int differed = 0;
  for (int copy = 0; copy < kCopies; ++copy) {
    ASSERT_TRUE(TestSupport::Run({"cp", source, path}).Succeeded());
    if (TestSupport::ReadFileBytes(path) != sound) ++differed;
  }
  // The control: a writer of this library killed in the middle of a
  // deletion leaves a file that stands still, and the readers' opens or the
  // next writable one complete the deletion.
  const bool seam = Platform::DurabilitySeam::Available();
  if (seam) {
    const int killed = TestSupport::InChild([&] {
      try {
        VqkFF file;
        file.Open(path.c_str(), 2);
        Platform::DurabilitySeam::StopAt("ComponentDirectory::SyncHeader", 1);
        file.DeleteComponent("small-0", VqkComponent::TypeXmlAncillaryData);
        return 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the writer failed: %s\n", e.what());
        return 1;
      }
    });
    EXPECT_TRUE(killed == -1 || killed == 137) << "the writer was not killed in its deletion: " << killed;
  }
  ::close(stop[1]);
  for (pid_t child : readers) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader ended with status " << status;
  }
  EXPECT_EQ(differed, 0) << "of " << kCopies << " copies";
  if (seam) {
    VqkFF file;
    file.Open(path.c_str(), 2);
    EXPECT_EQ(file.GetFileState(), 0);
    EXPECT_FALSE(file.HasComponent("small-0", VqkComponent::TypeXmlAncillaryData));
    EXPECT_TRUE(file.HasComponent("small-1", VqkComponent::TypeXmlAncillaryData));
    EXPECT_TRUE(file.HasComponent(kImages[0], VqkComponent::TypeImage));
  }
  // The file stands as its source: a transport serves it again.
  ASSERT_TRUE(TestSupport::Run({"cp", source, path}).Succeeded());
  SAFSStudyTransport after(kStudy, folder_.path().c_str());
  EXPECT_NO_THROW(std::unique_ptr<ImageInitResponse>(after.ImageInit(kImages[0], REQUEST_PRIORITY_HIGH, 0)));
}

// The descriptors this process holds open on the file at `path`, or on one
// that was there and has been replaced.
size_t OpenOn(const std::string& path) {
  size_t n = 0;
  for (const auto& [fd, name] : TestSupport::OpenDescriptors(getpid()))
    n += name == path || name == path + " (deleted)" ? 1 : 0;
  return n;
}

// Whether a transport of the study folder serves `image`.
bool Serves(const std::string& folder, const char* image) {
  SAFSStudyTransport transport(kStudy, folder.c_str());
  try {
    std::unique_ptr<ImageInitResponse>(transport.ImageInit(image, REQUEST_PRIORITY_LOW, 0));
    return true;
  } catch (const VqkStudyFile::ComponentDoesNotExist&) {
    return false;
  }
}

// A study file is kept open for the next transport only while the path
// names the same file as it was: a file put in its place is read, one
// written a moment ago is opened anew, and a kept file is closed a few
// seconds after the last transport let it go.
TEST_F(FolderTransport, AStudyFileIsKeptForTheNextTransportOnlyAsItWas) {
  TestSupport::TempFolder folder("kept-study"), other("kept-other");
  WriteOneImageStudyFolder(folder.path(), kImages[0], 64);
  WriteOneImageStudyFolder(other.path(), kImages[1], 64);
  const std::string path = FSStudyTransport::StudyFilePath(kStudy, folder.path().c_str()).c_str();
  const std::string replacement = FSStudyTransport::StudyFilePath(kStudy, other.path().c_str()).c_str();
  ASSERT_TRUE(WaitUntilSettled(path) && WaitUntilSettled(replacement));
  auto serves = [&](const char* image) { return Serves(folder.path(), image); };
  EXPECT_TRUE(serves(kImages[0]));
  const size_t kept = OpenOn(path);
  EXPECT_GT(kept, 0u);  // kept after its transport went
  EXPECT_TRUE(serves(kImages[0]));
  EXPECT_EQ(OpenOn(path), kept);  // the next one took it: nothing opened again

  // Another file put in its place (as a copy tool does, by rename) is the
  // one read, whatever its date.
  std::filesystem::rename(replacement, path);
  EXPECT_TRUE(serves(kImages[1]));
  EXPECT_FALSE(serves(kImages[0]));

  // A file written a moment ago is opened anew for each transport, and not
  // kept.
  WriteOneImageStudyFolder(other.path(), kImages[0], 64);
  std::filesystem::rename(replacement, path);
  EXPECT_TRUE(serves(kImages[0]));
  EXPECT_FALSE(serves(kImages[1]));

  // Every kept file is closed once no transport has used it for a while.
  for (int i = 0; i < 300 && OpenOn(path) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(OpenOn(path), 0u);
}

// Bytes changed in place under a kept study file, with the modification
// time put back (as a copy over it that keeps times does), are read anew:
// at once, and once the change has settled. The kept open still holds the
// header and directory of the bytes it opened.
TEST_F(FolderTransport, BytesChangedInPlaceWithTheirTimePutBackAreReadAnew) {
  TestSupport::TempFolder folder("in-place"), other("in-place-other");
  WriteOneImageStudyFolder(folder.path(), kImages[0], 64);
  WriteOneImageStudyFolder(other.path(), kImages[1], 64);
  const std::string path = FSStudyTransport::StudyFilePath(kStudy, folder.path().c_str()).c_str();
  const std::string second = FSStudyTransport::StudyFilePath(kStudy, other.path().c_str()).c_str();
  ASSERT_TRUE(WaitUntilSettled(path));
  auto serves = [&](const char* image) { return Serves(folder.path(), image); };
  EXPECT_TRUE(serves(kImages[0]));
  ASSERT_GT(OpenOn(path), 0u);  // kept

  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(second);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(before.st_size));  // both images of one size: no page is cut off
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_TRUE(after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
              after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);

  EXPECT_TRUE(serves(kImages[1]));
  EXPECT_FALSE(serves(kImages[0]));
  ASSERT_TRUE(WaitUntilSettled(path));
  EXPECT_TRUE(serves(kImages[1]));
  EXPECT_FALSE(serves(kImages[0]));
  EXPECT_TRUE(serves(kImages[1]));  // the new bytes' open is the one kept now
}

// Through the load balancer: the folder is tried before any server, and an
// image it lacks is served by the next level while the folder stays in use.
TEST_F(FolderTransport, TheProviderServesFromTheFolderFirst) {
  SAFSStudyTransport folder(kStudy, folder_.path().c_str());
  FakeStudyTransport server(kStudy, "pacs", Location::LOCAL);
  SALoadBalancingProvider provider;
  provider.AppendTransport(new SACoeffTransport(&server, true));
  provider.AppendTransport(new SACoeffTransport(&folder, true));

  std::unique_ptr<VexelonComponent> service = Service(kImages[1]);
  CoefficientRequestEx blocks;
  blocks.Requests.push_back({true, 1, 0, 0, 0, 0});
  CoefficientResponseEx answers;
  answers.Responses.resize(1);
  ASSERT_EQ(service->ProcessRequest(blocks, answers, 0), 0);
  Request request(0, kRows[1], 0, kCols[1], 0, 0);
  request.SetImageKey(kImages[1]);
  request.AddRequest(new PartitionRequest(1, true, 0, 0, 0, 0, 64));
  provider.GetCoefficients(0x40000, request);
  const Octets& want = answers.Responses[0];
  EXPECT_EQ(BytesOf(*request.GetRequest(0)), std::vector<uint8_t>(want.Data(), want.Data() + want.Length()));

  // The server (a fake) answers an image the folder lacks with nothing.
  Request missing(0, 1, 0, 1, 0, 0);
  missing.SetImageKey("1.2.840.99.7.1.9");
  missing.AddRequest(new PartitionRequest(1, true, 0, 0, 0, 0, 64));
  provider.GetCoefficients(0x40000, missing);
  EXPECT_EQ(missing.GetRequest(0)->GetDataLength(), 0u);
  EXPECT_EQ(provider.GetLastError(), SACoeffProviderImpl::ERROR_NONE);
  EXPECT_TRUE(provider.GetTransports()[1]->GetActive());
}

// The first road of a viewer's pixels: a study folder, the load balancer,
// the pixel data and its wavelet interface, the zoom-level views in shared
// memory under the memory budget. Every level's view is read back by its
// name; the full-resolution view is the source image, bit for bit.
class FolderRoad : public FolderTransport {
 protected:
  void SetUp() override {
    FolderTransport::SetUp();
    ASSERT_TRUE(MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false));
  }
  void TearDown() override { MemoryManager::Fini(); }
  TestSupport::ScopedRuntimeFolders runtimeFolders_;
};

// Initialises an image of the folder as a viewer does, passing the partition
// side `passedSide`, and holds its finest view, read by name with the size
// the completed bytes per pixel gives, against the source pixels.
void ExpectFinestViewHolds(SALoadBalancingProvider& provider, const char* key, int rows, int cols,
                           int32_t passedSide, const std::vector<int32_t>& source) {
  SCOPED_TRACE(std::string(key) + " passed side " + std::to_string(passedSide));
  PixelData pixels;
  auto* params = new PixelInterfaceParams;
  params->imageKey = key;
  params->rows = rows;
  params->cols = cols;
  params->partitionDimension = passedSide;
  ASSERT_EQ(provider.ImageInit(params, pixels), 0);
  EXPECT_EQ(params->partitionDimension,
            CommonCodecMgr::GetPartitionDimension(VqkImageHeader::VERSION_4_0, std::max(rows, cols)));
  // Views of coefficients of up to 16 bits hold 2-byte samples, however
  // few bits the image has.
  EXPECT_EQ(params->bytesPerPixel, 2);
  ASSERT_EQ(pixels.Initialize(), 0);
  SAPixelInterface& image = pixels.Impl();
  Request request;
  image.ProcessIssueApply(request, 0, rows, 0, cols, 0, 0);
  ReconstructionTarget target;
  target.rows = rows;
  target.cols = cols;
  target.bytesPerSample = static_cast<int16_t>(params->bytesPerPixel);
  EXPECT_EQ(image.ExecuteRequest(target, nullptr), 0);
  ACE_CString why;
  EXPECT_FALSE(image.Corrupted(why)) << why.c_str();

  const size_t count = static_cast<size_t>(rows) * cols;
  ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(kStudy, key, 0),
                                      static_cast<uint32_t>(count * params->bytesPerPixel));
  const int16_t* shared = static_cast<const int16_t*>(view.GetAllocation());
  ASSERT_NE(shared, nullptr);
  size_t wrong = 0;
  for (size_t i = 0; i < count; ++i) wrong += shared[i] != source[i];
  EXPECT_EQ(wrong, 0u);
  view.UnlockAllocation();
}

namespace {

// Asks the whole of `level` of `image`, whose size at that level it puts in
// `rows` and `cols` (the image's at level 0 on entry), and composes it as a
// viewer's request does: ExecuteRequest's answer.
int ComposeLevel(SAPixelInterface& image, int level, int& rows, int& cols) {
  image.GetSizeAtLevel(rows, cols, level);
  Request request;
  image.ProcessIssueApply(request, 0, rows, 0, cols, level, 0);
  ReconstructionTarget target;
  target.rows = rows;
  target.cols = cols;
  target.level = level;
  target.bytesPerSample = 2;
  return image.ExecuteRequest(target, nullptr);
}

}  // namespace

// A viewer passes whatever partition side it likes (-1, the usual default;
// 0; the image's own 16; sides of other images): the provider puts the
// side the image is coded in, and the pixels come exact. A two-valued image
// (coefficients of a few bits) is read with the bytes per pixel its views
// hold.
TEST_F(FolderRoad, ViewerDefaultsGetExactPixels) {
  SAFSStudyTransport folder(kStudy, folder_.path().c_str());
  SALoadBalancingProvider provider;
  provider.AppendTransport(new SACoeffTransport(&folder, true));
  for (int32_t side : {-1, 0, 16, 64, 128, 512})
    ExpectFinestViewHolds(provider, kImages[1], kRows[1], kCols[1], side, Pixels(kRows[1], kCols[1], 2));

  TestSupport::TempFolder bits;
  WriteStudyFolder(bits.path());
  const char* const bitImage = "1.2.840.99.7.1.5";
  const int rows = 150, cols = 200;
  std::vector<int32_t> source(static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int32_t>((i * 2654435761u >> 7) & 1);
  {
    VqkFF file;
    file.Open(FSStudyTransport::StudyFilePath(kStudy, bits.path().c_str()).c_str(), 2);
    Store(file, bitImage, VqkComponent::TypeImage, Encode(source, rows, cols));
  }
  SAFSStudyTransport bitFolder(kStudy, bits.path().c_str());
  SALoadBalancingProvider bitProvider;
  bitProvider.AppendTransport(new SACoeffTransport(&bitFolder, true));
  std::unique_ptr<ImageInitResponse> init(bitFolder.ImageInit(bitImage, REQUEST_PRIORITY_HIGH, 0));
  ASSERT_NE(init, nullptr);
  EXPECT_LE(init->coeffBitDepth, 8);
  ExpectFinestViewHolds(bitProvider, bitImage, rows, cols, -1, source);
}

TEST_F(FolderRoad, ViewsInSharedMemoryHoldTheSourcePixels) {
  SAFSStudyTransport folder(kStudy, folder_.path().c_str());
  FakeStudyTransport server(kStudy, "pacs", Location::REMOTE);
  SALoadBalancingProvider provider;
  provider.AppendTransport(new SACoeffTransport(&server, true));
  provider.AppendTransport(new SACoeffTransport(&folder, true));
  const int rows = kRows[0], cols = kCols[0];
  const std::vector<int32_t> source = Pixels(rows, cols, 1);

  {
    PixelData pixels;
    auto* params = new PixelInterfaceParams;
    params->imageKey = kImages[0];
    params->rows = rows;
    params->cols = cols;
    params->bpp = 12;
    params->bitsStored = 12;
    params->bitsAllocated = 16;
    params->dataIsUnsigned = true;
    params->pixelMax = 4095;
    params->partitionDimension = -1;
    ASSERT_EQ(provider.ImageInit(params, pixels), 0);
    EXPECT_EQ(params->bytesPerPixel, 2);
    ASSERT_EQ(pixels.Initialize(), 0);
    SAPixelInterface& image = pixels.Impl();
    const int levels = image.GetXformLevels();
    ASSERT_GT(levels, 0);

    // Coarsest level first, as a viewer zooms in; each view is read back
    // by its name as the viewer process does.
    for (int level = levels; level >= 0; --level) {
      int levelRows = rows, levelCols = cols;
      ASSERT_EQ(ComposeLevel(image, level, levelRows, levelCols), 0) << "level " << level;
      EXPECT_TRUE(image.GetFullyComposedAt(static_cast<short>(level))) << "level " << level;

      const size_t count = static_cast<size_t>(levelRows) * levelCols;
      ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(kStudy, kImages[0], static_cast<int16_t>(level)),
                                          static_cast<uint32_t>(count * 2));
      const int16_t* shared = static_cast<const int16_t*>(view.GetAllocation());
      ASSERT_NE(shared, nullptr) << "level " << level;
      if (level == 0) {
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(shared[i], source[i]) << "pixel " << i;
      }
      view.UnlockAllocation();
    }
  }
  // The folder, tried first, served the whole road.
  EXPECT_EQ(folder.GetNumImageInitRequests(), 1);
  EXPECT_GT(folder.GetNumRequests(), 0);
}

namespace {

// What a viewer saw reading the finest level of the first image in turns,
// each turn a new provider and pixel interface composing every level,
// coarsest first, and reading level 0 by its name.
struct ViewerTurnsSeen {
  int refused = 0;  // some level answered as not done
  int wrong = 0;    // every level answered done, level 0 not the source's
};

ViewerTurnsSeen ReadInTurns(const std::string& folderPath, int turns) {
  ViewerTurnsSeen seen;
  const int rows = kRows[0], cols = kCols[0];
  const std::vector<int32_t> source = Pixels(rows, cols, 1);
  for (int turn = 0; turn < turns; ++turn) {
    SAFSStudyTransport folder(kStudy, folderPath.c_str());
    SALoadBalancingProvider provider;
    provider.AppendTransport(new SACoeffTransport(&folder, true));
    PixelData pixels;
    auto* params = new PixelInterfaceParams;
    params->imageKey = kImages[0];
    params->rows = rows;
    params->cols = cols;
    params->partitionDimension = -1;
    if (provider.ImageInit(params, pixels) != 0 || pixels.Initialize() != 0) {
      ++seen.refused;
      continue;
    }
    SAPixelInterface& image = pixels.Impl();
    bool done = true;
    for (int level = image.GetXformLevels(); done && level >= 0; --level) {
      int levelRows = rows, levelCols = cols;
      done = ComposeLevel(image, level, levelRows, levelCols) == 0;
    }
    if (!done) {
      ++seen.refused;
      continue;
    }
    const size_t count = static_cast<size_t>(rows) * cols;
    ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(kStudy, kImages[0], 0), static_cast<uint32_t>(count * 2));
    const int16_t* shared = static_cast<const int16_t*>(view.GetAllocation());
    size_t differing = shared ? 0 : count;
    for (size_t i = 0; shared && i < count; ++i) differing += shared[i] != source[i];
    view.UnlockAllocation();
    seen.wrong += differing != 0;
  }
  return seen;
}

const int kViewerTurns = 100;

// The second viewer of the test below, on a study folder of its own.
CALPENO_CHILD_ROLE_CHECKED(ViewerTurns, "viewer-turns") {
  ASSERT_TRUE(MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false));
  const char* folder = std::getenv("CALPENO_TEST_STUDY_FOLDER");
  ASSERT_NE(folder, nullptr);
  const ViewerTurnsSeen seen = ReadInTurns(folder, kViewerTurns);
  MemoryManager::Fini();
  EXPECT_EQ(seen.wrong, 0) << "turns answered done with other pixels";
  EXPECT_EQ(seen.refused, 0) << "turns refused";
}

}  // namespace

// Two viewer processes on one machine, each with its own copy of a study,
// read one image in turns: its views' sections are shared by name, and each
// process writes them as it composes its levels while the other reads them
// for its own. Every level must come done and exact in both: both write the
// same values, so nothing either reads is ever another's half-made band.
TEST_F(FolderRoad, TwoViewerProcessesReadingOneImageInTurnsGetItsPixels) {
  TestSupport::TempFolder other;
  WriteStudyFolder(other.path());
  Platform::Process second =
      TestSupport::StartRole("viewer-turns", {"CALPENO_TEST_STUDY_FOLDER=" + other.path()});
  const ViewerTurnsSeen seen = ReadInTurns(folder_.path(), kViewerTurns);
  // Done as a viewer ends, before the other one is waited for.
  MemoryManager::Fini();
  const Platform::ProcessResult result = second.Finish(120000);
  EXPECT_EQ(seen.wrong, 0) << "turns answered done with other pixels";
  EXPECT_EQ(seen.refused, 0) << "turns refused";
  EXPECT_TRUE(result.Succeeded()) << result.output;
}

// ---------------------------------------------------------------------------
// Damaged study files: every level a viewer composes is either the level of
// the undamaged file or refused, with the image marked corrupt and the
// damage named; never other samples answered as done.

namespace Damage = DamagedStudyFolder;

// One level as the viewer's road left it: composed (the samples of every
// plane), or refused.
struct ShownLevel {
  bool refused = false;
  bool whole = false;
  std::vector<int16_t> samples;
};

struct ShownImage {
  std::vector<ShownLevel> levels;  // index: the level
  bool corrupted = false;
  std::string why;
};

// Composes every level of a picture of the study in `folder`, coarsest
// first and exact, as a viewer does in process.
ShownImage Show(const std::string& folder, const Damage::Picture& picture) {
  SAFSStudyTransport transport(Damage::kStudy, folder.c_str());
  SALoadBalancingProvider provider;
  provider.AppendTransport(new SACoeffTransport(&transport, true));
  ShownImage shown;
  PixelData pixels;
  auto* params = new PixelInterfaceParams;
  params->imageKey = picture.key;
  params->rows = picture.rows;
  params->cols = picture.cols;
  params->bpp = params->bitsStored = picture.bits;
  params->bitsAllocated = picture.bits > 8 ? 16 : 8;
  params->dataIsUnsigned = true;
  params->partitionDimension = -1;
  EXPECT_EQ(provider.ImageInit(params, pixels), 0);
  EXPECT_EQ(pixels.Initialize(), 0);
  if (!pixels.IsInitialized()) return shown;
  auto& image = dynamic_cast<SAVexelonPixelInterface&>(pixels.Impl());
  for (int level = image.GetXformLevels(); level >= 0; --level) {
    int rows = picture.rows, cols = picture.cols;
    image.GetSizeAtLevel(rows, cols, level);
    Request request;
    const int sent = image.ProcessIssueApply(request, 0, rows, 0, cols, level, 0);
    ReconstructionTarget target;
    target.rows = rows;
    target.cols = cols;
    target.level = level;
    target.bytesPerSample = 2;
    const int reached = image.ExecuteRequest(target, nullptr);
    if (shown.levels.size() <= size_t(level)) shown.levels.resize(size_t(level) + 1);
    ShownLevel& l = shown.levels[size_t(level)];
    l.whole = image.GetFullyComposedAt(static_cast<short>(level));
    l.refused = sent < 0 || reached != 0;
    if (l.refused) continue;
    SAZoomLevelView* view = image.GetZoomLevelViewAt(level);
    l.samples.resize(size_t(view->GetPlanes()) * rows * cols);
    view->ReadRows(0, rows, reinterpret_cast<unsigned char*>(l.samples.data()));
  }
  ACE_CString why;
  shown.corrupted = image.Corrupted(why);
  shown.why = why.c_str();
  return shown;
}

// Single-bit flips in the coarsest band and in each detail record of a
// monochrome, an RGB and a palette image, made in the file with the stored
// checksum left stale: each level is the undamaged one or refused (-1),
// never marked whole, with the image corrupt and named.
TEST_F(FolderRoad, DamagedImagesAreRefusedNeverShownWrong) {
  const std::vector<Damage::Picture> pictures = Damage::Pictures();
  TestSupport::TempFolder pristine("damage-pristine");
  Damage::WriteStudy(pristine.path(), pictures);
  std::vector<ShownImage> undamaged;
  for (const Damage::Picture& picture : pictures) {
    SCOPED_TRACE(picture.kind);
    undamaged.push_back(Show(pristine.path(), picture));
    const ShownImage& shown = undamaged.back();
    ASSERT_FALSE(shown.corrupted) << shown.why;
    ASSERT_GE(shown.levels.size(), 2u);  // a coarsest band and at least one detail record
    for (const ShownLevel& level : shown.levels) ASSERT_FALSE(level.refused);
    // The finest level is the picture (the sample values fit 16 bits).
    for (size_t i = 0; i < picture.samples.size(); ++i)
      ASSERT_EQ(shown.levels[0].samples[i], picture.samples[i]) << "sample " << i;
  }
  int refused = 0;
  for (const Damage::Flip& flip : Damage::Flips(pristine.path(), pictures, 3, 128)) {
    const Damage::Picture& picture = pictures[size_t(flip.picture)];
    SCOPED_TRACE(flip.Name(pictures));
    TestSupport::TempFolder folder("damage-case");
    Damage::WriteDamaged(pristine.path(), folder.path(), flip);
    const ShownImage shown = Show(folder.path(), picture);
    const ShownImage& expected = undamaged[size_t(flip.picture)];
    bool anyRefused = false;
    for (size_t level = 0; level < shown.levels.size(); ++level) {
      const ShownLevel& l = shown.levels[level];
      anyRefused = anyRefused || l.refused;
      if (l.refused) {
        EXPECT_FALSE(l.whole) << "level " << level << " refused but marked whole";
      } else {
        EXPECT_TRUE(l.samples == expected.levels[level].samples) << "level " << level << " differs, answered as done";
      }
    }
    if (anyRefused) {
      ++refused;
      EXPECT_TRUE(shown.corrupted) << "refused without the image marked corrupt";
      EXPECT_NE(shown.why.find(picture.key), std::string::npos) << shown.why;
    }
  }
  EXPECT_GT(refused, 0);
}


// Over damaged study files the request's road refuses every block the
// interface's form refuses, alike, and answers the same bytes otherwise.
TEST_F(FolderRoad, DamagedFilesGiveTheSameBlocksOnBothRoads) {
  const std::vector<Damage::Picture> pictures = Damage::Pictures();
  TestSupport::TempFolder pristine("damage-pristine");
  Damage::WriteStudy(pristine.path(), pictures);
  int refused = 0;
  for (const Damage::Flip& flip : Damage::Flips(pristine.path(), pictures, 1, 311)) {
    const Damage::Picture& picture = pictures[size_t(flip.picture)];
    SCOPED_TRACE(flip.Name(pictures));
    TestSupport::TempFolder folder("damage-case");
    Damage::WriteDamaged(pristine.path(), folder.path(), flip);
    FSStudyTransport transport(Damage::kStudy, folder.path().c_str());
    for (int level : {1, 2}) {
      const PartitionRequest whole(static_cast<int16_t>(level), true, 0, 0, 0, 0, 64);
      const PartitionRequest part(static_cast<int16_t>(level), false, 0, 0, 0, 4, 64);
      for (const PartitionRequest* block : {&whole, &part}) {
        const BothRoads both = AskBothRoads(transport, picture.key, *block);
        EXPECT_TRUE(both.requestRoad == both.interfaceRoad)
            << "level " << level << ": " << both.requestRoad.substr(0, 160) << " | "
            << both.interfaceRoad.substr(0, 160);
        refused += both.requestRoad.rfind("refused: ", 0) == 0;
      }
    }
  }
  EXPECT_GT(refused, 0);
}

// A damaged copy in one folder does not hide a sound copy in another: the
// load balancer passes over the answer that names the damage, and takes it
// only when no transport has a sound copy.
TEST_F(FolderRoad, ADamagedCopyGivesWayToASoundOne) {
  const std::vector<Damage::Picture> pictures = Damage::Pictures();
  TestSupport::TempFolder sound("damage-sound"), damaged("damage-copy");
  Damage::WriteStudy(sound.path(), pictures);
  const Damage::Flip flip = Damage::Flips(sound.path(), pictures, 1, 5).front();
  Damage::WriteDamaged(sound.path(), damaged.path(), flip);
  const Damage::Picture& picture = pictures[size_t(flip.picture)];
  SAFSStudyTransport good(Damage::kStudy, sound.path().c_str()), bad(Damage::kStudy, damaged.path().c_str());
  for (const bool withSound : {true, false}) {
    SCOPED_TRACE(withSound ? "a sound copy beside the damaged one" : "the damaged copy alone");
    // A new image starts at the second transport of its level: the damaged
    // copy is tried first.
    SALoadBalancingProvider provider;
    if (withSound) provider.AppendTransport(new SACoeffTransport(&good, true));
    provider.AppendTransport(new SACoeffTransport(&bad, true));
    PixelData pixels;
    auto* params = new PixelInterfaceParams;
    params->imageKey = picture.key;
    params->rows = picture.rows;
    params->cols = picture.cols;
    params->partitionDimension = -1;
    ASSERT_EQ(provider.ImageInit(params, pixels), 0);
    ASSERT_EQ(pixels.Initialize(), 0);
    ACE_CString why;
    EXPECT_EQ(pixels.Impl().Corrupted(why), !withSound) << why.c_str();
    Request request;
    EXPECT_EQ(pixels.Impl().ProcessIssueApply(request, 0, picture.rows, 0, picture.cols, 0, 0) >= 0, withSound);
  }
  // Every other read of the damaged component is refused, naming the image.
  const auto refused = [&](const std::function<void()>& read) {
    try {
      read();
    } catch (const Framework::Server& e) {
      return std::string(e.what()).find(std::string("image ") + picture.key) != std::string::npos;
    }
    return false;
  };
  ImageEntity* entity = nullptr;
  EXPECT_TRUE(refused([&] { bad.TransferComponent(1, picture.key, REQUEST_PRIORITY_LOW, 0, entity); }));
  EXPECT_EQ(entity, nullptr);
  EXPECT_TRUE(refused([&] { std::unique_ptr<MLUTInversionInfo>(bad.RetrieveMLUTInversionInfo(picture.key)); }));
  Request blocks(0, 8, 0, 8, 0, 0);
  blocks.SetImageKey(picture.key);
  blocks.AddRequest(new PartitionRequest(1, true, 0, 0, 0, 0, 64));
  EXPECT_TRUE(refused([&] { bad.GetCoefficients(0x40000, blocks); }));
}

// ---------------------------------------------------------------------------
// Images held across changes of their study file: another copy of the study
// copied over it, a writer of another process rewriting a held image.

// A version "1.0" image component, as an older study storage wrote it: it
// uses all `size` bytes it has (the coded image, then zeros) and keeps no
// checksum of them, so two codings of one size have the same header.
void StoreVersion1_0(VqkFF& file, const char* name, std::vector<uint8_t> bytes, long size) {
  ASSERT_LE(static_cast<long>(bytes.size()), size);
  bytes.resize(static_cast<size_t>(size));
  VqkComponentPtr component = file.CreateComponent(name, VqkComponent::TypeImage, size, false);
  ASSERT_EQ(component->AllocatedSize(), size);
  TransactionGuard guard(component, 1);
  component->SeekAbsolute(0);
  component->Write(bytes.data(), size);
  component->UsedSize(size);
  component->ChangeHeader([](SComponentHeader& header) {
    header.SetComponentCRC(0);
    header.Version("1.0");
  });
  guard.Commit();
}

// The sample study with its first image coded from other samples (`seed`),
// at rows x cols: another coding of the same study. With `version1_0Size`,
// its second image (coded from the samples of `secondSeed`) is a version
// "1.0" component of that size, stored first (at the same place in every
// coding).
void WriteStudyFolderRecoded(const std::string& folder, int rows, int cols, unsigned seed, unsigned secondSeed = 2,
                             long version1_0Size = 0) {
  const ACE_CString path = FSStudyTransport::StudyFilePath(kStudy, folder.c_str());
  WriteStudyDocument(path, {{kImages[0], rows}, {kImages[1], kRows[1]}});
  VqkFF file;
  file.Open(path.c_str(), 2);
  const std::vector<uint8_t> second = Encode(Pixels(kRows[1], kCols[1], secondSeed), kRows[1], kCols[1]);
  if (version1_0Size) StoreVersion1_0(file, kImages[1], second, version1_0Size);
  Store(file, kImages[0], VqkComponent::TypeImage, Encode(Pixels(rows, cols, seed), rows, cols));
  if (!version1_0Size) Store(file, kImages[1], VqkComponent::TypeImage, second);
  const std::string state = "<PresentationState/>";
  Store(file, "ps-1", VqkComponent::TypeXmlPresentationState, std::vector<uint8_t>(state.begin(), state.end()));
}

// A writer in a process of its own: rewrites the first image's component of
// the study file in place (a smaller image coded from samples of the seed
// given), under the file's lock, and commits.
CALPENO_CHILD_ROLE_CHECKED(RewriteFirstImage, "rewrite-first-image") {
  const char* path = std::getenv("CALPENO_TEST_STUDY_FILE");
  const char* seed = std::getenv("CALPENO_TEST_SEED");
  ASSERT_TRUE(path && seed);
  const std::vector<uint8_t> bytes = Encode(Pixels(160, 144, static_cast<unsigned>(std::atoi(seed))), 160, 144);
  VqkFF file;
  file.Open(path, 2);
  VqkComponentPtr image = file.OpenComponent(kImages[0], VqkComponent::TypeImage);
  ASSERT_LE(static_cast<long>(bytes.size()), image->AllocatedSize());
  TransactionGuard guard(image, 1);
  image->SeekAbsolute(0);
  image->Write(bytes.data(), static_cast<long>(bytes.size()));
  image->UsedSize(static_cast<long>(bytes.size()));
  guard.Commit();
}

// One answer: its bytes, or "refused: " and the failure's text.
using Answer = std::string;
Answer RefusedWith(const char* what) { return std::string("refused: ") + what; }
bool IsRefusal(const Answer& answer) { return answer.rfind("refused: ", 0) == 0; }

Answer Asked(const std::function<Answer()>& ask) {
  try {
    return ask();
  } catch (const std::exception& e) {
    return RefusedWith(e.what());
  } catch (const VqkStudyFile::ComponentDoesNotExist&) {
    return RefusedWith("no such component");
  }
}

// The block requests asked of each image: the finest level whole and exact,
// its first partition exact (read through the level's partition table) and
// the finest level whole at step 4 (decoded and coded again).
const BlockRequestEx kAskedBlocks[] = {{true, 1, 0, 0, 0, 0}, {false, 1, 0, 0, 0, 0}, {true, 1, 0, 0, 0, 4}};

// What the folder transport answers about an image: its initialisation,
// the blocks above and the transfer of its component.
std::vector<Answer> TransportAnswers(FSStudyTransport& transport, const char* image) {
  std::vector<Answer> answers;
  answers.push_back(Asked([&] {
    std::unique_ptr<ImageInitResponse> init(transport.ImageInit(image, 0));
    Answer answer = "damage: " + init->damage + " data: ";
    answer.append(init->data.begin(), init->data.end());
    for (uint32_t sum : init->levelChecksums) answer += " " + std::to_string(sum);
    return answer;
  }));
  answers.push_back(Asked([&] {
    VqkStudyFile::CoefficientRequest wire;
    wire.Priority = VqkStudyFile::LOW;
    wire.ImageUID = image;
    wire.Requests.length(static_cast<CORBA::ULong>(std::size(kAskedBlocks)));
    for (CORBA::ULong i = 0; i < wire.Requests.length(); ++i) {
      wire.Requests[i].FullLevel = kAskedBlocks[i].FullLevel;
      wire.Requests[i].CoeffLevel = kAskedBlocks[i].CoeffLevel;
      wire.Requests[i].RowPartitionNumber = kAskedBlocks[i].RowPartitionNumber;
      wire.Requests[i].ColPartitionNumber = kAskedBlocks[i].ColPartitionNumber;
      wire.Requests[i].FromQuant = kAskedBlocks[i].FromQuant;
      wire.Requests[i].ToQuant = kAskedBlocks[i].ToQuant;
    }
    VqkStudyFile::CoefficientResponse_var response = transport.GetCoeffs(0x40000, wire);
    Answer answer;
    for (CORBA::ULong i = 0; i < response->Responses.length(); ++i) {
      const Calpeno::octetSeq& data = response->Responses[i].Data;
      answer += "block " + std::to_string(i) + ": ";
      answer.append(data.get_buffer(), data.get_buffer() + data.length());
    }
    return answer;
  }));
  answers.push_back(Asked([&] {
    ImageEntity* entity = nullptr;
    transport.TransferComponent(0x40000, image, REQUEST_PRIORITY_LOW, 0, entity);
    std::unique_ptr<ImageEntity> owned(entity);
    return Answer(owned->data.begin(), owned->data.end());
  }));
  return answers;
}

// What the coded image component service answers about its image: the
// initialisation, the blocks above and the component's bytes.
std::vector<Answer> ServiceAnswers(VexelonComponent& service) {
  std::vector<Answer> answers;
  answers.push_back(Asked([&] {
    InitImageResponseEx init;
    service.ProcessInitImage(0, init);
    Answer answer(init.Data.Data(), init.Data.Data() + init.Data.Length());
    for (uint32_t sum : init.LevelChecksums) answer += " " + std::to_string(sum);
    return answer;
  }));
  answers.push_back(Asked([&] {
    CoefficientRequestEx request;
    request.Requests.assign(std::begin(kAskedBlocks), std::end(kAskedBlocks));
    CoefficientResponseEx response;
    response.Responses.resize(request.Requests.size());
    Answer answer;
    for (size_t i = 0; i < request.Requests.size(); ++i) {
      if (service.ProcessRequest(request, response, i) != 0) return RefusedWith("outside the image");
      answer += "block " + std::to_string(i) + ": ";
      answer.append(response.Responses[i].Data(), response.Responses[i].Data() + response.Responses[i].Length());
    }
    return answer;
  }));
  answers.push_back(Asked([&] {
    Octets bytes;
    service.ProcessTransferComponent(0, bytes);
    return Answer(bytes.Data(), bytes.Data() + bytes.Length());
  }));
  return answers;
}

// A reader holding images of a study (the folder transport, and a coded
// image component held on a read-only open) while the study file is
// replaced by other copies of the study (the same one with a bit of an
// image's data flipped, an image coded anew at the same size, larger,
// smaller, a version "1.0" image coded anew at the same length) and while a
// writer in another process rewrites a held image in place: every answer is
// what a reader that opens the file as it is at that request answers, or a
// failure that names the file. One failure at most, for each change: the
// next request reads the image anew. A file renamed
// over the path leaves the readers holding one that is no longer the
// study's: they answer failures only.
TEST_F(FolderTransport, HeldImagesAnswerTheFileAsItIsAtEachRequest) {
  const std::string path = FSStudyTransport::StudyFilePath(kStudy, folder_.path().c_str()).c_str();
  TestSupport::TempFolder copies("held-copies");
  std::map<std::string, std::string> copy;
  const auto keep = [&](const std::string& name) {
    copy[name] = copies.path() + "/" + name + ".vqk";
    ASSERT_TRUE(TestSupport::Run({"cp", path, copy[name]}).Succeeded());
  };
  keep("whole");
  {
    // One bit of the finest level of the first image.
    VqkComponentPtr image = reference_.OpenComponent(kImages[0], VqkComponent::TypeImage);
    std::vector<uint8_t> bytes = TestSupport::ReadFileBytes(path);
    bytes.at(image->Id() + static_cast<uint64_t>(image->UsedSize()) * 3 / 4) ^= 0x10;
    copy["flipped"] = copies.path() + "/flipped.vqk";
    std::ofstream(copy["flipped"], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           static_cast<std::streamsize>(bytes.size()));
  }
  // Two codings of the study whose second image is a version "1.0"
  // component (no checksum of its bytes) of one length, with the same
  // header: only its bytes tell them apart.
  const long version1_0Size = 200000;
  const struct {
    const char* name;
    int rows, cols;
    unsigned secondSeed = 2;
    long version1_0Size = 0;
  } recoded[] = {{"recoded", kRows[0], kCols[0]},
                 {"larger", kRows[0] + 40, kCols[0] + 40},
                 {"smaller", 180, 160},
                 {"1.0", kRows[0], kCols[0], 2, version1_0Size},
                 {"1.0 recoded", kRows[0], kCols[0], 3, version1_0Size}};
  for (const auto& r : recoded) {
    TestSupport::TempFolder folder(r.name);
    WriteStudyFolderRecoded(folder.path(), r.rows, r.cols, 11, r.secondSeed, r.version1_0Size);
    copy[r.name] = copies.path() + "/" + r.name + ".vqk";
    ASSERT_TRUE(TestSupport::Run({"cp", FSStudyTransport::StudyFilePath(kStudy, folder.path().c_str()).c_str(),
                                  copy[r.name]})
                    .Succeeded());
  }
  ASSERT_GT(std::filesystem::file_size(copy["larger"]), std::filesystem::file_size(copy["whole"]));
  ASSERT_LT(std::filesystem::file_size(copy["smaller"]), std::filesystem::file_size(copy["whole"]));

  FSStudyTransport transport(kStudy, folder_.path().c_str());
  VqkFF heldFile;
  heldFile.Open(path.c_str(), 0);
  std::unique_ptr<VexelonComponent> held;
  const auto heldAnswers = [&] {
    return std::vector<Answer>{Asked([&] {
      if (!held) held = std::make_unique<VexelonComponent>(heldFile.OpenComponent(kImages[0], VqkComponent::TypeImage));
      return Answer("held");
    })};
  };
  // Held once the file is read: every image answered, through both readers.
  for (const char* image : kImages) TransportAnswers(transport, image);
  heldAnswers();
  ASSERT_TRUE(held);
  ServiceAnswers(*held);

  const char* const changes[] = {"flipped", "whole",   "recoded", "rewrite", "whole", "larger",  "rewrite",
                                 "smaller", "whole",   "rewrite", "flipped", "1.0",   "1.0 recoded", "1.0",
                                 "whole"};
  int seed = 20, refusals = 0;
  std::map<std::string, std::string> versions;  // the second image's, after each change
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    TestSupport::WaitPastLastChange(path);
    if (std::string(change) == "rewrite") {
      const Platform::ProcessResult writer = TestSupport::RunRole(
          "rewrite-first-image", {"CALPENO_TEST_STUDY_FILE=" + path, "CALPENO_TEST_SEED=" + std::to_string(++seed)});
      ASSERT_TRUE(writer.Succeeded()) << writer.output;
    } else {
      ASSERT_TRUE(TestSupport::Run({"cp", copy[change], path}).Succeeded());
    }
    // The answers of readers that open the file as it is now.
    FSStudyTransport fresh(kStudy, folder_.path().c_str());
    versions[change] = std::unique_ptr<ImageInitResponse>(fresh.ImageInit(kImages[1], 0))->imageVersion;
    VqkFF freshFile;
    freshFile.Open(path.c_str(), 0);
    VexelonComponent freshImage(freshFile.OpenComponent(kImages[0], VqkComponent::TypeImage));
    const std::vector<Answer> wantImage = ServiceAnswers(freshImage);

    // Each reader: the first request after the change answers right or
    // fails naming the file; the next one answers right.
    const auto check = [&](const std::string& reader, const std::vector<Answer>& want,
                           const std::function<std::vector<Answer>()>& ask) {
      for (int request = 0; request < 2; ++request) {
        const std::vector<Answer> got = ask();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          if (got[i] == want[i]) continue;
          const bool namesFile = IsRefusal(got[i]) && got[i].find(path) != std::string::npos;
          EXPECT_TRUE(request == 0 && namesFile)
              << reader << " answer " << i << " at request " << request << ": "
              << (IsRefusal(got[i]) ? got[i] : "other bytes") << " where a fresh reader answers "
              << (IsRefusal(want[i]) ? want[i] : std::to_string(want[i].size()) + " bytes");
          refusals += namesFile;
        }
      }
    };
    for (const char* image : kImages)
      check(std::string("transport, ") + image, TransportAnswers(fresh, image),
            [&] { return TransportAnswers(transport, image); });
    check("held component", wantImage, [&] {
      std::vector<Answer> got = heldAnswers();
      if (IsRefusal(got[0])) return std::vector<Answer>(wantImage.size(), got[0]);
      got = ServiceAnswers(*held);
      // A holder drops an image whose file changed, and opens it anew.
      if (std::any_of(got.begin(), got.end(), IsRefusal)) held.reset();
      return got;
    });
  }
  // The changes were seen (and not all answered the same as before).
  EXPECT_GT(refusals, 0);
  // The answers name the version of the image they come from: two codings
  // of the "1.0" image of one length are two versions.
  EXPECT_NE(versions["1.0"], versions["1.0 recoded"]);
  EXPECT_NE(versions["1.0"], versions["whole"]);

  // Another copy put in the file's place by a rename: the file the readers
  // hold is no longer the study's, and nothing of it is answered.
  TestSupport::WaitPastLastChange(path);
  ASSERT_TRUE(TestSupport::Run({"cp", copy["recoded"], copies.path() + "/renamed.vqk"}).Succeeded());
  std::filesystem::rename(copies.path() + "/renamed.vqk", path);
  for (int request = 0; request < 2; ++request) {
    std::vector<Answer> got = TransportAnswers(transport, kImages[0]);
    const std::vector<Answer> second = TransportAnswers(transport, kImages[1]);
    got.insert(got.end(), second.begin(), second.end());
    const std::vector<Answer> reopened = heldAnswers();
    if (IsRefusal(reopened[0])) {
      got.push_back(reopened[0]);
    } else {
      const std::vector<Answer> image = ServiceAnswers(*held);
      got.insert(got.end(), image.begin(), image.end());
      held.reset();
    }
    for (const Answer& answer : got)
      EXPECT_TRUE(IsRefusal(answer) && answer.find(path) != std::string::npos)
          << "after the rename: " << (IsRefusal(answer) ? answer : "answered");
  }
}


// What the folder transport answers about the study document: every
// document entity by GetStudyDoc, every one by OpenStudyDoc, and the
// document's bytes by GetStudySize (the images' bytes grow with the study).
std::vector<Answer> DocumentAnswers(FSStudyTransport& transport) {
  std::vector<Answer> answers;
  answers.push_back(Asked([&] {
    VqkStudyFile::XmlEntities_var stored = transport.GetStudyDoc("", "");
    Answer answer;
    for (CORBA::ULong i = 0; i < stored->length(); ++i) {
      answer += std::string(stored[i].Uri.in()) + ": ";
      answer.append(stored[i].Data.get_buffer(), stored[i].Data.get_buffer() + stored[i].Data.length());
    }
    return answer;
  }));
  answers.push_back(Asked([&] {
    std::vector<StudyDoc::XmlZEntity> entities;
    bool changed = false;
    if (!transport.OpenStudyDoc(nullptr, entities, changed)) return RefusedWith("no study document");
    Answer answer;
    for (const StudyDoc::XmlZEntity& entity : entities) {
      answer += std::string(entity.name.c_str()) + ": ";
      answer.append(entity.data, entity.data + entity.length);
    }
    return answer;
  }));
  answers.push_back(Asked([&] {
    uint64_t pixels = 0, metadata = 0;
    transport.GetStudySize(pixels, metadata);
    return "document bytes " + std::to_string(metadata);
  }));
  return answers;
}

// What the folder transport answers about the presentation states and the
// ancillary component: every state by GetPresentationStateEntities, each of
// `states` by GetPresentationState, and the ancillary component's bytes.
std::vector<Answer> StateAnswers(FSStudyTransport& transport, const std::vector<std::string>& states) {
  std::vector<Answer> answers;
  answers.push_back(Asked([&] {
    std::vector<StudyDoc::XmlZEntity> entities;
    const int count = transport.GetPresentationStateEntities(entities);
    Answer answer = std::to_string(count) + " states";
    for (const StudyDoc::XmlZEntity& entity : entities) {
      answer += std::string(", ") + entity.name.c_str() + ": ";
      answer.append(entity.data, entity.data + entity.length);
    }
    return answer;
  }));
  for (const std::string& state : states)
    answers.push_back(Asked([&] {
      unsigned char* data = nullptr;
      unsigned long length = 0;
      transport.GetPresentationState(state.c_str(), data, length);
      std::unique_ptr<unsigned char[]> owned(data);
      return Answer(data, data + length);
    }));
  answers.push_back(Asked([&] {
    unsigned char* data = nullptr;
    unsigned long length = 0;
    transport.GetAncillaryComponent(data, length);
    std::unique_ptr<unsigned char[]> owned(data);
    return Answer(data, data + length);
  }));
  return answers;
}

// Everything a viewer holding the study asks: both images and the document
// through the folder transport, and both images through coded image
// components held on a read-only open (each opened anew after a refusal, as
// its holder would). The transport is asked the second image first: a
// request of the first failing after a copy drops every image it holds,
// which would hide whether the second one still stands.
struct StudyReader {
  explicit StudyReader(const std::string& folder)
      : transport(kStudy, folder.c_str()), path(FSStudyTransport::StudyFilePath(kStudy, folder.c_str()).c_str()) {
    file.Open(path.c_str(), 0);
  }
  std::vector<Answer> Ask() {
    std::vector<Answer> all;
    for (const char* image : {kImages[1], kImages[0]}) {
      const std::vector<Answer> got = TransportAnswers(transport, image);
      all.insert(all.end(), got.begin(), got.end());
    }
    const std::vector<Answer> document = DocumentAnswers(transport);
    all.insert(all.end(), document.begin(), document.end());
    for (size_t i = 0; i < std::size(kImages); ++i) {
      const Answer opened = Asked([&] {
        if (!held[i])
          held[i] = std::make_unique<VexelonComponent>(file.OpenComponent(kImages[i], VqkComponent::TypeImage));
        return Answer("held");
      });
      std::vector<Answer> image = IsRefusal(opened) ? std::vector<Answer>(3, opened) : ServiceAnswers(*held[i]);
      if (std::any_of(image.begin(), image.end(), IsRefusal)) held[i].reset();
      all.insert(all.end(), image.begin(), image.end());
    }
    return all;
  }
  FSStudyTransport transport;
  std::string path;
  VqkFF file;
  std::unique_ptr<VexelonComponent> held[std::size(kImages)];
};

// A writer of this library in a process of its own: appends images that
// arrive (64 x 64) and presentation states, one of each a round, with the
// pace between rounds given in milliseconds.
CALPENO_CHILD_ROLE_CHECKED(AppendBeside, "append-beside") {
  const char* path = std::getenv("CALPENO_TEST_STUDY_FILE");
  const char* rounds = std::getenv("CALPENO_TEST_ROUNDS");
  const char* pace = std::getenv("CALPENO_TEST_PACE_MS");
  const char* seed = std::getenv("CALPENO_TEST_SEED");
  ASSERT_TRUE(path && rounds && pace && seed);
  for (int round = 0; round < std::atoi(rounds); ++round) {
    const std::string name = std::string(kSeries) + "." + std::to_string(1000 * std::atoi(seed) + round);
    {
      VqkFF file;
      file.Open(path, 2);
      Store(file, name.c_str(), VqkComponent::TypeImage, Encode(Pixels(64, 64, static_cast<unsigned>(round)), 64, 64));
      const std::string state = "<PresentationState image=\"" + name + "\"/>";
      Store(file, ("ps-" + name).c_str(), VqkComponent::TypeXmlPresentationState,
            std::vector<uint8_t>(state.begin(), state.end()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pace)));
  }
}

// A viewer holding images of a study and its document while the study file
// changes beside them: a writer of this library appends images and saves
// presentation states (in another process and in this one), and the file is
// chmod'ed to its own mode, touched back to its own times, given a second
// name and has it taken again. Each moves the file's change marks, none
// touches what the viewer holds: every request answers, with the bytes it
// answered before. Then the same while a writer appends at a viewer's pace.
TEST_F(FolderTransport, ChangesBesideHeldImagesFailNoRequest) {
  const std::string path = FSStudyTransport::StudyFilePath(kStudy, folder_.path().c_str()).c_str();
  StudyReader reader(folder_.path());
  const std::vector<Answer> want = reader.Ask();
  for (const Answer& answer : want) ASSERT_FALSE(IsRefusal(answer)) << answer;
  int seed = 0;
  const auto appendElsewhere = [&] {
    const Platform::ProcessResult writer =
        TestSupport::RunRole("append-beside", {"CALPENO_TEST_STUDY_FILE=" + path, "CALPENO_TEST_ROUNDS=1",
                                               "CALPENO_TEST_PACE_MS=0", "CALPENO_TEST_SEED=" + std::to_string(++seed)});
    ASSERT_TRUE(writer.Succeeded()) << writer.output;
  };
  const auto appendHere = [&] {
    VqkFF writer;
    writer.Open(path.c_str(), 2);
    const std::string name = std::string(kSeries) + ".9" + std::to_string(++seed);
    Store(writer, name.c_str(), VqkComponent::TypeImage, Encode(Pixels(64, 64, 5), 64, 64));
    const std::string state = "<PresentationState/>";
    Store(writer, ("ps-" + name).c_str(), VqkComponent::TypeXmlPresentationState,
          std::vector<uint8_t>(state.begin(), state.end()));
  };
  const std::string link = folder_.path() + "/second-name.vqk";
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"an image and a presentation state appended by another process", appendElsewhere},
      {"an image and a presentation state appended in this process", appendHere},
      {"chmod to its own mode",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         ASSERT_EQ(::chmod(path.c_str(), st.st_mode & 07777), 0);
       }},
      {"touched back to its own times",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"a second name given", [&] { ASSERT_EQ(::link(path.c_str(), link.c_str()), 0); }},
      {"the second name taken", [&] { ASSERT_EQ(::unlink(link.c_str()), 0); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    TestSupport::WaitPastLastChange(path);  // the change moves the file's marks
    c.change();
    const std::vector<Answer> got = reader.Ask();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == want[i]) << "answer " << i << ": " << (IsRefusal(got[i]) ? got[i] : "other bytes");
  }

  // A writer appending every 50 ms while the viewer asks without pause.
  Platform::Process writer = TestSupport::StartRole(
      "append-beside", {"CALPENO_TEST_STUDY_FILE=" + path, "CALPENO_TEST_ROUNDS=20", "CALPENO_TEST_PACE_MS=50",
                        "CALPENO_TEST_SEED=" + std::to_string(++seed)});
  int asked = 0, wrong = 0;
  std::string first;
  while (writer.Running() && !writer.Wait(0)) {
    const std::vector<Answer> got = reader.Ask();
    ++asked;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
      if (got[i] == want[i]) continue;
      if (wrong++ == 0) first = "answer " + std::to_string(i) + ": " + (IsRefusal(got[i]) ? got[i] : "other bytes");
    }
  }
  const Platform::ProcessResult result = writer.Finish(60000);
  ASSERT_TRUE(result.Succeeded()) << result.output;
  EXPECT_GT(asked, 0);
  EXPECT_EQ(wrong, 0) << "of " << asked << " rounds of requests; the first: " << first;
}

// What the versions of EachAnswerIsOneVersion... differ in besides their
// images: document entities and presentation states, each read apart, and
// the ancillary component.
constexpr int kVersionEntities = 24;
constexpr int kVersionStates = 6;
std::string VersionEntityName(int e) { return std::string(kStudy) + ".part" + std::to_string(e); }
std::string VersionEntityText(int e, char version) {
  return "<entity n=\"" + std::to_string(e) + "\" version=\"" + version + "\"/>";
}
std::string VersionStateName(int s) { return "ps-part" + std::to_string(s); }

struct VersionPart {
  std::string name;
  int type;
  std::string text;
};

// Every part of a version as its writer stores it; the same lengths in
// every version.
std::vector<VersionPart> VersionParts(char version) {
  std::vector<VersionPart> parts;
  for (int e = 0; e < kVersionEntities; ++e)
    parts.push_back({VersionEntityName(e), VqkComponent::TypeXmlStudyDoc, VersionEntityText(e, version)});
  for (int n = 0; n < kVersionStates; ++n)
    parts.push_back({VersionStateName(n), VqkComponent::TypeXmlPresentationState,
                     "<PresentationState n=\"" + std::to_string(n) + "\" version=\"" + version + "\"/>"});
  parts.push_back({std::string(kStudy) + StudyDoc::ANCILLARY_ENTITY_SUFFIX, VqkComponent::TypeXmlAncillaryData,
                   std::string("<Ancillary version=\"") + version + "\"/>"});
  return parts;
}

// What one reader of EachAnswerIsOneVersion... asks: a viewer asks
// everything (StudyReader's requests), one showing annotations the states'
// requests alone (quick ones, many of them); both ask the states and the
// ancillary component.
std::vector<Answer> AskVersioned(StudyReader& reader, bool viewer) {
  std::vector<std::string> states;
  for (int n = 0; n < kVersionStates; ++n) states.push_back(VersionStateName(n));
  std::vector<Answer> all = viewer ? reader.Ask() : std::vector<Answer>();
  const std::vector<Answer> more = StateAnswers(reader.transport, states);
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Versions of a study written over its file in turn while several viewers
// ask for the images, the document, the presentation states and the
// ancillary component: every answer is that of one version whole, or an
// error naming the file; never parts of two. Versions a and b differ in
// their document, states and ancillary component only (many components,
// each read apart), and a writer of this library rewrites all of them in
// place in one transaction; versions a and c differ in both images too (the
// second a version "1.0" component of the same length in both, with the same
// header), and are copied whole, as `cp` does. (An outside program writing
// in place is seen only by the file's marks: a write that began before a
// request first looked is not seen, the limit the README states.)
TEST_F(FolderTransport, EachAnswerIsOneVersionWhileCopiesPassOverTheFile) {
  const std::string path = FSStudyTransport::StudyFilePath(kStudy, folder_.path().c_str()).c_str();
  const struct {
    char name;
    unsigned imageSeed, secondSeed;
  } made[] = {{'a', 30, 2}, {'b', 30, 2}, {'c', 31, 3}};
  // The second image is a version "1.0" component (no checksum of its
  // bytes), of one size in every version.
  long version1_0Size = 0;
  for (const auto& version : made) {
    const std::vector<uint8_t> second = Encode(Pixels(kRows[1], kCols[1], version.secondSeed), kRows[1], kCols[1]);
    version1_0Size = std::max(version1_0Size, static_cast<long>(second.size()));
  }
  const bool kinds[] = {true, true, false, false, false, false};  // the readers: viewers, annotation readers
  std::list<TestSupport::TempFolder> folders;  // made in place: a folder is not moved
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::map<bool, std::vector<Answer>>> want;  // [version][viewer]
  for (const auto& version : made) {
    folders.emplace_back(std::string("version-") + version.name);
    WriteStudyFolderRecoded(folders.back().path(), kRows[0], kCols[0], version.imageSeed, version.secondSeed,
                            version1_0Size);
    const std::string copy = FSStudyTransport::StudyFilePath(kStudy, folders.back().path().c_str()).c_str();
    {
      VqkFF file;
      file.Open(copy.c_str(), 2);
      for (const VersionPart& part : VersionParts(version.name))
        Store(file, part.name.c_str(), part.type, std::vector<uint8_t>(part.text.begin(), part.text.end()));
    }
    bytes.push_back(TestSupport::ReadFileBytes(copy));
    StudyReader fresh(folders.back().path());
    want.emplace_back();
    for (const bool viewer : {true, false}) {
      want.back()[viewer] = AskVersioned(fresh, viewer);
      for (const Answer& answer : want.back()[viewer]) ASSERT_FALSE(IsRefusal(answer)) << answer;
    }
  }
  ASSERT_EQ(bytes[0].size(), bytes[1].size());
  {
    // The second image's component has the same header in versions a and c.
    std::vector<std::vector<uint8_t>> headers;
    for (int v : {0, 2}) {
      VqkFF file;
      file.Open(FSStudyTransport::StudyFilePath(kStudy, std::next(folders.begin(), v)->path().c_str()).c_str(), 0);
      VqkComponentPtr second = file.OpenComponent(kImages[1], VqkComponent::TypeImage);
      ASSERT_TRUE(second->Header().IsVersion1_0());
      headers.emplace_back(second->Header().bytes, second->Header().bytes + sizeof second->Header().bytes);
    }
    ASSERT_EQ(headers[0], headers[1]);
  }
  ASSERT_NE(want[0][true][6], want[1][true][6]);  // the documents differ
  for (size_t i = 0; i < 6; ++i)  // both images differ, in every answer
    ASSERT_NE(want[0][true][i], want[2][true][i]) << i;
  for (size_t i = 0; i < want[0][false].size(); ++i)  // and every state, and the ancillary component
    ASSERT_NE(want[0][false][i], want[1][false][i]) << i;
  const auto write = [&](int v, bool whole) {
    if (whole) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes[v].data(), bytes[v].size()), static_cast<ssize_t>(bytes[v].size()));
      ::close(fd);
      return;
    }
    // Every part of version v in place, in one transaction.
    VqkFF file;
    file.Open(path.c_str(), 2);
    TransactionGuard guard(file, 1);
    for (const VersionPart& part : VersionParts(made[v].name)) {
      VqkComponentPtr component = file.OpenComponent(part.name.c_str(), part.type);
      guard.Add(component);
      component->SeekAbsolute(0);
      component->Write(part.text.data(), static_cast<long>(part.text.size()));
      component->UsedSize(static_cast<long>(part.text.size()));
    }
    guard.Commit();
  };
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "copied whole, versions a and c" : "written in place, versions a and b");
    write(0, true);
    std::vector<std::unique_ptr<StudyReader>> held;  // opened before the copies begin
    for (size_t r = 0; r < std::size(kinds); ++r) held.push_back(std::make_unique<StudyReader>(folder_.path()));
    std::atomic<bool> done{false};
    std::thread copier([&] {
      for (int n = 1; !done; ++n) {
        // Each write past the clock tick of the last one: a write within it
        // leaves the file's times, and goes unseen (the limit the README
        // states).
        TestSupport::WaitPastLastChange(path);
        write(n % 2 == 0 ? 0 : whole ? 2 : 1, whole);
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + 500 * (n % 7)));
      }
    });
    struct Tally {
      int answered = 0, refused = 0, mixed = 0;
      std::string first;
    };
    std::vector<Tally> tallies(std::size(kinds));
    std::vector<std::thread> readers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (size_t r = 0; r < std::size(kinds); ++r)
      readers.emplace_back([&, r] {
        const bool viewer = kinds[r];
        Tally& tally = tallies[r];
        StudyReader& reader = *held[r];
        while (std::chrono::steady_clock::now() < until) {
          const std::vector<Answer> got = AskVersioned(reader, viewer);
          for (size_t i = 0; i < got.size(); ++i) {
            if (std::any_of(want.begin(), want.end(), [&](auto& w) { return got[i] == w[viewer][i]; })) {
              ++tally.answered;
            } else if (IsRefusal(got[i]) && got[i].find(path) != std::string::npos) {
              ++tally.refused;
            } else if (tally.mixed++ == 0) {
              tally.first = std::string(viewer ? "a viewer's" : "an annotation reader's") + " answer " +
                            std::to_string(i) + ": " +
                            (IsRefusal(got[i]) ? got[i] : "of no version: " + got[i].substr(0, 120));
            }
          }
        }
      });
    for (std::thread& reader : readers) reader.join();
    done = true;
    copier.join();
    for (const Tally& tally : tallies) {
      EXPECT_EQ(tally.mixed, 0) << "with " << tally.answered << " answers of one version and " << tally.refused
                                << " errors naming the file; the first: " << tally.first;
      EXPECT_GT(tally.answered, 0);
    }
  }
}

}  // namespace
