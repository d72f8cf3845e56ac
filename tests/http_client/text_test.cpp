#include <gtest/gtest.h>

#include "http_client/http_client.h"

namespace tessaly::http_client {
namespace {

TEST(StatusText, StandardPhraseOrUnknown) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {226, "226 IM Used"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {0, "000 <unknown status code>"},
      {99, "099 <unknown status code>"},
      {1000, "1000 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.status), c.text);
    const std::string_view text = c.text;
    const auto phrase = text.substr(text.find(' ') + 1);
    EXPECT_EQ(reason_phrase(c.status), phrase == "<unknown status code>" ? "" : phrase);
  }
}

TEST(RedactUrl, RemovesUserAndPasswordOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host:8080/a?b=c", "http://***@host:8080/a?b=c"},
      {"https://token@host/v1", "https://***@host/v1"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"http://127.0.0.1:1/v1/models", "http://127.0.0.1:1/v1/models"},
      {"user:pw@host/x", "***@host/x"},
      {"host/a@b", "host/a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

TEST(DecodeText, CharsetFromContentType) {
  struct Case {
    std::string bytes;
    const char* content_type;
    std::string text;
  } cases[] = {
      {"caf\xc3\xa9", "", "caf\xc3\xa9"},
      {"caf\xc3\xa9", "application/json", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "text/plain",
       "a\xef\xbf\xbd"
       "b"},
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
      {"caf\xe9", "text/plain;charset=\"latin1\"", "caf\xc3\xa9"},
      {"\x80", "text/html; charset=windows-1252", "\xe2\x82\xac"},
      {"caf\xe9", "text/plain; charset=no-such-charset", "caf\xef\xbf\xbd"},
      {"a\xc3", "text/plain; charset=utf-8", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text) << c.content_type;
  }
}

TEST(Request, JsonBodyKeepsAGivenContentType) {
  auto plain = Request::post("http://h/").json_body("{}");
  EXPECT_EQ(plain.find_header("content-type"), "application/json");
  auto given = Request::post("http://h/").header("Content-Type", "application/x-custom");
  given.json_body("{}");
  EXPECT_EQ(given.headers.size(), 1U);
  EXPECT_EQ(given.find_header("Content-Type"), "application/x-custom");
}

}  // namespace
}  // namespace tessaly::http_client
