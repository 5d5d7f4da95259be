/*
 * Pins the codec to exact bytes and exact error texts, and the JSON forms to exact strings. Golden
 * cases fix both directions separately, because a round trip alone would not notice an error that
 * encoder and decoder share. Further tests cover field rules, malformed input at the top level and
 * in nested messages, and the nesting limit.
 */
#include "internal/serviceapi/wire.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/serviceapi/errors.h"

namespace serviceapi::wire {
namespace {

// Takes ints so that bytes above 0x7F can be listed without narrowing errors. Zero bytes are kept,
// as the string is built byte by byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The tag 0x08 is field 1 as varint, 0x0A field 1 as bytes, 0x12 field 2 as bytes and 0x1A field 3
// as bytes. For one second, the groups after 0x08 are 0, 0x14, 0x6B, 0x5C and 3, which add up to
// 2560 + 1753088 + 192937984 + 805306368 = 1000000000.
TEST(WireMarshalTest, GoldenRequests) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty", Marshal(EmptyMessage{}), ""},
      {"status 1s", Marshal(StatusRequest{1'000'000'000}),
       Bytes({0x08, 0x80, 0x94, 0xEB, 0xDC, 0x03})},
      {"status 0 still carries field 1", Marshal(StatusRequest{0}), Bytes({0x08, 0x00})},
      {"status negative is ten bytes", Marshal(StatusRequest{-1}),
       Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"mode Rule", Marshal(ModeRequest{"Rule"}), Bytes({0x1A, 0x04, 'R', 'u', 'l', 'e'})},
      {"mode empty", Marshal(ModeRequest{""}), ""},
      {"select proxy alt", Marshal(SelectOutboundRequest{"proxy", "alt"}),
       Bytes({0x0A, 0x05, 'p', 'r', 'o', 'x', 'y', 0x12, 0x03, 'a', 'l', 't'})},
      {"select A with empty member", Marshal(SelectOutboundRequest{"A", ""}),
       Bytes({0x0A, 0x01, 'A'})},
      {"urltest", Marshal(URLTestRequest{"auto"}), Bytes({0x0A, 0x04, 'a', 'u', 't', 'o'})},
      {"version 1.12.0 api 1", Marshal(VersionResponse{"1.12.0", 1}),
       Bytes({0x0A, 0x06, '1', '.', '1', '2', '.', '0', 0x10, 0x01})},
      {"startedAt 1700000000123", Marshal(StartedAtResponse{1700000000123}),
       Bytes({0x08, 0xFB, 0xD0, 0x95, 0xFF, 0xBC, 0x31})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }
}

TEST(WireUnmarshalTest, GoldenResponses) {
  VersionResponse v;
  ASSERT_TRUE(Unmarshal(Bytes({0x0A, 0x06, '1', '.', '1', '2', '.', '0', 0x10, 0x01}), &v).ok());
  EXPECT_EQ("1.12.0", v.version);
  EXPECT_EQ(1, v.api_version);

  StartedAtResponse s;
  ASSERT_TRUE(Unmarshal(Bytes({0x08, 0xFB, 0xD0, 0x95, 0xFF, 0xBC, 0x31}), &s).ok());
  EXPECT_EQ(1700000000123, s.unix_milli);

  // An empty payload is the zero message.
  ASSERT_TRUE(Unmarshal("", &v).ok());
  // `v` still held the version decoded above, so this also shows that Unmarshal resets its target.
  EXPECT_EQ("", v.version);
  EXPECT_EQ(0, v.api_version);
}

// Negative counters exercise sign extension, and 2^40 and 2^50 need more than 32 bits.
TEST(WireUnmarshalTest, RoundTripsTheCoresAnswers) {
  Status st{.memory = 1ull << 40,
            .goroutines = -3,
            .connections_in = 7,
            .connections_out = 8,
            .traffic_available = true,
            .uplink = 1,
            .downlink = -2,
            .uplink_total = 1ll << 50,
            .downlink_total = 4};
  StatusResponse sr;
  ASSERT_TRUE(Unmarshal(Marshal(StatusResponse{st}), &sr).ok());
  EXPECT_EQ(st, sr.status);

  // The second item has no test result and the second group no items, so fields left out by the
  // encoder must come back as defaults.
  std::vector<Group> groups{
      {.tag = "proxy",
       .type = "selector",
       .selectable = true,
       .selected = "b",
       .expanded = true,
       .items =
           {{.tag = "a", .type = "vless", .url_test_time = 1700000000000, .url_test_delay = 120},
            {.tag = "b", .type = "trojan"}}},
      {.tag = "auto", .type = "urltest"},
  };
  GroupsResponse gr;
  ASSERT_TRUE(Unmarshal(Marshal(GroupsResponse{groups}), &gr).ok());
  EXPECT_EQ(groups, gr.groups);

  ModeStatusResponse mr;
  ASSERT_TRUE(
      Unmarshal(Marshal(ModeStatusResponse{{{"Rule", "Global", "Direct"}, "Global"}}), &mr).ok());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Mode{{"Rule", "Global", "Direct"}, "Global"}), mr.mode);
}

TEST(WireUnmarshalTest, FieldRules) {
  // Unknown 64-bit field 15 before field 1.
  VersionResponse v;
  // 0x79 is 15 * 8 + 1, field 15 as fixed64, so exactly eight bytes must be skipped to reach the
  // string.
  std::string unknown64 = Bytes({0x79, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x01, 'x'});
  ASSERT_TRUE(Unmarshal(unknown64, &v).ok());
  EXPECT_EQ("x", v.version);

  // Unknown fields of every wire type, including a nested group, are skipped.
  std::string all = Bytes({0x78, 0x96, 0x01,        // 15 varint
                           0x7A, 0x02, 'h', 'i',    // 15 bytes
                           0x7D, 1, 2, 3, 4,        // 15 fixed32
                           0x7B, 0x08, 0x01, 0x7C,  // 15 group { 1: 1 }
                           0x0A, 0x01, 'y'});
  ASSERT_TRUE(Unmarshal(all, &v).ok());
  EXPECT_EQ("y", v.version);

  // Singular fields keep the last value; repeated ones append in order.
  ModeStatusResponse m;
  // Fields 1 and 2 alternate, which shows that repeated elements need not stand next to each
  // other.
  std::string modes = Bytes({0x0A, 1, 'A', 0x12, 1, 'X', 0x0A, 1, 'B', 0x12, 1, 'Y', 0x0A, 1, 'C'});
  ASSERT_TRUE(Unmarshal(modes, &m).ok());
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), m.mode.available);
  EXPECT_EQ("Y", m.mode.current);

  // A group without items, selectable 0, and an int32 that keeps the low bits.
  GroupsResponse g;
  // Nine bytes of group: tag "g" (three bytes), selectable as an explicit 0 (0x18 0x00), and a
  // two-byte item (0x32 0x02) that holds field 4, the delay, as 5.
  std::string group = Bytes({0x0A, 0x09, 0x0A, 0x01, 'g', 0x18, 0x00, 0x32, 0x02, 0x20, 0x05});
  ASSERT_TRUE(Unmarshal(group, &g).ok());
  ASSERT_EQ(1u, g.groups.size());
  EXPECT_FALSE(g.groups[0].selectable);
  ASSERT_EQ(1u, g.groups[0].items.size());
  EXPECT_EQ(5, g.groups[0].items[0].url_test_delay);
  std::string no_items = Bytes({0x0A, 0x03, 0x0A, 0x01, 'g'});
  ASSERT_TRUE(Unmarshal(no_items, &g).ok());
  // `g` is reused, so index 0 is the new group only because the old list was cleared.
  EXPECT_TRUE(g.groups[0].items.empty());

  OutboundsResponse o;
  // 0x20 is field 4 as varint. Its four 0xFF bytes give 28 set bits and 0x1F five more, so the
  // value is wider than an int32.
  std::string big_delay = Bytes({0x0A, 0x06, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F});
  // 0x1FFFFFFFFF keeps its low 32 bits: -1.
  ASSERT_TRUE(Unmarshal(big_delay, &o).ok());
  EXPECT_EQ(-1, o.outbounds[0].url_test_delay);
}

TEST(WireUnmarshalTest, MalformedInputIsRefused) {
  // The reader gives up at the tenth of these bytes, since 0xFF is above 1 there.
  std::string eleven(11, '\xff');
  // VersionResponse knows a string as field 1 and a varint as field 2, so tags 0x0A and 0x10 reach
  // the field readers, while field 15 goes through the skipping code. In the mismatched group,
  // 0x7B opens field 15 and 0x74 closes field 14.
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"tag cut short", Bytes({0x80}), "unexpected EOF"},
      {"string cut short", Bytes({0x0A, 0x05, 'a'}), "unexpected EOF"},
      {"varint value cut short", Bytes({0x10, 0x80, 0x80}), "unexpected EOF"},
      {"fixed64 cut short", Bytes({0x79, 1, 2}), "unexpected EOF"},
      {"fixed32 cut short", Bytes({0x7D, 1}), "unexpected EOF"},
      {"field number 0", Bytes({0x02, 0x00}), "invalid field number"},
      {"field number above int32", Bytes({0x80, 0x80, 0x80, 0x80, 0x40, 0x00}),
       "invalid field number"},
      {"varint of 11 bytes", Bytes({0x10}) + eleven, "variable length integer overflow"},
      {"tenth byte above 1",
       Bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "variable length integer overflow"},
      {"reserved wire type 6", Bytes({0x7E, 0x00}), "cannot parse reserved wire type"},
      {"reserved wire type 7", Bytes({0x7F, 0x00}), "cannot parse reserved wire type"},
      {"stray end group", Bytes({0x7C}), "mismatching end group marker"},
      {"end group of another field", Bytes({0x7B, 0x74}), "mismatching end group marker"},
      {"group never closed", Bytes({0x7B, 0x08, 0x01}), "unexpected EOF"},
      {"string field as varint", Bytes({0x08, 0x01}), "invalid protobuf string wire type"},
      {"varint field as bytes", Bytes({0x12, 0x01, 0x01}), "invalid protobuf varint wire type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionResponse v;
    base::Error e = Unmarshal(c.input, &v);
    ASSERT_FALSE(e.ok());
    // The text must match exactly; the error code is checked apart from it.
    EXPECT_EQ(c.want, e.ToString());
    EXPECT_TRUE(e.Is(kCodeDecode));
  }
}

// The inputs nest lengths: 0x0A opens a group and 0x32 an item within it. In the truncated item,
// 0x0A 0x05 asks for five bytes where the item has none left. The expected texts carry no prefix
// naming the enclosing message.
TEST(WireUnmarshalTest, MalformedNestedMessagesFailTheEnclosingOne) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"group field as varint", Bytes({0x08, 0x01}), "invalid protobuf bytes wire type"},
      {"group length past the end", Bytes({0x0A, 0x09, 0x0A}), "unexpected EOF"},
      {"group tag as string varint", Bytes({0x0A, 0x02, 0x08, 0x01}),
       "invalid protobuf string wire type"},
      {"item inside group truncated", Bytes({0x0A, 0x04, 0x32, 0x02, 0x0A, 0x05}),
       "unexpected EOF"},
      {"item with field 0", Bytes({0x0A, 0x04, 0x32, 0x02, 0x00, 0x00}), "invalid field number"},
      {"item delay as bytes", Bytes({0x0A, 0x05, 0x32, 0x03, 0x22, 0x01, 0x00}),
       "invalid protobuf varint wire type"},
      {"item with reserved type", Bytes({0x0A, 0x04, 0x32, 0x02, 0x7E, 0x00}),
       "cannot parse reserved wire type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupsResponse g;
    base::Error e = Unmarshal(c.input, &g);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(c.want, e.ToString());
  }
  // Inside the outbounds list too.
  OutboundsResponse o;
  // The item's two bytes announce a string of three, and nothing follows.
  EXPECT_EQ("unexpected EOF", Unmarshal(Bytes({0x0A, 0x02, 0x0A, 0x03}), &o).ToString());
}

TEST(WireUnmarshalTest, GroupNestingIsBounded) {
  // Gives `depth` start markers followed by as many end markers, so the input is well formed at
  // any depth.
  auto nest = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s.push_back(0x7B);  // start group 15
    for (int i = 0; i < depth; ++i) s.push_back(0x7C);  // end group 15
    return s;
  };
  EmptyMessage m;
  // EmptyMessage knows no field, so the outermost group is skipped as a field, and the limit of
  // 10000 applies to the groups below it.
  EXPECT_TRUE(Unmarshal(nest(10001), &m).ok());
  // One level more is refused although the groups close properly.
  EXPECT_EQ("parse error", Unmarshal(nest(10002), &m).ToString());
  // Hostile depth must not exhaust the stack.
  EXPECT_EQ("parse error", Unmarshal(std::string(1'000'000, '\x7B'), &m).ToString());
}

TEST(WireUnmarshalTest, EmptyMessageAcceptsAnyWellFormedPayload) {
  EmptyMessage m;
  EXPECT_TRUE(Unmarshal(Marshal(VersionResponse{"x", 3}), &m).ok());
  // Skipped fields are still measured: this one announces five bytes and has none.
  EXPECT_FALSE(Unmarshal(Bytes({0x0A, 0x05}), &m).ok());
}

// Comparing whole strings checks the member order along with the presence of the members.
TEST(RecordsJSONTest, OptionalMembersAreLeftOut) {
  GroupItem bare{.tag = "a", .type = "vless"};
  EXPECT_EQ(R"({"tag":"a","type":"vless"})", base::json::Write(ToJSON(bare)));
  GroupItem full{
      .tag = "a", .type = "vless", .display_name = "A", .url_test_time = 5, .url_test_delay = 6};
  EXPECT_EQ(R"({"tag":"a","type":"vless","display_name":"A","url_test_time":5,"url_test_delay":6})",
            base::json::Write(ToJSON(full)));
  // `expanded` and `items` appear even when false and empty; the optional strings and the provider
  // list do not.
  Group g{.tag = "p", .type = "selector", .selectable = true};
  EXPECT_EQ(R"({"tag":"p","type":"selector","selectable":true,"expanded":false,"items":[]})",
            base::json::Write(ToJSON(g)));
  g.selected = "a";
  g.items = {bare};
  g.configured_default = "a";
  g.unavailable_providers = {"sub"};
  EXPECT_EQ(
      R"({"tag":"p","type":"selector","selectable":true,"selected":"a","expanded":false,)"
      R"("items":[{"tag":"a","type":"vless"}],"configured_default":"a","unavailable_providers":["sub"]})",
      base::json::Write(ToJSON(g)));
  // Counters left at 0 are still written, unlike the optional members of items and groups.
  Status s{.memory = 1, .traffic_available = true, .uplink_total = 9};
  EXPECT_EQ(
      R"({"memory":1,"goroutines":0,"connections_in":0,"connections_out":0,"traffic_available":true,)"
      R"("uplink":0,"downlink":0,"uplink_total":9,"downlink_total":0})",
      base::json::Write(ToJSON(s)));
}

}  // namespace
}  // namespace serviceapi::wire
