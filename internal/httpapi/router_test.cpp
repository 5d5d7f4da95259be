#include "internal/httpapi/router.h"

#include <gtest/gtest.h>

namespace httpapi {
namespace {

TEST(RouterTest, GoPatternPrecedence) {
  Router mux;
  for (const char* p : {"/", "GET /api/v1/nodes", "POST /api/v1/nodes", "GET /api/v1/nodes/{id}",
                        "GET /api/v1/nodes/import", "DELETE /api/v1/nodes/{id}", "/api/v1/any",
                        "GET /api/v1/groups/{group}/nodes/{tag}"}) {
    ASSERT_TRUE(mux.Register(p, [](ResponseWriter&, Request&) {}).ok()) << p;
  }
  EXPECT_FALSE(mux.Register("GET /api/v1/nodes/{other}", [](ResponseWriter&, Request&) {}).ok());
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // "" for no match
    const char* id;
  } cases[] = {
      {"GET", "/api/v1/nodes", "GET /api/v1/nodes", ""},
      {"HEAD", "/api/v1/nodes", "GET /api/v1/nodes", ""},
      {"PATCH", "/api/v1/nodes", "/", ""},
      {"GET", "/api/v1/nodes/import", "GET /api/v1/nodes/import", ""},
      {"GET", "/api/v1/nodes/abc", "GET /api/v1/nodes/{id}", "abc"},
      {"GET", "/api/v1/nodes/a%2Fb", "GET /api/v1/nodes/{id}", "a/b"},
      {"DELETE", "/api/v1/nodes/import", "DELETE /api/v1/nodes/{id}", "import"},
      {"GET", "/api/v1/nodes/", "/", ""},  // {id} never matches an empty segment
      {"GET", "/api/v1/nodes/a/b", "/", ""},
      {"PUT", "/api/v1/any", "/api/v1/any", ""},
      {"GET", "/api/v1/groups/g/nodes/t", "GET /api/v1/groups/{group}/nodes/{tag}", ""},
      {"GET", "/elsewhere", "/", ""},
      {"GET", "/api//v1/nodes", "", ""},
      {"GET", "/api/v1/./nodes", "", ""},
      {"GET", "/api/v1/nodes/..", "", ""},
      {"GET", "/api/v1/%zz", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = mux.Lookup(c.method, c.path);
    if (*c.want == '\0') {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(c.want, m->pattern);
    if (*c.id != '\0') {
      EXPECT_EQ(c.id, m->values["id"]);
    }
  }
  auto two = mux.Lookup("GET", "/api/v1/groups/g1/nodes/t%20x");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ("g1", two->values["group"]);
  EXPECT_EQ("t x", two->values["tag"]);
}

TEST(RouterTest, CleanPaths) {
  for (const char* p : {"/", "/a", "/a/b/", "/a.b/c..d"}) EXPECT_TRUE(IsCleanPath(p)) << p;
  for (const char* p : {"", "a", "//", "/a//b", "/./a", "/a/.", "/a/../b", "/.."})
    EXPECT_FALSE(IsCleanPath(p)) << p;
}

}  // namespace
}  // namespace httpapi
