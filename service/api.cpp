/*
 * Turns calls on the service's endpoints into an HTTP method, a path, a query and an optional JSON
 * body, and hands them to the client's request(), which does the encoding, sending and error
 * mapping. The path helpers at the top build on one another, so nested endpoints extend a
 * document's path instead of spelling it out again. Nothing is kept between calls and no answer is
 * inspected here: a caller gets the decoded object or the error just as the client made it.
 */
#include "service/api.hpp"

#include "base/text.hpp"

namespace folivane::service::api {

std::string documentPath(std::string_view id) { return "/v1/documents/" + escaped(id); }
// The id must come in raw: documentPath escapes it, and escaping it here as well would encode it
// twice.
std::string versionsPath(std::string_view id) { return documentPath(id) + "/versions"; }
std::string linksPath(std::string_view id) { return documentPath(id) + "/links"; }
std::string reviewPath(std::string_view id) { return "/v1/review/" + escaped(id); }

// Goes out under the client's default rules, so the key is sent here too when one is set.
Result<json::Value> health(const client& c, const callOptions& call) {
  return c.request("GET", "/health", {}, nullptr, call);
}
Result<json::Value> me(const client& c, const callOptions& call) {
  return c.request("GET", "/v1/me", {}, nullptr, call);
}
Result<json::Value> rotateKey(const client& c, const json::Value& body, const callOptions& call) {
  return c.request("POST", "/v1/keys/rotate", {}, &body, call);
}
Result<json::Value> limits(const client& c, const callOptions& call) {
  return c.request("GET", "/v1/limits", {}, nullptr, call);
}
Result<json::Value> redeemEnrollment(const client& c, std::string_view token,
                                     const callOptions& call) {
  // The token travels in the JSON body, which keeps it out of the URL.
  const json::Value body(json::Object{{"token", json::Value(token)}});
  return c.request("POST", "/v1/enrollments/redeem", {}, &body, call);
}

Result<json::Value> listDocuments(const client& c, const Query& query, const callOptions& call) {
  return c.request("GET", kDocumentsPath, query, nullptr, call);
}
Result<json::Value> getDocument(const client& c, std::string_view id, const callOptions& call) {
  return c.request("GET", documentPath(id), {}, nullptr, call);
}
Result<json::Value> updateDocument(const client& c, std::string_view id, const json::Value& body,
                                   const callOptions& call) {
  return c.request("PATCH", documentPath(id), {}, &body, call);
}
Result<json::Value> deleteDocument(const client& c, std::string_view id, bool now,
                                   const callOptions& call) {
  Query q;
  // With now false the query stays empty and the parameter is left out, not sent as false; with
  // now true the URL ends in ?now=true.
  if (now) q.emplace("now", "true");
  // Even a delete needs a JSON object in a successful answer; an empty body would come back as
  // invalid_response.
  return c.request("DELETE", documentPath(id), q, nullptr, call);
}
Result<json::Value> previewGrant(const client& c, std::string_view id,
                                 std::optional<std::int64_t> version, const callOptions& call) {
  Query q;
  // Tests for presence, not value: version 0 would be sent as ?version=0, while an absent one adds
  // no parameter.
  if (version) q.emplace("version", std::to_string(*version));
  return c.request("GET", documentPath(id) + "/preview-grant", q, nullptr, call);
}

Result<json::Value> listVersions(const client& c, std::string_view id, const callOptions& call) {
  return c.request("GET", versionsPath(id), {}, nullptr, call);
}
Result<json::Value> activateVersion(const client& c, std::string_view id, std::int64_t version,
                                    const json::Value* body, const callOptions& call) {
  // For version 3 the path ends in /versions/3/activate. The body pointer is handed on as it is,
  // so null also drops the Content-Type header.
  return c.request("POST", versionsPath(id) + "/" + std::to_string(version) + "/activate", {}, body,
                   call);
}

Result<json::Value> listLinks(const client& c, std::string_view id, const callOptions& call) {
  return c.request("GET", linksPath(id), {}, nullptr, call);
}
Result<json::Value> createLink(const client& c, std::string_view id, const json::Value& body,
                               const callOptions& call) {
  return c.request("POST", linksPath(id), {}, &body, call);
}
Result<json::Value> renewLink(const client& c, std::string_view id, std::string_view linkId,
                              const json::Value& body, const callOptions& call) {
  // The two ids are escaped separately, so the slash between them stays a path separator.
  return c.request("PATCH", linksPath(id) + "/" + escaped(linkId), {}, &body, call);
}
Result<json::Value> revokeLink(const client& c, std::string_view id, std::string_view linkId,
                               const callOptions& call) {
  return c.request("DELETE", linksPath(id) + "/" + escaped(linkId), {}, nullptr, call);
}

Result<json::Value> listViews(const client& c, std::string_view id, const Query& query,
                              const callOptions& call) {
  return c.request("GET", documentPath(id) + "/views", query, nullptr, call);
}
Result<json::Value> stats(const client& c, std::string_view id, const callOptions& call) {
  return c.request("GET", documentPath(id) + "/stats", {}, nullptr, call);
}
Result<json::Value> review(const client& c, std::string_view id, const callOptions& call) {
  return c.request("GET", reviewPath(id), {}, nullptr, call);
}
Result<json::Value> resolveComment(const client& c, std::string_view id, std::string_view commentId,
                                   bool resolved, const callOptions& call) {
  // Both states go out explicitly: false is sent as false, so this one call can set the flag or
  // clear it.
  const json::Value body(json::Object{{"resolved", json::Value(resolved)}});
  return c.request("PATCH", reviewPath(id) + "/comments/" + escaped(commentId), {}, &body, call);
}

Result<json::Value> listTemplates(const client& c, const Query& query, const callOptions& call) {
  return c.request("GET", "/v1/templates", query, nullptr, call);
}
Result<json::Value> getTemplate(const client& c, std::string_view slug, const callOptions& call) {
  return c.request("GET", "/v1/templates/" + escaped(slug), {}, nullptr, call);
}
Result<json::Value> defaultBrand(const client& c, const callOptions& call) {
  return c.request("GET", "/v1/brands/default", {}, nullptr, call);
}

}  // namespace folivane::service::api
