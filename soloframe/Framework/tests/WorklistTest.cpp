// The server session's patient work list and organisation operations, and
// the client session's study locations.
#include <gtest/gtest.h>

#include "soloframe/Framework/Session.h"
#include "soloframe/Framework/Worklist.h"

namespace {

// Builds a record whose name has its parts separated by ^, family name first. The organisation is
// given by its id, whereas queries filter by organisation key.
PatientQueryRecord Patient(const std::string& key, const std::string& name, const std::string& id,
                           const std::string& org) {
  return PatientQueryRecord(PatientFields{key, name, id, org, "", "E"});
}

// The ids come as one comma-separated string. Blanks around an id are trimmed, repeats are dropped
// and the order of first appearance is kept, so " SOUTH , NORTH,SOUTH" gives k-south and then
// k-north. An unknown id, or one in the wrong case, adds nothing.
TEST(Worklist, OrganizationIdsToKeys) {
  OrgOperationsCollection orgs;
  orgs.SetOrganization("NORTH", "k-north");
  orgs.SetOrganization("SOUTH", "k-south");
  EXPECT_EQ(orgs.OrganizationIDsToKeys("NORTH", 0), std::vector<std::string>({"k-north"}));
  EXPECT_EQ(orgs.OrganizationIDsToKeys(" SOUTH , NORTH,SOUTH", 0), std::vector<std::string>({"k-south", "k-north"}));
  EXPECT_TRUE(orgs.OrganizationIDsToKeys("WEST", 0).empty());
  EXPECT_TRUE(orgs.OrganizationIDsToKeys("", 0).empty());
  EXPECT_TRUE(orgs.OrganizationIDsToKeys("north", 0).empty());
}

TEST(Worklist, PatientQueryMatchesEveryFieldItSets) {
  SServer server;
  // Records carry organisation ids and requests carry keys, so the query needs these pairs to
  // bring the two together. P4's organisation has no key here, so P4 turns up just in queries that
  // set no organisation.
  server.GetOrgOperationsCollection().SetOrganization("NORTH", "k-north");
  server.GetOrgOperationsCollection().SetOrganization("SOUTH", "k-south");
  CalpenoWorklistQuery& worklist = server.GetWorklistQuery();
  worklist.AddPatient(Patient("P1", "Doe^Jane", "M1", "NORTH"));
  worklist.AddPatient(Patient("P2", "Doe^John", "M1", "SOUTH"));
  worklist.AddPatient(Patient("P3", "Roe^Jane", "M2", "NORTH"));
  worklist.AddPatient(Patient("P4", "Doe^Jane", "M1", "UNKNOWN"));

  struct Case {
    const char* what;
    std::string id, last, first;
    // Tells organisation keys that were never set from a set but empty list, which orgKeys alone
    // could not express.
    bool withOrgs;
    std::vector<std::string> orgKeys;
    std::vector<std::string> keys;
  };
  // Conditions are combined, and an empty string sets none. For M1, DOE and jane, the id leaves
  // P1, P2 and P4, the family name keeps all three and the given name drops P2. Names match
  // without regard to case, the id exactly, and hits come in the order the patients were added.
  const std::vector<Case> cases = {
      {"nothing set", "", "", "", false, {}, {"P1", "P2", "P3", "P4"}},
      {"id", "M1", "", "", false, {}, {"P1", "P2", "P4"}},
      {"id and names without case", "M1", "DOE", "jane", false, {}, {"P1", "P4"}},
      {"organisation", "M1", "", "", true, {"k-north"}, {"P1"}},
      {"two organisations", "M1", "", "", true, {"k-south", "k-north"}, {"P1", "P2"}},
      // an organisation id the session does not know gives no key: the query
      // then finds nobody rather than every organisation's patients
      {"organisation keys set empty", "M1", "", "", true, {}, {}},
      {"id is exact", "m1", "", "", false, {}, {}},
      {"given name alone", "", "", "Jane", false, {}, {"P1", "P3", "P4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatientQueryRequest request(1);
    EXPECT_EQ(request.GetQueryKind(), 1);
    if (c.withOrgs) request.SetOrganizationKeys(c.orgKeys);
    request.SetPatientId(c.id);
    request.SetPatientLastName(c.last);
    request.SetPatientFirstName(c.first);
    std::vector<std::unique_ptr<PatientQueryRecord>> results;
    results.push_back(std::make_unique<PatientQueryRecord>(Patient("KEPT", "", "", "")));
    // A query that succeeds has to clear the old error text.
    std::string error = "stale";
    ASSERT_TRUE(worklist.PatientWorklistQuery(request, results, error));
    EXPECT_EQ(error, "");
    std::vector<std::string> keys;
    for (const auto& r : results) keys.push_back(r->GetPatientKey());
    std::vector<std::string> expected = {"KEPT"};  // results are appended to
    expected.insert(expected.end(), c.keys.begin(), c.keys.end());
    EXPECT_EQ(keys, expected);
  }
}

// Follows an exception record through to a query: its organisation id becomes a key, and its id
// and name parts become conditions. P2 has the same name and id and is kept out by its
// organisation alone. The Dr in the record's name does no harm, because the family and given names
// are passed separately.
TEST(Worklist, AnExceptionRecordsOrganisationNarrowsItsQuery) {
  SServer server;
  server.GetOrgOperationsCollection().SetOrganization("NORTH", "k-north");
  server.GetWorklistQuery().AddPatient(Patient("P1", "Doe^Jane", "M1", "NORTH"));
  server.GetWorklistQuery().AddPatient(Patient("P2", "Doe^Jane", "M1", "SOUTH"));
  const ExceptionQueryRecord exception("Doe^Jane^^Dr", "M1", "NORTH");
  PatientQueryRequest request(1);
  // The keys are set even if the lookup yields none. An unknown organisation then finds nobody
  // instead of widening the query.
  request.SetOrganizationKeys(server.GetOrgOperationsCollection().OrganizationIDsToKeys(exception.GetOrganizationId(), 0));
  request.SetPatientId(exception.GetPatientId());
  request.SetPatientLastName(exception.GetPatientName().GetFamilyName().c_str());
  request.SetPatientFirstName(exception.GetPatientName().GetGivenName().c_str());
  std::vector<std::unique_ptr<PatientQueryRecord>> results;
  std::string error;
  ASSERT_TRUE(server.GetWorklistQuery().PatientWorklistQuery(request, results, error));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->GetPatientKey(), "P1");
}

TEST(Worklist, StudyLocationsOfAnExam) {
  Session session("u", 1033);
  StudyLocationProxyService& service = session.GetStudyLocationProxyService();
  std::vector<StudyKeys> locations{StudyKeys({"kept"})};
  service.GetStudyLocationsByExam("E1", locations);
  // An exam without stored locations leaves the caller's list as it was, neither cleared nor
  // extended.
  EXPECT_EQ(locations.size(), 1u);
  service.SetStudyLocations("E1", {StudyKeys({"1.2.3", "url"}), StudyKeys({"1.2.4"})});
  service.GetStudyLocationsByExam("E1", locations);
  // The two locations are appended in stored order after the one already there, which makes three.
  ASSERT_EQ(locations.size(), 3u);
  EXPECT_EQ(locations[1].GetFirstKey(), "1.2.3");
  EXPECT_EQ(locations[2].GetFirstKey(), "1.2.4");
  std::vector<StudyKeys> other;
  service.GetStudyLocationsByExam("E2", other);
  EXPECT_TRUE(other.empty());
}

}  // namespace
