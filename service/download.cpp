#include "service/download.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/file.hpp"
#include "base/text.hpp"
#include "bundle/tar.hpp"
#include "service/http.hpp"

namespace folivane::service {

namespace {

Error transferFailed() {
  return problem("download", "Bundle transfer failed or exceeded the download limit", 1);
}

Error unavailable() {
  return problem("download", "Bundle unavailable; check access and version", 1);
}

// GET /v1/documents/{id}/bundle?download=1[&version=V].
http::request bundleRequest(const client& c, std::string_view id, std::string_view version) {
  Query query{{"download", "1"}};
  if (!version.empty()) query.emplace("version", std::string(version));
  http::request req;
  req.url = c.cfg.URL + "/v1/documents/" + escaped(id) + "/bundle" + encodeQuery(query);
  return req;
}

// The key always (also an empty one), libcurl's own user agent, never cancelled, streamed.
exchangeRules bundleRules() {
  exchangeRules rules;
  rules.authorization = exchangeRules::key::always;
  rules.agent = exchangeRules::agentName::none;
  rules.background = true;
  rules.streamed = true;
  rules.unreachable = problem("download", "Could not download bundle", 1);
  return rules;
}

}  // namespace

Result<std::int64_t> saveBundle(const client& c, std::string_view id, std::string_view version,
                                const std::string& out, const callOptions& call) {
  if (out.empty()) return problem("usage", "download requires --out PATH.tar", 2);
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0 || errno != ENOENT) {
    return problem("output_exists", "Choose a new output file", 2);
  }

  http::request req = bundleRequest(c, id, version);
  const exchangeRules rules = bundleRules();

  TempFile temp;
  std::optional<Error> createError;
  std::int64_t received = 0;
  bool exceeded = false;
  bool writeFailed = false;
  req.onAnswer = [&](long status, std::string_view contentType, std::int64_t length) {
    if (status != 200 || contentType != "application/x-tar") return false;
    // An archive announced as too large is refused before anything is written.
    if (length > kMaxBundleDownloadBytes) {
      exceeded = true;
      return false;
    }
    // An interrupted download (Ctrl-C, a terminated job) leaves no temporary file behind either.
    if (auto made = temp.create(parentOf(out), kDownloadTempPrefix, TempFile::onInterrupt::remove);
        !made) {
      createError = made.error();
      return false;
    }
    return true;
  };
  req.sink = [&](std::string_view piece) {
    received += static_cast<std::int64_t>(piece.size());
    if (received > kMaxBundleDownloadBytes) {
      exceeded = true;
      return false;
    }
    if (!temp.write(piece)) {
      writeFailed = true;
      return false;
    }
    if (call.progress) call.progress(static_cast<std::uint64_t>(received));
    return true;
  };
  // libcurl calls this often, and about once a second while nothing arrives: a stalled transfer
  // still shows every byte that did arrive, not the last count the rate limit let through. It
  // reports only once the archive is coming, so that the temporary file's interrupt handler is
  // in place before the progress line puts its own in front of it.
  if (call.progress) {
    req.progress = [&](std::uint64_t) {
      if (temp.created()) call.progress(static_cast<std::uint64_t>(received));
    };
  }

  auto outcome = c.exchange(std::move(req), rules, call);
  if (!outcome) return outcome.error();
  if (outcome->status != 200 || outcome->contentType != "application/x-tar") {
    return unavailable();
  }
  if (exceeded) return transferFailed();
  if (createError) return *createError;
  if (!temp.created()) return Error::plain("download: no temporary file");
  if (outcome->failed || writeFailed) return transferFailed();
  const Error exists =
      problem("download", "Could not save bundle without replacing an existing file", 1);
  if (auto saved = temp.link(out, exists); !saved) return saved.error();
  return received;
}

Status streamBundle(const client& c, std::string_view id, std::string_view version,
                    std::int64_t maxBytes, const std::function<Status(std::string_view)>& sink,
                    const callOptions& call) {
  http::request req = bundleRequest(c, id, version);
  exchangeRules rules = bundleRules();
  // A reading that the caller may stop (the tool server's calls) stops with it, and an archive
  // that keeps trickling in stops at the time limit: the limit is on the whole, not on a stretch.
  rules.background = false;
  rules.streamed = false;
  const Error tooLarge = problem(bundle::kArchiveTooLarge,
                                 "The archive is larger than " + std::to_string(maxBytes) +
                                     " bytes, more than a bundle within the limits takes",
                                 1);
  std::optional<Error> stopped;
  std::int64_t received = 0;
  req.onAnswer = [&](long status, std::string_view contentType, std::int64_t length) {
    if (status != 200 || contentType != "application/x-tar") return false;
    if (length > maxBytes) {
      stopped = tooLarge;
      return false;
    }
    return true;
  };
  req.sink = [&](std::string_view piece) {
    received += static_cast<std::int64_t>(piece.size());
    if (received > maxBytes) {
      stopped = tooLarge;
      return false;
    }
    auto taken = sink(piece);
    if (!taken) stopped = taken.error();
    return bool(taken);
  };
  auto outcome = c.exchange(std::move(req), rules, call);
  if (!outcome) return outcome.error();
  if (outcome->status == 404) return problem("not_found", "No such version of the document", 5);
  if (outcome->status != 200 || outcome->contentType != "application/x-tar") return unavailable();
  if (stopped) return *stopped;
  if (outcome->timedOut) {
    const auto limit = call.limit.value_or(c.limit);
    return problem("download",
                   "Bundle transfer did not end within the time limit of " +
                       std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                       " s",
                   1);
  }
  if (outcome->failed) return problem("download", "Bundle transfer failed or was cut off", 1);
  return {};
}

}  // namespace folivane::service
