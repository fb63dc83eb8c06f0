// Reading the package service's tree: manifest ids as folder names, list
// files, checksums, and the signature of a manifest over its bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/pkgagent/PackageTree.h"
#include "installer/tests/PackageTestSupport.h"

namespace {

// Feeds each parser of the package tree, and its signature check, an accepted text and near misses
// of it, so that every refusal has one small cause. Ids, lists and checksums are plain text in and
// a value out, with success told by the returned bool. The signature test builds on the others'
// pattern: it signs a manifest with a fresh key, shows that it verifies, then alters the document
// or the key one way at a time.
TEST(PackageTree, ManifestIdsNameThreePlainFolders) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"Acme/Lens/1.0/", true}, {"Acme/Lens/1.0", true},     {"Acme/Lens/", false},   {"Acme//1.0/", false},
      {"../Lens/1.0/", false},  {"Acme/../1.0/", false},     {"Acme/Lens/./", false}, {"Acme/Lens/1.0/x/", false},
      {"Ac\\me/Lens/1/", false}, {"Acme/Le\nns/1/", false},   {"", false},             {"/Lens/1.0/", false},
  };
  for (const Case& c : cases) {
    PackageTree::ManifestId id;
    EXPECT_EQ(PackageTree::ParseManifestId(c.text, id), c.valid) << c.text;
    // Valid rows with and without the last slash must come back in the same form, with the slash,
    // so one literal serves for both.
    if (c.valid) {
      EXPECT_EQ(id.Text(), "Acme/Lens/1.0/");
    }
  }
}

TEST(PackageTree, ListsAreBoundedLines) {
  std::vector<std::string> entries;
  // The comment line and the empty line vanish, and blanks, tab and carriage return around an
  // entry are cut off, which leaves two entries.
  ASSERT_TRUE(PackageTree::ParseList("# index\r\n a/b/1/ \r\n\n\tc/d/2/\n", entries));
  EXPECT_EQ(entries, (std::vector<std::string>{"a/b/1/", "c/d/2/"}));
  // One byte over the limit for an entry refuses the whole list, and so does a control byte inside
  // an entry.
  EXPECT_FALSE(PackageTree::ParseList(std::string(PackageTree::kMaxEntryBytes + 1, 'x'), entries));
  EXPECT_FALSE(PackageTree::ParseList("a\x01b\n", entries));
  std::string many;
  // The <= adds one entry more than the limit. Each entry is a single letter, so its length cannot
  // be the reason for the refusal.
  for (size_t i = 0; i <= PackageTree::kMaxListEntries; ++i) many += "v\n";
  EXPECT_FALSE(PackageTree::ParseList(many, entries));
  EXPECT_EQ(entries, (std::vector<std::string>{"a/b/1/", "c/d/2/"}));  // a refused list leaves the old one
}

TEST(PackageTree, ChecksumsAreSha256InHex) {
  const PackageTree::Digest digest = PackageTree::Sha256("abc");
  const std::string hex = PackageTestSupport::Hex(digest);
  // The well-known SHA-256 test vector for "abc" ties the hash to a value that this code did not
  // compute.
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  PackageTree::Digest parsed{};
  for (const std::string& text : {hex, "sha256:" + hex, " SHA256:" + hex}) {
    // Only the third text contains "SHA", as the digits are in lower case. It has a leading blank
    // as well, so its refusal covers the two together.
    const bool expected = text.find("SHA") == std::string::npos;
    EXPECT_EQ(PackageTree::ParseChecksum(text, parsed), expected) << text;
    if (expected) {
      EXPECT_EQ(parsed, digest);
    }
  }
  // 63 digits are one too few. The last check below brings the length back to 64 with a "g", so
  // there only the digit is wrong.
  EXPECT_FALSE(PackageTree::ParseChecksum(hex.substr(1), parsed));
  EXPECT_FALSE(PackageTree::ParseChecksum("md5:900150983cd24fb0d6963f7d28e17f72", parsed));
  EXPECT_FALSE(PackageTree::ParseChecksum(hex.substr(1) + "g", parsed));
}

TEST(PackageTree, SignaturesCoverEveryByteButTheirOwnText) {
  PackageTestSupport::SigningKey key;
  PackageTree::PublicKey publicKey{};
  ASSERT_TRUE(PackageTree::ParsePublicKey(key.PublicHex(), publicKey));
  const std::string document = key.Sign(PackageTestSupport::UnsignedManifest("Acme", "Lens", "1.0", "p.bin", "p"));
  ASSERT_TRUE(PackageTree::VerifyManifestSignature(document, publicKey));

  // Any byte outside the signature's text changed, anywhere, breaks it.
  const size_t textStart = document.find("<Signature>") + 11;
  // The text starts 11 characters after the tag does, the length of "<Signature>", so textStart up
  // to but not including textEnd is just the Base64.
  const size_t textEnd = document.find("</Signature>");
  for (size_t at = 0; at < document.size(); at += 3) {
    if (at >= textStart && at < textEnd) continue;
    std::string changed = document;
    // Flipping one bit of a fresh copy keeps the length and leaves every other byte as it was
    // signed.
    changed[at] ^= 0x20;
    EXPECT_FALSE(PackageTree::VerifyManifestSignature(changed, publicKey)) << "byte " << at;
  }
  // The signature's text is exactly the Base64 of its 64 bytes: anything
  // after its padding, blanks or bytes the decoder would skip inside it, or
  // another spelling of the same bytes, is refused.
  const std::string text = document.substr(textStart, textEnd - textStart);
  // 64 bytes make 21 groups of three and one byte over: 84 characters, then two more and "==", 88
  // in all.
  ASSERT_EQ(text.size(), 88u);
  ASSERT_EQ(text.substr(86), "==");
  std::string otherSpelling = text;
  // The last byte leaves only its two low bits for this character, whose other four bits are zero,
  // so it is A, Q, g or w. One higher gives B, R, h or x, which a lenient decoder turns into the
  // same 64 bytes.
  otherSpelling[85] = static_cast<char>(otherSpelling[85] + 1);  // low bits the padding drops
  for (const std::string& changedText :
       {text + "junk", text + "====", text + "AAAA", text.substr(0, 40) + " " + text.substr(40),
        text.substr(0, 40) + "\x85" + text.substr(40), text.substr(0, 86) + "=", otherSpelling}) {
    const std::string changed = document.substr(0, textStart) + changedText + document.substr(textEnd);
    EXPECT_FALSE(PackageTree::VerifyManifestSignature(changed, publicKey)) << changedText;
  }
  const std::string spaced = document.substr(0, textStart) + "\n  " + text + "\n" + document.substr(textEnd);
  EXPECT_TRUE(PackageTree::VerifyManifestSignature(spaced, publicKey)) << "blanks around the text are the XML's";
  // The second pair of tags sits in an XML comment, where a parser sees no element, and the
  // document must still be refused.
  const std::string twice = document + "<!-- <Signature></Signature> -->";
  EXPECT_FALSE(PackageTree::VerifyManifestSignature(twice, publicKey));
  PackageTestSupport::SigningKey other;
  PackageTree::PublicKey otherKey{};
  ASSERT_TRUE(PackageTree::ParsePublicKey(other.PublicHex(), otherKey));
  EXPECT_FALSE(PackageTree::VerifyManifestSignature(document, otherKey));
  EXPECT_FALSE(PackageTree::ParsePublicKey("00", otherKey));
}

}  // namespace
