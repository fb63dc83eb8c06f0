// Reading the package service's tree: the lists it publishes, the manifest
// ids that name its folders, and the two checks every download passes before
// the package manager keeps it: a manifest's signature and a package's
// checksum.
//
// The service is a static file tree (README: "Package service"):
//
//   <url>/index.txt                             one manifest id per line
//   <url>/<vendor>/<product>/versions.txt       one version per line
//   <url>/<vendor>/<product>/upgraderules.xml   optional upgrade rules
//   <url>/<vendor>/<product>/<version>/manifest.xml
//   <url>/<vendor>/<product>/<version>/<file>   a package, <file> the href of
//                                               the manifest's source
//
// A manifest's Signature element holds the Base64 text of an Ed25519
// signature over the manifest's bytes with that text taken out (the bytes
// before it and the bytes after it, joined); the document must hold exactly
// one Signature element. A source's checksum is the SHA-256 of the package
// file, 64 hex digits, optionally after "sha256:".
//
// Everything here is outside input: sizes and counts are bounded before
// anything is kept. The functions keep no state; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace PackageTree {

using Digest = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;

// The public key of the package service's release signing key, in force
// unless a setting names another (PackageService.h).
constexpr const char* kReleaseKeyHex = "7efd01229d4ec65a52318cf042871ed9327e26b2c138ab48a268809cd6f5b082";

constexpr size_t kMaxListBytes = 4 * 1024 * 1024;
constexpr size_t kMaxListEntries = 100000;
constexpr size_t kMaxEntryBytes = 1024;

struct ManifestId {
  std::string vendor;
  std::string product;
  std::string version;
  std::string Text() const { return vendor + "/" + product + "/" + version + "/"; }
};

// One folder name: not empty, not "." or "..", no "/" or "\", no control
// character.
bool IsPlainPart(const std::string& part);
// "vendor/product/version/" with three plain parts (the last "/" may be
// missing).
bool ParseManifestId(const std::string& text, ManifestId& id);

// One entry per line (LF or CR LF), trimmed; blank lines and lines starting
// with "#" skipped. False when the text or an entry is too long, there are
// too many entries, or an entry holds a control character.
bool ParseList(const std::string& text, std::vector<std::string>& entries);

bool ParseChecksum(const std::string& text, Digest& digest);
// The SHA-256 of bytes in memory, of a file or of all of an open file;
// false when the file cannot be read.
Digest Sha256(const std::string& bytes);
bool Sha256OfFile(const std::string& path, Digest& digest);
bool Sha256OfDescriptor(int fd, Digest& digest);

// Splits a manifest into the bytes its signature covers and the signature's
// text; false when the document has no or several Signature elements.
bool SplitSignedManifest(const std::string& document, std::string& covered, std::string& signatureText);
// True only when the document's signature is a valid Ed25519 signature of
// its covered bytes under the key, and its text (blanks and line breaks
// around it aside) is exactly the Base64 of the signature's 64 bytes.
bool VerifyManifestSignature(const std::string& document, const PublicKey& key);

// 64 hex digits to a key; false for anything else.
bool ParsePublicKey(const std::string& hex, PublicKey& key);

}  // namespace PackageTree
