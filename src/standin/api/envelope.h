// Checks a posted results envelope before anything is stored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace standin {

// NOLINTNEXTLINE(bugprone-exception-escape): the implicit moves do not throw
struct Envelope {
  std::string key;
  std::string annotation;
  nlohmann::json document;  // the "json" member, parsed
};

// NOLINTNEXTLINE(bugprone-exception-escape): the implicit moves do not throw
struct EnvelopeCheck {
  std::string error;  // empty when the envelope is good
  Envelope envelope;
};

// The envelope must be a JSON object with a string "key" that isKnownKey
// accepts and a string "json" that itself parses as a JSON object;
// "annotation", when present, must be a string.
EnvelopeCheck CheckEnvelope(std::string_view body,
                            const std::function<bool(const std::string&)>& isKnownKey);

}  // namespace standin
