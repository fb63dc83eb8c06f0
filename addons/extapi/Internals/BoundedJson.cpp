/*
 * Parses a text into a Json::Value under a byte cap and a nesting limit, and turns a value back
 * into text.
 */
#include "addons/extapi/Internals/BoundedJson.h"

#include <json/reader.h>

#include <memory>

namespace extapi {

bool ReadBoundedJson(const std::string& text, size_t maxBytes, Json::Value& root) {
  root = Json::Value();
  // The size is tested before a reader exists, so an oversized text costs no parsing.
  if (text.size() > maxBytes) return false;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kJsonDepthLimit;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return true;
  } catch (const std::exception&) {
    // The depth limit is reported as an exception.
  }
  // A failed parse can leave root partly filled, so it is reset to null.
  root = Json::Value();
  return false;
}

std::string JsonValueText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  return value.toStyledString();
}

}  // namespace extapi
