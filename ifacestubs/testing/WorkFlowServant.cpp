/*
 * Answers the user work-flow operations with made-up values derived from the arguments, so a
 * client can check what it sent and what it got back. Control takes one path: the arguments are
 * formatted and recorded, a raise request is honoured, a null request is honoured where the
 * operation supports one, and only then is the answer built. Recording comes first, so a call that
 * ends in an exception still leaves its line. The recorder is shared with the other servants and
 * is held by reference, so it must outlive this one. Returned pointers pass to the caller.
 */
#include "ifacestubs/testing/WorkFlowServant.h"

#include <algorithm>
#include <cstring>

namespace TestPeer {

namespace {

// Building a std::string from a null pointer is undefined, so null gets its own marker, which also
// keeps it apart from an empty text in the record.
std::string str(const char* text) { return text ? text : "(null)"; }
// Widening to long long makes booleans and enumerators print as digits: a set flag gives "1".
std::string num(long long value) { return std::to_string(value); }

// Matches the whole text only, and a null pointer does not count as a request.
bool asksNull(const char* text) { return text && std::strcmp(text, "null") == 0; }

// Must run before anything is allocated, because it leaves by throwing. The name after "raise:" is
// compared exactly; one that is not listed falls through, and the operation answers normally. For
// example, "raise:BadPath" throws BadPath carrying "bad/link".
void raiseIfAsked(const char* text) {
  if (!text || std::strncmp(text, "raise:", 6) != 0) return;
  const std::string name = text + 6;
  if (name == "Internal") throw Calpeno::Internal("internal");
  if (name == "ExpiredToken") throw Calpeno::ExpiredToken();
  if (name == "InvalidId") throw UserWorkFlow::InvalidId("bad id");
  if (name == "InvalidUserId") throw UserWorkFlow::InvalidUserId("bad user");
  if (name == "Folderfull") throw UserWorkFlow::Folderfull(12);
  if (name == "StaleData") throw UserWorkFlow::StaleData();
  if (name == "BadPath") throw UserWorkFlow::BadPath("bad/link");
  if (name == "ItemHasChanged") throw UserWorkFlow::ItemHasChanged();
  if (name == "ItemLimitReached") throw UserWorkFlow::ItemLimitReached("items");
  if (name == "FolderLimitReached") throw UserWorkFlow::FolderLimitReached("folders");
  // A system exception rather than one declared in the interface; its minor code 0 and completion
  // status are there for the client to compare.
  if (name == "NO_PERMISSION") throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_YES);
}

std::string describeLogon(const UserWorkFlow::LogonInfo& i) {
  return str(i.UserID) + "," + str(i.UserName) + "," + str(i.Type) + "," + num(i.OnCall) + "," + text(i.opaque);
}

// The field order is part of what clients compare. The date and time form one field, so a node
// from node() shows "20261215/7" there, followed by its counts "1,2" and the opaque bytes as text.
std::string describeNode(const UserWorkFlow::Node& n) {
  return str(n.Id) + "," + str(n.Name) + "," + str(n.userId) + "," + str(n.parentId) + "," + num(n.type) + "," +
         num(n.shared) + "," + num(n.lastModified.dtDate) + "/" + num(n.lastModified.dtTime) + "," +
         num(n.subFolders) + "," + num(n.subItems) + "," + text(n.opaque);
}

// Only Id, Name and type vary; the rest is constant, so a client can predict the complete node
// from the id it sent.
UserWorkFlow::Node node(const std::string& id, UserWorkFlow::NodeType type) {
  UserWorkFlow::Node n;
  n.Id = id.c_str();
  // Assigning a const char* copies the text, which matters here because the concatenated temporary
  // dies at the end of the statement.
  n.Name = ("name " + id).c_str();
  n.userId = "u";
  n.parentId = "";
  n.type = type;
  n.shared = 1;
  n.lastModified.dtDate = 20261215;
  n.lastModified.dtTime = 7;
  n.subFolders = 1;
  n.subItems = 2;
  n.opaque = octets("<n/>");
  return n;
}

UserWorkFlow::LogonInfo logon(const std::string& id, bool onCall) {
  UserWorkFlow::LogonInfo i;
  i.UserID = id.c_str();
  i.UserName = ("name of " + id).c_str();
  i.Type = "reader";
  i.OnCall = onCall;
  i.opaque = octets(id);
  return i;
}

}  // namespace

// The prefix separates these lines from those of other servants writing to the same recorder: a
// logout of "u1" becomes "WorkFlow.UserLogout:u1".
void RecordingWorkFlow::record(const std::string& operation, const std::string& arguments) {
  recorder_.add("WorkFlow." + operation + ":" + arguments);
}

UserWorkFlow::Nodes* RecordingWorkFlow::UserLogon(const UserWorkFlow::LogonInfo& info) {
  record("UserLogon", describeLogon(info));
  raiseIfAsked(info.UserID);
  if (asksNull(info.UserID)) return nullptr;
  auto* nodes = new UserWorkFlow::Nodes;
  // The length has to be set before elements are assigned, since indexing does not grow a
  // sequence.
  nodes->length(2);
  (*nodes)[0] = node(str(info.UserID) + "-root", UserWorkFlow::FOLDER);
  (*nodes)[1] = node(str(info.UserID) + "-bad", UserWorkFlow::ERROR_ITEM);
  return nodes;
}

void RecordingWorkFlow::UpdateUserStatus(const UserWorkFlow::LogonInfo& info) {
  record("UpdateUserStatus", describeLogon(info));
  raiseIfAsked(info.UserID);
}

void RecordingWorkFlow::GetUserStatus(const char* userId, UserWorkFlow::LogonInfo_out info) {
  record("GetUserStatus", str(userId));
  raiseIfAsked(userId);
  // The out parameter takes over the heap copy, so nothing is deleted here.
  info = asksNull(userId) ? nullptr : new UserWorkFlow::LogonInfo(logon(str(userId), true));
}

void RecordingWorkFlow::UserLogout(const char* userId) {
  record("UserLogout", str(userId));
  raiseIfAsked(userId);
}

void RecordingWorkFlow::DeleteUser(const char* userId) {
  record("DeleteUser", str(userId));
  raiseIfAsked(userId);
}

UserWorkFlow::Users* RecordingWorkFlow::ListUsers(const char* filter, CORBA::Boolean flag) {
  record("ListUsers", str(filter) + "," + num(flag));
  raiseIfAsked(filter);
  if (asksNull(filter)) return nullptr;
  auto* users = new UserWorkFlow::Users;
  // The flag decides the count: filter "dr" gives "dr1" alone when it is clear, and "dr1" and
  // "dr2" when it is set.
  users->length(flag ? 2 : 1);
  (*users)[0] = logon(str(filter) + "1", true);
  if (flag) (*users)[1] = logon(str(filter) + "2", false);
  return users;
}

void RecordingWorkFlow::IAMAlive(const char* userId) {
  record("IAMAlive", str(userId));
  raiseIfAsked(userId);
}

void RecordingWorkFlow::StoreUserPref(const char* userId, const char* path, const char* value) {
  record("StoreUserPref", str(userId) + "," + str(path) + "," + str(value));
  // Only the user id can ask for an exception; the path and value are merely recorded.
  raiseIfAsked(userId);
}

char* RecordingWorkFlow::GetUserPref(const char* userId, const char* path) {
  record("GetUserPref", str(userId) + "," + str(path));
  raiseIfAsked(userId);
  if (asksNull(userId)) return nullptr;
  // The receiver releases the result with CORBA::string_free, so it must come from string_dup.
  // "u1" and "a/b" give "u1/a/b".
  return CORBA::string_dup((str(userId) + "/" + str(path)).c_str());
}

Calpeno::StringSeq* RecordingWorkFlow::List(const char* userId) {
  record("List", str(userId));
  raiseIfAsked(userId);
  if (asksNull(userId)) return nullptr;
  auto* list = new Calpeno::StringSeq;
  list->length(3);
  (*list)[0] = (str(userId) + "-a").c_str();
  (*list)[1] = "";
  (*list)[2] = "b";
  return list;
}

void RecordingWorkFlow::Remove(const char* userId, const char* path) {
  record("Remove", str(userId) + "," + str(path));
  raiseIfAsked(userId);
}

void RecordingWorkFlow::SendToFolder(const char* userId, const char* folderId, const Calpeno::octetSeq& data,
                                     CORBA::String_out itemId) {
  record("SendToFolder", str(userId) + "," + str(folderId) + "," + text(data));
  raiseIfAsked(userId);
  // Here the null request is read from the folder id, while the raise request is read from the
  // user id. Three bytes sent to "f" give "f#3".
  itemId = asksNull(folderId) ? nullptr : CORBA::string_dup((str(folderId) + "#" + num(data.length())).c_str());
}

void RecordingWorkFlow::NewNode(const UserWorkFlow::Node& item, CORBA::String_out nodeId,
                                Calpeno::DateTime_out modified) {
  // Stored before the raise check, so it is set even when the call throws. Use it only to compare
  // addresses: the node need not outlive the call.
  lastNode = &item;
  record("NewNode", describeNode(item));
  raiseIfAsked(item.Id);
  nodeId = CORBA::string_dup(("new:" + str(item.Id)).c_str());
  // Plain integer arithmetic, not calendar arithmetic: 20261231 would come back as 20261232.
  modified.dtDate = item.lastModified.dtDate + 1;
  modified.dtTime = item.subItems;
}

void RecordingWorkFlow::GetFolderData(const char* folderId, UserWorkFlow::Nodes_out children,
                                      Calpeno::DateTime& modified) {
  record("GetFolderData", str(folderId) + "," + num(modified.dtDate) + "/" + num(modified.dtTime));
  raiseIfAsked(folderId);
  // Returns before the date is touched, so it comes back as sent.
  if (asksNull(folderId)) {
    children = nullptr;
    return;
  }
  auto* list = new UserWorkFlow::Nodes;
  // Read before the time word is increased below. A time of 2 gives "f.0" and "f.1" and returns 3;
  // a time of 9 gives three nodes and returns 10; 0 gives an empty sequence, not a null one.
  const CORBA::ULong count = std::min<CORBA::ULong>(modified.dtTime, 3);
  list->length(count);
  for (CORBA::ULong i = 0; i < count; ++i) (*list)[i] = node(str(folderId) + "." + num(i), UserWorkFlow::ITEM);
  children = list;
  modified.dtDate += 1;
  modified.dtTime += 1;
}

void RecordingWorkFlow::PurgeFolder(const char* userId, CORBA::Long count, const char* folderId) {
  record("PurgeFolder", str(userId) + "," + num(count) + "," + str(folderId));
  raiseIfAsked(userId);
}

void RecordingWorkFlow::UpdateNode(const UserWorkFlow::Node& item, Calpeno::DateTime_out modified) {
  record("UpdateNode", describeNode(item));
  raiseIfAsked(item.Id);
  // Counts stand in for a date here, which lets a client tell this answer from that of NewNode.
  modified.dtDate = item.subFolders;
  modified.dtTime = item.subItems;
}

void RecordingWorkFlow::DeleteNode(const char* userId, const char* nodeId, UserWorkFlow::NodeType type) {
  record("DeleteNode", str(userId) + "," + str(nodeId) + "," + num(type));
  raiseIfAsked(userId);
}

CORBA::Boolean RecordingWorkFlow::IsValidChild(const char* parentId, const char* childId, UserWorkFlow::NodeType type) {
  record("IsValidChild", str(parentId) + "," + str(childId) + "," + num(type));
  // Only the parent id can ask for an exception; the child id is recorded and has no effect on the
  // answer.
  raiseIfAsked(parentId);
  return type != UserWorkFlow::ERROR_ITEM;
}

void RecordingWorkFlow::Ping() { record("Ping", ""); }

}  // namespace TestPeer
