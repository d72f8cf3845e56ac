// Parsing of a streamed chat-completion body: byte pieces that break anywhere are decoded as one
// continuous UTF-8 text, cut into lines at "\n", and each line's "data: " chunk becomes stream
// items. Pure and single-threaded; each stream owns its own parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::cloud_node {

// One item of a streamed answer: a piece of text to append, or the end marker.
struct StreamToken {
  enum class Kind : unsigned char { Token, Done };

  static StreamToken token(std::string text) { return {Kind::Token, std::move(text)}; }
  static StreamToken done() { return {Kind::Done, {}}; }
  bool is_done() const { return kind == Kind::Done; }

  Kind kind = Kind::Done;
  std::string text;  // empty for Done

  friend bool operator==(const StreamToken&, const StreamToken&) = default;
};

// Decodes a body as one text across pieces: the first bytes of a character split between two
// pieces wait for the rest, and every maximal invalid sequence becomes U+FFFD.
class Utf8PieceDecoder {
 public:
  // Appends the decoded text of `piece` to `out`.
  void decode(std::string_view piece, std::string& out);

 private:
  void decode_complete(std::string_view bytes, std::string& out);

  std::string pending_;  // an incomplete character, at most 3 bytes
};

// What one line of the event stream says, after trimming.
struct EventLine {
  enum class Kind : unsigned char { Skip, Done, Data };
  Kind kind = Kind::Skip;
  std::string_view data;  // the text after "data: " for Data
};
EventLine classify_line(std::string_view line);

// Text cut into lines at "\n"; a line without its "\n" waits for more text.
class LineBuffer {
 public:
  std::string& text() { return buffer_; }  // append decoded text here
  // The next complete line, without its "\n"; valid until the buffer is appended to.
  std::optional<std::string_view> next_line();
  // Drops the lines already handed out, keeping the unfinished rest.
  void compact();
  std::size_t buffered_bytes() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // no "\n" in [start_, scan_)
};

// The whole body parser: feed each piece, then take items until none is left. Lines are handled
// one at a time as items are taken, so a consumer that stops taking stops the parsing; a line
// is handled once its "\n" has arrived.
class EventStreamParser {
 public:
  void feed(std::string_view piece);
  // The next item of the lines received so far, or none until more arrives. After Done (an end
  // marker or a "stop" finish reason) nothing more is produced.
  std::optional<StreamToken> next();
  bool ended() const { return ended_; }
  std::size_t buffered_bytes() const { return lines_.buffered_bytes(); }
  // The reader's message for the first data line that did not read as a chunk, as long as no
  // line has read: a stream of nothing but unreadable chunks is a failure, not an empty answer.
  std::optional<std::string> unreadable_only() const;

 private:
  Utf8PieceDecoder decoder_;
  LineBuffer lines_;
  bool done_pending_ = false;  // a "stop" chunk's token went out; Done follows
  bool ended_ = false;
  bool chunk_read_ = false;
  std::optional<std::string> first_unreadable_;
};

}  // namespace tessaly::cloud_node
