/*
 * Takes a posted body apart in a fixed order of checks and stops at the first that fails, leaving
 * its reason in error. The document travels as JSON text inside a JSON string, so ParseObject runs
 * twice, each time with its own nesting limit.
 */
#include "standin/api/envelope.h"

#include "base/json_nesting.h"

namespace standin {
namespace {

// Deep nesting is legal JSON but nothing a real client sends; refusing it
// keeps the parser's recursion within the stack of a worker thread.
constexpr int kMaxDepth = 64;

nlohmann::json ParseObject(std::string_view text) {
  if (ploz::JsonNestingExceededAt(text, kMaxDepth) != std::string_view::npos)
    return nlohmann::json();
  // With exceptions off, a syntax error yields a discarded value, which is not an object and so
  // ends as null like the other refusals.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  return j.is_object() ? j : nlohmann::json();
}

}  // namespace

EnvelopeCheck CheckEnvelope(std::string_view body,
                            const std::function<bool(const std::string&)>& isKnownKey) {
  EnvelopeCheck out;
  nlohmann::json env = ParseObject(body);
  if (!env.is_object()) {
    out.error = "the envelope is not a JSON object";
    return out;
  }
  auto key = env.find("key");
  if (key == env.end() || !key->is_string()) {
    out.error = "the envelope has no string \"key\"";
    return out;
  }
  out.envelope.key = key->get<std::string>();
  // The key is settled before the inner document is parsed, so an unknown key costs no second
  // parse.
  if (!isKnownKey(out.envelope.key)) {
    out.error = "unknown results key";
    return out;
  }
  auto json = env.find("json");
  if (json == env.end() || !json->is_string()) {
    out.error = "the envelope has no string \"json\"";
    return out;
  }
  out.envelope.document = ParseObject(json->get_ref<const std::string&>());
  if (!out.envelope.document.is_object()) {
    out.error = "the \"json\" member is not a JSON object";
    return out;
  }
  auto annotation = env.find("annotation");
  if (annotation != env.end()) {
    if (!annotation->is_string()) {
      out.error = "the \"annotation\" member is not a string";
      return out;
    }
    out.envelope.annotation = annotation->get<std::string>();
  }
  return out;
}

}  // namespace standin
