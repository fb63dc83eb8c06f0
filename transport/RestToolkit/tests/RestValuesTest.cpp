/*
 * Checks the REST toolkit's value types and small helpers: statuses, exceptions, resources,
 * metadata, GUID text, the no-op streamer, the accessor factory and two response parsers. Each
 * test builds its own objects and inspects them in memory, and no test issues a request. A theme
 * running through several tests is what a copy keeps, clones or drops, since these objects may
 * hold pointers. Tests with many inputs walk a local table of cases, so a new input usually needs
 * just one more row. There is no fixture or shared variable, so the tests do not rely on running
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/RestToolkit/HttpRestAccessor.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/Internals/ResponseParsing.h"
#include "transport/RestToolkit/ResourceMetadata.h"
#include "transport/RestToolkit/RestException.h"
#include "transport/RestToolkit/RestStatus.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace {

using namespace Tolvane::Qen::Rest::Toolkit;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using Strings = std::vector<std::string>;

// Success depends on the numeric order of ERestStatusType: values from 0 up to and including
// StatusNotModified convert to true, and those above it up to StatusUndefined convert to false. A
// new enumerator therefore has to go on the correct side of StatusNotModified.
TEST(RestStatus, DefaultsAndSuccessRange) {
  RestStatus status;
  EXPECT_EQ(status.GetRestStatus(), StatusUndefined);
  EXPECT_EQ(status.GetOperationalContext(), ContextUnspecified);
  EXPECT_FALSE(status);
  for (int type = 0; type <= StatusUndefined; ++type) {
    // Casting the loop counter covers the whole range without naming each enumerator.
    RestStatus s(static_cast<ERestStatusType>(type), ContextCreate, "d");
    EXPECT_EQ(static_cast<bool>(s), type <= StatusNotModified) << type;
    EXPECT_TRUE(s == static_cast<ERestStatusType>(type));
  }
  // This constructor takes no status type, so the type stays at StatusUndefined while the text is
  // still stored.
  RestStatus undefined(ContextDelete, "text");
  EXPECT_TRUE(undefined == StatusUndefined);
  EXPECT_TRUE(undefined != StatusSuccess);
  EXPECT_EQ(undefined.GetDescription(), "text");
}

TEST(RestStatus, InnerExceptionsAreCopiedNeverShared) {
  RestStatus status(StatusFailed, ContextUpdate, "outer");
  // The exception passed here is a temporary that dies at the end of the statement, so the later
  // what() calls work only because the status keeps a copy of its own.
  status.SetInnerException(std::runtime_error("inner text"));
  RestStatus copy(status);
  ASSERT_NE(copy.GetInnerException(), nullptr);
  // Different addresses with the same text show that the copy constructor cloned the inner
  // exception, so neither status depends on the other's lifetime.
  EXPECT_NE(copy.GetInnerException(), status.GetInnerException());
  EXPECT_STREQ(copy.GetInnerException()->what(), "inner text");
  RestStatus assigned;
  assigned = status;
  status = status;  // self-assignment changes nothing
  // Replacing the source's exception after the assignment shows that the assigned status holds a
  // separate clone: it still reads "inner text".
  status.SetInnerException(std::logic_error("replaced"));
  EXPECT_STREQ(assigned.GetInnerException()->what(), "inner text");
  EXPECT_STREQ(status.GetInnerException()->what(), "replaced");
  EXPECT_EQ(RestStatus().GetInnerException(), nullptr);
}

TEST(RestStatus, AdditionalInformation) {
  RestStatus status;
  RestStatusHelper::SetAllowedOperations(status, {"GET"});
  // Despite its name, the helper appends: the second call leaves GET in place and adds PUT and
  // POST after it.
  RestStatusHelper::SetAllowedOperations(status, {"PUT", "POST"});
  EXPECT_EQ(RestStatusHelper::GetAllowedOperations(status), (Strings{"GET", "PUT", "POST"}));
  // Asking for a list that was never stored gives an empty one.
  EXPECT_TRUE(RestStatusHelper::GetSupportedRepresentations(status).empty());
  status.AddAdditionalInformation({{"a", {"1"}}, {"b", {"2"}}});
  // Adding under an existing key extends that key's list, so "a" goes from {1} to {1, 3}.
  status.AddAdditionalInformation("a", {"3"});
  EXPECT_EQ(status.GetAdditionalInformation("a"), (Strings{"1", "3"}));
  // Unlike the Add calls, this replaces the whole map. The allowed operations, "a" and "b" all go,
  // and "z" counts as one entry even though its list is empty.
  status.SetAdditionalInformation({{"z", {}}});
  EXPECT_EQ(status.GetAdditionalInformation().size(), 1u);
}

TEST(GuidGenerator, LowerCaseTextGuids) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    // The flag alternates between true and false, and both settings must give the same lower-case
    // 8-4-4-4-12 form.
    const std::string guid = GuidGenerator::GenerateGuid(i % 2 == 0);
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  // A set drops duplicates, so a size of 100 means that no GUID was repeated, across both flag
  // settings.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RestResource, CopiesDropMetadataAndStreamer) {
  // The resource is given plain pointers to these two locals, so they are declared first and
  // outlive it.
  ResourceMetadata metadata;
  NoOpResourceStreamer streamer;
  RestResource resource;
  resource.SetParsedUri(UriParser("http://h/r", false));
  resource.SetResourceRepresentation("a/b");
  resource.SetResourceVersion("v1");
  resource.SetResourceMetadata(&metadata);
  resource.SetResourceStreamer(&streamer);
  // The cast selects construction from the interface rather than the copy constructor. Both ways
  // must carry over the URI, representation and version, yet leave the metadata and streamer
  // pointers null.
  for (const RestResource& copy : {RestResource(resource), RestResource(static_cast<const IRestResource&>(resource))}) {
    EXPECT_EQ(copy.GetParsedUri().ToString(), "http://h/r");
    EXPECT_EQ(copy.GetResourceRepresentation(), "a/b");
    EXPECT_EQ(copy.GetResourceVersion(), "v1");
    EXPECT_EQ(copy.GetResourceMetadata(), nullptr);
    EXPECT_EQ(copy.GetResourceStreamer(), nullptr);
  }
}

TEST(ResourceMetadata, ValuesAndAcceptableRepresentations) {
  ResourceMetadata metadata;
  // With no accepted representations registered, nothing is acceptable; an empty list does not
  // mean "accept anything".
  EXPECT_FALSE(metadata.IsResourceRepresentationAcceptable("a/b"));
  metadata.AddAcceptedResourceRepresentation("Text/XML");
  // Duplicates are kept, so the list has two entries afterwards. Matching is by exact letter case,
  // which is why "text/xml" is refused below.
  metadata.AddAcceptedResourceRepresentation("Text/XML");
  EXPECT_EQ(metadata.GetAcceptedResourceRepresentations().size(), 2u);
  EXPECT_TRUE(metadata.IsResourceRepresentationAcceptable("Text/XML"));
  EXPECT_FALSE(metadata.IsResourceRepresentationAcceptable("text/xml"));
  metadata.AddSupportedVersion("v");
  metadata.SetLastModificationInUnixTime(42);
  metadata.SetByteRange("bytes=0-9");
  metadata.SetTransactionId("t");
  CacheOptions options;
  EXPECT_TRUE(options.GetValidateCachedData());
  EXPECT_FALSE(options.GetDoNotCache());
  options.SetDoNotCache(true);
  metadata.SetCacheOptions(options);
  // Through the cast the new object sees its source only as an IResourceMetadata, so each value
  // checked below has to survive that route, the nested cache options included.
  const ResourceMetadata copy(static_cast<const IResourceMetadata&>(metadata));
  EXPECT_EQ(copy.GetSupportedVersions(), Strings{"v"});
  EXPECT_EQ(copy.GetLastModificationInUnixTime(), 42);
  EXPECT_EQ(copy.GetByteRange(), "bytes=0-9");
  EXPECT_EQ(copy.GetTransactionId(), "t");
  EXPECT_TRUE(copy.GetCacheOptions().GetDoNotCache());
}

TEST(NoOpResourceStreamer, WritesFourZeroBytes) {
  NoOpResourceStreamer streamer;
  // Keeping this handle lets the test inspect the stream after the streamer has written through
  // the interface pointer.
  TSharedPtr<MemoryStream> stream(new MemoryStream());
  EXPECT_TRUE(streamer.WriteDataToStream(TSharedPtr<IStream>(stream), "x"));
  // An assertion rather than an expectation, because the memcmp below reads four bytes and must
  // not run on a shorter buffer.
  ASSERT_EQ(stream->GetLength(), 4);
  EXPECT_EQ(std::memcmp(stream->GetInternalStreamBuffer(), "\0\0\0\0", 4), 0);
  // Reading reports success even for an empty stream pointer, so the streamer must not dereference
  // it.
  EXPECT_TRUE(streamer.ReadDataFromStream(TSharedPtr<IStream>(), "x"));
  EXPECT_EQ(streamer.GetStreamSize("x"), 0);
  // The first offered representation wins, and an empty offer gives an empty string.
  EXPECT_EQ(streamer.GetPreferredToStreamRepresentation({"a", "b"}), "a");
  EXPECT_EQ(streamer.GetPreferredFromStreamRepresentation({}), "");
  // The list starts non-empty to show that the call neither clears it nor adds to it.
  Strings out{"kept"};
  streamer.GetSupportedToStreamRepresentations(out);
  EXPECT_EQ(out, Strings{"kept"});
}

TEST(RestException, TypesAndDescriptions) {
  struct Case {
    // A factory per row lets one table build different exception classes and hand them all back
    // through the base pointer.
    std::function<std::unique_ptr<RestException>()> make;
    ERestExceptionType type;
  } cases[] = {
      {[] { return std::unique_ptr<RestException>(new RestException(ContextCreate, "d")); }, ExceptionGeneric},
      {[] { return std::unique_ptr<RestException>(new NetworkException(ContextCreate, "d")); }, ExceptionNetwork},
      {[] { return std::unique_ptr<RestException>(new ResourceNotFoundException(ContextCreate, "d")); },
       ExceptionResourceNotFound},
      {[] { return std::unique_ptr<RestException>(new UnsupportedMediaTypeException(ContextCreate, "d")); },
       ExceptionUnsupportedMediaType},
      {[] { return std::unique_ptr<RestException>(new OperationTimedOutException(ContextCreate, "d")); },
       ExceptionOperationTimedOut},
      {[] { return std::unique_ptr<RestException>(new InternalServerErrorException(ContextCreate, "d")); },
       ExceptionInternalServerError},
      {[] { return std::unique_ptr<RestException>(new PreconditionFailedException(ContextCreate, "d")); },
       ExceptionPreconditionFailed},
      {[] { return std::unique_ptr<RestException>(new NotModifiedException(ContextCreate, "d")); },
       ExceptionNotModified},
      {[] { return std::unique_ptr<RestException>(new BadRequestException(ContextCreate, "d")); },
       ExceptionBadRequest},
      {[] { return std::unique_ptr<RestException>(new ResourceMovedPermanentlyException(ContextCreate, "d")); },
       ExceptionResourceMovedPermanently},
      {[] { return std::unique_ptr<RestException>(new ResourceConflictException(ContextCreate, "d")); },
       ExceptionResourceConflict},
      {[] { return std::unique_ptr<RestException>(new UnexpectedTransportProtocolStatusException(ContextCreate, "d")); },
       ExceptionUnexpectedTransportProtocolStatus},
      {[] { return std::unique_ptr<RestException>(new AuthorizationException(ContextCreate, "d")); },
       ExceptionAuthorization},
      {[] { return std::unique_ptr<RestException>(new InvalidUriException(ContextCreate, "d")); },
       ExceptionInvalidUri},
      {[] { return std::unique_ptr<RestException>(new OperationNotAllowedException(ContextCreate, "d")); },
       ExceptionOperationNotAllowed},
      {[] { return std::unique_ptr<RestException>(new SerializationException(ContextCreate, "d")); },
       ExceptionSerialization},
      {[] { return std::unique_ptr<RestException>(new DeserializationException(ContextCreate, "d")); },
       ExceptionDeserialization},
      {[] {
         // This class takes the allowed operations as an extra first argument, ahead of the
         // context and description.
         return std::unique_ptr<RestException>(new InvalidOperationOnResourceException("GET", ContextCreate, "d"));
       },
       ExceptionInvalidOperationOnResource},
  };
  for (const Case& c : cases) {
    std::unique_ptr<RestException> e = c.make();
    EXPECT_EQ(e->GetExceptionType(), c.type);
    EXPECT_STREQ(e->what(), "d");
    EXPECT_EQ(e->GetOperationalContext(), ContextCreate);
    // what() has to follow the description when it changes, not keep the text given at
    // construction.
    e->SetDescription("new text");
    EXPECT_STREQ(e->what(), "new text");
  }
}

TEST(RestException, DefaultsAndCopies) {
  RestException generic;
  EXPECT_EQ(generic.GetExceptionType(), ExceptionGeneric);
  NetworkException network;
  EXPECT_EQ(network.GetExceptionType(), ExceptionNetwork);
  EXPECT_EQ(network.GetNetworkProblemType(), 1);
  EXPECT_EQ(network.GetOperationalContext(), ContextUnspecified);
  EXPECT_STREQ(network.what(), "");

  UnsupportedMediaTypeException media(ContextUpdate, "m");
  media.SetSupportedRepresentations({"a", "b"});
  // Fields added by a subclass must survive copying as well as those of the base.
  UnsupportedMediaTypeException mediaCopy(media);
  EXPECT_EQ(mediaCopy.GetSupportedRepresentations(), (Strings{"a", "b"}));

  NetworkException source(ContextDelete, "net");
  source.SetInnerException(std::runtime_error("cause"));
  NetworkException target;
  // Assignment copies the description and context but clones the inner exception, as RestStatus
  // does.
  target = source;
  EXPECT_STREQ(target.what(), "net");
  EXPECT_EQ(target.GetOperationalContext(), ContextDelete);
  ASSERT_NE(target.GetInnerException(), nullptr);
  EXPECT_NE(target.GetInnerException(), source.GetInnerException());
  EXPECT_STREQ(target.GetInnerException()->what(), "cause");

  InvalidOperationOnResourceException invalid("GET,HEAD", ContextRetrieve, "no");
  InvalidOperationOnResourceException invalidCopy(invalid);
  EXPECT_EQ(invalidCopy.GetAllowedOperations(), "GET,HEAD");
  try {
    // Thrown as the derived class and caught by reference to the base, the exception is not sliced
    // and still reports its own type.
    throw ResourceNotFoundException(ContextRetrieve, "gone");
  } catch (const RestException& e) {
    EXPECT_EQ(e.GetExceptionType(), ExceptionResourceNotFound);
  }
}

TEST(RestAccessorFactory, AnyProtocolGivesTheHttpAccessor) {
  // The protocol text does not affect the choice: empty, "HTTP" and "ftp" all yield an
  // HttpRestAccessor with the same defaults.
  for (const char* protocol : {"", "HTTP", "ftp"}) {
    IRestAccessor* accessor = RestAccessorFactory::CreateRestAccessor(protocol, "");
    ASSERT_NE(dynamic_cast<HttpRestAccessor*>(accessor), nullptr);
    EXPECT_EQ(accessor->GetAccessorTimeOutInterval(), 60);
    EXPECT_TRUE(accessor->GetAddHostInformationToRequests());
    RestAccessorFactory::DestroyRestAccessor(accessor);
  }
  // Destroying a null accessor must be accepted.
  RestAccessorFactory::DestroyRestAccessor(nullptr);
}

// Items are taken after the colon, and each one counts only when a comma ends it: "Supported: a,b"
// gives just " a", while "Supported:a,b," gives both. Empty items are skipped and spaces are kept.
// Text without a colon still parses, to an empty list.
TEST(ResponseParsing, SupportedRepresentationLists) {
  struct {
    const char* body;
    bool parsed;
    Strings list;
  } cases[] = {
      {"Supported: a,b", true, {" a"}},
      {"Supported:a,b,", true, {"a", "b"}},
      {"no colon at all", true, {}},
      {"x:,,a,,", true, {"a"}},
      {"x: a , b ,", true, {" a ", " b "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    MemoryStream body;
    body.Write(reinterpret_cast<const unsigned char*>(c.body), std::strlen(c.body), 0,
               static_cast<int>(std::strlen(c.body)));
    Strings list;
    // The stream is not rewound after the write, so the parser must find the bytes wherever the
    // write left it.
    EXPECT_EQ(Internals::ParseSupportedRepresentations(&body, list), c.parsed);
    EXPECT_EQ(list, c.list);
  }
  Strings list;
  EXPECT_FALSE(Internals::ParseSupportedRepresentations(nullptr, list));
  // One byte over the limit is enough for the parser to refuse the body.
  MemoryStream large(static_cast<unsigned int>(Internals::MaxRepresentationListBytes + 1));
  EXPECT_FALSE(Internals::ParseSupportedRepresentations(&large, list));
}

// Accepts either a leading integer, with optional blanks and sign and with trailing text ignored,
// or one of the three HTTP date forms. Unknown months, day 32, overflowing numbers and other text
// all give 0, so a failure looks the same as the epoch itself.
TEST(ResponseParsing, LastModified) {
  struct {
    const char* text;
    // Seconds since the Unix epoch: 784111777 is 9075 days of 86400 seconds plus 31777 seconds for
    // 08:49:37.
    int64_t value;
  } cases[] = {
      {"1234567890", 1234567890},
      {"  -42abc", -42},
      {"+7", 7},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Mon, 14 Dec 2026 12:53:24 GMT", 1797252804},
      {"Sun, 06 Foo 1994 08:49:37 GMT", 0},
      {"Sun, 32 Nov 1994 08:49:37 GMT", 0},
      {"yesterday", 0},
      {"", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Internals::ReadLastModified(c.text), c.value) << c.text;
}

}  // namespace
