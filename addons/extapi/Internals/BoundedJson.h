// Reading JSON that a browser page sends: the text is refused above a size
// cap and the reader stops at a nesting depth, before jsoncpp recurses or
// allocates for it.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace extapi {

// Nesting deeper than this is not read.
constexpr int kJsonDepthLimit = 64;

// False when the text is longer than maxBytes, nests too deep or is not
// JSON; comments are accepted and a root may be any value.
bool ReadBoundedJson(const std::string& text, size_t maxBytes, Json::Value& root);

// A value as text: a string as it is, anything else in the styled form,
// without the line end the styled writer puts after it.
std::string JsonValueText(const Json::Value& value);

}  // namespace extapi
