/*
 * Turns a reply body into the client's record in two stages: the text is parsed into a JSON
 * document, which is then walked from reply to instruction list to instruction to text or map.
 * Each level extends a path that the type errors quote, and the first error ends the walk. Known
 * keys are found by their position in a table, and that position selects the field to fill, so a
 * table and its switch must change together.
 */
#include "intake/httpintake/api/upload_instructions.h"

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "base/text/strutils/fold.h"

namespace kelto::httpintake {
namespace {

// Ordered, so that keys are applied in the order of the body and the later
// of two keys naming the same field wins.
using Json = nlohmann::ordered_json;

std::string_view JsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "value";
    // The default covers the library's three number types: signed, unsigned and floating point.
    default:
      return "number";
  }
}

// A number given for the first instruction's method reads "json: cannot decode number into
// fileActions[0].method of type string".
errors::Error TypeError(const Json& value, std::string_view path,
                        std::string_view want) {
  return errors::Errorf("json: cannot decode {} into {} of type {}",
                        JsonKind(value), path, want);
}

// The index of the record key that `key` names: the exact match, else the
// first match without regard to letter case, else -1.
template <size_t N>
int MatchKey(std::string_view key, const std::string_view (&names)[N]) {
  // Exact spelling gets a full pass of its own, so that an earlier name matching only by folded
  // case cannot take the key.
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (strutils::EqualFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

errors::Error DecodeText(const Json& value, std::string_view path,
                         std::string& out) {
  // Null succeeds without touching the text, so callers that need it emptied must clear it first,
  // as DecodeTextMap does.
  if (value.is_null()) return errors::OK();
  if (!value.is_string()) return TypeError(value, path, "string");
  out = value.get<std::string>();
  return errors::OK();
}

// Entries are added to what the map holds; null empties it.
errors::Error DecodeTextMap(const Json& value, std::string_view path,
                            std::map<std::string, std::string>& out) {
  if (value.is_null()) {
    out.clear();
    return errors::OK();
  }
  if (!value.is_object()) return TypeError(value, path, "object");
  for (const auto& [key, element] : value.items()) {
    std::string entry_path = fmt::format("{}.{}", path, key);
    // The entry is created before its value is checked, so a value of the wrong type leaves an
    // empty entry behind along with the error. Unlike record keys, map keys are taken exactly as
    // written, letter case included.
    std::string& slot = out[key];
    // A null value leaves the entry with the empty text.
    slot.clear();
    RETURN_IF_ERROR(DecodeText(element, entry_path, slot));
  }
  return errors::OK();
}

// The order here is tied to the case numbers in DecodeInstruction.
constexpr std::string_view kInstructionKeys[] = {
    "fileField", "method",  "filePath", "uploadUrl",
    "fields",    "headers", "action",
};

errors::Error DecodeInstruction(const Json& value, std::string_view path,
                                UploadInstruction& out) {
  if (value.is_null()) return errors::OK();
  if (!value.is_object()) return TypeError(value, path, "object");
  // With {"method":"A","METHOD":"B"} both keys find index 1 and the result is "B"; were the second
  // value null, "A" would stay.
  for (const auto& [key, element] : value.items()) {
    int field = MatchKey(key, kInstructionKeys);
    // Unknown keys are passed over before their value is looked at, so its type cannot cause an
    // error.
    if (field < 0) continue;
    // The path uses the table's spelling, so an error for "FILEPATH" names filePath.
    std::string field_path =
        fmt::format("{}.{}", path, kInstructionKeys[field]);
    errors::Error err;
    switch (field) {
      case 0:
        err = DecodeText(element, field_path, out.file_field);
        break;
      case 1:
        err = DecodeText(element, field_path, out.method);
        break;
      case 2:
        err = DecodeText(element, field_path, out.file_path);
        break;
      case 3:
        err = DecodeText(element, field_path, out.upload_url);
        break;
      case 4:
        err = DecodeTextMap(element, field_path, out.fields);
        break;
      case 5:
        err = DecodeTextMap(element, field_path, out.headers);
        break;
      case 6:
        err = DecodeText(element, field_path, out.action);
        break;
    }
    RETURN_IF_ERROR(err);
  }
  return errors::OK();
}

// A list is replaced by the one the body holds; null empties it.
errors::Error DecodeInstructionList(const Json& value, std::string_view path,
                                    std::vector<UploadInstruction>& out) {
  if (value.is_null()) {
    out.clear();
    return errors::OK();
  }
  if (!value.is_array()) return TypeError(value, path, "array");
  // The list is built aside and moved in only once complete, so a bad element leaves the earlier
  // list intact. Its elements start blank instead of inheriting from that list, and a null element
  // stays as a blank instruction in its place.
  std::vector<UploadInstruction> list(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    std::string element_path = fmt::format("{}[{}]", path, i);
    RETURN_IF_ERROR(DecodeInstruction(value[i], element_path, list[i]));
  }
  out = std::move(list);
  return errors::OK();
}

constexpr std::string_view kReplyKeys[] = {"fileActions", "message"};

errors::Error DecodeReply(const Json& value, UploadInstructions& out) {
  if (value.is_null()) return errors::OK();
  if (!value.is_object()) return TypeError(value, "the reply", "object");
  for (const auto& [key, element] : value.items()) {
    // MatchKey gives -1 for an unknown key, which falls to the default and is skipped.
    switch (MatchKey(key, kReplyKeys)) {
      case 0:
        RETURN_IF_ERROR(
            DecodeInstructionList(element, kReplyKeys[0], out.file_actions));
        break;
      case 1:
        RETURN_IF_ERROR(DecodeText(element, kReplyKeys[1], out.message));
        break;
      default:
        break;
    }
  }
  return errors::OK();
}

// The parser's explanation without its bracketed error-code prefix.
std::string ParseErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

errors::Error DecodeUploadInstructions(std::string_view body,
                                       UploadInstructions& out) {
  Json doc;
  // An empty body holds no value and is reported as a parse error. Only the library's own
  // exceptions become errors here; others, such as std::bad_alloc, pass to the caller.
  try {
    // Reading from a stream stops after the first complete value; whatever
    // follows it is not looked at.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const Json::exception& e) {
    return errors::Errorf("json: {}", ParseErrorText(e));
  }
  return DecodeReply(doc, out);
}

errors::Result<UploadInstructions> DecodeUploadInstructions(
    std::string_view body) {
  // On failure this partly filled record is dropped, so the caller gets either a complete result
  // or the error.
  UploadInstructions out;
  RETURN_IF_ERROR(DecodeUploadInstructions(body, out));
  return out;
}

}  // namespace kelto::httpintake
