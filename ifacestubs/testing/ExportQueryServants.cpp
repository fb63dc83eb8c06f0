/*
 * Servants that write each call down as a line of text in a recorder and then answer with values
 * built from the arguments, so a caller can check both directions of the trip. Recording comes
 * before a requested failure, so a call that ends in an exception or a null result still leaves
 * its line. The arguments steer the outcome: a text "raise:<name>" throws that exception, "null"
 * makes operations that return a pointer answer null, and certain negative ids raise too. One
 * template serves both export interfaces, and a separate servant covers the query interface. The
 * interceptor at the end turns replies and user exceptions into NO_PERMISSION when an argument
 * asks for it.
 */
#include "ifacestubs/testing/ExportQueryServants.h"

#include <cstring>
#include <new>

namespace TestPeer {

namespace {

// Keeps a null pointer apart from an empty string in the recorded text, and keeps std::string from
// being built from null, which is undefined.
std::string str(const char* text) { return text ? text : "(null)"; }
// Taking long long lets enumerations, Booleans and unsigned 32-bit counts all print as plain
// numbers, with no change of sign.
std::string num(long long value) { return std::to_string(value); }

// Puts a bar between entries: "a" and "b" give "a|b". An empty sequence and a sequence of one
// empty string both give "".
std::string join(const Calpeno::StringSeq& texts) {
  std::string out;
  for (CORBA::ULong i = 0; i < texts.length(); ++i) out += (i ? "|" : "") + str(texts[i]);
  return out;
}

std::string dateTime(const Calpeno::DateTime& when) { return num(when.dtDate) + "/" + num(when.dtTime); }

// Matches the word "null" itself; a null pointer does not count as asking.
bool asksNull(const char* text) { return text && std::strcmp(text, "null") == 0; }

std::string describeRequest(const Dovrell::DicomExportRequest& r) {
  // Values are joined by commas without escaping, so the order of the fields is what gives each
  // its meaning. A test that compares the recorded text depends on this order.
  return num(r.type) + "," + str(r.remoteAeTitleInfo) + "," + num(r.useAeTitleDescription) + "," + str(r.user) +
         "," + str(r.userDescription) + "," + str(r.userEmail) + "," + num(r.stat) + "," + join(r.studyUrl) + "," +
         str(r.MRN) + "," + str(r.Accession) + "," + dateTime(r.examDT) + "," + str(r.seriesUId) + "," +
         str(r.imageUId);
}

// "<ID>[<n> elements]{child;child}"
std::string describeComposite(const Sarnith::Composite& c) {
  // Calls itself for the children. A root "r" with one element and two bare children "a" and "b"
  // gives "r[1]{a[0];b[0]}"; a leaf has no braces.
  std::string out = str(c.ID) + "[" + num(c.Elements.length()) + "]";
  if (c.Children.length() == 0) return out;
  out += "{";
  for (CORBA::ULong i = 0; i < c.Children.length(); ++i) out += (i ? ";" : "") + describeComposite(c.Children[i]);
  return out + "}";
}

// The item operations take only a number, so the id itself selects the exception. Other ids return
// normally.
void raiseForItem(Sarnith::QueryID id) {
  if (id == -1) throw Sarnith::InvalidQueryID();
  if (id == -2) throw Sarnith::InvalidQueryItemState(Sarnith::EXPIRED);
  if (id == -3) throw Sarnith::InvalidAE("unlisted");
}

}  // namespace

// Null and texts without the prefix do nothing. For "raise:InvalidAE" the six characters of the
// prefix are skipped and "InvalidAE" is looked up. A name that is not in the list also returns,
// and the operation then answers as usual, so a misspelt name shows up as a missing exception. The
// name is not checked against the calling operation's raises clause, so an undeclared user
// exception can be provoked as well.
void raiseIfAsked(const char* text) {
  if (!text || std::strncmp(text, "raise:", 6) != 0) return;
  const std::string name = text + 6;
  if (name == "InvalidExportRequest") throw Dovrell::InvalidExportRequest("refused");
  if (name == "InvalidExportId") throw Dovrell::InvalidExportId("no such id");
  if (name == "Internal") throw Calpeno::Internal("internal");
  if (name == "ExpiredToken") throw Calpeno::ExpiredToken();
  if (name == "StackOffline") throw Calpeno::StackOffline("stack");
  if (name == "InvalidQuery") throw Sarnith::InvalidQuery("bad query");
  if (name == "InvalidQueryID") throw Sarnith::InvalidQueryID();
  if (name == "InvalidQueryItemState") throw Sarnith::InvalidQueryItemState(Sarnith::EXPIRED);
  if (name == "InvalidDateTime") throw Sarnith::InvalidDateTime();
  if (name == "InvalidAE") throw Sarnith::InvalidAE("bad AE");
  if (name == "NO_PERMISSION") throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_YES);
  // Not a CORBA exception, unlike the others here, so it leaves the servant as an ordinary C++
  // one.
  if (name == "bad_alloc") throw std::bad_alloc();
}

// The name_ prefix tells apart servants that share a recorder. The colon is written even without
// arguments, so a Ping on a servant named "X" is recorded as "X.Ping:".
template <class Base, class Item, class ItemSeq>
void RecordingExportOf<Base, Item, ItemSeq>::record(const std::string& operation, const std::string& arguments) {
  recorder_.add(name_ + "." + operation + ":" + arguments);
}

template <class Base, class Item, class ItemSeq>
Item RecordingExportOf<Base, Item, ItemSeq>::item(const std::string& id, CORBA::ULong images) const {
  // Fields that are not assigned below keep what value-initialisation gives them.
  Item it{};
  it.Id = id.c_str();
  // The joined name is a temporary that dies with this statement; assigning a const char* to a
  // string member makes a copy, so the item keeps its own text.
  it.remoteAeTitle = (name_ + "-AE").c_str();
  it.user = "u";
  it.type = Dovrell::QrscpExport;
  it.status = Dovrell::RETRYING;
  it.stat = Dovrell::HIGH;
  it.retryCount = 3;
  it.numImages = images;
  // Integer division: 10 images give 5 sent, 3 give 1 and 1 gives 0.
  it.numImagesSent = images / 2;
  it.creationDT.dtDate = 20261215;
  it.creationDT.dtTime = 45900;
  it.studyUrl.length(2);
  it.studyUrl[0] = "vqk://a";
  // The cast chooses the assignment from char*, which takes over the pointer. A bare nullptr would
  // fit the const char* form equally well and not compile.
  it.studyUrl[1] = static_cast<char*>(nullptr);  // goes out as ""
  it.errorMessage = static_cast<char*>(nullptr);
  return it;
}

template <class Base, class Item, class ItemSeq>
char* RecordingExportOf<Base, Item, ItemSeq>::submit(const Dovrell::DicomExportRequest& request) {
  // Stores the address and not a copy, so it can be read only while the request passed in is still
  // alive.
  lastRequest = &request;
  record("submit", describeRequest(request));
  raiseIfAsked(request.user);
  if (asksNull(request.user)) return nullptr;
  // The caller frees the result with CORBA::string_free, so it has to come from string_dup.
  return CORBA::string_dup(("id:" + str(request.user)).c_str());
}

template <class Base, class Item, class ItemSeq>
char* RecordingExportOf<Base, Item, ItemSeq>::submitAnonymized(const Dovrell::DicomExportRequest& request,
                                                               const Calpeno::StringPairSeq& anonymization) {
  // Each pair starts with a comma and so continues the request's description: "a" with "b" adds
  // ",a=b". Without pairs nothing is added.
  std::string pairs;
  for (CORBA::ULong i = 0; i < anonymization.length(); ++i)
    pairs += "," + str(anonymization[i].first) + "=" + str(anonymization[i].second);
  record("submitAnonymized", describeRequest(request) + pairs);
  raiseIfAsked(request.user);
  if (asksNull(request.user)) return nullptr;
  // The prefix differs from the "id:" of submit(), so the answer shows which of the two operations
  // ran.
  return CORBA::string_dup(("anon:" + str(request.user)).c_str());
}

template <class Base, class Item, class ItemSeq>
Calpeno::StringSeq* RecordingExportOf<Base, Item, ItemSeq>::listRemoteConfigurations() {
  record("listRemoteConfigurations", "");
  // The _var deletes the sequence if an assignment below throws; _retn() then passes ownership to
  // the caller.
  Calpeno::StringSeq_var all = new Calpeno::StringSeq;
  all->length(2);
  all[0] = (name_ + "-one").c_str();
  all[1] = "two";
  return all._retn();
}

template <class Base, class Item, class ItemSeq>
ItemSeq* RecordingExportOf<Base, Item, ItemSeq>::listTasks(const Dovrell::ExportListFilter& filter) {
  record("listTasks", num(filter.type) + "," + num(filter.status) + "," + str(filter.user));
  raiseIfAsked(filter.user);
  if (asksNull(filter.user)) return nullptr;
  // As many tasks as the filter's status value, numbered from 1.
  ItemSeq* tasks = new ItemSeq;
  // The status enumeration's number is used as the count, so its first enumerator, 0, asks for an
  // empty list.
  tasks->length(filter.status);
  // Id and image count both follow the position: i = 2 gives "t3" with 3 images, 1 of them sent. A
  // lost or swapped task is therefore visible.
  for (CORBA::ULong i = 0; i < tasks->length(); ++i) (*tasks)[i] = item("t" + num(i + 1), i + 1);
  return tasks;
}

template <class Base, class Item, class ItemSeq>
Item* RecordingExportOf<Base, Item, ItemSeq>::getExportItem(const char* taskId) {
  record("getExportItem", str(taskId));
  raiseIfAsked(taskId);
  if (asksNull(taskId)) return nullptr;
  // Echoes the id that was asked for, with 10 images and 5 sent, as a heap copy that the caller
  // deletes.
  return new Item(item(str(taskId), 10));
}

// No task list is kept, so retry and remove record the id, raise if asked and change nothing that
// listTasks would show.
template <class Base, class Item, class ItemSeq>
void RecordingExportOf<Base, Item, ItemSeq>::retry(const char* taskId) {
  record("retry", str(taskId));
  raiseIfAsked(taskId);
}

template <class Base, class Item, class ItemSeq>
void RecordingExportOf<Base, Item, ItemSeq>::remove(const char* taskId) {
  record("remove", str(taskId));
  raiseIfAsked(taskId);
}

template <class Base, class Item, class ItemSeq>
void RecordingExportOf<Base, Item, ItemSeq>::Ping() {
  record("Ping", "");
}

// The template's bodies are in this source file, so other sources can link only against the
// instances named here. A further interface needs its own line, and an item type with the fields
// that item() sets.
template class RecordingExportOf<POA_Dovrell::DicomExport, Dovrell::ExportItem, Dovrell::ExportItemSeq>;
template class RecordingExportOf<POA_Dovrell::DicomExport2, Dovrell::ExportItem2, Dovrell::ExportItem2Seq>;

Calpeno::StringSeq* RecordingQuery::ListQRPAE_Descriptions() {
  recorder_.add("Query.ListQRPAE_Descriptions:");
  Calpeno::StringSeq_var all = new Calpeno::StringSeq;
  all->length(3);
  all[0] = "QR one";
  all[1] = static_cast<char*>(nullptr);  // goes out as ""
  all[2] = "QR three";
  return all._retn();
}

Sarnith::Composite* RecordingQuery::ListQRPAE_TitleDescriptions() {
  recorder_.add("Query.ListQRPAE_TitleDescriptions:");
  Sarnith::Composite_var titles = new Sarnith::Composite;
  titles->ID = "titles";
  titles->Elements.length(1);
  titles->Elements[0].Tag = 0x00080054;
  // The union's accessor sets the discriminator along with the value, so the element is complete.
  titles->Elements[0].Value.STValue("QRAE");
  return titles._retn();
}

Sarnith::Composite* RecordingQuery::QueryArchive(const Sarnith::Composite& query, const char* aeTitle,
                                                 const char* level, CORBA::Long maxResults,
                                                 CORBA::Boolean& truncated) {
  recorder_.add("Query.QueryArchive:" + describeComposite(query) + "," + str(aeTitle) + "," + str(level) + "," +
                num(maxResults));
  raiseIfAsked(aeTitle);
  if (asksNull(aeTitle)) return nullptr;
  // An odd limit reports truncation and an even one does not: 5 gives true, 10 gives false. A
  // caller can thus choose either value of the out argument.
  truncated = (maxResults % 2) != 0;
  Sarnith::Composite_var result = new Sarnith::Composite;
  // Shows in one text that three arguments arrived: query "q", title "AE" and level "L" give
  // "q@AE/L".
  result->ID = (str(query.ID) + "@" + str(aeTitle) + "/" + str(level)).c_str();
  // The query's elements, then one whose value the servant never set.
  const CORBA::ULong elements = query.Elements.length();
  // One slot more than the query has: with two elements the copies go to indexes 0 and 1, and
  // index 2 gets only a tag.
  result->Elements.length(elements + 1);
  for (CORBA::ULong i = 0; i < elements; ++i) result->Elements[i] = query.Elements[i];
  result->Elements[elements].Tag = 0x00080005;
  result->Children.length(query.Children.length());
  // Only the ids of the direct children come back; their elements and their own children are left
  // out.
  for (CORBA::ULong i = 0; i < query.Children.length(); ++i) result->Children[i].ID = query.Children[i].ID;
  return result._retn();
}

Sarnith::QueryID RecordingQuery::SubmitMoveQuery(const Sarnith::QueryItem& item) {
  recorder_.add("Query.SubmitMoveQuery:" + num(item.ID) + "," + num(item.State) + "," + num(item.RetryCount) + "," +
                dateTime(item.CreationDT) + "," + dateTime(item.ScheduleDT) + "," + num(item.Priority) + "," +
                str(item.QRPAE_Description) + "," + str(item.SCPAE_Description) + "," + str(item.QRPAE_Title) + "," +
                str(item.StudyUID) + "," + str(item.Description) + "," + str(item.Email) + "," +
                str(item.ErrorMessage) + "," + str(item.UserID) + "," + str(item.PatientID));
  // The description carries the request to raise. The result is a number, so there is no null case
  // here.
  raiseIfAsked(item.Description);
  // The offset proves that the id went both ways: 7 comes back as 1007.
  return item.ID + 1000;
}

Sarnith::QueryItemSeq* RecordingQuery::ListQueue(const char* user, CORBA::Boolean all) {
  recorder_.add("Query.ListQueue:" + str(user) + "," + num(all));
  raiseIfAsked(user);
  if (asksNull(user)) return nullptr;
  Sarnith::QueryItemSeq_var queue = new Sarnith::QueryItemSeq;
  // With all set there is a second item that differs from the first in id, state and priority, so
  // mixed-up entries are noticed.
  queue->length(all ? 2 : 1);
  for (CORBA::ULong i = 0; i < queue->length(); ++i) {
    queue[i].ID = static_cast<Sarnith::QueryID>(i + 1);
    queue[i].State = i ? Sarnith::DONE : Sarnith::ACTIVE;
    queue[i].Priority = i ? Sarnith::LOW : Sarnith::HIGH;  // an enumeration is not set by its constructor
    queue[i].UserID = user;
  }
  return queue._retn();
}

void RecordingQuery::RemoveQueryItem(Sarnith::QueryID id) {
  recorder_.add("Query.RemoveQueryItem:" + num(id));
  raiseForItem(id);
}

void RecordingQuery::ActivateQueryItem(Sarnith::QueryID id) {
  recorder_.add("Query.ActivateQueryItem:" + num(id));
  raiseForItem(id);
}

void RecordingQuery::ActivateAllErroredItems(const char* aeTitle) {
  recorder_.add("Query.ActivateAllErroredItems:" + str(aeTitle));
  raiseIfAsked(aeTitle);
}

void RecordingQuery::Ping() { recorder_.add("Query.Ping:"); }

namespace {

bool asksReplacement(const Interception::ServerRequestInfo& info) {
  for (const Interception::Parameter& p : info.arguments())
    if (describe(p.argument) == "string:replace") return true;
  return false;
}

}  // namespace

void ReplacingInterceptor::send_reply(Interception::ServerRequestInfo& info) {
  // Calls without the marker argument pass through unchanged and unrecorded.
  if (!asksReplacement(info)) return;
  recorder_.add(std::string("replace reply of ") + info.operation());
  // Throwing here replaces the finished reply. The status is COMPLETED_YES because the servant has
  // already run.
  throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_YES);
}

void ReplacingInterceptor::send_exception(Interception::ServerRequestInfo& info) {
  // Only user exceptions are replaced; a system exception goes out as it is, even when the marker
  // is present.
  if (!asksReplacement(info) || info.reply_status() != Interception::USER_EXCEPTION) return;
  // Recorded before the throw, which ends the method. The result is described as well, to show
  // what the interceptor sees there when the operation raised.
  recorder_.add(std::string("replace exception of ") + info.operation() + " result=" + describe(info.result()));
  throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_YES);
}

}  // namespace TestPeer
