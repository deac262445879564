#pragma once
// The framing of the DevTools protocol on a pipe: each message is one JSON text followed by one
// NUL byte. The reader holds at most one message of a bounded size; the one long answer a
// caller expects (a picture's base64 "data") can be diverted as it arrives, decoded, to a sink,
// so that it is never held whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace folivane::browser {

// Decodes base64 text handed over in pieces of any size; the decoded bytes go to a sink in
// pieces. "=" padding ends the data; a backslash (a JSON escape of "/") is skipped.
class Base64Decoder {
 public:
  using Sink = std::function<Status(std::string_view bytes)>;
  explicit Base64Decoder(Sink sink) : sink_(std::move(sink)) {}

  // Errors: a plain failure for a character outside the alphabet; the sink's.
  Status feed(std::string_view text);
  // Flushes what is left. Error: a plain failure when the text ended in the middle of a group.
  Status finish();

  std::uint64_t decoded() const { return decoded_; }

 private:
  Sink sink_;
  std::uint32_t bits_ = 0;
  int count_ = 0;
  bool padded_ = false;
  std::string out_;
  std::uint64_t decoded_ = 0;
};

// One complete message, or what is known of one that was too long to keep.
struct frame {
  std::string text;                // the JSON text (for a diverted answer: without its data)
  bool tooLarge = false;           // over the bound: `text` is empty, `id` says whose it was
  std::optional<std::int64_t> id;  // for an over-long message: the "id" it began with, if any
};

class MessageReader {
 public:
  explicit MessageReader(std::size_t maxMessage) : max_(maxMessage) {}

  // Diverts the answer to command `id`, when it begins {"id":ID,"result":{"data":" : the text
  // of that member goes to `data` as it arrives, and the message is delivered without it (with
  // "data":""). Only one answer is diverted at a time; an answer that is an error is delivered
  // as it is.
  void divert(std::int64_t id, std::function<Status(std::string_view)> data);
  void stopDiverting();

  // Takes bytes as read from the pipe and appends the messages they complete to `out`. A
  // message longer than the bound is skipped to its end and handed on as `tooLarge`. Errors: a
  // plain failure when a message does not begin with "{" (the other side is not speaking the
  // protocol); the data sink's failure.
  Status feed(std::string_view bytes, std::vector<frame>& out);

  // Whether part of a message is held (the input must not end here).
  bool midMessage() const { return !buf_.empty() || skipping_ || streaming_; }

 private:
  std::size_t max_;
  std::string buf_;
  bool skipping_ = false;  // inside an over-long message
  std::optional<std::int64_t> skippedId_;
  bool streaming_ = false;  // inside the diverted data member
  bool streamed_ = false;   // the diverted member has ended; the rest is in buf_
  std::optional<std::int64_t> divertId_;
  std::string divertPrefix_;
  std::function<Status(std::string_view)> divertSink_;
};

}  // namespace folivane::browser
