// The library's entry object: start-up, AE titles, service lists, filters,
// the transfer-syntax map and the toolkit log.
#include <ace/Log_Msg.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/FileAccess.h"
#include "platform/Files.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/LogCapture.h"

using DicomTest::ToolkitReset;

// Drives the dicomkit singleton from outside and checks its answers against the toolkit's own
// calls, the captured log and fixed expected values. Code that starts the singleton in a process
// makes a ToolkitReset first, then calls instance(), and only afterwards registers, looks up or
// builds anything. The start from a configuration file is different: the parent test prepares a
// folder, runs a copy of the test binary there in a child role, and judges it by the child's
// result. The last test builds one message by two routes and compares the streamed bytes.
TEST(Facade, StartsWithTheBuiltInConfigurationWhenNoFileLiesBesideTheProgram) {
  ToolkitReset reset;
  TestSupport::LogCapture log;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  EXPECT_EQ(kit, dicomkit::instance());
  // The capture has to be in place before the first instance() call, because this line is logged
  // during start-up.
  EXPECT_TRUE(log.Contains("Load the MergeCOM3 from the static build in MergeCOM3 configuration."));
  // The built-in service table names the services hosts register handlers under.
  char name[64];
  ASSERT_EQ(MC_Get_MergeCOM_Service("1.2.840.10008.1.1", name, sizeof name), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(name, "STANDARD_ECHO");
  ASSERT_EQ(MC_Get_MergeCOM_Service("1.2.840.10008.5.1.4.31", name, sizeof name), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(name, "MODALITY_WORKLIST_FIND");
  ASSERT_EQ(MC_Get_MergeCOM_Service("1.2.840.10008.5.1.4.1.1.2", name, sizeof name), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(name, "STANDARD_CT");
  // The non-patient storage classes outside DCMTK's list of all storage
  // classes have services too; the three UIDs DCMTK names among storage
  // classes elsewhere that no C-STORE carries (a media-only class, two
  // retired commitment UIDs) have none.
  for (const char* uid :
       {UID_HangingProtocolStorage, UID_ColorPaletteStorage, UID_GenericImplantTemplateStorage,
        UID_ImplantAssemblyTemplateStorage, UID_ImplantTemplateGroupStorage, UID_CTDefinedProcedureProtocolStorage,
        UID_ProtocolApprovalStorage, UID_XADefinedProcedureProtocolStorage}) {
    EXPECT_TRUE(dcmIsaStorageSOPClassUID(uid, ESSC_All)) << uid;
    EXPECT_EQ(MC_Get_MergeCOM_Service(uid, name, sizeof name), MC_NORMAL_COMPLETION) << uid;
  }
  // name still holds the answer for the last UID of the loop above, so this check depends on the
  // XA protocol class staying last in that list.
  EXPECT_STREQ(name, "STANDARD_XADEFINED_PROCEDURE_PROTOCOL");
  for (const char* uid : {UID_MediaStorageDirectoryStorage, UID_RETIRED_StorageCommitmentPullModelSOPClass,
                          UID_RETIRED_StorageCommitmentPullModelSOPInstance}) {
    EXPECT_NE(MC_Get_MergeCOM_Service(uid, name, sizeof name), MC_NORMAL_COMPLETION) << uid;
  }
}

TEST(Facade, SecondStartAfterAnotherUserStartedTheToolkit) {
  ToolkitReset reset;
  // Starting the toolkit directly makes instance() below meet a library that is already running.
  // The two lookups after it show that the facade's own tables are usable in that case too.
  ASSERT_EQ(MC_Library_Initialization(MC_Built_In_Configuration()), MC_NORMAL_COMPLETION);
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);  // status 4095 does not end the process
  EXPECT_EQ(kit->GetTransferSyntaxId("1.2.840.10008.1.2.1"), 101);
  EXPECT_TRUE(kit->IsPrivateCreatorAllowed(0x2001, "TOLVANE IMAGING 1.2"));
}

TEST(Facade, TransferSyntaxMap) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const struct {
    const char* uid;
    int id;
  } cases[] = {
      {"1.2.840.10008.1.2", 100},       {"1.2.840.10008.1.2.1", 101},     {"1.2.840.10008.1.2.2", 102},
      {"1.2.840.10008.1.2.1.99", 104},  {"1.2.840.10008.1.2.5", 105},     {"1.2.840.10008.1.2.4.50", 106},
      {"1.2.840.10008.1.2.4.70", 123},  {"1.2.840.10008.1.2.4.90", 124},  {"1.2.840.10008.1.2.4.80", 126},
      {"1.2.840.10008.1.2.4.100", 128}, {"1.2.840.10008.1.2.4.101", 133}, {"1.2.840.10008.1.2.4.93", 132},
      {"1.2.840.10008.1.2.4.999", 0},   {"", 0},
  };
  // An id of 0 means the UID has no mapping, as for the made-up 1.2.840.10008.1.2.4.999, so a
  // caller must test for 0 before using the result as a syntax.
  for (const auto& c : cases) EXPECT_EQ(kit->GetTransferSyntaxId(c.uid), c.id) << c.uid;
  // Every id maps back to its UID in the toolkit.
  char uid[200];
  ASSERT_EQ(MC_Get_Transfer_Syntax_From_Enum(MPEG2_MPHL, uid, sizeof uid), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(uid, "1.2.840.10008.1.2.4.101");
  // An enum value with no UID assigned has to come back as an error status; uid is not examined
  // after this call.
  EXPECT_NE(MC_Get_Transfer_Syntax_From_Enum(PRIVATE_SYNTAX_1, uid, sizeof uid), MC_NORMAL_COMPLETION);
}

TEST(Facade, ServiceListsAndAnUnknownSyntax) {
  ToolkitReset reset;
  TestSupport::LogCapture log;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  dicomkit::TransferSyntaxList syntaxes{"Test_Syntaxes", {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}};
  // The third field refers to a transfer-syntax list by its name, so it must match the first field
  // of the list above exactly.
  dicomkit::SOPServiceList services{"Test_Services", {{"TEST_CT", "1.2.840.10008.5.1.4.1.1.2", "Test_Syntaxes", 0, 1}}};
  // Services come first and syntax lists second in the arguments, although the services depend on
  // the lists; one call can register both.
  EXPECT_EQ(kit->InitSOPServiceList({services}, {syntaxes}), MC_NORMAL_COMPLETION);
  char uid[80];
  // Asking the toolkit itself for the new name shows that the registration reached it and was not
  // merely kept in the facade.
  ASSERT_EQ(MC_Get_UID_From_MergeCOM_Service("TEST_CT", uid, sizeof uid), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(uid, "1.2.840.10008.5.1.4.1.1.2");

  dicomkit::TransferSyntaxList unknown{"Bad_Syntaxes", {"1.2.840.10008.1.2.1", "1.2.3.4"}};
  // One unknown UID is enough to fail the call, even though the first UID in the same list is a
  // known one.
  EXPECT_EQ(kit->InitSOPServiceList({}, {unknown}), 4067);
  EXPECT_TRUE(log.Contains("an error occured identifying the tr syntax based on it's UID. Merge Error: Private block not found"));

  dicomkit::SOPServiceList badList{"Bad_Services", {{"TEST_X", "1.2.3", "No_Such_List", 0, 0}}};
  EXPECT_NE(kit->InitSOPServiceList({badList}, {}), MC_NORMAL_COMPLETION);
  // The logged arguments are the entry's name, its UID and its last two numbers, which lets a
  // reader find the failing entry.
  EXPECT_TRUE(log.Contains("Error calling MC_NewServiceFromUID(TEST_X, 1.2.3, 0, 0)"));
}

TEST(Facade, AETitleRegisteredOnceWhateverItsCase) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int first = kit->RegisterAETitle("CALPENO_SCP", false);
  ASSERT_GT(first, 0);
  // A differing second argument does not create a second entry either: the id of the first
  // registration is returned.
  EXPECT_EQ(kit->RegisterAETitle("calpeno_scp", true), first);
  const int second = kit->RegisterAETitle("OTHER", true);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  const dicomkit::AEList list = kit->GetAEList();
  ASSERT_EQ(list.size(), 2u);
  // The spelling from the first registration is the one kept; the later lower-case call does not
  // overwrite it.
  EXPECT_STREQ(list[0].first.c_str(), "CALPENO_SCP");
  EXPECT_EQ(list[0].second, first);
  // The title has 22 characters, while DICOM allows an AE title at most 16. Refusal is the value
  // -1, so callers must check the id before using it.
  EXPECT_EQ(kit->RegisterAETitle("THIS_TITLE_IS_TOO_LONG", false), -1);
}

TEST(Facade, Filters) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const unsigned long tags[] = {0x00100010, 0x00100010, 0x00080080, 0x00100010};
  const char* uids[] = {"1.2.3", "1.2.4", nullptr, nullptr};
  // The arrays run in parallel, and the count covers both. Entries 0 and 1 give 0x00100010 the
  // UIDs 1.2.3 and 1.2.4, entry 2 gives 0x00080080 an empty list, and entry 3 adds nothing to the
  // first tag, which leaves two tags.
  kit->InitTagFilter(tags, uids, 4);
  const dicomkit::TagFilter& filter = kit->GetTagFilter();
  ASSERT_EQ(filter.size(), 2u);
  EXPECT_EQ(filter.at(0x00100010).size(), 2u);  // a null entry keeps the list it has
  EXPECT_TRUE(filter.at(0x00080080).empty());

  // The group counts as well as the name: calpeno passes here for 0x0073, while CALPENO is turned
  // down for 0x0075 below.
  EXPECT_TRUE(kit->IsPrivateCreatorAllowed(0x0073, "calpeno"));
  EXPECT_TRUE(kit->IsPrivateCreatorAllowed(0x2009, "Tolvane CT Imaging x"));
  EXPECT_FALSE(kit->IsPrivateCreatorAllowed(0x2009, "TOLVANE MR IMAGING x"));
  EXPECT_FALSE(kit->IsPrivateCreatorAllowed(0x0075, "CALPENO"));
}

TEST(Facade, ToolkitErrorsReachTheLogAtPriority2048) {
  ToolkitReset reset;
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  const unsigned long mask = log->priority_mask(ACE_Log_Msg::PROCESS);
  // The bit is added to the process-wide mask, since ACE drops a record whose priority is not
  // enabled before any capture sees it. The old mask is put back at the end so that other tests
  // keep their log settings.
  log->priority_mask(mask | 2048, ACE_Log_Msg::PROCESS);
  {
    TestSupport::LogCapture capture;
    ASSERT_NE(dicomkit::instance(), nullptr);
    static OFLogger logger = OFLog::getLogger("dcmtk.dcmnet");
    OFLOG_ERROR(logger, "peer sent garbage");
    OFLOG_WARN(logger, "a warning stays out");
    // The error arrives with a prefix in front of the peer's text, and the warning logged after it
    // must not arrive at all.
    EXPECT_TRUE(capture.Contains("[1610] MC3 E: peer sent garbage"));
    EXPECT_FALSE(capture.Contains("a warning stays out"));
  }
  log->priority_mask(mask, ACE_Log_Msg::PROCESS);
}

TEST(Facade, PrivateBlockElementsHaveTheirValueRepresentations) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  const struct {
    Uint16 element;
    DcmEVR vr;
  } cases[] = {{0x1001, EVR_ST}, {0x1004, EVR_ST}, {0x1005, EVR_US}, {0x1006, EVR_LO}, {0x101A, EVR_LT}, {0x101E, EVR_UT}};
  for (const auto& c : cases) {
    // DCMTK finds the representation by tag and private creator together, so this holds only while
    // the dictionary has entries for this creator's block. In 0x1001 the high byte 0x10 is the
    // block and 0x01 the element within it.
    DcmTag tag(DcmTagKey(0x0073, c.element), "CALPENO");
    EXPECT_EQ(tag.getEVR(), c.vr) << std::hex << c.element;
  }
}

// Start-up from "Merge.ini" beside the program: the test binary is copied
// into a folder of its own and runs one role there.
namespace {
Platform::ProcessResult RunCopyBeside(const TestSupport::TempFolder& dir, const std::string& role) {
  // Start-up looks for its configuration beside the running program, so the binary itself has to
  // be in the prepared folder; changing the working directory would not do.
  const std::string copy = dir / "dicomkit_tests";
  std::filesystem::copy_file(Platform::ExecutablePath(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  Platform::ProcessSpec spec = TestSupport::RoleSpec(role, {}, copy);
  // A child that hangs during start-up is given 60 seconds, so it cannot hold up the whole test
  // run.
  spec.timeoutMs = 60000;
  return Platform::RunProgram(spec);
}
}  // namespace

// Runs in the child process, with role telling which of the two prepared folders it was started
// from. The parent sees only the outcome and the output.
CALPENO_CHILD_ROLE_CHECKED(BesideConfiguration, "beside-readable", "beside-unusable") {
  ToolkitReset reset;
  TestSupport::LogCapture log;
  if (role == "beside-unusable") {
    // A configuration that cannot be read: the library refuses work, the process goes on.
    EXPECT_EQ(dicomkit::instance(), nullptr);
    EXPECT_TRUE(log.Contains("[1600] dicomkit::Init: Unable to initialize the DICOM library. Merge Error: "));
    // Asking again after a failed start must give null again, not a half-started object.
    EXPECT_EQ(dicomkit::instance(), nullptr);
  } else {
    ASSERT_NE(dicomkit::instance(), nullptr);
    EXPECT_TRUE(log.Contains("Dynamically load the MergeCOM3 from the MergeCOM3 configuration files."));
    int port = 0;
    MC_Get_Int_Config_Value(TCPIP_LISTEN_PORT, &port);
    // The value must equal the TCPIP_LISTEN_PORT that the parent test writes into Merge.ini;
    // change both together.
    EXPECT_EQ(port, 11112);
  }
}

TEST(Facade, StartsFromTheConfigurationFileBesideTheProgram) {
  TestSupport::TempFolder dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child reads it.
  std::ofstream(dir / "Merge.ini") << "# toolkit settings\nTCPIP_LISTEN_PORT = 11112\nPDU_MAXIMUM_LENGTH = 32768\n";
  const Platform::ProcessResult result = RunCopyBeside(dir, "beside-readable");
  EXPECT_TRUE(result.Succeeded()) << result.output;
}

TEST(Facade, AFailedStartLeavesTheProcessRunning) {
  TestSupport::TempFolder dir;
  // A folder in the file's place exists but cannot be read as a file, even when the tests run as
  // root, where permission bits would not prevent reading.
  ASSERT_EQ(mkdir((dir / "Merge.ini").c_str(), 0700), 0);
  const Platform::ProcessResult result = RunCopyBeside(dir, "beside-unusable");
  EXPECT_TRUE(result.Succeeded()) << result.output;
}

namespace {

// A message's data set in explicit VR little endian.
std::string Streamed(int messageId) {
  std::string bytes;
  // The range starts at group 0008, which leaves out command and file meta elements. The callback
  // collects the pieces in bytes.
  EXPECT_EQ(MC_Message_To_Stream(messageId, 0x00080000UL, 0xFFFFFFFFUL, EXPLICIT_LITTLE_ENDIAN, &bytes,
                                 DicomTest::AppendStreamed),
            MC_NORMAL_COMPLETION);
  return bytes;
}

}  // namespace

// The client operations are the facade's too: a mapped DICOM file builds the
// message its bytes in memory build; a mapping of nothing builds none.
TEST(Facade, AMappedFileBuildsTheMessageItsBytesBuild) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("FACADE", false);
  const std::string sample = DicomTest::Sample("CT_small.dcm");
  const std::string bytes = TestSupport::ReadFile(sample);
  const int fd = open(sample.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Platform::FileMapping mapping;
  ASSERT_TRUE(mapping.Map(fd, 0, bytes.size(), false));
  // The mapping is used below with its descriptor already closed, so it must not depend on fd
  // staying open.
  close(fd);

  DICOM::MessageClose mapped, fromMemory;
  int mappedSyntax = 0, memorySyntax = 0;
  ASSERT_EQ(kit->ConstructDicomMessageFromMemMap("mapped", application, -1, mapping, nullptr, mapped, mappedSyntax),
            MC_NORMAL_COMPLETION);
  ASSERT_EQ(kit->ConstructDicomMessage(DICOMSCU::kMemoryStreamName, application, -1, bytes.data(), bytes.size(),
                                       nullptr, fromMemory, memorySyntax),
            MC_NORMAL_COMPLETION);
  EXPECT_EQ(mappedSyntax, EXPLICIT_LITTLE_ENDIAN);
  EXPECT_EQ(mappedSyntax, memorySyntax);
  const std::string built = Streamed(mapped.Id());
  // Guards the comparison that follows: two empty or nearly empty streams would be equal as well.
  EXPECT_GT(built.size(), 1000u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary streams.
  EXPECT_TRUE(built == Streamed(fromMemory.Id()));

  Platform::FileMapping nothing;
  DICOM::MessageClose none;
  EXPECT_EQ(kit->ConstructDicomMessageFromMemMap("nothing", application, -1, nothing, nullptr, none, mappedSyntax),
            MC_NULL_POINTER_PARM);
  // The result fits 1000 - 100 - 800 - 12 = 88, where 12 is the length of an explicit VR header
  // for OB or OW: tag 4, VR 2, reserved 2, length 4.
  EXPECT_EQ(dicomkit::getTagsAfterPixelDataSize(1000, 100, 800), 88u);
}
