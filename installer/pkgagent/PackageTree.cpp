/*
 * Turns the package service's text into ids, lists, digests and keys, computes SHA-256 digests and
 * verifies manifest signatures. Text is trimmed, split and bounded first, and the id and list
 * parsers hand over a result only once the whole input has passed. Checksums and public keys go
 * through the same fixed-length hex reader. A signature check cuts the signature's text out of the
 * document, decodes it and verifies the bytes that remain. Failure is reported by a false return.
 */
#include "installer/pkgagent/PackageTree.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "basekit/Base/Text/Base64Coder.h"

namespace PackageTree {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as a control character.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Newlines are not stripped; callers that may meet them have to handle them themselves.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * N digits in either case. "7e" gives 7 * 16 + 14 = 126. On a bad digit the bytes
// before it are already written, so the array means something only after true.
template <size_t N>
bool ParseHex(const std::string& hex, std::array<uint8_t, N>& bytes) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// Every place where `tag` starts in the document.
std::vector<size_t> FindAll(const std::string& document, const std::string& tag) {
  std::vector<size_t> found;
  for (size_t at = document.find(tag); at != std::string::npos; at = document.find(tag, at + 1)) found.push_back(at);
  return found;
}

}  // namespace

bool IsPlainPart(const std::string& part) {
  if (part.empty() || part == "." || part == ".." || part.size() > kMaxEntryBytes) return false;
  for (const char c : part)
    if (c == '/' || c == '\\' || IsControl(c)) return false;
  return true;
}

// The version is all that follows the second "/", so a surplus slash ends up in it and IsPlainPart
// refuses it: "a/b/c/" passes, "a/b/c//" does not. The id is untouched on failure.
bool ParseManifestId(const std::string& text, ManifestId& id) {
  std::string rest = text;
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t first = rest.find('/');
  if (first == std::string::npos) return false;
  const size_t second = rest.find('/', first + 1);
  if (second == std::string::npos) return false;
  ManifestId parsed{rest.substr(0, first), rest.substr(first + 1, second - first - 1), rest.substr(second + 1)};
  if (!IsPlainPart(parsed.vendor) || !IsPlainPart(parsed.product) || !IsPlainPart(parsed.version)) return false;
  id = parsed;
  return true;
}

bool ParseList(const std::string& text, std::vector<std::string>& entries) {
  if (text.size() > kMaxListBytes) return false;
  std::vector<std::string> parsed;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = Trim(text.substr(start, end - start));
    // Moved on before the skip below, or a blank or comment line would be read again forever.
    start = end + 1;
    if (entry.empty() || entry[0] == '#') continue;
    // Skipped lines don't count towards the limit; it is the entry after the last permitted one
    // that fails the whole list.
    if (entry.size() > kMaxEntryBytes || parsed.size() == kMaxListEntries) return false;
    for (const char c : entry)
      if (IsControl(c) && c != '\t') return false;
    parsed.push_back(entry);
  }
  // Replaces what the caller had only after every line has passed. An empty text is a valid, empty
  // list.
  entries = std::move(parsed);
  return true;
}

bool ParseChecksum(const std::string& text, Digest& digest) {
  std::string hex = Trim(text);
  // The prefix is matched in lower case only, while the digits may have either case. A text
  // shorter than the prefix just compares unequal and then fails on its length.
  if (hex.compare(0, 7, "sha256:") == 0) hex.erase(0, 7);
  return ParseHex(hex, digest);
}

Digest Sha256(const std::string& bytes) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

bool Sha256OfFile(const std::string& path, Digest& digest) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = Sha256OfDescriptor(fd, digest);
  ::close(fd);
  return ok;
}

// Reads by explicit offset from 0, so the whole file is hashed wherever the descriptor's position
// stands, and that position stays as it was. The descriptor remains the caller's to close.
bool Sha256OfDescriptor(int fd, Digest& digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  char buffer[64 * 1024];
  off_t at = 0;
  while (ok) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    // A read interrupted by a signal is repeated at the same offset.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Zero is the end of the file and the only good way out of the loop; a read error fails the
      // digest.
      ok = got == 0;
      break;
    }
    at += got;
    ok = EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) == 1;
  }
  unsigned int length = 0;
  return ok && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
}

bool SplitSignedManifest(const std::string& document, std::string& covered, std::string& signatureText) {
  // Either spelling of the element, once in all; its text runs to the next
  // "<" (the element's end tag).
  std::vector<size_t> opens = FindAll(document, "<Signature>");
  const std::vector<size_t> lower = FindAll(document, "<signature>");
  opens.insert(opens.end(), lower.begin(), lower.end());
  // The second count, without ">", also finds an element with attributes or a longer name with the
  // same beginning, so such a document is refused rather than read past.
  if (opens.size() != 1 || FindAll(document, "<Signature").size() + FindAll(document, "<signature").size() != 1)
    return false;
  // Both spellings have the same length, 11 characters, so one offset serves either.
  const size_t textStart = opens[0] + std::string("<Signature>").size();
  const size_t textEnd = document.find('<', textStart);
  if (textEnd == std::string::npos) return false;
  signatureText = Trim(document.substr(textStart, textEnd - textStart));
  // The tags stay in the covered bytes. "<m><Signature>QUJD</Signature></m>" has its text from 14
  // to 18 and covers "<m><Signature></Signature></m>".
  covered = document.substr(0, textStart) + document.substr(textEnd);
  return true;
}

bool VerifyManifestSignature(const std::string& document, const PublicKey& key) {
  std::string covered, text;
  if (!SplitSignedManifest(document, covered, text)) return false;
  // Line breaks around the text are the document's layout, not the text's.
  const size_t first = text.find_first_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.empty() || text.size() > 256) return false;
  unsigned decodedLength = 0;
  Base64Coder coder;
  auto decoded = coder.Decode(text.data(), static_cast<unsigned>(text.size()), decodedLength);
  // An Ed25519 signature is 64 bytes long; the verification below relies on this length.
  if (decodedLength != 64) return false;
  // The decoder skips blanks and stops at the first padding: only the one
  // text the signature's bytes encode to is taken, nothing before, inside or
  // after it.
  ACE_CString exact;
  coder.Encode(exact, reinterpret_cast<const unsigned char*>(decoded.get()), decodedLength);
  if (text != exact.c_str()) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named here and the message is passed whole in a
  // single call below.
  if (!publicKey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1)
    return false;
  // Only 1 means a valid signature; 0 and negative values are a mismatch or an error and both give
  // false.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(decoded.get()), 64,
                          reinterpret_cast<const unsigned char*>(covered.data()), covered.size()) == 1;
}

// Blanks around the digits are accepted, but no "sha256:" prefix as in a checksum.
bool ParsePublicKey(const std::string& hex, PublicKey& key) { return ParseHex(Trim(hex), key); }

}  // namespace PackageTree
