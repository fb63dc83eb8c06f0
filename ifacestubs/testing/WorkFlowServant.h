// Servant of the user work-flow interface used by the interface tests, both in
// the test process and in the separate peer process.
//
// Like the other recording servants, every operation appends one line
// "WorkFlow.operation:arg,arg,..." to the shared record with the arguments it
// received in order, and answers with values derived from them. A text
// argument (a user id, a folder id, a node's Id, a LogonInfo's UserID) of the
// form "raise:<Exception>" makes the operation raise that exception whatever
// its raises clause says; "null" makes an operation with a variable-size
// result or out value hand back a null pointer.
#pragma once

#include "ifacestubs/UserWorkFlow.h"
#include "ifacestubs/testing/RecordingServants.h"

#include <string>

namespace TestPeer {

class RecordingWorkFlow : public POA_UserWorkFlow::UserWorkFlowService {
 public:
  explicit RecordingWorkFlow(Recorder& recorder) : recorder_(recorder) {}

  // Two nodes: "<UserID>-root" (a folder) and "<UserID>-bad" (an error item).
  UserWorkFlow::Nodes* UserLogon(const UserWorkFlow::LogonInfo& info) override;
  void UpdateUserStatus(const UserWorkFlow::LogonInfo& info) override;
  // UserName "name of <id>", Type "reader", on call, opaque the id's bytes.
  void GetUserStatus(const char* userId, UserWorkFlow::LogonInfo_out info) override;
  void UserLogout(const char* userId) override;
  void DeleteUser(const char* userId) override;
  // Two users when the flag is set, one otherwise; the second is not on call.
  UserWorkFlow::Users* ListUsers(const char* filter, CORBA::Boolean flag) override;
  void IAMAlive(const char* userId) override;
  void StoreUserPref(const char* userId, const char* path, const char* value) override;
  // "<userId>/<path>"
  char* GetUserPref(const char* userId, const char* path) override;
  // "<userId>-a", "", "b"
  Calpeno::StringSeq* List(const char* userId) override;
  void Remove(const char* userId, const char* path) override;
  // itemId: "<folderId>#<data length>"
  void SendToFolder(const char* userId, const char* folderId, const Calpeno::octetSeq& data,
                    CORBA::String_out itemId) override;
  // nodeId: "new:<Id>"; modified: the node's date plus one, its sub-item count.
  void NewNode(const UserWorkFlow::Node& item, CORBA::String_out nodeId, Calpeno::DateTime_out modified) override;
  // As many nodes as the date's time word (at most 3), named "<folderId>.<i>";
  // the date and time come back each increased by one.
  void GetFolderData(const char* folderId, UserWorkFlow::Nodes_out children, Calpeno::DateTime& modified) override;
  void PurgeFolder(const char* userId, CORBA::Long count, const char* folderId) override;
  // modified: the node's sub-folder and sub-item counts.
  void UpdateNode(const UserWorkFlow::Node& item, Calpeno::DateTime_out modified) override;
  void DeleteNode(const char* userId, const char* nodeId, UserWorkFlow::NodeType type) override;
  // True unless the type is ERROR_ITEM.
  CORBA::Boolean IsValidChild(const char* parentId, const char* childId, UserWorkFlow::NodeType type) override;
  void Ping() override;

  // The address of the node the last NewNode received (a collocated call
  // passes the caller's own object).
  const void* lastNode = nullptr;

 private:
  void record(const std::string& operation, const std::string& arguments);

  Recorder& recorder_;
};

}  // namespace TestPeer
