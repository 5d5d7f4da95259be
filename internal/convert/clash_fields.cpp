/*
 * Lookups on a document node that take no State, so they neither record a fault nor spend budget,
 * and a proxy can be examined without failing the reading.
 */
#include "internal/convert/clash_fields.h"

namespace convert::clash {

bool DecodeBool(const Y& n, bool& out) {
  if (!n.IsScalar()) return false;
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  // Only exact spellings match: "yes" and "YES" do, "yEs" does not, and then out keeps its old
  // value.
  for (std::string_view t : kTrue) {
    if (n.Scalar() == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : kFalse) {
    if (n.Scalar() == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// The view points into the tree's node, so it must not outlive the tree.
std::string_view ScalarOf(const Y& n) {
  if (!n.IsScalar()) return {};
  return n.Scalar();
}

Y DirectMember(const Y& map, std::string_view key) {
  // The first of equal keys wins, and members merged through "<<" are not seen.
  for (size_t i = 0; i < map.size() && map.IsMap(); ++i) {
    if (map.Key(i).IsScalar() && map.Key(i).Scalar() == key) return map.Value(i);
  }
  return Y();
}

// Absent, null and non-boolean values all read as false, where Fields::Flag would record a fault
// for the last.
bool PeekFlag(const Y& n) {
  bool b = false;
  return DecodeBool(n, b) && b;
}

}  // namespace convert::clash
