/*
 * Turns the byte pieces of a streamed body into stream items. Utf8PieceDecoder holds back a split
 * character's first bytes, and LineBuffer keeps the decoded text and hands out lines as views into
 * it. EventStreamParser::next reads one line's chunk per step, so feed and next alternate under
 * the caller's control.
 */
#include "cloud_node/event_stream.h"

#include <cstdint>
#include <vector>

#include "cloud_node/wire.h"
#include "common/utf8.h"

namespace tessaly::cloud_node {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Where an incomplete but so far valid character starts at the end of `bytes`, or its size.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t p = n;
  while (p > 0 && n - p < 3 && is_continuation(static_cast<unsigned char>(bytes[p - 1]))) --p;
  if (p == 0) return n;
  --p;
  const auto lead = static_cast<unsigned char>(bytes[p]);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // These bounds shut out over-long forms, surrogates and values past U+10FFFF, so such a start
    // is decoded now instead of held.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return n;
  }
  if (n - p >= len) return n;  // complete (or over-long): nothing to carry
  if (n - p >= 2) {
    const auto second = static_cast<unsigned char>(bytes[p + 1]);
    if (second < lo || second > hi) return n;
  }
  return p;
}

}  // namespace

void Utf8PieceDecoder::decode(std::string_view piece, std::string& out) {
  if (pending_.empty()) {
    decode_complete(piece, out);
    return;
  }
  // The carried bytes go in front of the piece so that the split character decodes whole.
  std::string joined = std::move(pending_);
  pending_.clear();
  joined.append(piece);
  decode_complete(joined, out);
}

void Utf8PieceDecoder::decode_complete(std::string_view bytes, std::string& out) {
  const std::size_t tail = incomplete_tail(bytes);
  const std::string_view head = bytes.substr(0, tail);
  // Valid text is appended as it is; otherwise the lossy decoder replaces the invalid sequences.
  // Either way the carried tail is stored for the next piece.
  if (utf8::is_valid(head)) {
    out.append(head);
  } else {
    out.append(utf8::decode_lossy(head));
  }
  pending_.assign(bytes.substr(tail));
}

EventLine classify_line(std::string_view line) {
  const std::string_view trimmed = utf8::trim_white_space(line);
  // Blank lines, comments and other fields lack the "data: " prefix and are skipped.
  if (!trimmed.starts_with(kDataPrefix)) return {};
  const std::string_view data = trimmed.substr(kDataPrefix.size());
  if (data == kDoneMarker) return {EventLine::Kind::Done, {}};
  return {EventLine::Kind::Data, data};
}

std::optional<std::string_view> LineBuffer::next_line() {
  // The search resumes where the last failed one stopped, so a long unfinished line is not
  // rescanned for every new piece.
  const std::size_t from = scan_ > start_ ? scan_ : start_;
  const std::size_t nl = buffer_.find('\n', from);
  if (nl == std::string::npos) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  const std::string_view line(buffer_.data() + start_, nl - start_);
  start_ = nl + 1;
  scan_ = start_;
  return line;
}

void LineBuffer::compact() {
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  scan_ -= start_;
  start_ = 0;
}

void EventStreamParser::feed(std::string_view piece) {
  if (ended_) return;
  // Dropping the lines already handed out keeps the buffer down to the unfinished line plus the
  // new text.
  lines_.compact();
  decoder_.decode(piece, lines_.text());
}

std::optional<StreamToken> EventStreamParser::next() {
  while (!ended_) {
    if (done_pending_) {
      ended_ = true;
      return StreamToken::done();
    }
    const auto line = lines_.next_line();
    if (!line) return std::nullopt;
    const EventLine event = classify_line(*line);
    if (event.kind == EventLine::Kind::Skip) continue;
    if (event.kind == EventLine::Kind::Done) {
      ended_ = true;
      return StreamToken::done();
    }
    auto chunk = read_chunk(event.data);
    if (!chunk) {
      // An unreadable line is skipped. Its message is kept only if it is the first one and no
      // chunk has read yet.
      if (!chunk_read_ && !first_unreadable_) first_unreadable_ = chunk.error().message();
      continue;
    }
    chunk_read_ = true;
    if (chunk->choices.empty()) continue;
    ChunkChoice& first = chunk->choices.front();
    const bool stop = first.finish_reason && *first.finish_reason == "stop";
    // Only the first choice counts. A "stop" with text gives the token now and Done on the next
    // call; a "stop" without text ends the stream at once.
    if (first.delta.content && !first.delta.content->empty()) {
      done_pending_ = stop;
      return StreamToken::token(std::move(*first.delta.content));
    }
    if (stop) {
      ended_ = true;
      return StreamToken::done();
    }
  }
  return std::nullopt;
}

std::optional<std::string> EventStreamParser::unreadable_only() const {
  if (chunk_read_) return std::nullopt;
  return first_unreadable_;
}

}  // namespace tessaly::cloud_node
