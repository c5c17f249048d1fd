#include "access/catalog.h"

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vexa::access {

namespace {

// ordered_json keeps the document order, so that of two keys differing only
// in case the later one wins, as it would for a repeated key.
using Json = nlohmann::ordered_json;

// One decodable field: exactly one of the two member pointers is set.
struct FieldSpec {
  std::string_view key;
  std::string cluster::*text;
  bool cluster::*flag;
};

constexpr FieldSpec kFields[] = {
    {"name", &cluster::Name, nullptr},
    {"short", &cluster::Short, nullptr},
    {"long", &cluster::Long, nullptr},
    {"trek", nullptr, &cluster::Knop},
    {"description", &cluster::Description, nullptr},
};

// The value stored under `key`: the exact key if present, otherwise the last
// key equal to it without regard to case; nullptr when there is none.
const Json* findField(const Json& object, std::string_view key) {
  if (auto exact = object.find(std::string(key)); exact != object.end()) return &*exact;
  const Json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (base::toLowerAscii(name) == key) found = &value;
  }
  return found;
}

std::string entryLabel(std::size_t index) {
  return "catalog entry " + std::to_string(index + 1);
}

// Fills `entry` from `object`; a wrongly typed value leaves its field as it
// was and is reported through `firstError`, the other fields still decode.
void decodeEntry(const Json& object, std::size_t index, cluster& entry,
                 std::optional<base::Error>& firstError) {
  for (const auto& field : kFields) {
    const Json* value = findField(object, field.key);
    // A missing key or null leaves the field at its zero value.
    if (value == nullptr || value->is_null()) continue;
    if (field.text != nullptr && value->is_string()) {
      entry.*field.text = value->get<std::string>();
    } else if (field.flag != nullptr && value->is_boolean()) {
      entry.*field.flag = value->get<bool>();
    } else if (!firstError) {
      firstError = base::Error{entryLabel(index) + ": \"" + std::string(field.key) + "\" must be " +
                               (field.text != nullptr ? "a string" : "a boolean") + ", not " +
                               value->type_name()};
    }
  }
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// the position and reason after it are what a reader needs.
std::string parseErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (auto end = text.find("] "); !text.empty() && text.front() == '[' && end != text.npos) {
    text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

std::pair<std::vector<cluster>, std::optional<base::Error>> decodeClusters(std::string_view text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& e) {
    return {{}, base::Error{"catalog is not valid JSON: " + parseErrorText(e)}};
  }
  if (!document.is_array()) {
    return {{},
            base::Error{std::string("catalog must be a JSON array, not ") + document.type_name()}};
  }
  std::vector<cluster> list;
  std::optional<base::Error> firstError;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const Json& item = document[i];
    if (item.is_null()) continue;
    if (!item.is_object()) {
      // Keeping an empty record here would put an empty name into the lookup
      // map; dropping it keeps the remaining entries usable.
      if (!firstError) {
        firstError = base::Error{entryLabel(i) + " must be a JSON object, not " +
                                 std::string(item.type_name())};
      }
      continue;
    }
    cluster entry;
    decodeEntry(item, i, entry, firstError);
    list.push_back(std::move(entry));
  }
  return {std::move(list), std::move(firstError)};
}

std::pair<std::vector<cluster>, std::optional<base::Error>> getClusters() {
  return decodeClusters(builtinCatalogText());
}

CenterKnops genCenterKnops(const std::vector<cluster>& list) {
  CenterKnops knops;
  for (const auto& entry : list) {
    const CenterKnop knop{entry.Name, entry.Knop, entry.Description};
    for (const auto& name : {entry.Short, entry.Long}) {
      // An entry lacking a name must not make the empty name resolvable.
      if (name.empty()) continue;
      // try_emplace keeps an existing key: the earlier entry wins.
      knops.entries.try_emplace(base::toLowerAscii(name), knop);
    }
  }
  return knops;
}

Catalog makeCatalog(std::vector<cluster> list, std::optional<base::Error> failure) {
  Catalog made;
  made.centerKnops = genCenterKnops(list);
  made.clusters = std::move(list);
  made.failure = std::move(failure);
  return made;
}

const Catalog& catalog() {
  static const Catalog built = [] {
    auto [list, failure] = getClusters();
    return makeCatalog(std::move(list), std::move(failure));
  }();
  return built;
}

base::Result<CenterKnop> CenterKnops::getCenterKnop(std::string_view host) const {
  if (auto found = entries.find(base::toLowerAscii(host)); found != entries.end()) {
    return found->second;
  }
  return base::fail("'" + std::string(host) + "' is not found in centers.");
}

namespace {

// Levenshtein distance over bytes, case aside.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::string left = base::toLowerAscii(a);
  const std::string right = base::toLowerAscii(b);
  std::vector<std::size_t> row(right.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= left.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t above = row[j];
      row[j] =
          std::min({above + 1, row[j - 1] + 1, diagonal + (left[i - 1] == right[j - 1] ? 0u : 1u)});
      diagonal = above;
    }
  }
  return row.back();
}

}  // namespace

std::vector<std::string> nearestCenterNames(std::string_view typed,
                                            const std::vector<cluster>& list, std::size_t count) {
  std::vector<std::pair<std::size_t, std::string>> names;
  for (const cluster& entry : list) {
    for (const std::string* name : {&entry.Short, &entry.Long}) {
      if (name->empty()) continue;
      const bool seen = std::any_of(names.begin(), names.end(), [&](const auto& known) {
        return base::toLowerAscii(known.second) == base::toLowerAscii(*name);
      });
      if (!seen) names.emplace_back(editDistance(typed, *name), *name);
    }
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> nearest;
  for (std::size_t i = 0; i < names.size() && i < count; ++i)
    nearest.push_back(names[i].second);
  return nearest;
}

std::string showCenterList(const std::vector<cluster>& list) {
  const std::string border(37, '-');
  std::vector<std::string> lines;
  lines.reserve(list.size() + 4);
  lines.push_back(border);
  lines.push_back(" " + base::padRight("简称", 6) + " | " + base::padRight("全称", 8) + " | " +
                  base::padRight("超算中心", 10) + " ");
  lines.push_back(border);
  for (const auto& entry : list) {
    lines.push_back(" " + base::padRight(entry.Short, 8) + " | " + base::padRight(entry.Long, 10) +
                    " | " + base::padRight(entry.Description, 10));
  }
  lines.push_back(border);
  return base::join(lines, "\n");
}

}  // namespace vexa::access
