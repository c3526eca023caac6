/*
 * Checks that Base64 text decodes back to its bytes, for lengths 0 to 6 so that each padding case
 * occurs, and that malformed text is refused with the exact offset.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/encoding/encoding.h"

namespace kelvra::platform {
namespace {

TEST(Base64, RoundTripAndErrors) {
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto d = Base64Decode(Base64Encode(s));
    // Dereferencing a Result that holds an error is undefined, so the test stops here on failure.
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  // The break between the groups is skipped, and the single "=" leaves two bytes, "ba".
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmE="), "fooba");
  struct Bad {
    const char* text;
    const char* msg;
  } bad[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Z!9v", "illegal base64 data at input byte 1"},
      {"=Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vYmFy ", "illegal base64 data at input byte 8"},
  };
  for (const auto& b : bad) {
    auto d = Base64Decode(b.text);
    ASSERT_FALSE(d) << b.text;
    EXPECT_EQ(d.error().message(), b.msg) << b.text;
  }
}

}  // namespace
}  // namespace kelvra::platform
