/*
 * Checks the reading of a stream of JSON messages that each end in a zero byte and may arrive cut
 * at any point. MessageReader.feed appends finished frames to a list, drops the body of a message
 * over its bound, and can divert the data of one chosen answer to a callback while it is still
 * arriving. The diverted text goes on to Base64Decoder, which hands bytes to its own sink and
 * needs finish at the end to settle the last group.
 */
#include "browser/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folivane::browser {
namespace {

std::vector<std::string> texts(const std::vector<frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.tooLarge ? "<too large>" : f.text);
  return out;
}

TEST(MessageReader, framesMessagesSplitAnywhere) {
  // The zero bytes are added as characters because a string literal would be cut at them. The two
  // in a row enclose an empty message, which yields no frame.
  const std::string stream =
      std::string("{\"id\":1}") + '\0' + "{\"method\":\"A\"}" + '\0' + '\0' + "{\"id\":2}" + '\0';
  // Runs from single bytes up to the whole stream at once, so each position is a cut at least
  // once.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    MessageReader reader(64);
    std::vector<frame> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece), frames));
    }
    EXPECT_EQ(texts(frames),
              (std::vector<std::string>{"{\"id\":1}", "{\"method\":\"A\"}", "{\"id\":2}"}));
    EXPECT_FALSE(reader.midMessage());
  }
}

TEST(MessageReader, skipsAnOverlongMessageAndTellsWhoseItWas) {
  MessageReader reader(16);
  std::vector<frame> frames;
  const std::string longAnswer = "{\"id\":7,\"result\":\"" + std::string(100, 'x') + "\"}";
  // These ten bytes end just after the id, within the bound of 16. The id has to be kept from
  // there, since the rest of the 120-byte message is dropped.
  ASSERT_TRUE(reader.feed(longAnswer.substr(0, 10), frames));
  ASSERT_TRUE(reader.feed(longAnswer.substr(10) + '\0' + "{\"id\":8}" + '\0', frames));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].tooLarge);
  EXPECT_EQ(frames[0].id, 7);
  EXPECT_EQ(frames[1].text, "{\"id\":8}");
}

TEST(MessageReader, refusesWhatIsNotTheProtocol) {
  MessageReader reader(64);
  std::vector<frame> frames;
  // Refused at once, without waiting for a closing zero byte.
  EXPECT_FALSE(reader.feed("garbage", frames));
}

TEST(MessageReader, divertsAPictureAsItArrives) {
  // "AAECAw==" is the bytes 0 1 2 3; the picture may be longer than the bound.
  const std::string data = "AAECAw==";
  const std::string answer =
      "{\"id\":5,\"result\":{\"data\":\"" + data + "\"},\"sessionId\":\"S\"}";
  for (std::size_t piece = 1; piece <= answer.size() + 1; ++piece) {
    SCOPED_TRACE(piece);
    // The answer is 53 bytes long, over the bound of 48, but only 45 without its data. It passes
    // only if diverted text is not counted.
    MessageReader reader(48);
    std::string decoded;
    Base64Decoder decoder([&decoded](std::string_view bytes) -> Status {
      decoded.append(bytes);
      return {};
    });
    reader.divert(5, [&decoder](std::string_view text) { return decoder.feed(text); });
    std::vector<frame> frames;
    const std::string stream = "{\"id\":4}" + std::string(1, '\0') + answer + '\0';
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece), frames));
    }
    ASSERT_TRUE(decoder.finish());
    // The length is given because the first byte is zero.
    EXPECT_EQ(decoded, std::string("\x00\x01\x02\x03", 4));
    EXPECT_EQ(texts(frames),
              (std::vector<std::string>{
                  "{\"id\":4}", "{\"id\":5,\"result\":{\"data\":\"\"},\"sessionId\":\"S\"}"}));
  }
}

TEST(MessageReader, deliversAnErrorAnswerToADivertedCommandWhole) {
  MessageReader reader(256);
  // This callback fails if it is ever called, so a successful feed proves that the error answer
  // went round it.
  reader.divert(5, [](std::string_view) -> Status { return Error::plain("not expected"); });
  std::vector<frame> frames;
  const std::string answer = "{\"id\":5,\"error\":{\"message\":\"no\"}}";
  ASSERT_TRUE(reader.feed(answer + '\0', frames));
  EXPECT_EQ(texts(frames), std::vector<std::string>{answer});
}

TEST(Base64Decoder, decodesEveryTailAndRefusesOtherCharacters) {
  // Padding may be missing, as in "QUJDRA". The last text holds "\/", the JSON escape for a slash:
  // it decodes as "a/8=", whose bits give 0x6b 0xff.
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {{"", ""},        {"QQ==", "A"},      {"QUI=", "AB"},
               {"QUJD", "ABC"}, {"QUJDRA", "ABCD"}, {"a\\/8=", std::string("\x6b\xff", 2)}};
  for (const auto& c : cases) {
    std::string out;
    Base64Decoder d([&out](std::string_view b) -> Status {
      out.append(b);
      return {};
    });
    ASSERT_TRUE(d.feed(c.text)) << c.text;
    ASSERT_TRUE(d.finish()) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
  Base64Decoder bad([](std::string_view) -> Status { return {}; });
  EXPECT_FALSE(bad.feed("QU!D"));
  Base64Decoder cut([](std::string_view) -> Status { return {}; });
  // The fifth character carries only six bits, too few for a byte. More text could still follow,
  // so only finish can refuse it.
  ASSERT_TRUE(cut.feed("QUJDR"));
  EXPECT_FALSE(cut.finish());
}

}  // namespace
}  // namespace folivane::browser
