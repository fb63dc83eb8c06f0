/*
 * Sends SOS element trees through their XML form and back: a tree goes through XmlUtils::streamOut
 * into a memory stream, and the bytes are compared or handed to XmlUtils::streamIn, whose tree is
 * compared in turn. The form drops weights and children without a value, so the random test
 * compares with sameTree and sameValue, which call each other down the tree and pass over what is
 * lost. Other tests give the reader text the writer does not make, such as deep nesting, large
 * entity expansions and cut documents. Each test builds its own trees and shares no state with the
 * others.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/OutputMemStream.h"
#include "xml/Base/XmlException.h"
#include "xml/SOS/Serializable.h"
#include "xml/SOS/XmlUtils.h"
#include "xml/Sax/XmlParser.h"
#include "xml/tests/SaxTestSupport.h"

namespace {

using SOS::AttributeList;
using SOS::Element;
using SOS::MultiElementValue;
using SOS::MultiValue;
using SOS::XmlUtils;

std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

// CurPos after writing serves as the byte count, and the bytes are copied out before the stream
// goes away.
std::string write(const Element& element, XmlUtils::Ordering ordering = XmlUtils::BY_KEY,
                  const char* prefix = "") {
  OutputMemStream out;
  XmlUtils::streamOut(element, out, ordering, prefix);
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

// The root is taken by value, so the caller's element stays as it was and the filled copy is
// returned. When streamIn throws, that copy is lost; a test that looks at a partly read tree has
// to call streamIn itself.
Element read(const std::string& text, Element root = Element()) {
  InputMemStream in(text.data(), text.size());
  XmlUtils::streamIn(in, root, "tree.xml");
  return root;
}

// Puts a comma after the last key too, so three children give "list,name,sub," and no children
// give an empty string.
std::string childKeys(const Element& element) {
  std::string out;
  const MultiElementValue& list = element.getMultiElement();
  for (auto it = list.beginNoSort(); it != list.endNoSort(); ++it) out += str((*it)->key()) + ",";
  return out;
}

// Adds name before list, which is not their key order, so writing by key has to reorder them. The
// "&" in the text needs escaping.
Element example() {
  Element study("study");
  MultiElementValue& children = study.addMultiElement();
  children.addSingle("name", AttributeList(), -1).set("A&B");
  MultiValue& list = children.addMulti("list", AttributeList(), -1);
  list.addSingle().set("x");
  list.addSingle().set("y");
  children.addMultiElement("sub", AttributeList(), -1).addSingle("k", AttributeList(), -1).set("v");
  return study;
}

// Equal as the XML form keeps them: keys, attributes, values and children in
// the order written, weights aside. The children of a are walked in weight
// order (the order they were written in) when byWeight, else as stored.
::testing::AssertionResult sameTree(const Element& a, const Element& b, bool byWeight);

::testing::AssertionResult sameValue(const SOS::ValueBase& a, const SOS::ValueBase& b,
                                     bool byWeight) {
  // Must come first: the casts further down rely on both values being of the same kind.
  if (a.type() != b.type()) return ::testing::AssertionFailure() << "kinds differ";
  if (a.type() == SOS::ValueBase::SINGLE) {
    if (a == b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "texts " << str(a.valueAsString()) << " and "
                                         << str(b.valueAsString());
  }
  if (a.type() == SOS::ValueBase::MULTI) {
    const auto& la = static_cast<const MultiValue&>(a);
    const auto& lb = static_cast<const MultiValue&>(b);
    if (la.size() != lb.size()) return ::testing::AssertionFailure() << "list sizes differ";
    // The sizes are equal at this point, so testing ia against its end also keeps ib in range.
    for (auto ia = la.begin(), ib = lb.begin(); ia != la.end(); ++ia, ++ib) {
      auto result = sameValue(**ia, **ib, byWeight);
      if (!result) return result;
    }
    return ::testing::AssertionSuccess();
  }
  const auto& ea = static_cast<const MultiElementValue&>(a);
  const auto& eb = static_cast<const MultiElementValue&>(b);
  // Collected first, then compared by index: children are left out of a but not of b, so the two
  // lists cannot be walked side by side.
  std::vector<const Element*> ca, cb;
  const auto first = byWeight ? ea.beginW(-1) : ea.beginNoSort();
  const auto last = byWeight ? ea.endW(-1) : ea.endNoSort();
  // The writer leaves out a child without a value, so it is not expected in b. A valueless child
  // in b is still counted and shows up as a difference in number.
  for (auto it = first; it != last; ++it)
    if ((*it)->hasValue()) ca.push_back(*it);
  for (auto it = eb.beginNoSort(); it != eb.endNoSort(); ++it) cb.push_back(*it);
  if (ca.size() != cb.size()) return ::testing::AssertionFailure() << "child counts differ";
  for (size_t i = 0; i < ca.size(); ++i) {
    auto result = sameTree(*ca[i], *cb[i], byWeight);
    if (!result) return result;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameTree(const Element& a, const Element& b, bool byWeight) {
  if (a.key() != b.key())
    return ::testing::AssertionFailure() << "keys " << str(a.key()) << " and " << str(b.key());
  if (a.attributes() != b.attributes())
    return ::testing::AssertionFailure() << "attributes of " << str(a.key());
  if (a.hasValue() != b.hasValue()) return ::testing::AssertionFailure() << "value of " << str(a.key());
  // Two elements without a value are equal once key and attributes agree; value() is asked for
  // only when both have one.
  return a.hasValue() ? sameValue(a.value(), b.value(), byWeight) : ::testing::AssertionSuccess();
}

// A random tree of every kind, with texts that need escaping, non-ASCII
// bytes and attributes; no empty texts (those do not survive the trip).
void fill(MultiElementValue& list, std::mt19937& random, int depth) {
  const std::vector<std::string> texts = {"plain", "a<b>&c", "\"quoted\" 'too'", "line\nfeed\r",
                                          "\xe9t\xe9 \x80\x9f\xff", "  blanks  ", "\t"};
  // One to five children, never none: an empty list is written like an empty text, as <h></h>, and
  // such an element reads back without a value.
  const int count = 1 + random() % 5;
  for (int i = 0; i < count; ++i) {
    // Only k0 to k3 occur, so keys repeat often; with five children at least one must.
    const std::string key = "k" + std::to_string(random() % 4);
    AttributeList attributes;
    // Counting down gives at2, then at1, so no name occurs twice in one element, which XML
    // forbids.
    for (unsigned a = random() % 3; a > 0; --a)
      attributes.emplace_back(("at" + std::to_string(a)).c_str(), texts[random() % texts.size()].c_str());
    // Gives -1 to 3. The cast comes before the subtraction, as 0 - 1 in the generator's unsigned
    // type would wrap to a huge number.
    const int weight = static_cast<int>(random() % 5) - 1;
    // Ends the recursion: from depth 4 on only single texts are made, so fill is never entered
    // deeper than that.
    const int kind = depth > 3 ? 0 : random() % 3;
    if (kind == 0) {
      list.addSingle(key.c_str(), attributes, weight).set(texts[random() % texts.size()].c_str());
    } else if (kind == 1) {
      MultiValue& items = list.addMulti(key.c_str(), attributes, weight);
      // One to three items, each a text or an element list. A list directly inside a list is not
      // made, since it reads back as another kind (see ItemsAfterANestedListStayItems) and
      // sameValue would fail.
      for (unsigned n = 1 + random() % 3; n > 0; --n) {
        if (random() % 2)
          items.addSingle().set(texts[random() % texts.size()].c_str());
        else
          fill(items.addMultiElement(), random, depth + 1);
      }
    } else {
      fill(list.addMultiElement(key.c_str(), attributes, weight), random, depth + 1);
    }
  }
}

}  // namespace

TEST(SOSXmlForm, ExampleBytesAndTheirReading) {
  // A line break follows each end tag but no start tag, so the reader never has to tell layout
  // from text at the start of a value.
  const std::string expected =
      "<study><list><val>x</val>\r\n"
      "<val>y</val>\r\n"
      "</list>\r\n"
      "<name>A&amp;B</name>\r\n"
      "<sub><k>v</k>\r\n"
      "</sub>\r\n"
      "</study>\r\n";
  EXPECT_EQ(write(example()), expected);

  const Element back = read(expected);
  EXPECT_EQ(str(back.key()), "study");
  // The reader adds the children as they come in the text, so list is now first.
  EXPECT_EQ(childKeys(back), "list,name,sub,");
  const MultiElementValue& children = back.getMultiElement();
  EXPECT_EQ(str(children.getElement("list").getMulti().valueAsString()), "x y");
  EXPECT_EQ(str(children.getElement("name").getSingle().value()), "A&B");
  EXPECT_EQ(str(children.getElement("sub").getMultiElement().getElement("k").getSingle().value()), "v");
  // Weights are not in the XML; children that were read have -1.
  for (auto it = children.beginNoSort(); it != children.endNoSort(); ++it)
    EXPECT_EQ((*it)->weight(), -1);
  // Equal although example() added name first and the reader met list first.
  EXPECT_TRUE(back.value() == example().value());
}

TEST(SOSXmlForm, ValuelessElementsAndEmptyTexts) {
  Element bare("bare");
  bare.insertAttribute("a", "1");
  // A root without a value gives no output at all, even when it has attributes.
  EXPECT_EQ(write(bare), "");

  Element holder("h");
  MultiElementValue& list = holder.addMultiElement();
  list.addElement("none", AttributeList{{"x", "y"}}, -1);
  // The valueless child vanishes together with its attribute, but the holder is written, because
  // an empty list is still a value.
  EXPECT_EQ(write(holder), "<h></h>\r\n");

  Element empty("e");
  // A single value whose text was never set is written as an empty element. The lines below show
  // that this form, long or short, reads back as no value, so the difference is lost.
  empty.addSingle();
  EXPECT_EQ(write(empty), "<e></e>\r\n");
  EXPECT_FALSE(read("<e></e>\r\n").hasValue());
  EXPECT_FALSE(read("<e/>").hasValue());
}

TEST(SOSXmlForm, OrderingByKeyOrByWeight) {
  Element element("o");
  MultiElementValue& list = element.addMultiElement();
  list.addSingle("c", AttributeList(), 2).set("1");
  list.addSingle("b", AttributeList(), 0).set("2");
  list.addSingle("a", AttributeList(), -1).set("3");
  list.addSingle("d", AttributeList(), 0).set("4");
  // Lower weights come first: a (-1), then b and d (both 0), then c (2). The tie keeps b before d,
  // the order they were added in.
  EXPECT_EQ(write(element, XmlUtils::BY_WEIGHT),
            "<o><a>3</a>\r\n<b>2</b>\r\n<d>4</d>\r\n<c>1</c>\r\n</o>\r\n");
  // A number that names neither ordering is handled as BY_WEIGHT.
  EXPECT_EQ(write(element, static_cast<XmlUtils::Ordering>(7)), write(element, XmlUtils::BY_WEIGHT));
  EXPECT_EQ(write(element, XmlUtils::BY_KEY),
            "<o><a>3</a>\r\n<b>2</b>\r\n<c>1</c>\r\n<d>4</d>\r\n</o>\r\n");
}

TEST(SOSXmlForm, TextBytesSurviveTheTrip) {
  // Every byte but NUL: control bytes other than tab, LF and CR become blanks
  // when written, so they are left out here.
  std::string bytes = "\t\n\r";
  // Adds the 224 bytes from 0x20 to 0xFF. The counter is an int, since an unsigned char would wrap
  // to 0 before reaching 0x100 and the loop would not end.
  for (int b = 0x20; b < 0x100; ++b) bytes += static_cast<char>(b);
  Element element("t", bytes.c_str());
  const std::string text = write(element);
  // The line feed has to be written as a character reference, not as the raw byte.
  EXPECT_NE(text.find("&#xA;"), std::string::npos);
  EXPECT_NE(text.find("\xc3\xa9"), std::string::npos);  // 0xE9 as UTF-8
  // A byte above 0x7F becomes a UTF-8 sequence in the text and has to come back as the one byte it
  // was.
  EXPECT_EQ(str(read(text).getSingle().value()), bytes);
}

TEST(SOSXmlForm, ListOfElementListsCarriesTheOwnersAttributes) {
  Element element("seq");
  element.insertAttribute("tag", "00081115");
  // The items have no key or attributes of their own, so the writer puts each in a val element
  // that repeats the tag attribute of seq.
  MultiValue& items = element.addMulti();
  items.addMultiElement().addSingle("a", AttributeList(), -1).set("1");
  items.addMultiElement().addSingle("b", AttributeList(), -1).set("2");
  const std::string text = write(element);
  EXPECT_EQ(text,
            "<seq tag=\"00081115\"><val tag=\"00081115\"><a>1</a>\r\n</val>\r\n"
            "<val tag=\"00081115\"><b>2</b>\r\n</val>\r\n</seq>\r\n");
  const Element back = read(text);
  bool found = false;
  EXPECT_EQ(str(back.getAttributeValue("tag", found)), "00081115");
  const MultiValue& list = back.getMulti();
  ASSERT_EQ(list.size(), 2);
  for (const SOS::ValueBase* item : list) {
    // Asserted, not just expected, because the cast on the next line holds only for this kind.
    ASSERT_EQ(item->type(), SOS::ValueBase::MULTI_ELEMENT);
    const Element& child = **static_cast<const MultiElementValue*>(item)->beginNoSort();
    // The repeated attribute belongs to the val wrapper; the reader must not pass it on to the
    // element inside.
    EXPECT_EQ(child.attributeSize(), 0u);
  }
  EXPECT_TRUE(back.value() == element.value());
}

TEST(SOSXmlForm, ItemsAfterANestedListStayItems) {
  Element element("l");
  MultiValue& items = element.addMulti();
  items.addSingle().set("a");
  // The inner list is written under its owner's key, so an l element stands between the val items.
  // The reader must not let it change how the following val is taken.
  MultiValue& inner = items.addMulti();
  inner.addSingle().set("b");
  items.addSingle().set("c");
  EXPECT_EQ(write(element),
            "<l><val>a</val>\r\n<l><val>b</val>\r\n</l>\r\n<val>c</val>\r\n</l>\r\n");
  // Kept in a variable because back refers into it; a reference into the temporary from read would
  // be left dangling.
  const Element tree = read(write(element));
  const MultiValue& back = tree.getMulti();
  ASSERT_EQ(back.size(), 3);
  auto it = back.begin();
  EXPECT_EQ(str((*it)->valueAsString()), "a");
  EXPECT_EQ((*++it)->type(), SOS::ValueBase::MULTI_ELEMENT);  // no form for a list in a list
  EXPECT_EQ(str((*++it)->valueAsString()), "c");
}

TEST(SOSXmlForm, PrefixStaysInTheKeysAndRootAttributesComeFirst) {
  Element element("k");
  element.insertAttribute("doc", "1");
  element.addMultiElement().addSingle("c", AttributeList(), -1).set("v");
  // The prefix goes before element keys, in start and end tags, but not before attribute names.
  // Reading does not strip it, so the key comes back as p_k.
  const std::string text = write(element, XmlUtils::BY_KEY, "p_");
  EXPECT_EQ(text, "<p_k doc=\"1\"><p_c>v</p_c>\r\n</p_k>\r\n");

  // Reading into an element that already has content replaces its key, keeps its weight of 7 and
  // puts the document's attributes after its own.
  Element root("ignored", 7);
  root.insertAttribute("mine", "0");
  const Element back = read(text, root);
  EXPECT_EQ(str(back.key()), "p_k");
  EXPECT_EQ(back.weight(), 7);
  ASSERT_EQ(back.attributeSize(), 2u);
  EXPECT_EQ(str(back.attributes()[0].first), "mine");
  EXPECT_EQ(str(back.attributes()[1].first), "doc");
  EXPECT_EQ(childKeys(back), "p_c,");
}

TEST(SOSXmlForm, ValueWrittenWithoutAnElement) {
  MultiElementValue list;
  list.addSingle("a", AttributeList(), -1).set("1");
  OutputMemStream out;
  // A bare value has no key to write, so it is wrapped in val. Only the values are compared
  // afterwards, as the tree read back has that wrapper as its root.
  XmlUtils::streamOut(list, out, XmlUtils::BY_KEY, "");
  const std::string text(reinterpret_cast<const char*>(out.Data()), out.CurPos());
  EXPECT_EQ(text, "<val><a>1</a>\r\n</val>\r\n");
  EXPECT_TRUE(read(text).value() == list);
}

TEST(SOSXmlForm, RandomTreesRoundTrip) {
  // The standard fixes the sequence mt19937 gives for a seed, so the seed in a failure message is
  // enough to build the same tree again.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    Element tree("root");
    tree.insertAttribute("version", "1");
    fill(tree.addMultiElement(), random, 0);
    // Written by weight because sameTree is then told to walk the original by weight; BY_KEY would
    // put the children in another order.
    const std::string text = write(tree, XmlUtils::BY_WEIGHT);
    const Element back = read(text);
    EXPECT_TRUE(sameTree(tree, back, true)) << "seed " << seed;

    // One byte per read gives the same tree.
    SaxTest::ChunkedStream chunked(text, 1);
    Element fromPieces;
    XmlUtils::streamIn(chunked, fromPieces, "pieces");
    // Both trees were read from the same text, so they are compared as stored.
    EXPECT_TRUE(sameTree(back, fromPieces, false)) << "seed " << seed;
  }
}

TEST(SOSXmlForm, HostileInputIsRefusedKeepingWhatWasRead) {
  struct Case {
    const char* name;
    std::string text;
    bool readsFirst;  // the document is good up to <ok>1</ok>
  };
  std::string deep = "<r><ok>1</ok>";
  // With r around them, the d elements pass the nesting limit well before the text ends.
  for (unsigned i = 0; i < XmlParser::MaxNestingDepth + 10; ++i) deep += "<d>";
  std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity names the one before it ten times: a is 10 characters, b is 100, and so on up to
  // j.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><r><ok>1</ok><x>&j;</x></r>";
  const std::vector<Case> cases = {
      {"deep", deep, true},
      // Its last entity would expand to 10^10 characters: refused where it is
      // declared, before the root.
      {"laughs", laughs, false},
      {"external", "<!DOCTYPE r [<!ENTITY e SYSTEM \"/etc/passwd\">]><r><ok>1</ok><x>&e;</x></r>", true},
      {"cut", "<r><ok>1</ok><x>", true},
      {"garbage", "<r><ok>1</ok><x></y></r>", true},
  };
  for (const Case& c : cases) {
    Element root;
    InputMemStream in(c.text.data(), c.text.size());
    // Called directly, not through read, so that root keeps what was filled in before the
    // exception.
    EXPECT_THROW(XmlUtils::streamIn(in, root, c.name), XmlException::ParserError) << c.name;
    // Where the refusal comes before the root element there is nothing in root to look at.
    if (!c.readsFirst) continue;
    EXPECT_EQ(str(root.key()), "r") << c.name;
    EXPECT_EQ(str(root.getMultiElement().getElement("ok").getSingle().value()), "1") << c.name;
  }
}

// One large entity referenced many times stays under the count of
// expansions but not under the bound on the text they produce, in element
// text and in attribute values (where the parser expands without an event:
// there the entities whose replacement text, nested ones expanded, passes
// one expansion's share of the bound are refused when declared).
TEST(SOSXmlForm, ExpansionIsBoundedInCharactersNotOnlyInReferences) {
  // 2^20 characters, so 999 references would produce about 10^9. The nested variant gets 80000
  // characters per reference from two inner ones of 40000, about 8 * 10^7 in total.
  const std::string big = "<!ENTITY big \"" + std::string(1u << 20, 'a') + "\">";
  const std::string nested = "<!ENTITY a \"" + std::string(40000, 'a') + "\"><!ENTITY big \"&a;&a;\">";
  std::string refs;
  for (int i = 0; i < 999; ++i) refs += "&big;";
  for (const std::string& document :
       {"<!DOCTYPE r [" + big + "]><r><ok>1</ok><x>" + refs + "</x></r>",
        "<!DOCTYPE r [" + big + "]><r><x a=\"" + refs + "\"/></r>",
        "<!DOCTYPE r [" + nested + "]><r><x a=\"" + refs + "\"/></r>"}) {
    Element root;
    InputMemStream in(document.data(), document.size());
    EXPECT_THROW(XmlUtils::streamIn(in, root, "big"), XmlException::ParserError);
  }
  // The counterpart that must pass: three references of 1000 characters, two in an attribute and
  // one in text, give only 3000.
  const std::string small =
      "<!DOCTYPE r [<!ENTITY e \"" + std::string(1000, 'e') + "\">]><r><x a=\"&e;&e;\">&e;</x></r>";
  Element fine;
  InputMemStream smallIn(small.data(), small.size());
  EXPECT_NO_THROW(XmlUtils::streamIn(smallIn, fine, "small"));
}

TEST(SOSXmlForm, MixedAndOddShapesDoNotBreakTheReader) {
  // Shapes the writer never makes: read without crashing, whatever comes out.
  for (const char* text : {"<val><val>x</val></val>", "<r><a>1</a><val>2</val><b>3</b></r>",
                           "<r><val>1</val><a>2</a><val><b>3</b></val></r>", "<r>t<a/>u</r>",
                           "<r><val/><val></val></r>"}) {
    Element root;
    // The root already holds a single text, so the reader also has to cope with a value of a kind
    // that may not fit the document.
    root.addSingle().set("old");
    EXPECT_NO_THROW(read(text, root)) << text;
  }
}

TEST(SOSXmlForm, StreamFailuresPropagate) {
  // Accepts writes until more than 10 bytes have been counted and throws on the next one. The test
  // therefore needs the writer to make more than one WriteBytes call for the example tree.
  class FailingStream : public OutputStream {
   public:
    unsigned long CurPos() const override { return written; }
    void WriteBytes(const void*, unsigned long count) override {
      if (written > 10) throw std::runtime_error("disc full");
      written += count;
    }
    void Flush() override { ++flushes; }
    const unsigned char* Data() const override { return nullptr; }
    unsigned long written = 0;
    int flushes = 0;
  } stream;
  EXPECT_THROW(XmlUtils::streamOut(example(), stream, XmlUtils::BY_KEY, ""), std::runtime_error);
  // After a failed write the exception must leave streamOut without a Flush on the way.
  EXPECT_EQ(stream.flushes, 0);
}

TEST(SOSXmlForm, SerializableObjectsTravelAsTrees) {
  class Note : public SOS::Serializable {
   public:
    bool readSOS(const Element& element) override {
      bool found = false;
      // The member is overwritten whether or not the attribute exists; only the returned flag
      // tells the two cases apart.
      text = element.getAttributeValue("text", found);
      return found;
    }
    Calpeno::auto_ptr<Element, Calpeno::BasicDelete<Element>> writeSOS() const override {
      // The text "body" is needed: an element with attributes alone would be written as nothing,
      // and the trip would lose the note.
      Calpeno::auto_ptr<Element, Calpeno::BasicDelete<Element>> element(new Element("note", "body"));
      element->insertAttribute("text", text);
      return element;
    }
    ACE_CString text;
  };
  Note note;
  note.text = "hello";
  Note copy;
  // The element returned by writeSOS lives until the end of the full expression, long enough for
  // write to use it.
  EXPECT_TRUE(copy.readSOS(read(write(*note.writeSOS()))));
  EXPECT_EQ(str(copy.text), "hello");
  EXPECT_FALSE(copy.readSOS(Element("empty")));
}
