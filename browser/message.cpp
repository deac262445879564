/*
 * Cuts the browser's byte stream into NUL-terminated messages and turns base64 text into bytes as
 * it arrives. MessageReader::feed is a loop over three states kept between calls: collecting into
 * buf_, skipping an over-long message, and streaming a diverted member to its sink. Input may
 * therefore be cut at any byte. Base64Decoder likewise carries an unfinished group from one feed
 * to the next, and finish must follow the last feed, or the bytes still in out_ never reach the
 * sink.
 */
#include "browser/message.hpp"

#include <algorithm>
#include <charconv>

namespace folivane::browser {

namespace {

constexpr std::size_t kOutPiece = 64 * 1024;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The "id" a message begins with ({"id":123,...), when it begins so.
std::optional<std::int64_t> leadingId(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":";
  if (text.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::int64_t id = 0;
  const char* first = text.data() + kHead.size();
  // Parsing stops at the first non-digit, so {"id":123, gives 123; a number too big for 64 bits
  // sets ec and yields no id.
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), id);
  if (ec != std::errc() || end == first) return std::nullopt;
  return id;
}

}  // namespace

Status Base64Decoder::feed(std::string_view text) {
  for (const char c : text) {
    if (c == '\\') continue;
    if (c == '=') {
      padded_ = true;
      continue;
    }
    const int v = sextet(c);
    if (v < 0 || padded_) return Error::plain("the browser sent a picture that is not base64");
    // Four characters of 6 bits make three bytes: "TWFu" is 19, 22, 5, 46, which packs to
    // 0x4D616E, the bytes of "Man".
    bits_ = (bits_ << 6) | static_cast<std::uint32_t>(v);
    if (++count_ == 4) {
      out_ += static_cast<char>((bits_ >> 16) & 0xff);
      out_ += static_cast<char>((bits_ >> 8) & 0xff);
      out_ += static_cast<char>(bits_ & 0xff);
      bits_ = 0;
      count_ = 0;
    }
  }
  // Tested once per call, not per group, so the sink can get more than kOutPiece at once.
  if (out_.size() >= kOutPiece) {
    decoded_ += out_.size();
    if (auto s = sink_(out_); !s) return s;
    out_.clear();
  }
  return {};
}

Status Base64Decoder::finish() {
  // One leftover character holds 6 bits, less than a byte. Two hold 12, of which the low 4 are
  // dropped: "TQ" is 19, 16, packed 1232, and 1232 >> 4 is 77, "M". Three hold 18 and give two
  // bytes.
  if (count_ == 1) return Error::plain("the browser sent a picture cut short");
  if (count_ == 2) out_ += static_cast<char>((bits_ >> 4) & 0xff);
  if (count_ == 3) {
    out_ += static_cast<char>((bits_ >> 10) & 0xff);
    out_ += static_cast<char>((bits_ >> 2) & 0xff);
  }
  count_ = 0;
  bits_ = 0;
  decoded_ += out_.size();
  Status s = out_.empty() ? Status{} : sink_(out_);
  out_.clear();
  return s;
}

void MessageReader::divert(std::int64_t id, std::function<Status(std::string_view)> data) {
  divertId_ = id;
  divertPrefix_ = "{\"id\":" + std::to_string(id) + ",\"result\":{\"data\":\"";
  divertSink_ = std::move(data);
}

void MessageReader::stopDiverting() {
  divertId_.reset();
  divertPrefix_.clear();
  divertSink_ = nullptr;
}

Status MessageReader::feed(std::string_view bytes, std::vector<frame>& out) {
  while (!bytes.empty()) {
    if (skipping_) {
      const auto nul = bytes.find('\0');
      if (nul == std::string_view::npos) return {};
      out.push_back(frame{std::string(), true, skippedId_});
      skipping_ = false;
      skippedId_.reset();
      bytes.remove_prefix(nul + 1);
      continue;
    }
    if (streaming_) {
      // The data member runs to the next quote; base64 holds none.
      const auto quote = bytes.find('"');
      const std::string_view part = bytes.substr(0, quote);
      if (part.find('\0') != std::string_view::npos) {
        return Error::plain("the browser ended a message inside a picture");
      }
      if (auto s = divertSink_(part); !s) return s;
      if (quote == std::string_view::npos) return {};
      streaming_ = false;
      streamed_ = true;
      // Copied before stopDiverting clears the prefix. The closing quote is left in `bytes` and is
      // appended next, which closes the empty string.
      buf_ = divertPrefix_;  // the message goes on with "data":"" and what follows
      stopDiverting();
      bytes.remove_prefix(quote);
      continue;
    }
    const auto nul = bytes.find('\0');
    const std::string_view part = bytes.substr(0, nul);
    if (buf_.empty() && !part.empty() && part.front() != '{') {
      return Error::plain("the browser wrote something that is not a DevTools message");
    }
    if (!streamed_ && divertId_ && buf_.size() < divertPrefix_.size()) {
      // The picture starts once the prefix is complete: everything after it goes to the sink.
      const std::string_view prefix(divertPrefix_);
      // For id 7 the prefix has 26 characters; with 10 in buf_, 16 are needed. A shorter part is
      // appended below and the comparison is tried again with the next piece.
      const std::size_t need = prefix.size() - buf_.size();
      if (part.size() >= need && prefix.substr(0, buf_.size()) == buf_ &&
          part.substr(0, need) == prefix.substr(buf_.size())) {
        buf_.clear();
        streaming_ = true;
        bytes.remove_prefix(need);
        continue;
      }
    }
    // The NUL is not counted, and a message of exactly max_ bytes is kept.
    if (buf_.size() + part.size() > max_) {
      skippedId_ = leadingId(buf_.empty() ? part : std::string_view(buf_));
      buf_.clear();
      skipping_ = true;
      streamed_ = false;
      // Nothing is taken from `bytes` here, so the skipping branch can find this message's NUL in
      // the same piece.
      continue;  // the rest of this message is skipped
    }
    buf_.append(part);
    if (nul == std::string_view::npos) return {};
    if (buf_.empty()) {
      bytes.remove_prefix(nul + 1);  // an empty message between two NULs carries nothing
      continue;
    }
    out.push_back(frame{std::move(buf_), false, std::nullopt});
    // A moved-from string has no guaranteed content, and the next message relies on buf_ being
    // empty.
    buf_.clear();
    streamed_ = false;
    bytes.remove_prefix(nul + 1);
  }
  return {};
}

}  // namespace folivane::browser
