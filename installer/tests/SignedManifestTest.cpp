// The manifest and upgrade-rule readers: a table of small manifests, one
// case per rule of the format; documents that try to fetch or expand
// something; no manifest handed out after any failure.
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/TolvaneProductManager/SignedManifest.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"

namespace {

using Platform::HRESULT;

// Manifest binds this URI to the prefix app on the root element, which is what gives app:visible,
// app:platform and the like their namespace.
const std::string kApp = kApplicationNamespaceURI;

// It names no platform, execution level or deployed size, so cases built on it can also show the
// defaults for these.
const std::string kSources = R"(<sources><source href="pkg.zip" checksum="c1" packagesizeinbytes="12"/></sources>)";

// A manifest of a package of `type` with `body` inside the package element,
// then `after` (the Signature by default) at root level.
std::string Manifest(const std::string& type, const std::string& body,
                     const std::string& after = "<Signature>c2lnbmF0dXJl</Signature>",
                     const std::string& packageAttributes = R"(id="P1" vendor="Acme" product="Lens" version="1.2")") {
  // The arguments are pasted in unescaped, so they must already be valid XML. The type is added
  // after packageAttributes, which must not hold one as well: a repeated attribute is not well
  // formed. Cases that need createdon missing write their document by hand.
  return R"(<?xml version="1.0"?><manifest xmlns:app=")" + kApp + R"(" createdon="2026-01-02">)" +
         "<package " + packageAttributes + R"( type=")" + type + R"(">)" + body + "</package>" + after +
         "</manifest>";
}

std::string Registration(const std::string& attributes, const std::string& urls) {
  // The attributes and urls go in as they are, and the app prefix they use is declared only by
  // Manifest, so the result has to be placed inside one.
  return "<pluginregistration " + attributes + ">" + urls + "</pluginregistration>";
}

std::string UrlPath(const std::string& platform, const std::string& value) {
  return R"(<urlpath app:platform=")" + platform + R"(" app:value=")" + value + R"("/>)";
}

struct Case {
  const char* name;
  std::string document;
  HRESULT expected;
  // Left empty where failure is expected, since no manifest is there to look at; it runs only
  // after a successful read.
  std::function<void(const CPMSignedManifest&)> check;
};

const CPMPlugin& AsPlugin(const CPMSignedManifest& manifest) {
  // A wrong kind is recorded here first, then the cast of the reference throws std::bad_cast if
  // the object is no CPMPlugin. The result refers to the caller's manifest and must not outlive
  // it.
  EXPECT_EQ(manifest.kind, Plugin);
  return dynamic_cast<const CPMPlugin&>(manifest);
}

std::vector<Case> Cases() {
  using namespace ManifestResult;
  // Shared by an application case and a plugin case, which treat it differently. The two flags are
  // written as "1" and "true", so both spellings get read.
  const std::string pluginTag =
      "<plugintag><registration>" + Registration(R"(app:visible="1" app:enableAPI="true")", UrlPath("Any", "start.htm")) +
      R"(</registration><hostplatforms><hostplatform name="TVR" minversion="4.4"/></hostplatforms></plugintag>)";
  return {
      {"SignatureAfterPackage", Manifest("application", kSources), kOk,
       [](const CPMSignedManifest& m) {
         EXPECT_EQ(m.kind, Application);
         EXPECT_EQ(m.signature, "c2lnbmF0dXJl");
         EXPECT_EQ(m.createdOn, "2026-01-02");
         EXPECT_EQ(m.id, "P1");
         EXPECT_EQ(m.vendor, "Acme");
         EXPECT_EQ(m.product, "Lens");
         EXPECT_EQ(m.version, "1.2");
         EXPECT_EQ(m.type, "application");
         // The package element is kept as text with its children: both its start tag and the href
         // of the source inside it can be found there.
         EXPECT_NE(m.packageXml.find("<package "), std::string::npos);
         EXPECT_NE(m.packageXml.find("pkg.zip"), std::string::npos);
       }},
      {"SignatureInLowerCase", Manifest("application", kSources, "<signature> s </signature>"), kOk,
       [](const CPMSignedManifest& m) { EXPECT_EQ(m.signature, "s"); }},
      {"SignatureInCapitalsIsSkipped", Manifest("application", kSources, "<SIGNATURE>s</SIGNATURE>"), kFail, {}},
      {"EmptySignatureIsNone", Manifest("application", kSources, "<Signature>  </Signature>"), kFail, {}},
      {"NoSignature", Manifest("application", kSources, ""), kFail, {}},
      {"TwoSignatures", Manifest("application", kSources, "<Signature>a</Signature><signature>b</signature>"), kFail,
       {}},
      {"SignatureBeforePackage",
       R"(<m createdon="1"><Signature>s</Signature><package id="i" vendor="v" product="p" version="1" type="language"/></m>)",
       kOk, [](const CPMSignedManifest& m) {
         // The signature may come before the package, and a package element without any content is
         // enough for a language.
         EXPECT_EQ(m.kind, Language);
         EXPECT_EQ(m.signature, "s");
       }},
      {"PackageTypeIgnoresCase", Manifest("Plugin", kSources), kOk,
       [](const CPMSignedManifest& m) {
         // Only the choice of kind ignores case; the type text stays "Plugin" as written. Without
         // a pluginregistration both flags remain false.
         EXPECT_EQ(AsPlugin(m).type, "Plugin");
         EXPECT_FALSE(AsPlugin(m).visible);
         EXPECT_FALSE(AsPlugin(m).enableAPI);
       }},
      {"UnknownPackageType", Manifest("driver", kSources), kFail, {}},
      {"ElementNamesKeepTheirCase",
       R"(<m createdon="1"><Package id="i" vendor="v" product="p" version="1" type="plugin"/><Signature>s</Signature></m>)",
       kFail, {}},
      {"TwoPackages",
       Manifest("application", "", "<package id=\"i\" vendor=\"v\" product=\"p\" version=\"1\" type=\"plugin\"/>"
                                   "<Signature>s</Signature>"),
       kFail, {}},
      {"MissingCreatedOn",
       R"(<m><package id="i" vendor="v" product="p" version="1" type="plugin"/><Signature>s</Signature></m>)", kFail, {}},
      {"MissingPackageId", Manifest("application", "", "<Signature>s</Signature>", R"(vendor="v" product="p" version="1")"),
       kFail, {}},
      {"TextsOfThePackage",
       Manifest("language", "<name> Lens </name><description>Measures</description><productgroup>G</productgroup>"
                            "<website>https://example.invalid/</website><other>x</other>"),
       kOk, [](const CPMSignedManifest& m) {
         // The name is trimmed, from " Lens " to "Lens".
         EXPECT_EQ(m.name, "Lens");
         EXPECT_EQ(m.description, "Measures");
         EXPECT_EQ(m.productgroup, "G");
         EXPECT_EQ(m.website, "https://example.invalid/");
         // The package's text is joined from its children and trimmed only at the outer ends, so
         // the blank after "Lens" survives. The unknown element other still adds its "x".
         EXPECT_EQ(m.packageText, "Lens MeasuresGhttps://example.invalid/x");
       }},
      {"SourceDefaults", Manifest("application", kSources), kOk,
       [](const CPMSignedManifest& m) {
         // The source gives only href, checksum and package size; the remaining fields checked
         // here fall back to defaults, and the missing size to 0.
         ASSERT_EQ(m.sources.size(), 1u);
         EXPECT_EQ(m.sources[0].platform, "Any");
         EXPECT_EQ(m.sources[0].executionlevel, "LUA");
         EXPECT_EQ(m.sources[0].packagesizeinbytes, 12);
         EXPECT_EQ(m.sources[0].deployedsizeinbytes, 0);
       }},
      {"SourceSizesReadAsAtolDoes",
       Manifest("application",
                R"(<sources><source href="a" checksum="c" packagesizeinbytes=" 42kB" deployedsizeinbytes="-7"/>)"
                R"(<source href="b" checksum="c" packagesizeinbytes="99999999999999999999" platform="32-bitOS" )"
                R"(executionlevel="admin" param="q"/></sources>)"),
       kOk, [](const CPMSignedManifest& m) {
         ASSERT_EQ(m.sources.size(), 2u);
         // Leading blanks are skipped and reading stops at the first character that is no digit,
         // so " 42kB" gives 42. A negative size such as -7 is kept and is no failure.
         EXPECT_EQ(m.sources[0].packagesizeinbytes, 42);
         EXPECT_EQ(m.sources[0].deployedsizeinbytes, -7);
         // The twenty-digit number is held at the largest int32 and does not wrap.
         EXPECT_EQ(m.sources[1].packagesizeinbytes, INT32_MAX);
         EXPECT_EQ(m.sources[1].platform, "32-bitOS");
         EXPECT_EQ(m.sources[1].executionlevel, "admin");
         EXPECT_EQ(m.sources[1].param, "q");
       }},
      {"SourceWithoutChecksum",
       Manifest("application", R"(<sources><source href="a" packagesizeinbytes="1"/></sources>)"), kFail, {}},
      {"ActionWithModeNeedsNoExecutable",
       Manifest("application", R"(<actions><action type="install" mode="msi" executable="ignored"/>)"
                               R"(<action type="run" executable="setup" param="-q" value="v"/></actions>)"),
       kOk, [](const CPMSignedManifest& m) {
         ASSERT_EQ(m.actions.size(), 2u);
         // Once a mode is given the executable is not taken over: "ignored" leaves an empty
         // string. The second action has no mode, so its executable is required and read.
         EXPECT_EQ(m.actions[0].mode, "msi");
         EXPECT_EQ(m.actions[0].executable, "");
         EXPECT_EQ(m.actions[1].executable, "setup");
         EXPECT_EQ(m.actions[1].param, "-q");
         EXPECT_EQ(m.actions[1].value, "v");
       }},
      {"ActionWithoutModeNeedsExecutable", Manifest("application", R"(<actions><action type="run"/></actions>)"), kFail,
       {}},
      {"DependencyWithMinVersionOnly",
       Manifest("application", R"(<dependencies><dependency vendor="A" product="B" minversion="2"/></dependencies>)"),
       kOk, [](const CPMSignedManifest& m) {
         // One of the version attributes is enough. The case after this one gives only a blank
         // version, which counts as none and fails.
         ASSERT_EQ(m.dependencies.size(), 1u);
         EXPECT_EQ(m.dependencies[0].minversion, "2");
       }},
      {"DependencyWithoutAnyVersion",
       Manifest("application", R"(<dependencies><dependency vendor="A" product="B" version=" "/></dependencies>)"),
       kFail, {}},
      {"PlugintagEndsAnApplicationPackage",
       Manifest("application", pluginTag + R"(<actions><action type="run"/></actions><name>late</name>)"), kOk,
       [](const CPMSignedManifest& m) {
         // Nothing after the plugintag is read in an application package. The action there has
         // neither mode nor executable and would otherwise make the manifest fail, as in
         // ActionWithoutModeNeedsExecutable.
         EXPECT_TRUE(m.actions.empty());
         EXPECT_EQ(m.name, "");
       }},
      {"PluginRegistrationAndHostPlatforms", Manifest("plugin", kSources + pluginTag + "<name>after</name>"), kOk,
       [](const CPMSignedManifest& m) {
         const CPMPlugin& p = AsPlugin(m);
         EXPECT_TRUE(p.visible);
         EXPECT_TRUE(p.enableAPI);
         ASSERT_EQ(p.urlPaths.size(), 1u);
         EXPECT_EQ(p.urlPaths[0].platform, "Any");
         EXPECT_EQ(p.urlPaths[0].value, "start.htm");
         ASSERT_EQ(p.hostPlatforms.size(), 1u);
         EXPECT_EQ(p.hostPlatforms[0].name, "TVR");
         EXPECT_EQ(p.hostPlatforms[0].minversion, "4.4");
         // In a plugin package reading goes on past the plugintag, so the name behind it is found.
         EXPECT_EQ(p.name, "after");
       }},
      {"LastPluginRegistrationWins",
       Manifest("plugin", "<plugintag><registration>" +
                              Registration(R"(app:visible="1" app:enableAPI="1")",
                                           UrlPath("Any", "a") + UrlPath("64-bitOS", "b")) +
                              Registration(R"(app:visible="0")", UrlPath("Any", "c")) + "</registration></plugintag>"),
       kOk, [](const CPMSignedManifest& m) {
         // The second registration replaces the first as a whole and is not merged with it:
         // enableAPI, absent from the second, is false again, and the url paths "a" and "b" give
         // way to "c".
         const CPMPlugin& p = AsPlugin(m);
         EXPECT_FALSE(p.visible);
         EXPECT_FALSE(p.enableAPI);
         ASSERT_EQ(p.urlPaths.size(), 1u);
         EXPECT_EQ(p.urlPaths[0].value, "c");
       }},
      {"RegistrationAttributesNeedTheNamespace",
       Manifest("plugin", "<plugintag><registration>" + Registration(R"(visible="1")", "") +
                              "</registration></plugintag>"),
       kOk, [](const CPMSignedManifest& m) { EXPECT_FALSE(AsPlugin(m).visible); }},
      {"UrlPathWithoutNamespacedValue",
       Manifest("plugin", "<plugintag><registration>" +
                              Registration("", R"(<urlpath app:platform="Any" value="x"/>)") +
                              "</registration></plugintag>"),
       kFail, {}},
      {"HostPlatformWithoutVersions",
       Manifest("plugin", R"(<plugintag><hostplatforms><hostplatform name="TVE"/></hostplatforms></plugintag>)"),
       kFail, {}},
      {"RootDependenciesFollowThePackages",
       Manifest("application", R"(<dependencies><dependency vendor="A" product="B" version="1"/></dependencies>)",
                R"(<dependencies><d product="P" vendor="V" version="" minversion="1" maxversion="2"/></dependencies>)"
                "<Signature>s</Signature>"),
       kOk, [](const CPMSignedManifest& m) {
         // Dependencies at root level are appended behind the package's own. Their element name
         // does not matter, as the d here shows.
         ASSERT_EQ(m.dependencies.size(), 2u);
         EXPECT_EQ(m.dependencies[0].vendor, "A");
         EXPECT_EQ(m.dependencies[1].vendor, "V");
         // At root level the attributes must be present but may be empty, like version here. The
         // next case leaves out maxversion and fails.
         EXPECT_EQ(m.dependencies[1].maxversion, "2");
       }},
      {"RootDependencyLackingAnAttribute",
       Manifest("application", "", R"(<dependencies><d product="P" vendor="V" version="1" minversion="1"/>)"
                                   "</dependencies><Signature>s</Signature>"),
       kFail, {}},
      {"RootDependenciesHoldOnlyElements",
       Manifest("application", "", "<dependencies><!-- none --></dependencies><Signature>s</Signature>"), kFail, {}},
      {"NotWellFormed", "<m createdon=\"1\"><package>", kParseFailed, {}},
      {"Empty", "", kParseFailed, {}},
  };
}

TEST(SignedManifest, EdgeCasesOfTheFormat) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Starting with an application object gives a failed read something to clear and makes a
    // successful read of another kind replace it.
    std::unique_ptr<CPMSignedManifest> manifest = std::make_unique<CPMApplication>();
    EXPECT_EQ(ReadSignedManifestFromText(c.document, manifest), c.expected);
    if (c.expected != ManifestResult::kOk) {
      EXPECT_EQ(manifest, nullptr);  // nothing partial, nothing left from before
      continue;
    }
    // Fatal, since the check dereferences the pointer; a null here ends the whole test.
    ASSERT_NE(manifest, nullptr);
    // An ASSERT that fails inside a check returns from that lambda only, so the remaining cases
    // still run.
    if (c.check) c.check(*manifest);
  }
}

TEST(SignedManifest, BooleansAreOneOrTrueInAnyCase) {
  // Surrounding blanks and case are ignored, but the whole word has to match: "11" starts with a 1
  // and is still false.
  const std::pair<const char*, bool> values[] = {{"TRUE", true}, {"1", true},  {" true ", true}, {"yes", false},
                                                  {"0", false},   {"", false}, {"11", false}};
  for (const auto& [text, expected] : values) {
    SCOPED_TRACE(text);
    std::unique_ptr<CPMSignedManifest> manifest;
    // The same text goes into both attributes, so each row tests both flags.
    const std::string attributes = std::string("app:visible=\"") + text + "\" app:enableAPI=\"" + text + "\"";
    // An unknown word such as "yes" is read as false and does not make the manifest fail.
    ASSERT_EQ(ReadSignedManifestFromText(
                  Manifest("plugin", "<plugintag><registration>" + Registration(attributes, "") +
                                         "</registration></plugintag>"),
                  manifest),
              ManifestResult::kOk);
    EXPECT_EQ(AsPlugin(*manifest).visible, expected);
    EXPECT_EQ(AsPlugin(*manifest).enableAPI, expected);
  }
}

TEST(SignedManifest, ReadsLocalFilesOnly) {
  TestSupport::TempFolder folder;
  const std::string file = folder.Write("m.xml", Manifest("plugin", kSources));
  std::unique_ptr<CPMSignedManifest> manifest;
  // This success fills the pointer, so the first refused location below has a manifest to clear;
  // the later ones check that it stays null.
  ASSERT_EQ(ReadSignedManifest(file, manifest), ManifestResult::kOk);
  EXPECT_EQ(manifest->kind, Plugin);

  // A pipe would never end: it is refused like a folder, not waited on.
  const std::string pipe = folder / "pipe.xml";
  // No process ever opens the pipe for writing, so a plain blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& location : {std::string("file://") + file, std::string("http://127.0.0.1:1/m.xml"),
                                      folder / "missing.xml", folder.path(), pipe, std::string()}) {
    SCOPED_TRACE(location);
    EXPECT_EQ(ReadSignedManifest(location, manifest), ManifestResult::kParseFailed);
    EXPECT_EQ(manifest, nullptr);
  }
}

// A document type with an external DTD on a loopback listener, external
// entities (a file, the listener), an internal one and attribute defaults:
// read with no connection made, no file pulled in, no entity expanded and no
// default taken. Nested entities that would grow without bound are refused.
TEST(SignedManifest, DocumentTypesAreNeitherFetchedNorExpanded) {
  TestSupport::TempFolder folder;
  const std::string secret = folder.Write("secret.txt", "TOP-SECRET");
  // Opened before the document is built, because its port is part of the URLs. The test never
  // accepts a connection, so one made by the parser would stay pending and be seen by the poll
  // below.
  TestSupport::LoopbackListener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port());
  // The references sit in element texts, in an attribute and in the signature, so an expansion
  // would show in a field checked below. The source from kSources has no platform, which leaves
  // room for the DTD's default to show.
  const std::string document =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE manifest SYSTEM \"" + url + "/manifest.dtd\" [\n"
      "<!ENTITY file SYSTEM \"file://" + secret + "\">\n<!ENTITY remote SYSTEM \"" + url + "/e.xml\">\n"
      "<!ENTITY inner \"INNER\">\n<!ATTLIST source platform CDATA \"32-bitOS\">\n"
      "<!ATTLIST package vendor CDATA \"fromdtd\">\n]>\n"
      "<manifest createdon=\"1\"><package id=\"x&inner;y\" product=\"p\" version=\"1\" type=\"plugin\" "
      "vendor=\"v\"><name>a&file;b</name><description>&remote;</description><website>&inner;</website>" +
      kSources + "</package><Signature>s&inner;</Signature></manifest>";
  std::unique_ptr<CPMSignedManifest> manifest;
  // The document is accepted, not refused: references are dropped and the text around them is
  // kept, so "a&file;b" becomes "ab" and "x&inner;y" becomes "xy".
  ASSERT_EQ(ReadSignedManifestFromText(document, manifest), ManifestResult::kOk);
  EXPECT_EQ(manifest->name, "ab");
  EXPECT_EQ(manifest->description, "");
  EXPECT_EQ(manifest->website, "");
  EXPECT_EQ(manifest->id, "xy");
  EXPECT_EQ(manifest->signature, "s");
  EXPECT_EQ(manifest->sources.at(0).platform, "Any");  // no default from the DTD
  // The stored package text is checked as well, since it is kept apart from the parsed fields and
  // could hold expanded text on its own.
  EXPECT_EQ(manifest->packageXml.find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(manifest->packageXml.find("INNER"), std::string::npos);
  // A listening socket becomes readable when a connection is waiting. With a timeout of 0 poll
  // returns at once, and the result 0 means that none is.
  pollfd pending{listener.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the parser connected to " << url;

  // The same package without a vendor: a DTD default does not stand in.
  std::string noVendor = document;
  // The 11 is the length of the text searched for, with its leading blank. The DTD's own mention
  // of vendor is followed by CDATA and does not match, so only the package's attribute goes.
  noVendor.replace(noVendor.find(" vendor=\"v\""), 11, "");
  // The document is still well formed, hence kFail for the missing attribute and not kParseFailed.
  EXPECT_EQ(ReadSignedManifestFromText(noVendor, manifest), ManifestResult::kFail);

  // Each further entity refers ten times to the one before: l1 stands for 10 copies of l0, l2 for
  // 100, and l9 for 10 to the power of 9, about five billion characters from a text of a few
  // hundred.
  std::string laughs = R"(<!ENTITY l0 "LAUGH">)";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  // Filled again, so that the null check at the end proves the refusal cleared it.
  manifest = std::make_unique<CPMApplication>();
  const std::string body = Manifest("plugin", "<name>&l9;</name>", "<Signature>&l9;</Signature>");
  // An XML declaration may stand only at the very start of a document, so the body is cut just
  // behind its "?>" and the document type takes its place. The references alone were dropped
  // above; this nesting makes the parse itself fail.
  EXPECT_EQ(ReadSignedManifestFromText("<!DOCTYPE manifest [" + laughs + "]>" + body.substr(body.find("?>") + 2),
                                       manifest),
            ManifestResult::kParseFailed);
  EXPECT_EQ(manifest, nullptr);
}

TEST(UpgradeRules, ReadInDocumentOrder) {
  std::vector<UpgradeRule> rules(1);  // appended to what is there
  // Only upgrade elements count, so skip adds no rule. Both versions are optional, and a mandatory
  // of "no" is simply false.
  ASSERT_EQ(ReadUpgradeRules(R"(<rules><upgrade mandatory="TRUE" minversion="1.0" maxversion=" 2.0 "/>)"
                             R"(<skip mandatory="1"/><upgrade mandatory="no"/></rules>)",
                             rules),
            ManifestResult::kOk);
  // One rule that was there before plus two read, so the first one from the text is at index 1.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules[1].mandatory);
  EXPECT_EQ(rules[1].minversion, "1.0");
  EXPECT_EQ(rules[1].maxversion, "2.0");
  EXPECT_FALSE(rules[2].mandatory);
  EXPECT_EQ(rules[2].maxversion, "");
}

TEST(UpgradeRules, FailuresKeepWhatWasRead) {
  std::vector<UpgradeRule> rules;
  // The second upgrade has no mandatory attribute, which stops the reading: the first rule stays
  // in the list and the third, though complete, is not added.
  EXPECT_EQ(ReadUpgradeRules(R"(<r><upgrade mandatory="1"/><upgrade minversion="2"/><upgrade mandatory="1"/></r>)",
                             rules),
            ManifestResult::kFail);
  EXPECT_EQ(rules.size(), 1u);
  // Neither an unclosed element nor an empty text touches the list, so the rule from the first
  // call is still its only entry.
  EXPECT_EQ(ReadUpgradeRules("<r>", rules), ManifestResult::kParseFailed);
  EXPECT_EQ(ReadUpgradeRules("", rules), ManifestResult::kParseFailed);
  EXPECT_EQ(rules.size(), 1u);
}

TEST(VersionKey, MakeAndSplit) {
  // The key ends in a slash even when the version is empty. An empty vendor or product gives no
  // key at all, only an empty string.
  EXPECT_EQ(MakeVersionKey("Acme", "Lens", "1.2"), "Acme/Lens/1.2/");
  EXPECT_EQ(MakeVersionKey("Acme", "Lens", ""), "Acme/Lens//");
  EXPECT_EQ(MakeVersionKey("", "Lens", "1"), "");
  EXPECT_EQ(MakeVersionKey("Acme", "", "1"), "");
  // Empty parts are skipped, not returned, so the "b" of "a//b" moves up into the second place.
  // Parts beyond the third are dropped, as "d" is here.
  struct {
    const char* key;
    const char* first;
    const char* second;
    const char* third;
  } splits[] = {{"a//b", "a", "b", ""}, {"//a/b/c/d/", "a", "b", "c"}, {"", "", "", ""}, {"Acme/Lens/1.2/", "Acme", "Lens", "1.2"}};
  for (const auto& s : splits) {
    // Filled beforehand, so that a part the key lacks must be set to empty and not just left
    // alone.
    std::string first = "x", second = "x", third = "x";
    SplitVersionKey(s.key, first, second, third);
    EXPECT_EQ(first, s.first) << s.key;
    EXPECT_EQ(second, s.second) << s.key;
    EXPECT_EQ(third, s.third) << s.key;
  }
}

TEST(SignedManifest, KindsAndClear) {
  // The kind is found regardless of case but only as a whole word: "plugins" gives null.
  EXPECT_EQ(CreateManifestOfKind("LANGUAGE")->GetNamespaceURI(), kLanguageNamespaceURI);
  EXPECT_EQ(CreateManifestOfKind("plugin")->kind, Plugin);
  EXPECT_EQ(CreateManifestOfKind("application")->GetResponsePrefix(), "kvx");
  EXPECT_EQ(CreateManifestOfKind("plugins"), nullptr);
  // Clear is partial: vendor and sources are emptied while createdOn and name keep their values,
  // so a reused object still carries those two. The fields are filled first to make the difference
  // visible.
  CPMApplication manifest;
  manifest.createdOn = "c";
  manifest.vendor = "v";
  manifest.name = "n";
  manifest.sources.resize(2);
  manifest.Clear();
  EXPECT_EQ(manifest.createdOn, "c");
  EXPECT_EQ(manifest.vendor, "");
  EXPECT_EQ(manifest.name, "n");
  EXPECT_TRUE(manifest.sources.empty());
}

}  // namespace
