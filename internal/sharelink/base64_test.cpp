#include "internal/sharelink/base64.h"

#include <gtest/gtest.h>

namespace sharelink {
namespace {

TEST(Base64Test, EncodesRFC4648Vectors) {
  struct Case {
    const char* data;
    const char* std;
    const char* raw_url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(c.std, EncodeBase64Std(c.data));
    EXPECT_EQ(c.raw_url, EncodeBase64RawURL(c.data));
  }
}

TEST(Base64Test, DecodesAnyOfTheFourForms) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm9vYg", "foob"},            // URL-safe, unpadded
      {"Zm9vYg==", "foob"},          // padded
      {"-_-_", "\xfb\xff\xbf"},      // URL-safe alphabet
      {"+/+/", "\xfb\xff\xbf"},      // standard alphabet
      {"+/8", "\xfb\xff"},           // standard, unpadded
      {"+/8=", "\xfb\xff"},          // standard, padded
      {"Zm9v\r\nYmFy\n", "foobar"},  // line breaks are skipped
      {"Zm9vYg=\n=", "foob"},
      {"Zh", "f"},  // unused low bits are not checked
      {"", ""},
      {"Z", std::nullopt},          // a lone sextet
      {"Zm9vYg=", std::nullopt},    // half the padding
      {"Zm9v=", std::nullopt},      // padding after a full group
      {"Zm9vYg==x", std::nullopt},  // text after the padding
      {"-_+/", std::nullopt},       // mixed alphabets
      {"Zm 9v", std::nullopt},      // spaces are not skipped
      {"Zm9v!", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, DecodeBase64(c.text));
  }
  EXPECT_EQ(std::optional<std::string>("user:pass"), DecodeUserInfo("dXNlcjpwYXNz"));
  EXPECT_EQ(std::nullopt, DecodeUserInfo("dXNlcg"));  // "user": no colon
  EXPECT_EQ(std::nullopt, DecodeUserInfo("user:pass"));
}

}  // namespace
}  // namespace sharelink
