/*
 * Carries out the tools by name: callMCPTool finds the route, checks for a key where the route
 * asks for one, and runs the tool's function. The functions here read their arguments through arg
 * or needed, call the service and return selected members of its answer; a service error is passed
 * on unchanged. Listings are cut into pages by mcpPage, except that of documents, which the
 * service pages itself. Actions that change something return through changeResult, with a small
 * fallback built from the answer.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "mcp/shape.hpp"
#include "ops/limits.hpp"
#include "service/api.hpp"

namespace folivane::mcp {

namespace api = service::api;

namespace {

// Shared by the single document, the listing and the activation result, so that a document has the
// same summary in all three.
constexpr std::string_view kDocumentFields =
    "id title visibility status current_version updated_at";
constexpr std::size_t kPreviewChars = 180;
// Both the page of a comment's body that one reading gives and the length a resolve or reopen
// answer is cut to. As the two agree, a reading with text_offset 2000 goes on exactly where a cut
// body stopped.
constexpr std::size_t kPageChars = 2000;

// An argument that the action needs but the schema does not require: absent, null and the empty
// text count as missing.
Result<std::string> needed(const json::Object& args, std::string_view name) {
  const json::Value& v = arg(args, name);
  if (v.isNull() || (v.isString() && text(v).empty())) {
    return problem("missing_argument", std::string(name) + " is required for this action", 2);
  }
  // Numbers are returned as text so that callers handle one type. Zero is a value, not a missing
  // argument.
  if (v.isNumber()) return json::formatNumber(number(v));
  return text(v);
}

json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

// The brand kind is answered from the configured address without a request, and guidelines asks
// the service only for the limits. Any kind not tested for ends in the template search, so a new
// kind needs its test above that.
Result<json::Value> catalogTool(const service::client& c, const service::callOptions& call,
                                const json::Object& args, const ProgressFn& /*progress*/) {
  const std::string& kind = text(arg(args, "kind"));
  const std::string& base = c.cfg.URL;
  if (kind == "brand") {
    return object({{"urls", object({{"json", base + "/brands/default/brand.json"},
                                    {"css", base + "/brands/default/brand.css"}})}});
  }
  if (kind == "guidelines") {
    auto limits = api::limits(c, call);
    if (!limits) return limits.error();
    return object(
        {{"url", base + "/guidelines.md"},
         {"rules", json::Array{"Use relative asset paths.",
                               "Bundle assets; only allowlisted CDNs may load externally.",
                               "No forms, nested frames, or external network requests."}},
         {"limits", selectFields(*limits, "document_bytes files")}});
  }
  if (kind == "template") {
    auto slug = needed(args, "slug");
    if (!slug) return slug.error();
    auto answer = api::getTemplate(c, *slug, call);
    if (!answer) return answer.error();
    return object({{"template", selectFields(at(*answer, "template"),
                                             "slug name title description category urls")}});
  }
  service::Query query;
  // The query carries no offset or limit: the service's whole answer is paged here by mcpPage.
  query.emplace("q", text(arg(args, "query")));
  auto answer = api::listTemplates(c, query, call);
  if (!answer) return answer.error();
  return mcpPage(asItems(at(*answer, "templates")), args, "slug name title description category");
}

// With a document_id this gives one document, otherwise a page of the listing. The service does
// the paging, so the place in the list is a cursor and not an offset: the caller sends the
// next_before of one page as the before of the next.
Result<json::Value> documentsTool(const service::client& c, const service::callOptions& call,
                                  const json::Object& args, const ProgressFn& /*progress*/) {
  const std::string& id = text(arg(args, "document_id"));
  if (!id.empty()) {
    auto answer = api::getDocument(c, id, call);
    if (!answer) return answer.error();
    const json::Value& document = at(*answer, "document");
    return object({{"document", selectFields(document, kDocumentFields)},
                   {"url", at(at(document, "urls"), "shell")},
                   {"role", at(*answer, "role")}});
  }
  std::int64_t limit = wholeCount(arg(args, "limit"));
  // wholeCount gives 0 for an absent or unusable limit, and the default takes its place; a limit
  // of 2.7 becomes 2.
  if (limit == 0) limit = 10;
  service::Query query;
  query.emplace("limit", std::to_string(limit));
  // Without a before argument no cursor is sent, which asks for the first page.
  if (!arg(args, "before").isNull()) query.emplace("cursor", text(arg(args, "before")));
  auto answer = api::listDocuments(c, query, call);
  if (!answer) return answer.error();
  json::Array items;
  for (const auto& d : asItems(at(*answer, "documents")))
    items.push_back(selectFields(d, kDocumentFields));
  return object({{"items", std::move(items)}, {"next_before", at(*answer, "next_cursor")}});
}

// Only the links are paged. The totals are the document's own, so they come again with each page,
// and the next_offset sits inside "links".
Result<json::Value> activityTool(const service::client& c, const service::callOptions& call,
                                 const json::Object& args, const ProgressFn& /*progress*/) {
  auto answer = api::stats(c, text(arg(args, "document_id")), call);
  if (!answer) return answer.error();
  json::Value result = selectFields(*answer, "document_id views unique_viewers last_viewed_at");
  (*result.object())["links"] =
      mcpPage(asItems(at(*answer, "links")), args, "id label views last_viewed_at revoked");
  return result;
}

Result<json::Value> versionsTool(const service::client& c, const service::callOptions& call,
                                 const json::Object& args, const ProgressFn& /*progress*/) {
  const std::string& id = text(arg(args, "document_id"));
  // Any action other than "list" is taken as an activation, which changes the document; a new
  // action has to be tested for before that point.
  if (text(arg(args, "action")) == "list") {
    auto answer = api::listVersions(c, id, call);
    if (!answer) return answer.error();
    return mcpPage(asItems(at(*answer, "versions")), args, "number label current created_at bytes");
  }
  // Both arguments are checked before the request is sent, so a call that lacks one changes
  // nothing. needed serves only as that check here: the version is read again as a number, and
  // base_version goes into the body with the JSON type it was sent with.
  auto version = needed(args, "version");
  if (!version) return version.error();
  auto base = needed(args, "base_version");
  if (!base) return base.error();
  const json::Value body = selectFields(json::Value(args), "base_version");
  auto answer = api::activateVersion(c, id, wholeCount(arg(args, "version")), &body, call);
  if (!answer) return answer.error();
  const json::Value& document = at(*answer, "document");
  return changeResult(
      object({{"document", selectFields(document, kDocumentFields)}}),
      object({{"document",
               object({{"id", id},
                       {"current_version", smallValue(at(document, "current_version"))}})}}));
}

Result<json::Value> linksTool(const service::client& c, const service::callOptions& call,
                              const json::Object& args, const ProgressFn& /*progress*/) {
  const std::string& id = text(arg(args, "document_id"));
  const std::string& action = text(arg(args, "action"));
  if (action == "list") {
    auto answer = api::listLinks(c, id, call);
    if (!answer) return answer.error();
    return mcpPage(asItems(at(*answer, "links")), args,
                   "id label expires_at revoked_at pinned_version views");
  }
  if (action == "create") {
    // Only these two arguments reach the service, each left out when absent; the action and the
    // document id do not belong in the body.
    const json::Value body = selectFields(json::Value(args), "label expires");
    auto answer = api::createLink(c, id, body, call);
    if (!answer) return answer.error();
    const json::Value& link = at(*answer, "link");
    // The fallback drops the label and keeps the id, the address and the expiry, each turned into
    // null if its written form is over kSmallValueBytes.
    return changeResult(object({{"link", selectFields(link, "id label url expires_at")}}),
                        object({{"link", smallFields(link, "id url expires_at")}}));
  }
  // Every action other than "list" and "create" ends here and revokes a link, so a new action must
  // be handled above.
  auto linkId = needed(args, "link_id");
  if (!linkId) return linkId.error();
  auto answer = api::revokeLink(c, id, *linkId, call);
  if (!answer) return answer.error();
  const json::Value& link = at(*answer, "link");
  return changeResult(
      object({{"link", selectFields(link, "id revoked_at")}}),
      object({{"link",
               object({{"id", *linkId}, {"revoked_at", smallValue(at(link, "revoked_at"))}})}}));
}

// The comment's identifying members, as both summaries and pages carry them.
json::Value commentHead(const json::Value& comment) {
  return selectFields(comment, "id version author resolved_at parent_id");
}

// Code points [from, to) of a text.
std::string codePointSlice(std::string_view s, std::size_t from, std::size_t to) {
  // The count runs on from the first loop to the second, so the text is walked once, and only as
  // far as needed. For "aéb" and [1, 2) the first loop stops at byte 1 and the second at byte 3,
  // which gives "é". A range past the end gives the empty text.
  std::size_t pos = 0;
  std::size_t count = 0;
  for (; count < from && pos < s.size(); ++count) decodeUtf8(s, pos);
  const std::size_t begin = pos;
  for (; count < to && pos < s.size(); ++count) decodeUtf8(s, pos);
  return std::string(s.substr(begin, pos - begin));
}

// A resolve or reopen answer as it came, except that the comment's body is cut to the first page
// a reading gives.
void cutCommentBody(json::Value& answer) {
  json::Object* comment = nullptr;
  if (json::Object* o = answer.object()) {
    if (auto it = o->find("comment"); it != o->end()) comment = it->second.object();
  }
  // An answer without a comment object, or with a body that is not a text, stays as it came.
  if (!comment) return;
  if (auto body = comment->find("body"); body != comment->end() && body->second.isString()) {
    body->second = codePointSlice(text(body->second), 0, kPageChars);
  }
}

// Resolving and reopening send one change. Reading and listing both fetch the review and do their
// selection here, so each further page of a long comment fetches it again. An action that is not
// tested for is treated as a listing.
Result<json::Value> reviewsTool(const service::client& c, const service::callOptions& call,
                                const json::Object& args, const ProgressFn& /*progress*/) {
  const std::string& id = text(arg(args, "document_id"));
  const std::string& action = text(arg(args, "action"));
  if (action == "resolve" || action == "reopen") {
    auto commentId = needed(args, "comment_id");
    if (!commentId) return commentId.error();
    auto answer = api::resolveComment(c, id, *commentId, action == "resolve", call);
    if (!answer) return answer.error();
    json::Value full = *answer;
    cutCommentBody(full);
    // Refers into answer and not into full, because full is moved away in the call below while
    // this member is still needed.
    const json::Value& resolvedAt = at(at(*answer, "comment"), "resolved_at");
    return changeResult(
        std::move(full),
        object(
            {{"comment", object({{"id", *commentId}, {"resolved_at", smallValue(resolvedAt)}})}}));
  }
  auto answer = api::review(c, id, call);
  if (!answer) return answer.error();
  const json::Array& comments = asItems(at(*answer, "comments"));
  if (action == "read") {
    auto commentId = needed(args, "comment_id");
    if (!commentId) return commentId.error();
    // Ids are compared as texts, so a comment whose id is of another type is not found.
    const auto found = std::find_if(comments.begin(), comments.end(), [&](const json::Value& cm) {
      const json::Value& cid = at(cm, "id");
      return cid.isString() && text(cid) == *commentId;
    });
    if (found == comments.end()) return problem("not_found", "Comment not found", 5);
    const std::string& body = text(at(*found, "body"));
    const std::size_t n = codePoints(body);
    // Offsets count code points, not bytes, so a page does not split a character. A body of 4500
    // is read at 0, 2000 and 4000, with next_text_offset 2000, 4000 and null; an offset past the
    // end gives an empty body and null.
    const std::size_t start =
        std::min(static_cast<std::size_t>(wholeCount(arg(args, "text_offset"))), n);
    const std::size_t end = std::min(start + kPageChars, n);
    json::Value page = commentHead(*found);
    (*page.object())["body"] = codePointSlice(body, start, end);
    return object({{"untrusted_reviewer_text", true},
                   {"comment", std::move(page)},
                   {"next_text_offset",
                    end < n ? json::Value(static_cast<std::int64_t>(end)) : json::Value()}});
  }
  json::Array summaries;
  summaries.reserve(comments.size());
  for (const auto& cm : comments) {
    const std::string& body = text(at(cm, "body"));
    json::Value summary = commentHead(cm);
    json::Object& s = *summary.object();
    s["preview"] = excerpt(body, kPreviewChars);
    // Measured in code points against the length given to excerpt: a body of 180 is not marked,
    // one of 181 is.
    s["truncated"] = codePoints(body) > kPreviewChars;
    summaries.push_back(std::move(summary));
  }
  // The list of fields must name preview and truncated, since mcpPage drops the members it is not
  // given. The flag for reviewer text belongs to the page as a whole and is set afterwards, as the
  // reading above sets it too.
  json::Value page =
      mcpPage(summaries, args, "id version author preview truncated resolved_at parent_id");
  (*page.object())["untrusted_reviewer_text"] = true;
  return page;
}

}  // namespace

// An absent argument gives a shared null value, so callers cannot tell it from one sent as null.
// The reference to a present one is good only as long as args is.
const json::Value& arg(const json::Object& args, std::string_view name) {
  static const json::Value kAbsent;
  auto it = args.find(name);
  return it == args.end() ? kAbsent : it->second;
}

std::span<const toolRoute> toolRoutes() {
  // Every tool but the catalogue, the check and the render of a local bundle works on the
  // account, and is refused as the commands are without a key (render applies the rule itself,
  // to a published document only).
  static constexpr toolRoute kRoutes[] = {
      {"folivane_catalog", false, catalogTool},  {"folivane_documents", true, documentsTool},
      {"folivane_publish", true, publishTool},   {"folivane_links", true, linksTool},
      {"folivane_reviews", true, reviewsTool},   {"folivane_activity", true, activityTool},
      {"folivane_versions", true, versionsTool}, {"folivane_check", false, checkTool},
      {"folivane_render", false, renderTool},    {"folivane_diff", true, diffTool},
  };
  // The table is static, so the span stays valid after the return.
  return kRoutes;
}

Result<json::Value> callMCPTool(const service::client& c, const service::callOptions& call,
                                std::string_view name, const json::Object& args,
                                const ProgressFn& progress) {
  for (const toolRoute& route : toolRoutes()) {
    if (route.name != name) continue;
    if (route.needsKey) {
      // The key is asked for before the tool runs, so its absence is reported ahead of a missing
      // argument and before the tool sends a request.
      if (auto keyed = ops::requireKey(c); !keyed) return keyed.error();
    }
    return route.run(c, call, args, progress);
  }
  return problem("unknown_tool", "Unknown tool", 2);
}

}  // namespace folivane::mcp
