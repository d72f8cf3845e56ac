// The HTTP/2 frame path fed raw bytes: the client preface, then the input as the client's
// frames (the first byte sets the read size). The connection ends (no hang, every producer
// done), and what the server wrote is whole frames beginning with its SETTINGS, each answer a
// header block that decodes to ":status" first and lower-case names, data only on answered
// streams.
#include <nghttp2/nghttp2.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "server_harness.h"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Frame type codes and flag bits as they appear in the fixed HTTP/2 frame header; only these are
// inspected, and any other type passes through unchecked.
constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPushPromise = 5, kContinuation = 9;
constexpr std::uint8_t kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

// Decodes one header block and checks its fields.
void check_block(nghttp2_hd_inflater* inflater, const std::string& block) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  bool first = true;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // Each call decodes at most one field and returns the bytes it consumed; the final argument
    // marks this buffer as the whole block, so the inflater can report the end once the block is
    // used up.
    const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    FUZZ_CHECK(n >= 0);
    in += n;
    left -= static_cast<std::size_t>(n);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (first) {
        FUZZ_CHECK(name == ":status");
        FUZZ_CHECK(value.size() == 3 && value >= "100" && value <= "599");
      } else {
        FUZZ_CHECK(!name.empty() && name[0] != ':');
      }
      for (const char c : name) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
      first = false;
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
    // A call that neither consumed bytes nor emitted a field would repeat forever, so that case
    // fails instead of hanging.
    FUZZ_CHECK(n > 0 || (flags & NGHTTP2_HD_INFLATE_EMIT) != 0);
  }
  // The one inflater is shared by all blocks, since header compression state spans the connection;
  // ending each block keeps that state in step for the next one.
  nghttp2_hd_inflate_end_headers(inflater);
  // A block that decoded no field at all leaves `first` true and fails here.
  FUZZ_CHECK(!first);
}

struct Inflater {
  nghttp2_hd_inflater* p = nullptr;
  Inflater() { FUZZ_CHECK(nghttp2_hd_inflate_new(&p) == 0); }
  ~Inflater() { nghttp2_hd_inflate_del(p); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty input has no byte to set the read size from.
  if (size == 0) return 0;
  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The read size is always 1..64 bytes; for example, a first byte of 0x80 gives 128 % 64 + 1 = 1.
  const auto served = tessaly::fuzz::serve_bytes(input, data[0] % 64 + 1);
  FUZZ_CHECK(served.ended);

  Inflater inflater;
  std::string_view out = served.output;
  std::set<std::uint32_t> answered;
  std::string block;
  std::uint32_t block_stream = 0;
  bool in_block = false;
  bool first = true;
  while (!out.empty()) {
    FUZZ_CHECK(out.size() >= 9);
    const auto* h = reinterpret_cast<const std::uint8_t*>(out.data());
    // The 24-bit length is big-endian, so header bytes 00 01 02 give 258.
    const std::size_t length = std::size_t{h[0]} << 16 | std::size_t{h[1]} << 8 | h[2];
    const std::uint8_t type = h[3];
    const std::uint8_t flags = h[4];
    const std::uint32_t stream =
        (std::uint32_t{h[5]} << 24 | std::uint32_t{h[6]} << 16 | std::uint32_t{h[7]} << 8 | h[8]) &
        0x7fffffffU;
    // Cannot underflow, because the check above guarantees the nine header bytes.
    FUZZ_CHECK(out.size() - 9 >= length);
    std::string_view payload = out.substr(9, length);
    out.remove_prefix(9 + length);
    if (first) FUZZ_CHECK(type == kSettings && stream == 0);
    first = false;
    FUZZ_CHECK(type != kPushPromise);
    // Once a header block is open, only CONTINUATION frames on the same stream may follow until
    // END_HEADERS.
    if (in_block) {
      FUZZ_CHECK(type == kContinuation && stream == block_stream);
    } else {
      FUZZ_CHECK(type != kContinuation);
    }
    if (type == kHeaders) {
      FUZZ_CHECK(stream % 2 == 1);
      if ((flags & kPadded) != 0) {
        // The pad-length byte must leave room for itself; with 10 bytes and a pad of 3, the block
        // is bytes 1..6.
        FUZZ_CHECK(!payload.empty() && static_cast<std::uint8_t>(payload[0]) < payload.size());
        payload = payload.substr(1, payload.size() - 1 - static_cast<std::uint8_t>(payload[0]));
      }
      // The priority fields are a 4-byte stream dependency and a 1-byte weight, which come before
      // the header block.
      if ((flags & kPriority) != 0) {
        FUZZ_CHECK(payload.size() >= 5);
        payload.remove_prefix(5);
      }
      block.assign(payload);
      block_stream = stream;
      in_block = true;
    } else if (type == kContinuation) {
      block.append(payload);
    } else if (type == kData) {
      FUZZ_CHECK(answered.contains(stream));
    }
    // A stream counts as answered only after its whole block decodes, so DATA arriving earlier
    // fails the check above.
    if ((type == kHeaders || type == kContinuation) && (flags & kEndHeaders) != 0) {
      check_block(inflater.p, block);
      answered.insert(block_stream);
      in_block = false;
    }
  }
  FUZZ_CHECK(!in_block);
  return 0;
}
