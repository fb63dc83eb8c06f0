// The peer reader of bench_study_doc_read, a whole process of its own: a
// small libxml2 SAX program that reads the same study documents into plain
// maps (each series' template tags, and each image's own tags in a hash map
// reserved once, values as strings), the work a viewer would do with
// libxml2 alone.
//   libxml2_study_doc_probe [--bare] FILE READS
// prints "first later digest" as vexelon_study_doc_probe does; the digest
// covers each image's tags with its series' template under them. With
// --bare the handler keeps nothing (a bare libxml2 SAX pass, for scale) and
// the digest is "-".
#include <libxml/parser.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "StudyDocDigest.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Tag {
  bool removed = false;
  std::vector<std::string> values;
};
typedef std::unordered_map<uint32_t, Tag> Tags;

struct Image {
  std::string uid;
  const Tags* templateTags = nullptr;
  Tags tags;
};

struct Study {
  std::unordered_map<std::string, Tags> templates;  // by series UID
  std::vector<std::unique_ptr<Image>> images;
};

struct Reader {
  Study* study = nullptr;
  Tags* templateTags = nullptr;  // the series being read
  bool inTemplate = false;
  Image* image = nullptr;        // the image being read
};

const char* Text(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// The tag, operation and values of an <element> or <diff>.
bool Parse(const xmlChar** attributes, uint32_t& tag, char& op, std::vector<std::string>& values) {
  bool haveTag = false;
  op = '+';
  values.clear();
  for (const xmlChar** a = attributes; a && a[0]; a += 2) {
    const char* name = Text(a[0]);
    const char* value = a[1] ? Text(a[1]) : "";
    if (std::strcmp(name, "tag") == 0) {
      tag = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
      haveTag = true;
    } else if (std::strcmp(name, "op") == 0) {
      op = value[0];
    } else if (std::strncmp(name, "val", 3) == 0) {
      const size_t index = name[3] ? std::strtoul(name + 3, nullptr, 10) : 1;
      if (index == 0 || index > 4096) continue;
      if (values.size() < index) values.resize(index);
      values[index - 1] = value;
    }
  }
  return haveTag;
}

const char* Attribute(const xmlChar** attributes, const char* wanted) {
  for (const xmlChar** a = attributes; a && a[0]; a += 2)
    if (std::strcmp(Text(a[0]), wanted) == 0) return a[1] ? Text(a[1]) : "";
  return "";
}

void Start(void* context, const xmlChar* name, const xmlChar** attributes) {
  Reader& reader = *static_cast<Reader*>(context);
  const char* element = Text(name);
  uint32_t tag = 0;
  char op = '+';
  std::vector<std::string> values;
  if (std::strcmp(element, "diff") == 0 && reader.image) {
    if (!Parse(attributes, tag, op, values)) return;
    Tag& entry = reader.image->tags[tag];
    entry.removed = op == '-';
    entry.values = std::move(values);
    if (tag == 0x00080018 && !entry.values.empty()) reader.image->uid = entry.values[0];
  } else if (std::strcmp(element, "element") == 0 && reader.inTemplate && reader.templateTags) {
    if (Parse(attributes, tag, op, values)) (*reader.templateTags)[tag].values = std::move(values);
  } else if (std::strcmp(element, "idelta") == 0) {
    std::unique_ptr<Image> image(new Image);
    image->tags.reserve(16);
    const auto parent = reader.study->templates.find(Attribute(attributes, "parent"));
    if (parent != reader.study->templates.end()) image->templateTags = &parent->second;
    reader.image = image.get();
    reader.study->images.push_back(std::move(image));
  } else if (std::strcmp(element, "series") == 0) {
    reader.templateTags = &reader.study->templates[Attribute(attributes, "name")];
  } else if (std::strcmp(element, "template") == 0) {
    reader.inTemplate = true;
  }
}

void End(void* context, const xmlChar* name) {
  Reader& reader = *static_cast<Reader*>(context);
  const char* element = Text(name);
  if (std::strcmp(element, "idelta") == 0) reader.image = nullptr;
  else if (std::strcmp(element, "template") == 0) reader.inTemplate = false;
  else if (std::strcmp(element, "series") == 0) reader.templateTags = nullptr;
}

void Ignore(void*, const xmlChar*, const xmlChar**) {}
void IgnoreEnd(void*, const xmlChar*) {}

double Read(const std::string& text, std::unique_ptr<Study>& study, bool bare) {
  const Clock::time_point start = Clock::now();
  study.reset(new Study);
  Reader reader;
  reader.study = study.get();
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.startElement = bare ? Ignore : Start;
  handler.endElement = bare ? IgnoreEnd : End;
  if (xmlSAXUserParseMemory(&handler, &reader, text.data(), static_cast<int>(text.size())) != 0) {
    std::fprintf(stderr, "libxml2 refused the document\n");
    std::exit(1);
  }
  return Seconds(start);
}

std::string Digest(const Study& study) {
  BenchSupport::StudyDigest digest;
  for (const std::unique_ptr<Image>& image : study.images) {
    digest.AddImage();
    for (const auto& tag : image->tags)
      if (!tag.second.removed) digest.Add(image->uid, tag.first, tag.second.values);
    if (image->templateTags)
      for (const auto& tag : *image->templateTags)
        if (image->tags.find(tag.first) == image->tags.end()) digest.Add(image->uid, tag.first, tag.second.values);
  }
  return digest.Text();
}

}  // namespace

int main(int argc, char** argv) {
  const bool bare = argc == 4 && std::strcmp(argv[1], "--bare") == 0;
  if (argc != 3 + (bare ? 1 : 0)) {
    std::fprintf(stderr, "usage: %s [--bare] FILE READS\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[bare ? 2 : 1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::unique_ptr<Study> study;
  const double first = Read(text, study, bare);
  const std::string digest = bare ? "-" : Digest(*study);
  double later = first;
  for (int i = std::atoi(argv[bare ? 3 : 2]); i > 1; --i) {
    study.reset();
    later = Read(text, study, bare);
  }
  std::printf("%.6f %.6f %s\n", first, later, digest.c_str());
  return 0;
}
