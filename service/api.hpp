#pragma once
// The service's HTTP API as the program uses it: one function per endpoint. Identifiers and
// slugs always enter paths through `escaped`; versions are written in decimal. Every function
// takes the call's options last (none: an ordinary command-line request) and returns the decoded
// answer object or the client's failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "service/client.hpp"

namespace folivane::service::api {

// Paths.
std::string documentPath(std::string_view id);  // /v1/documents/{id}
std::string versionsPath(std::string_view id);  // /v1/documents/{id}/versions
std::string linksPath(std::string_view id);     // /v1/documents/{id}/links
std::string reviewPath(std::string_view id);    // /v1/review/{id}
inline constexpr std::string_view kDocumentsPath = "/v1/documents";

// Account and service.
Result<json::Value> health(const client& c, const callOptions& call = {});
Result<json::Value> me(const client& c, const callOptions& call = {});
Result<json::Value> rotateKey(const client& c, const json::Value& body,
                              const callOptions& call = {});
Result<json::Value> limits(const client& c, const callOptions& call = {});
Result<json::Value> redeemEnrollment(const client& c, std::string_view token,
                                     const callOptions& call = {});

// Documents.
Result<json::Value> listDocuments(const client& c, const Query& query,
                                  const callOptions& call = {});
Result<json::Value> getDocument(const client& c, std::string_view id, const callOptions& call = {});
Result<json::Value> updateDocument(const client& c, std::string_view id, const json::Value& body,
                                   const callOptions& call = {});
Result<json::Value> deleteDocument(const client& c, std::string_view id, bool now,
                                   const callOptions& call = {});
Result<json::Value> previewGrant(const client& c, std::string_view id,
                                 std::optional<std::int64_t> version, const callOptions& call = {});

// Versions. A null body sends no body at all.
Result<json::Value> listVersions(const client& c, std::string_view id,
                                 const callOptions& call = {});
Result<json::Value> activateVersion(const client& c, std::string_view id, std::int64_t version,
                                    const json::Value* body, const callOptions& call = {});

// Sharing links.
Result<json::Value> listLinks(const client& c, std::string_view id, const callOptions& call = {});
Result<json::Value> createLink(const client& c, std::string_view id, const json::Value& body,
                               const callOptions& call = {});
Result<json::Value> renewLink(const client& c, std::string_view id, std::string_view linkId,
                              const json::Value& body, const callOptions& call = {});
Result<json::Value> revokeLink(const client& c, std::string_view id, std::string_view linkId,
                               const callOptions& call = {});

// Views, statistics and reviews.
Result<json::Value> listViews(const client& c, std::string_view id, const Query& query,
                              const callOptions& call = {});
Result<json::Value> stats(const client& c, std::string_view id, const callOptions& call = {});
Result<json::Value> review(const client& c, std::string_view id, const callOptions& call = {});
Result<json::Value> resolveComment(const client& c, std::string_view id, std::string_view commentId,
                                   bool resolved, const callOptions& call = {});

// Catalogue.
Result<json::Value> listTemplates(const client& c, const Query& query,
                                  const callOptions& call = {});
Result<json::Value> getTemplate(const client& c, std::string_view slug,
                                const callOptions& call = {});
Result<json::Value> defaultBrand(const client& c, const callOptions& call = {});

}  // namespace folivane::service::api
