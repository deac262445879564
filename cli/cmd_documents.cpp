// The document commands: publish and update upload a bundle; list, get, set, delete, versions,
// activate and preview make one request each; download saves an archive.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "cli/download.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "ops/publish.hpp"
#include "service/api.hpp"

namespace folivane::cli {

namespace {

// Space-separated option names handed to options::fields. "label" is in this list but not in the
// one for set, so set never sends a label, while update asks for "label" alone.
constexpr std::string_view kPublishFields =
    "title description visibility retention template brand label";
constexpr std::string_view kSetFields = "title description visibility retention template brand";

// The two boolean body options: "true" or "false" exactly, each only when given.
// Error: "usage" / "--OPTION must be true or false" (2), for the first bad one.
Status indexable(const options& opts, json::Object& body) {
  // Left is the option as typed, right the member name in the request body; the second pair
  // differs in its hyphen and underscore.
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"indexable", "indexable"}, {"allow-resharing", "allow_resharing"}};
  for (const auto& [option, member] : kPairs) {
    if (!opts.has(option)) continue;
    const std::string& text = opts.value(option);
    // The comparison is exact, so "True", "1" and an empty value are refused instead of being read
    // as false.
    if (text != "true" && text != "false") {
      return problem("usage", "--" + std::string(option) + " must be true or false", 2);
    }
    // A good first option is already in the body when the second one fails, so a caller must drop
    // the body on error, as the callers here do.
    body[std::string(member)] = json::Value(text == "true");
  }
  return {};
}

// An optional sign and decimal digits within the signed 64-bit range, at least 1.
Result<std::int64_t> atLeastOne(std::string_view text, std::string message) {
  std::int64_t n = 0;
  // Text that is no number and a number below 1 get the same message: "0" parses but is still
  // refused. The caller supplies the wording because one value is an option and another an
  // argument.
  if (!parseInt64(text, n) || n < 1) return problem("usage", std::move(message), 2);
  return n;
}

// Leaves the body untouched when the option is absent. cmdActivate depends on this to tell whether
// it has a body to send.
Status addBaseVersion(const options& opts, json::Object& body) {
  if (!opts.has("base-version")) return {};
  auto base = atLeastOne(opts.value("base-version"), "base-version must be a positive integer");
  if (!base) return base.error();
  body["base_version"] = json::Value(*base);
  return {};
}

// Takes the whole result so that a handler can pass a service call straight in; a failed call
// returns its error and prints nothing.
Status print(context& c, const Result<json::Value>& answer) {
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

// Publishes through the shared operation and prints the answer. On a terminal the upload shows a
// progress line, erased before the answer is printed.
Status publishAndPrint(context& c, std::string path, std::string endpoint,
                       std::function<Result<json::Value>()> meta) {
  Progress progress("Uploading", 0, c.opts);
  ops::progressSink sink;
  // Without a progress display the sink stays empty. With one, it holds a reference to the local
  // progress object, which outlives the publish call below.
  if (progress.enabled()) {
    sink = [&progress](std::uint64_t done, std::uint64_t total) { progress.update(done, total); };
  }
  auto answer =
      ops::publish(*c.client, {std::move(path), std::move(endpoint), std::move(meta)}, sink);
  // Runs before the answer is looked at, so the progress line is also gone when the upload failed
  // and an error follows.
  progress.finish();
  return print(c, answer);
}

}  // namespace

// Hands the operation a callback instead of a finished body, so a bad --indexable value is
// reported only after the bundle itself has been accepted. The callback refers to the context,
// which must stay alive until publishAndPrint returns.
Status cmdPublish(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  // The body's options are checked only once the plan has passed.
  const auto meta = [&c]() -> Result<json::Value> {
    json::Object body = c.opts.fields(kPublishFields);
    if (auto checked = indexable(c.opts, body); !checked) return checked.error();
    // --path-token and --expires are read only inside this branch: they describe the link created
    // along with the document. The token member is written either way, as false without the flag.
    if (c.opts.has("link")) {
      json::Object link{{"label", json::Value(c.opts.value("link"))},
                        {"token_in_path", json::Value(c.opts.flag("path-token"))}};
      if (c.opts.has("expires")) link["expires"] = json::Value(c.opts.value("expires"));
      body["link"] = json::Value(std::move(link));
    }
    // Sent only when set; without the flag the member is absent, not false.
    if (c.opts.flag("annotations")) body["annotations"] = json::Value(true);
    return json::Value(std::move(body));
  };
  return publishAndPrint(c, c.opts.args[1], std::string(service::api::kDocumentsPath), meta);
}

// Takes the document id before the path, so the path is the third argument here but the second in
// publish. The body is built in a callback for the same reason as there.
Status cmdUpdate(context& c) {
  if (auto n = required(c.opts.args, 3); !n) return n;
  const auto meta = [&c]() -> Result<json::Value> {
    // The metadata options of publish are not sent here, but the two booleans are still checked.
    json::Object unused = c.opts.fields(kPublishFields);
    if (auto checked = indexable(c.opts, unused); !checked) return checked.error();
    json::Object body = c.opts.fields("label");
    // The flag is negative and the member positive: a plain update sends true, --no-activate sends
    // false, and the member is never left out.
    body["activate"] = json::Value(!c.opts.flag("no-activate"));
    if (auto base = addBaseVersion(c.opts, body); !base) return base.error();
    if (c.opts.flag("annotations")) body["annotations"] = json::Value(true);
    return json::Value(std::move(body));
  };
  return publishAndPrint(c, c.opts.args[2], service::api::versionsPath(c.opts.args[1]), meta);
}

Status cmdList(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  service::Query query;
  for (const std::string_view name : {"visibility", "limit", "before"}) {
    if (!c.opts.has(name)) continue;
    // The two numeric filters are checked here so that a typing error costs no request, yet the
    // text is sent as typed. The visibility value goes to the service unchecked.
    if (name != "visibility") {
      if (auto checked = c.opts.integer(name); !checked) return checked.error();
    }
    query.emplace(std::string(name), c.opts.value(name));
  }
  return print(c, service::api::listDocuments(*c.client, query));
}

Status cmdGet(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  return print(c, service::api::getDocument(*c.client, c.opts.args[1]));
}

Status cmdSet(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  json::Object body = c.opts.fields(kSetFields);
  // Both booleans are checked before the request, so a bad value changes nothing on the document.
  if (auto checked = indexable(c.opts, body); !checked) return checked;
  return print(
      c, service::api::updateDocument(*c.client, c.opts.args[1], json::Value(std::move(body))));
}

Status cmdDelete(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  return print(c, service::api::deleteDocument(*c.client, c.opts.args[1], c.opts.flag("now")));
}

Status cmdVersions(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  return print(c, service::api::listVersions(*c.client, c.opts.args[1]));
}

Status cmdActivate(context& c) {
  if (auto n = required(c.opts.args, 3); !n) return n;
  // The version is a plain argument, not an option, so it is parsed here: "0" or "abc" ends the
  // command before any request.
  auto version = atLeastOne(c.opts.args[2], "Version must be a positive integer");
  if (!version) return version.error();
  json::Object body;
  if (auto base = addBaseVersion(c.opts, body); !base) return base;
  // Without --base-version a null pointer is passed, not an empty object.
  if (body.empty()) {
    return print(c, service::api::activateVersion(*c.client, c.opts.args[1], *version, nullptr));
  }
  // A named value, because the call takes its address and it must live until the call returns.
  const json::Value value(std::move(body));
  return print(c, service::api::activateVersion(*c.client, c.opts.args[1], *version, &value));
}

Status cmdPreview(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  // Stays empty when no version was given, which keeps "not given" apart from every number.
  std::optional<std::int64_t> version;
  if (c.opts.has("version_")) {
    auto parsed = c.opts.integer("version_");
    if (!parsed) return parsed.error();
    version = *parsed;
  }
  return print(c, service::api::previewGrant(*c.client, c.opts.args[1], version));
}

Status cmdDownload(context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  // Writes through the output itself instead of going through print, since the result is an
  // archive and not a JSON answer.
  return downloadBundle(*c.client, c.opts.args[1], c.opts, c.out);
}

}  // namespace folivane::cli
