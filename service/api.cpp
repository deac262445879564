#include "service/api.hpp"

#include "base/text.hpp"

namespace folivane::service::api {

std::string documentPath(std::string_view id) { return "/v1/documents/" + escaped(id); }
std::string versionsPath(std::string_view id) { return documentPath(id) + "/versions"; }
std::string linksPath(std::string_view id) { return documentPath(id) + "/links"; }
std::string reviewPath(std::string_view id) { return "/v1/review/" + escaped(id); }

Result<json::Value> health(const client& c) { return c.request("GET", "/health"); }
Result<json::Value> me(const client& c) { return c.request("GET", "/v1/me"); }
Result<json::Value> rotateKey(const client& c, const json::Value& body) {
  return c.request("POST", "/v1/keys/rotate", {}, &body);
}
Result<json::Value> limits(const client& c) { return c.request("GET", "/v1/limits"); }
Result<json::Value> redeemEnrollment(const client& c, std::string_view token) {
  const json::Value body(json::Object{{"token", json::Value(token)}});
  return c.request("POST", "/v1/enrollments/redeem", {}, &body);
}

Result<json::Value> listDocuments(const client& c, const Query& query) {
  return c.request("GET", kDocumentsPath, query);
}
Result<json::Value> getDocument(const client& c, std::string_view id) {
  return c.request("GET", documentPath(id));
}
Result<json::Value> updateDocument(const client& c, std::string_view id, const json::Value& body) {
  return c.request("PATCH", documentPath(id), {}, &body);
}
Result<json::Value> deleteDocument(const client& c, std::string_view id, bool now) {
  Query q;
  if (now) q.emplace("now", "true");
  return c.request("DELETE", documentPath(id), q);
}
Result<json::Value> previewGrant(const client& c, std::string_view id,
                                 std::optional<std::int64_t> version) {
  Query q;
  if (version) q.emplace("version", std::to_string(*version));
  return c.request("GET", documentPath(id) + "/preview-grant", q);
}

Result<json::Value> listVersions(const client& c, std::string_view id) {
  return c.request("GET", versionsPath(id));
}
Result<json::Value> activateVersion(const client& c, std::string_view id, std::int64_t version,
                                    const json::Value* body) {
  return c.request("POST", versionsPath(id) + "/" + std::to_string(version) + "/activate", {}, body);
}

Result<json::Value> listLinks(const client& c, std::string_view id) {
  return c.request("GET", linksPath(id));
}
Result<json::Value> createLink(const client& c, std::string_view id, const json::Value& body) {
  return c.request("POST", linksPath(id), {}, &body);
}
Result<json::Value> renewLink(const client& c, std::string_view id, std::string_view linkId,
                              const json::Value& body) {
  return c.request("PATCH", linksPath(id) + "/" + escaped(linkId), {}, &body);
}
Result<json::Value> revokeLink(const client& c, std::string_view id, std::string_view linkId) {
  return c.request("DELETE", linksPath(id) + "/" + escaped(linkId));
}

Result<json::Value> listViews(const client& c, std::string_view id, const Query& query) {
  return c.request("GET", documentPath(id) + "/views", query);
}
Result<json::Value> stats(const client& c, std::string_view id) {
  return c.request("GET", documentPath(id) + "/stats");
}
Result<json::Value> review(const client& c, std::string_view id) {
  return c.request("GET", reviewPath(id));
}
Result<json::Value> resolveComment(const client& c, std::string_view id, std::string_view commentId,
                                   bool resolved) {
  const json::Value body(json::Object{{"resolved", json::Value(resolved)}});
  return c.request("PATCH", reviewPath(id) + "/comments/" + escaped(commentId), {}, &body);
}

Result<json::Value> listTemplates(const client& c, const Query& query) {
  return c.request("GET", "/v1/templates", query);
}
Result<json::Value> getTemplate(const client& c, std::string_view slug) {
  return c.request("GET", "/v1/templates/" + escaped(slug));
}
Result<json::Value> defaultBrand(const client& c) { return c.request("GET", "/v1/brands/default"); }

}  // namespace folivane::service::api
