#pragma once
// Tolerant member reads for the JSON stores: a missing member or one of the wrong
// type gives the field's default; numbers are truncated toward zero and clamped to
// the field's range, never cast out of range.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::core::store_detail {

inline std::string json_string(const nlohmann::json& obj, const char* key, std::string def = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

template <typename Int>
Int json_integer(const nlohmann::json& obj, const char* key, Int def) {
  static_assert(std::is_signed_v<Int>);
  constexpr Int lo = std::numeric_limits<Int>::min();
  constexpr Int hi = std::numeric_limits<Int>::max();
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (it->is_number_unsigned()) {
    std::uint64_t u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(hi) ? hi : static_cast<Int>(u);
  }
  if (it->is_number_integer()) {
    std::int64_t v = it->get<std::int64_t>();
    return v < static_cast<std::int64_t>(lo)   ? lo
           : v > static_cast<std::int64_t>(hi) ? hi
                                               : static_cast<Int>(v);
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return def;
    // Compare in double: hi converts to 2^63 (or 2^31 - 1 exactly), so ">=" catches
    // everything that does not fit.
    if (d >= static_cast<double>(hi)) return hi;
    if (d <= static_cast<double>(lo)) return lo;
    return static_cast<Int>(d);
  }
  return def;
}

// Reads a store file holding a JSON array of records: empty text is no records;
// text that is not JSON or not an array is an error naming `what` ("history
// file"); elements that are not objects are passed over.
template <typename T, typename Read>
bool parse_record_array(const std::string& text, const char* what, Read read,
                        std::vector<T>& records, std::string& error) {
  records.clear();
  if (text.empty()) return true;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    error = std::string("JSON parse error: ") + e.what();
    return false;
  }
  if (!doc.is_array()) {
    error = std::string(what) + " is not a JSON array";
    return false;
  }
  for (const auto& el : doc)
    if (el.is_object()) records.push_back(read(el));
  return true;
}

}  // namespace korvel::core::store_detail
