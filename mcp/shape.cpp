/*
 * Builds what a tool call returns, from the service's JSON to the MCP result object. Selection,
 * paging and the publish functions cut an answer down to the members a host needs; mcpResult
 * writes a value or an error as text under the size cap, and toolResultJSON wraps that text with
 * any images and structured content. Size is handled twice: changeResult can fall back to a
 * shorter value beforehand, whereas mcpResult replaces a text that is still too long with a fixed
 * error.
 */
#include "mcp/shape.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace folivane::mcp {

namespace {

constexpr std::size_t kErrorMessageChars = 500;
constexpr std::size_t kWarningMessageChars = 200;
constexpr std::size_t kPublishWarnings = 5;
constexpr std::int64_t kDefaultLimit = 10;
// Doubles hold every whole number up to here exactly, and the sum of two such counts, 2^54, still
// fits in an int64.
constexpr double kMaxCount = 9007199254740992.0;  // 2^53

}  // namespace

// A name that the value lacks is left out rather than added as null, so the result can have fewer
// members than fields lists.
json::Value selectFields(const json::Value& value, std::string_view fields) {
  json::Object out;
  if (const json::Object* o = value.object()) {
    for (const std::string_view name : words(fields)) {
      if (auto it = o->find(name); it != o->end())
        out.insert_or_assign(std::string(name), it->second);
    }
  }
  return json::Value(std::move(out));
}

// The limit applies to the written form, quotes and escapes included: a plain ASCII text of 1022
// characters just fits, one of 1023 becomes null.
json::Value smallValue(const json::Value& value) {
  const bool scalar = value.isNull() || value.isBool() || value.isNumber() || value.isString();
  if (!scalar || json::compact(value).size() > kSmallValueBytes) return json::Value();
  return value;
}

// An oversized or nested member keeps its name and becomes null. selectFields always returns an
// object, which is why its pointer is used unchecked.
json::Value smallFields(const json::Value& value, std::string_view fields) {
  json::Value out = selectFields(value, fields);
  for (auto& [name, member] : *out.object()) member = smallValue(member);
  return out;
}

// Uses the same writer and cap as mcpResult, so a full value chosen here is not replaced there.
// One that cannot be written also gives way to compact.
json::Value changeResult(json::Value full, json::Value compact) {
  auto written = json::write(full);
  if (written && written->size() <= kResultCap) return full;
  return compact;
}

std::int64_t wholeCount(const json::Value& value) {
  const double d = number(value);
  if (!(d > 0)) return 0;  // also NaN
  // Capped before the conversion, which is undefined for a double outside the int64 range. 7.9
  // gives 7 and 0.5 gives 0.
  return static_cast<std::int64_t>(std::trunc(std::min(d, kMaxCount)));
}

json::Value mcpPage(const json::Array& items, const json::Object& args, std::string_view fields) {
  // Gives the lambda below something lasting to refer to when an argument is absent.
  static const json::Value kAbsent;
  const auto arg = [&](std::string_view name) -> const json::Value& {
    auto it = args.find(name);
    return it == args.end() ? kAbsent : it->second;
  };
  const std::int64_t offset = wholeCount(arg("offset"));
  std::int64_t limit = wholeCount(arg("limit"));
  // A negative limit or one below 1 has also become 0 by now, so it gets the default too.
  if (limit == 0) limit = kDefaultLimit;
  const auto n = static_cast<std::int64_t>(items.size());
  // With 25 items and limit 10, offset 10 gives items 10 to 19 and next_offset 20; offset 20 gives
  // the last five and null; offset 40 is pulled back to 25 and gives an empty page and null.
  const std::int64_t start = std::min(offset, n);
  const std::int64_t end = std::min(start + limit, n);
  json::Array page;
  for (std::int64_t i = start; i < end; ++i) {
    page.push_back(selectFields(items[static_cast<std::size_t>(i)], fields));
  }
  json::Object out;
  out.emplace("items", std::move(page));
  out.emplace("next_offset", end < n ? json::Value(end) : json::Value());
  return json::Value(std::move(out));
}

json::Value compactPublish(const json::Value& answer) {
  json::Value result = selectFields(answer, "version published conflict");
  json::Object& r = *result.object();
  const json::Value& document = at(answer, "document");
  r["document"] = selectFields(document, "id title visibility status current_version updated_at");
  r["document_url"] = at(at(document, "urls"), "shell");
  // The order matters: a public document's own URL is set first and a link's URL, when there is
  // one, replaces it below. With neither, "url" stays absent.
  if (text(at(document, "visibility")) == "public") r["url"] = r["document_url"];
  const json::Value& link = at(answer, "link");
  if (link.isObject()) {
    r["url"] = at(link, "url");
    r["link"] = selectFields(link, "id label expires_at");
  }
  const json::Array& warnings = asItems(at(answer, "warnings"));
  json::Array listed;
  for (std::size_t i = 0; i < warnings.size() && i < kPublishWarnings; ++i) {
    json::Object w;
    w.emplace("code", at(warnings[i], "code"));
    w.emplace("message", excerpt(text(at(warnings[i], "message")), kWarningMessageChars));
    listed.emplace_back(std::move(w));
  }
  r["warnings"] = std::move(listed);
  // Counts all warnings, not just the listed ones: with eight, five are listed and this says 8.
  r["warning_count"] = json::Value(static_cast<std::int64_t>(warnings.size()));
  return result;
}

json::Value publishResult(const json::Value& answer) {
  json::Value full = compactPublish(answer);
  json::Value compact = smallFields(full, "version published conflict document_url url");
  json::Object& r = *compact.object();
  // smallFields would turn these nested objects into null, so each is reduced separately and put
  // back.
  r["document"] = smallFields(at(full, "document"), "id current_version");
  if (at(full, "link").isObject()) r["link"] = smallFields(at(full, "link"), "id");
  return changeResult(std::move(full), std::move(compact));
}

// The error wins when both pointers are set; with neither, the text is that of a JSON null.
toolResult mcpResult(const json::Value* value, const Error* error) {
  json::Value data;
  if (error) {
    json::Object detail;
    detail.emplace("code", error->isCli() ? error->code() : std::string("operation_failed"));
    detail.emplace("message", excerpt(error->text(), kErrorMessageChars));
    json::Object wrapper;
    wrapper.emplace("error", std::move(detail));
    data = json::Value(std::move(wrapper));
  } else if (value) {
    data = *value;
  }
  auto written = json::write(data);
  // The replacement is flagged as an error even when the call itself succeeded.
  if (!written || written->size() > kResultCap)
    return toolResult{std::string(kTooLargeText), true, {}};
  return toolResult{std::move(*written), error != nullptr, {}};
}

toolResult mcpResult(const Result<json::Value>& outcome) {
  return outcome ? mcpResult(&outcome.value(), nullptr) : mcpResult(nullptr, &outcome.error());
}

json::Value toolResultJSON(const toolResult& result) {
  json::Object item;
  item.emplace("type", "text");
  item.emplace("text", result.text);
  json::Array content{json::Value(std::move(item))};
  for (const std::string& image : result.images) {
    content.push_back(json::Value(json::Object{{"type", json::Value("image")},
                                               {"mimeType", json::Value("image/png")},
                                               {"data", json::Value(image)}}));
  }
  json::Object out;
  out.emplace("content", std::move(content));
  out.emplace("isError", result.isError);
  // Null marks structured content as absent, so the member is omitted instead of sent as null.
  if (!result.structured.isNull()) out.emplace("structuredContent", result.structured);
  return json::Value(std::move(out));
}

}  // namespace folivane::mcp
