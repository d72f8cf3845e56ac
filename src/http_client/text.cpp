// URL redaction and charset decoding of bodies.
#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "common/utf8.h"
#include "http_client/http_client.h"

namespace tessaly::http_client {

std::string redact_url(std::string_view url) {
  // Without a scheme, "user:pass@host/..." still carries credentials up front.
  auto scheme_end = url.find("://");
  auto authority_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto authority = url.substr(authority_begin, authority_end - authority_begin);
  // The last '@' is taken, so "a@b:c@host" hides everything before the host. An authority without
  // '@' returns the URL unchanged.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_begin));
  out += "***@";
  out += url.substr(authority_begin + at + 1);
  return out;
}

Error decode_error(Error cause) { return std::move(cause).context("error decoding response body"); }

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The charset parameter of a media type, lower-cased, without quotes; empty when absent.
std::string charset_of(std::string_view content_type) {
  // Lower-casing first makes the "charset=" match case-insensitive, so "text/html;
  // Charset=ISO-8859-1" yields "iso-8859-1".
  std::string ct = lower(content_type);
  std::size_t pos = 0;
  while ((pos = ct.find(';', pos)) != std::string::npos) {
    ++pos;
    while (pos < ct.size() && (ct[pos] == ' ' || ct[pos] == '\t')) ++pos;
    // Blanks around '=' are not accepted. A parameter not starting with "charset=" moves the
    // search on to the next ';'.
    if (ct.compare(pos, 8, "charset=") != 0) continue;
    pos += 8;
    std::string value;
    if (pos < ct.size() && ct[pos] == '"') {
      auto close = ct.find('"', pos + 1);
      value = ct.substr(pos + 1, close == std::string::npos ? std::string::npos : close - pos - 1);
    } else {
      auto end = ct.find_first_of("; \t", pos);
      value = ct.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    }
    return value;
  }
  return {};
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    return utf8::decode_lossy(bytes);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(charset.c_str(), &status));
  // An unknown charset name, or a converter that will not open, falls back to lossy UTF-8 instead
  // of failing.
  if (U_FAILURE(status) || !conv) return utf8::decode_lossy(bytes);
  // With the substitute callback, a malformed byte sequence yields a substitution character
  // instead of stopping the conversion.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                      &status);
  if (U_FAILURE(status)) return utf8::decode_lossy(bytes);
  std::string out;
  out.reserve(bytes.size());
  const char* src = bytes.data();
  const char* end = bytes.data() + bytes.size();
  while (src < end) {
    UChar32 cp = ucnv_getNextUChar(conv.get(), &src, end, &status);
    if (U_FAILURE(status)) {
      // ICU reports the end of input this way. Any other failure becomes one U+FFFD, and decoding
      // continues.
      if (status == U_INDEX_OUTOFBOUNDS_ERROR) break;
      status = U_ZERO_ERROR;
      cp = 0xFFFD;
    }
    // Legacy code pages substitute with SUB (U+001A); the house rule is U+FFFD.
    if (cp == 0x1A && static_cast<unsigned char>(src[-1]) != 0x1A) cp = 0xFFFD;
    // Values outside Unicode or in the surrogate range become U+FFFD, so only scalar values are
    // appended. A genuine 0x1A byte stays U+001A because of the check above.
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    utf8::append_code_point(out, static_cast<char32_t>(cp));
  }
  return out;
}

}  // namespace tessaly::http_client
