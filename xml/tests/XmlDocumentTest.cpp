/*
 * Exercises XmlDocument and XmlNode through parsing, XPath selection, tree building, saving,
 * schema validation and error reporting. Most tests parse a short literal, pick nodes from it and
 * compare their text as std::string. XmlNode and XmlDocument are handles: copies refer to the same
 * underlying tree, and a node keeps that tree alive. Failures come in two forms that the tests
 * keep apart: a load that fails returns false, logs a reason and leaves the document empty, while
 * a misused node or a bad XPath raises DomError. LogCapture has to exist before the call whose log
 * text is examined.
 */
#include <gtest/gtest.h>

#include "platform/testing/LogCapture.h"

#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "xml/MSXml/XmlDocument.h"
#include "platform/testing/TestKit.h"

using XmlException::DomError;

namespace {

// Copies by length rather than up to the first zero byte, and gives gtest a type it can compare
// and print.
std::string Str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

// The shared temporary folder under the names these tests use.
class TempDir : public TestSupport::TempFolder {
 public:
  // Only builds the path and creates nothing, which suits output files, FIFOs and files meant to
  // be missing.
  std::string File(const std::string& name) const { return *this / name; }
};

// Elements 1 and 3 are children of the root, 2 lies a level deeper, and the text of 3 is split by
// an inner element. This lets a test tell child from descendant selection, and whole text from
// first text.
const char* const Catalogue =
    "<a><b id=\"1\">one</b><c><b id=\"2\">two</b></c><b id=\"3\">th<i>re</i>e</b></a>";

XmlDocument Loaded(const char* text) {
  // A non-void function cannot use ASSERT_TRUE, so a failed parse is recorded and the caller goes
  // on with an empty document.
  XmlDocument doc;
  EXPECT_TRUE(doc.LoadXml(text));
  return doc;
}

}  // namespace

TEST(XmlNode, NullNodeAnswersEmptyAndNeverRaises) {
  XmlDocument empty;
  XmlNode null = empty.GetDocElementNode();
  ASSERT_TRUE(null.IsNULL());
  EXPECT_EQ(Str(null.Name()), "");
  EXPECT_EQ(Str(null.Value()), "");
  EXPECT_EQ(Str(null.InnerText()), "");
  EXPECT_EQ(Str(null.OuterXml()), "");
  EXPECT_EQ(Str(null.InnerXml()), "");
  EXPECT_EQ(Str(null.GetAttribute("x")), "");
  EXPECT_TRUE(null.SelectNode("//a").IsNULL());
  EXPECT_TRUE(null.ParentNode().IsNULL());
  XmlNode other = Loaded("<r/>").GetDocElementNode();
  EXPECT_TRUE(null.AppendChild(other).IsNULL());
  EXPECT_TRUE(null.AddAttribute(other).IsNULL());
  // Starting with one entry shows that the two list calls on a null node neither add to the list
  // nor clear it.
  std::vector<XmlNode> nodes(1, other);
  null.SelectNodes("//r", nodes);
  null.GetChildNodes(nodes);
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_EQ(Str(empty.ToString()), "");
}

TEST(XmlNode, XPathSelections) {
  XmlDocument doc = Loaded(Catalogue);
  std::vector<XmlNode> nodes;
  doc.SelectNodes("//a/b", nodes);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(Str(nodes[0].GetAttribute("id")), "1");
  EXPECT_EQ(Str(nodes[1].GetAttribute("id")), "3");
  doc.SelectNodes("//b", nodes);  // appended after what was there
  // Two entries from the first call plus three from this one. The new ones start at index 2 in
  // document order, so index 3 is the second b of the document, the one inside c.
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(Str(nodes[3].InnerText()), "two");

  XmlNode c = doc.SelectNode("//c");
  EXPECT_EQ(Str(c.SelectNode("b").InnerText()), "two");  // relative to the node
  EXPECT_TRUE(c.SelectNode("missing").IsNULL());
  EXPECT_EQ(Str(doc.SelectNode("//b[@id='3']").InnerText()), "three");
  EXPECT_EQ(Str(doc.SelectNode("//@id").Value()), "1");
  EXPECT_EQ(Str(doc.GetElementByTagName("a").Name()), "a");
  EXPECT_TRUE(doc.GetElementByTagName("b").IsNULL());  // a bare name only finds the root
  EXPECT_TRUE(doc.GetElementByTagName(nullptr).IsNULL());

  // The first and last are syntax errors. The middle one is valid XPath but yields a number
  // instead of nodes, and is refused in the same way.
  for (const char* bad : {"//a[", "count(//b)", "///"}) {
    try {
      doc.SelectNode(bad);
      ADD_FAILURE() << bad;
    } catch (const DomError& error) {
      EXPECT_EQ(error.Error(), DomError::Fail) << bad;
      EXPECT_NE(std::string(error.what()), "") << bad;
    }
  }
  std::vector<XmlNode> untouched;
  EXPECT_THROW(doc.SelectNodes("//a[", untouched), XmlException::XmlExceptionBase);
}

TEST(XmlNode, NamesValuesTextAndXml) {
  XmlDocument doc = Loaded("<!--c--><a x=\"1\">t<b>u&amp;v</b><![CDATA[w<]]><?p d?></a>");
  // GetDocElementNode hands back the first child of the document, which here is the comment before
  // the root. Code that needs the root element should use RootElement or an XPath.
  XmlNode comment = doc.GetDocElementNode();
  EXPECT_EQ(Str(comment.Name()), "#comment");
  EXPECT_EQ(Str(comment.Value()), "c");
  XmlNode a = doc.SelectNode("/a");
  EXPECT_EQ(Str(a.Name()), "a");
  EXPECT_EQ(Str(a.Value()), "");  // elements have no value, even with text
  // Joins "t", the decoded "u&v" and the CDATA content "w<"; the processing instruction adds
  // nothing.
  EXPECT_EQ(Str(a.InnerText()), "tu&vw<");
  EXPECT_EQ(Str(a.OuterXml()), "<a x=\"1\">t<b>u&amp;v</b><![CDATA[w<]]><?p d?></a>");
  EXPECT_EQ(Str(a.InnerXml()), "t<b>u&amp;v</b><![CDATA[w<]]><?p d?>");
  EXPECT_EQ(Str(doc.SelectNode("/a/b").InnerXml()), "u&amp;v");
  EXPECT_EQ(Str(Loaded("<e/>").SelectNode("/e").InnerXml()), "");

  std::vector<XmlNode> children;
  a.GetChildNodes(children);
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(Str(children[0].Name()), "#text");
  EXPECT_EQ(Str(children[0].Value()), "t");
  EXPECT_EQ(Str(children[2].Name()), "#cdata-section");
  EXPECT_EQ(Str(children[3].Name()), "p");
  EXPECT_EQ(Str(children[3].Value()), "d");
  a.GetChildNodes(children);
  EXPECT_EQ(children.size(), 8u);  // never cleared: every child twice

  XmlNode attribute = doc.SelectNode("/a/@x");
  EXPECT_EQ(Str(attribute.Name()), "x");
  EXPECT_EQ(Str(attribute.Value()), "1");
  EXPECT_EQ(Str(attribute.OuterXml()), "x=\"1\"");
  // An attribute reports no parent even though it belongs to an element, so it can't be used to
  // walk back up the tree.
  EXPECT_TRUE(attribute.ParentNode().IsNULL());

  EXPECT_EQ(Str(doc.Name()), "#document");
  EXPECT_EQ(Str(doc.ToString()), Str(doc.OuterXml()));
  EXPECT_EQ(Str(a.ParentNode().Name()), "#document");
  EXPECT_TRUE(doc.ParentNode().IsNULL());
}

TEST(XmlNode, AttributesOfElementsOnly) {
  XmlDocument doc = Loaded("<a xmlns:p=\"urn:p\" p:q=\"Q\" r=\"R\">text</a>");
  XmlNode a = doc.SelectNode("/a");
  EXPECT_EQ(Str(a.GetAttribute("r")), "R");
  EXPECT_EQ(Str(a.GetAttribute("p:q")), "Q");
  EXPECT_EQ(Str(a.GetAttribute("xmlns:p")), "urn:p");
  EXPECT_EQ(Str(a.GetAttribute("missing")), "");
  // A text node is a real node that cannot carry attributes, so asking it for one raises an error.
  // A null node answers the same question with an empty string.
  XmlNode text = a.SelectNode("text()");
  try {
    text.GetAttribute("r");
    ADD_FAILURE();
  } catch (const DomError& error) {
    EXPECT_EQ(error.Error(), DomError::Pointer);
    EXPECT_EQ(error.Error(), static_cast<int32_t>(0x80004003));
    EXPECT_STREQ(error.what(), "Invalid pointer");
  }
  XmlNode attribute = doc.CreateAttribute("n", "v");
  EXPECT_THROW(text.AddAttribute(attribute), DomError);
  EXPECT_THROW(doc.GetAttribute("r"), DomError);
}

TEST(XmlNode, CopiesShareTheNode) {
  XmlDocument doc = Loaded("<root/>");
  XmlNode root = doc.GetDocElementNode();
  XmlNode copy(root);
  // Begins as a null handle, so the assignment below has to take over both the node and the
  // document that root refers to.
  XmlNode assigned = doc.SelectNode("//missing");
  assigned = root;
  assigned = assigned;
  XmlNode child = doc.CreateNode("child", "x");
  copy.AppendChild(child);
  std::vector<XmlNode> children;
  assigned.GetChildNodes(children);
  // The child was appended through one handle and is read back through another, which works only
  // when all three refer to the same node.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(Str(children[0].OuterXml()), "<child>x</child>");
  EXPECT_EQ(Str(root.OuterXml()), "<root><child>x</child></root>");
}

TEST(XmlNode, ANodeKeepsItsDocumentAlive) {
  // A null node taken from a temporary document serves as an empty handle that can be assigned to
  // later.
  XmlNode node = XmlDocument().GetDocElementNode();
  {
    XmlDocument doc = Loaded("<a><b>kept</b></a>");
    node = doc.SelectNode("//b");
  }
  EXPECT_EQ(Str(node.InnerText()), "kept");
  EXPECT_EQ(Str(node.ParentNode().Name()), "a");
  XmlNode created = XmlDocument().GetDocElementNode();
  {
    XmlDocument doc;
    // This element is never attached to the tree, yet it too must hold its document after the
    // local XmlDocument is gone.
    created = doc.CreateNode("free", "standing");
  }
  EXPECT_EQ(Str(created.OuterXml()), "<free>standing</free>");
}

TEST(XmlNode, TextOutsideLatin1ComesBackAsQuestionMark) {
  XmlDocument doc;
  ASSERT_TRUE(doc.LoadXml("<a>caf\xC3\xA9 \xE2\x82\xAC</a>", Platform::CodePageUtf8));
  // The two UTF-8 bytes of the accented letter become the single Latin-1 byte E9, and the three
  // bytes of the euro sign become one question mark.
  EXPECT_EQ(Str(doc.SelectNode("/a").InnerText()), "caf\xE9 ?");
}

// The UTF-8 reading calls give texts as the document holds them: entity
// references followed by InnerTextUtf8 only, attributes matched by local name
// and namespace, CDATA kept, characters outside Latin-1 intact.
TEST(XmlNode, Utf8ReadingOfAFixedFormat) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"ENT\">]>"
      "<p:r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" a=\" x&e;y \" q:a=\"ns\">"
      "<p:k>\xE6\x97\xA5&e;<![CDATA[<c>]]><i>in</i><!--no--></p:k></p:r>";
  XmlDocument document;
  ASSERT_TRUE(document.LoadText(text.data(), text.size(), nullptr));
  EXPECT_TRUE(document.HasDocumentType());
  const XmlNode root = document.RootElement();
  ASSERT_EQ(root.NodeKind(), XmlNode::KindElement);
  EXPECT_EQ(root.LocalNameUtf8(), "r");
  std::string value;
  ASSERT_TRUE(root.FindLiteralAttributeUtf8("a", nullptr, value));
  // The literal reading leaves out the entity reference and keeps the outer spaces, so " x&e;y "
  // becomes " xy ".
  EXPECT_EQ(value, " xy ");
  ASSERT_TRUE(root.FindLiteralAttributeUtf8("a", "urn:q", value));
  EXPECT_EQ(value, "ns");
  // An unprefixed attribute has no namespace and does not take that of its element, so "a" is not
  // found under urn:p although the element itself is in it.
  EXPECT_FALSE(root.FindLiteralAttributeUtf8("a", "urn:p", value));
  EXPECT_FALSE(root.FindLiteralAttributeUtf8("b", nullptr, value));

  std::vector<XmlNode> children;
  root.GetChildNodes(children);
  ASSERT_EQ(children.size(), 1u);
  const XmlNode& k = children[0];
  EXPECT_EQ(k.LiteralTextUtf8(), "\xE6\x97\xA5<c>in");
  // The literal is split after A5 because a hex escape takes in as many hex digits as follow, and
  // the E of ENT would be one of them.
  EXPECT_EQ(k.InnerTextUtf8(), "\xE6\x97\xA5" "ENT<c>in");
  EXPECT_EQ(k.OuterXmlUtf8(), "<p:k>\xE6\x97\xA5&e;<![CDATA[<c>]]><i>in</i><!--no--></p:k>");
  std::vector<XmlNode::Kind> kinds;
  std::vector<XmlNode> parts;
  k.GetChildNodes(parts);
  for (const XmlNode& part : parts) kinds.push_back(part.NodeKind());
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments. The comment is the child reported as KindOther.
  EXPECT_EQ(kinds, (std::vector<XmlNode::Kind>{XmlNode::KindText, XmlNode::KindEntityReference, XmlNode::KindCData,
                                               XmlNode::KindElement, XmlNode::KindOther}));

  XmlDocument plain;
  // The length is passed explicitly: four bytes here, and three for the unclosed tag below.
  ASSERT_TRUE(plain.LoadText("<r/>", 4, "UTF-8"));
  EXPECT_FALSE(plain.HasDocumentType());
  EXPECT_FALSE(plain.LoadText("<r>", 3, "UTF-8"));
  // The failed load has also removed the root left by the successful one before it.
  EXPECT_TRUE(plain.RootElement().IsNULL());
  EXPECT_EQ(XmlNode(nullptr).NodeKind(), XmlNode::KindOther);
}

// A declared encoding takes over from the one reading starts in.
TEST(XmlDocument, LoadTextFollowsTheDeclaredEncoding) {
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>";
  XmlDocument document;
  // With a null encoding the XML declaration decides, so byte E9 is read as Latin-1 and comes back
  // as the UTF-8 pair C3 A9. LoadXml works the other way round: there the code page passed in
  // wins.
  ASSERT_TRUE(document.LoadText(latin1.data(), latin1.size(), nullptr));
  EXPECT_EQ(document.RootElement().InnerTextUtf8(), "\xC3\xA9");
}

TEST(XmlDocument, BuildsARequestBody) {
  XmlDocument doc;
  XmlNode root = doc.CreateNode("Request", "");
  // This text contains markup characters but does not begin with a tag, so it is stored as plain
  // text and escaped on output. The text given for Keys below opens with a tag and is parsed into
  // child elements instead.
  XmlNode user = doc.CreateNode("User", "O'Brien & <Sons> \xE9");
  root.AppendChild(user);
  XmlNode empty = doc.CreateNode("Empty", "");
  root.AppendChild(empty);
  XmlNode parsed = doc.CreateNode("Keys", "<List><Key>1</Key><Key>2</Key></List>");
  root.AppendChild(parsed);
  XmlNode attribute = doc.CreateAttribute("version", "2 & 3");
  EXPECT_TRUE(attribute.ParentNode().IsNULL());
  EXPECT_EQ(Str(root.AddAttribute(attribute).Value()), "2 & 3");
  XmlNode replacement = doc.CreateAttribute("version", "4");
  // An attribute of the same name is already present, so this one takes its place: the output has
  // a single version, with value 4.
  root.AddAttribute(replacement);
  // CreateNode leaves its result outside the tree, so the request appears in the document only
  // once its root has been appended.
  doc.AppendChild(root);
  EXPECT_EQ(Str(doc.ToString()),
            "<Request version=\"4\"><User>O'Brien &amp; &lt;Sons&gt; \xE9</User><Empty/>"
            "<Keys><List><Key>1</Key><Key>2</Key></List></Keys></Request>");
  EXPECT_EQ(Str(attribute.Value()), "2 & 3");  // the replaced attribute stays readable
  EXPECT_EQ(Str(doc.GetDocElementNode().Name()), "Request");
  std::vector<XmlNode> keys;
  doc.SelectNodes("//Keys/List/Key", keys);
  EXPECT_EQ(keys.size(), 2u);

  // A node of another document is copied in; a node of this one moves.
  XmlDocument other = Loaded("<x><y/></x>");
  XmlNode y = other.SelectNode("//y");
  // The returned node is the copy inside this document. The handle y still refers to the original,
  // so later changes must go through the return value.
  XmlNode copied = root.AppendChild(y);
  EXPECT_FALSE(other.SelectNode("//y").IsNULL());
  EXPECT_EQ(Str(copied.ParentNode().Name()), "Request");
  XmlNode moved = doc.SelectNode("//Empty");
  doc.SelectNode("//User").AppendChild(moved);
  EXPECT_TRUE(doc.SelectNode("/Request/Empty").IsNULL());
  EXPECT_FALSE(doc.SelectNode("/Request/User/Empty").IsNULL());
}

TEST(XmlDocument, AppendRefusals) {
  XmlDocument doc = Loaded("<a><b/></a>");
  XmlNode a = doc.SelectNode("/a");
  XmlNode b = doc.SelectNode("//b");
  XmlNode null = doc.SelectNode("//none");
  EXPECT_THROW(a.AppendChild(null), DomError);
  EXPECT_THROW(b.AppendChild(a), DomError);  // an ancestor
  EXPECT_THROW(a.AppendChild(a), DomError);
  XmlNode second = doc.CreateNode("second", "");
  EXPECT_THROW(doc.AppendChild(second), DomError);  // one root element only
  XmlNode text = a.SelectNode("//b");
  XmlNode attribute = doc.CreateAttribute("n", "v");
  EXPECT_THROW(a.AppendChild(attribute), DomError);
  // A space is not allowed in an XML name, so the element is refused at creation rather than when
  // it is written out.
  EXPECT_THROW(doc.CreateNode("bad name", ""), DomError);
  // After the whole series of refusals the tree reads as it was loaded, so a rejected append
  // leaves no partial change behind.
  EXPECT_EQ(Str(doc.ToString()), "<a><b/></a>");
}

TEST(XmlDocument, CreateNodeWithTextThatDoesNotParse) {
  XmlDocument doc;
  TestSupport::LogCapture log;
  // Text that opens with a tag has to parse. When it does not, the reason goes to the log and the
  // caller gets an exception, not an element holding the raw text.
  EXPECT_THROW(doc.CreateNode("e", "<unclosed>"), DomError);
  EXPECT_NE(log.Text().find("Unable to parse xml file. Reason: "), std::string::npos) << log.Text();
  XmlNode element = doc.CreateNode("e", "a&b");
  EXPECT_EQ(Str(element.OuterXml()), "<e>a&amp;b</e>");
  // A null name or value yields a null node instead of an exception, so the caller has to test the
  // result before using it.
  EXPECT_TRUE(doc.CreateAttribute("n", nullptr).IsNULL());
  EXPECT_TRUE(doc.CreateAttribute(nullptr, "v").IsNULL());
}

TEST(XmlDocument, LoadXmlSkipsAByteOrderMarkInAnyCodePage) {
  // Read as Latin-1, the three mark bytes would be characters in front of the root element and
  // break the parse. They must therefore be skipped in the narrow code page as well as in UTF-8.
  for (unsigned page : {unsigned(Platform::CodePageThreadAnsi), unsigned(Platform::CodePageUtf8)}) {
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadXml("\xEF\xBB\xBF<a>x</a>", page)) << page;
    EXPECT_EQ(Str(doc.ToString()), "<a>x</a>");
  }
  XmlDocument latin1;
  ASSERT_TRUE(latin1.LoadXml("<a>\xE9</a>"));  // narrow text is Latin-1
  EXPECT_EQ(Str(latin1.SelectNode("/a").InnerText()), "\xE9");
  // An unsupported code page is reported by an exception, unlike text that does not parse, which
  // makes LoadXml return false.
  EXPECT_THROW(latin1.LoadXml("<a/>", 1252), DomError);
  // The text is read in the code page given, whatever its declaration says.
  XmlDocument declared;
  ASSERT_TRUE(declared.LoadXml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>",
                               Platform::CodePageUtf8));
  EXPECT_EQ(Str(declared.SelectNode("/a").InnerText()), "\xE9");
  // Single-byte text labelled UTF-16 still loads, because the declared encoding is not applied to
  // text passed to LoadXml.
  ASSERT_TRUE(declared.LoadXml("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xE9</a>"));
  EXPECT_EQ(Str(declared.SelectNode("/a").InnerText()), "\xE9");
}

TEST(XmlDocument, FailedLoadLogsTheReasonAndLeavesAnEmptyDocument) {
  XmlDocument doc = Loaded("<old/>");
  XmlNode old = doc.GetDocElementNode();
  // Taken after a successful load, so both handles share one document. It is read again at the end
  // to see that they stay linked through a failed and a repeated load.
  XmlDocument copy(doc);
  TestSupport::LogCapture log;
  EXPECT_FALSE(doc.LoadXml("<a><b></a>"));
  EXPECT_NE(log.Text().find("Unable to parse xml file. Reason: "), std::string::npos) << log.Text();
  EXPECT_EQ(Str(doc.ToString()), "");
  EXPECT_TRUE(doc.GetDocElementNode().IsNULL());
  EXPECT_EQ(Str(doc.GetValidationError()), "");
  EXPECT_EQ(Str(old.Name()), "old");  // nodes taken before stay valid
  EXPECT_TRUE(doc.LoadXml("<new/>"));
  EXPECT_EQ(Str(copy.ToString()), "<new/>");  // copies share the document
}

TEST(XmlDocument, DocumentTypeIsNeitherLoadedNorValidated) {
  TempDir dir;
  // The DTD asks for a child b and gives attribute d a default. Loading it would make d appear,
  // and validating against it would reject the text content.
  const std::string dtd = dir.Write("a.dtd", "<!ELEMENT a (b)><!ATTLIST a d CDATA \"default\">");
  const std::string text =
      "<!DOCTYPE a SYSTEM \"" + dtd + "\"><a>not valid against the DTD</a>";
  XmlDocument doc = Loaded(text.c_str());
  EXPECT_EQ(Str(doc.SelectNode("/a").GetAttribute("d")), "");  // no defaults from the DTD
  EXPECT_EQ(Str(doc.GetDocElementNode().Name()), "a");       // the document type node
  EXPECT_EQ(Str(doc.SelectNode("/a").InnerText()), "not valid against the DTD");
}

TEST(XmlDocument, HostileDocumentsAreRefusedOrHarmless) {
  TempDir dir;
  const std::string secret = dir.Write("secret.txt", "SECRET");
  // External entities are never read, from files or the network.
  for (const std::string& system : {secret, "file://" + secret, std::string("http://127.0.0.1:9/x")}) {
    const std::string text = "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + system + "\">]><a>&x;</a>";
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadXml(text.c_str())) << system;
    EXPECT_EQ(Str(doc.ToString()).find("SECRET"), std::string::npos);
    EXPECT_EQ(Str(doc.SelectNode("/a").InnerText()), "");
  }
  // Parameter entities from outside are not loaded either.
  {
    const std::string text = "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + secret + "\">%p;]><a/>";
    XmlDocument doc;
    // Either outcome is accepted, refusal or a successful load. What matters is that the content
    // of the outside file does not show up.
    if (doc.LoadXml(text.c_str())) {
      EXPECT_EQ(Str(doc.ToString()).find("SECRET"), std::string::npos);
    }
  }
  // Exponential entity expansion.
  std::string laughs = "<!DOCTYPE l [<!ENTITY l0 \"lol\">";
  // Each level refers ten times to the one below, so l10 would expand to 3 * 10^10 characters from
  // a declaration of a few hundred bytes. The parse has to stop before that text is built.
  for (int i = 1; i <= 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" +
              [&] {
                std::string refs;
                for (int k = 0; k < 10; ++k) refs += "&l" + std::to_string(i - 1) + ";";
                return refs;
              }() +
              "\">";
  laughs += "]><l>&l10;</l>";
  {
    XmlDocument doc;
    TestSupport::LogCapture log;
    EXPECT_FALSE(doc.LoadXml(laughs.c_str()));
  }
  // Internal entities declared in the document itself still give their text.
  EXPECT_EQ(Str(Loaded("<!DOCTYPE a [<!ENTITY x \"X<b>y</b>\">]><a>&x;</a>").SelectNode("/a").InnerText()),
            "Xy");
  // Too large.
  {
    std::string huge = "<a>";
    // With the seven bytes of the two tags the text is 67108871 bytes long, just over 64 MiB, and
    // the log must name the size as the reason.
    huge.append(64u * 1024u * 1024u, 'x');
    huge += "</a>";
    XmlDocument doc;
    TestSupport::LogCapture log;
    EXPECT_FALSE(doc.LoadXml(huge.c_str()));
    EXPECT_NE(log.Text().find("larger than"), std::string::npos);
  }
  // Deep nesting is refused by the parser, not by the stack.
  {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<d>";
    XmlDocument doc;
    TestSupport::LogCapture log;
    EXPECT_FALSE(doc.LoadXml(deep.c_str()));
  }
}

TEST(XmlDocument, SaveAndLoadLocalFiles) {
  TempDir dir;
  XmlDocument doc = Loaded("<a>caf\xE9</a>");
  const std::string path = dir.File("saved.xml");
  EXPECT_TRUE(doc.Save(path.c_str()));
  XmlDocument back;
  EXPECT_TRUE(back.Load(path.c_str()));
  EXPECT_EQ(Str(back.ToString()), "<a>caf\xE9</a>");
  XmlDocument viaUrl;
  EXPECT_TRUE(viaUrl.Load(("file://" + path).c_str()));

  XmlDocument fresh;
  // A null path returns false, while a path that cannot be written raises DomError after logging,
  // as checked below.
  EXPECT_FALSE(fresh.Save(nullptr));
  EXPECT_EQ(Str(fresh.ToString()), "");
  {
    TestSupport::LogCapture log;
    try {
      doc.Save(dir.File("no/such/dir/x.xml").c_str());
      ADD_FAILURE();
    } catch (const DomError& error) {
      EXPECT_STREQ(error.what(), "Unable to save updated XML document");
    }
    EXPECT_NE(log.Text().find("Unable to save xml file"), std::string::npos);
  }
  TestSupport::LogCapture log;
  XmlDocument other;
  EXPECT_FALSE(other.Load(dir.File("missing.xml").c_str()));
  EXPECT_FALSE(other.Load("http://127.0.0.1:9/doc.xml"));
  // An empty name gives the temporary folder itself.
  EXPECT_FALSE(other.Load(dir.File("").c_str()));  // a directory
  EXPECT_FALSE(other.Load(dir.Write("bad.xml", "<a>").c_str()));
  EXPECT_EQ(Str(other.ToString()), "");
}

// A FIFO (or any file that is not a regular one) is refused at once rather
// than waited on.
TEST(XmlDocument, LoadRefusesAFifoWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir.File("pipe.xml");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Opening a FIFO for reading normally blocks until a writer appears, so the load runs on its own
  // thread and the test can give up waiting after five seconds.
  auto loaded = std::async(std::launch::async, [&] {
    XmlDocument doc;
    return doc.Load(fifo.c_str());
  });
  if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "Load waits on a FIFO";
    // The future returned by std::async waits for its task when destroyed. Without a writer to
    // free the reader, a failing test would hang instead of reporting.
    std::ofstream release(fifo);  // lets the blocked open return
  }
  EXPECT_FALSE(loaded.get());
}

// Loading scales with the number of attributes up to the bound, and a tag
// beyond it is refused at once (libxml2 compares each attribute of a tag
// with every earlier one).
TEST(XmlDocument, ManyAttributesLoadOrAreRefusedQuickly) {
  // Builds one empty element with numbered attributes: a count of 2 gives <a a0="v" a1="v"/>.
  const auto element = [](std::size_t count) {
    std::string text = "<a";
    for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"v\"";
    return text + "/>";
  };
  XmlDocument within;
  EXPECT_TRUE(within.LoadXml(element(2000).c_str()));
  EXPECT_EQ(Str(within.SelectNode("/a").GetAttribute("a1999")), "v");
  TestSupport::LogCapture log;
  XmlDocument beyond;
  EXPECT_FALSE(beyond.LoadXml(element(200000).c_str()));
  EXPECT_NE(log.Text().find("attributes"), std::string::npos);
  // Quoted '=' and markup that is not a start tag do not count.
  std::string many;
  // The run of 15000 equals signs is placed in a DTD default, a comment, an attribute value, a
  // processing instruction and a CDATA section. That makes 75000 in total, while the root element
  // has a single real attribute.
  for (int i = 0; i < 15000; ++i) many += "a=b ";
  const std::string quoted = "<!DOCTYPE a [<!ATTLIST a x CDATA \"" + many + "\">]><!-- " + many + "--><a x=\"" +
                             many + "\"><?pi " + many + "?><![CDATA[" + many + "]]></a>";
  EXPECT_TRUE(within.LoadXml(quoted.c_str()));
}

TEST(XmlDocument, ValidateAgainstASchema) {
  const char* schemaText =
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
      "<xs:element name=\"order\"><xs:complexType><xs:sequence>"
      "<xs:element name=\"qty\" type=\"xs:int\"/>"
      "</xs:sequence></xs:complexType></xs:element></xs:schema>";
  XmlDocument schema = Loaded(schemaText);
  XmlDocument good = Loaded("<order><qty>3</qty></order>");
  EXPECT_TRUE(good.Validate(schema));
  EXPECT_EQ(Str(good.GetValidationError()), "");

  XmlDocument bad = Loaded("<order><qty>three</qty></order>");
  // Copied before validation: the two handles share the document, but the error text belongs to
  // the object on which Validate was called.
  XmlDocument copy(bad);
  EXPECT_FALSE(bad.Validate(schema));
  const std::string error = Str(bad.GetValidationError());
  // rfind with position 0 tests whether the text starts with this prefix.
  EXPECT_EQ(error.rfind("Error code: ", 0), 0u) << error;
  EXPECT_NE(error.find("\nReason: "), std::string::npos) << error;
  EXPECT_NE(error.find("three"), std::string::npos) << error;
  EXPECT_EQ(Str(copy.GetValidationError()), "");  // only the copy that validated
  // Validating again after a failure shows that the schema document can be reused.
  EXPECT_TRUE(good.Validate(schema));
  EXPECT_EQ(Str(schema.ToString()), Str(Loaded(schemaText).ToString()));  // untouched

  XmlDocument neverLoaded;
  // A schema that is empty or is not a schema makes Validate return false. An empty document on
  // the validating side raises DomError instead.
  EXPECT_FALSE(good.Validate(neverLoaded));
  EXPECT_FALSE(good.Validate(Loaded("<not-a-schema/>")));
  XmlDocument empty;
  EXPECT_THROW(empty.Validate(schema), DomError);
}

TEST(XmlDocument, SchemaImportsAreNeverFetchedFromTheNetwork) {
  // Non-blocking, so that the accept at the end returns at once when no connection is waiting.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // The port was left at zero in bind, which lets the system choose a free one. It has to be read
  // back before the schema URL can be built.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x.xsd";
  const std::string schemaText =
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
      "<xs:import namespace=\"urn:x\" schemaLocation=\"" + url + "\"/>"
      "<xs:element name=\"a\"/></xs:schema>";
  XmlDocument schema = Loaded(schemaText.c_str());
  XmlDocument doc = Loaded("<a/>");
  {
    TestSupport::LogCapture log;
    // The result is left unchecked because this test concerns only whether a connection is made.
    doc.Validate(schema);
  }
  // The listening socket queues connections without an accept running, so one made during Validate
  // would still be waiting here and accept would return a descriptor.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);  // nobody connected
  close(listener);
}

TEST(XmlDocument, SeparateDocumentsOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value since the loop goes on changing it. Each thread
    // writes its own element of found, and the counts are read after the joins, so no lock is
    // needed.
    threads.emplace_back([t, &found] {
      for (int i = 0; i < 100; ++i) {
        XmlDocument doc;
        // The numbers differ between threads: thread 3 at step 7 writes 3007. A result mixed up
        // with another thread's document would therefore not match.
        const std::string text = "<r><v>" + std::to_string(t * 1000 + i) + "</v></r>";
        if (doc.LoadXml(text.c_str()) &&
            Str(doc.SelectNode("//r/v").InnerText()) == std::to_string(t * 1000 + i))
          ++found[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : found) EXPECT_EQ(count, 100);
}

TEST(XmlDocument, CopiesOfANewDocumentEachCreateTheirOwn) {
  XmlDocument first;
  // Nothing has been loaded yet, so there is no document to share and each handle gets its own on
  // first load. Once first has content, the assignment further down does share it.
  XmlDocument second(first);
  ASSERT_TRUE(first.LoadXml("<one/>"));
  EXPECT_EQ(Str(second.ToString()), "");
  ASSERT_TRUE(second.LoadXml("<two/>"));
  EXPECT_EQ(Str(first.ToString()), "<one/>");
  XmlDocument assigned;
  assigned = first;
  ASSERT_TRUE(assigned.LoadXml("<three/>"));
  EXPECT_EQ(Str(first.ToString()), "<three/>");
}

TEST(DomError, MessagesForCodes) {
  EXPECT_STREQ(DomError(DomError::Fail).what(), "Unspecified error");
  EXPECT_EQ(Str(DomError(static_cast<int32_t>(0x80040205)).ErrorMessage()), "IDispatch error #5");
  // A code without a known message is reported by its own value in hexadecimal.
  EXPECT_EQ(Str(DomError(static_cast<int32_t>(0x80001234)).ErrorMessage()), "Unknown error 0x80001234");
  // A reason given at construction replaces the standard message of the code, in what() as well as
  // in Description().
  const DomError withReason(DomError::Fail, "because");
  EXPECT_STREQ(withReason.what(), "because");
  EXPECT_EQ(Str(withReason.Description()), "because");
  try {
    throw DomError(DomError::Pointer);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid pointer");
  }
}
