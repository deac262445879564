#include "service/upload.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/random.hpp"

namespace folivane::service {

namespace {

constexpr std::size_t kBoundaryBytes = 24;

std::string lastElement(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

}  // namespace

Result<std::string> newBoundary() { return randomHex(kBoundaryBytes); }

std::string quoteFormName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

bool formNameAllowed(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos;
}

std::string filePartHeader(std::string_view boundary, std::string_view rel) {
  return "\r\n--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
         quoteFormName("file:" + std::string(rel)) + "\"; filename=\"" +
         quoteFormName(lastElement(rel)) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

MultipartBody::MultipartBody(std::string boundary, std::string metaJson,
                             const std::vector<bundle::localFile>& files)
    : boundary_(std::move(boundary)), files_(files) {
  text_ = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n";
  text_ += metaJson;
}

std::string MultipartBody::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Error MultipartBody::fail(Error error) {
  file_.reset();
  current_ = nullptr;
  failure_ = error;
  return error;
}

Result<bool> MultipartBody::advance() {
  text_.clear();
  textPos_ = 0;
  if (next_ < files_.size()) {
    const bundle::localFile& file = files_[next_++];
    auto opened = bundle::openLocal(file);
    if (!opened) return opened.error();
    file_ = std::move(*opened);
    current_ = &file;
    copied_ = 0;
    text_ = filePartHeader(boundary_, file.Rel);
    return true;
  }
  if (!closed_) {
    closed_ = true;
    text_ = "\r\n--" + boundary_ + "--\r\n";
    return true;
  }
  return false;
}

Result<std::size_t> MultipartBody::read(char* buf, std::size_t n) {
  if (failure_) return *failure_;
  std::size_t written = 0;
  while (written < n) {
    if (textPos_ < text_.size()) {
      const std::size_t take = std::min(n - written, text_.size() - textPos_);
      std::memcpy(buf + written, text_.data() + textPos_, take);
      textPos_ += take;
      written += take;
      continue;
    }
    if (file_.valid()) {
      // Never ask for more than Size + 1 bytes of a file: one byte past its collected size is
      // enough to know that it grew.
      const auto left = static_cast<std::uint64_t>(current_->Size - copied_) + 1;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - written, left));
      const ssize_t got = ::read(file_.get(), buf + written, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(Error::plain("read " + current_->Abs + ": " + std::strerror(errno)));
      }
      if (got == 0) {
        const bool complete = copied_ == current_->Size;
        file_.reset();  // a failure to close a file opened for reading changes nothing
        current_ = nullptr;
        if (!complete) return fail(problem(kFileChanged, std::string(kChangedWhileUploading), 2));
        continue;
      }
      copied_ += got;
      if (copied_ > current_->Size) {
        return fail(problem(kFileChanged, std::string(kChangedWhileUploading), 2));
      }
      written += static_cast<std::size_t>(got);
      continue;
    }
    auto more = advance();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  return written;
}

Result<json::Value> upload(const client& c, std::string_view path,
                           const std::vector<bundle::localFile>& files, const json::Value& meta,
                           const callOptions& call) {
  // A name with a line break could end the part header early and add headers of its own.
  for (const auto& file : files) {
    if (!formNameAllowed(file.Rel)) return problem("invalid_path", "control characters in path", 2);
  }
  auto metaJson = json::write(meta);
  if (!metaJson) return metaJson.error();
  auto boundary = newBoundary();
  if (!boundary) return boundary.error();
  MultipartBody body(std::move(*boundary), std::move(*metaJson), files);
  auto answer = c.send("POST", path, {}, &body, body.contentType(), call);
  // The local cause comes first: a body stopped by us makes the exchange fail (or the service
  // refuse what arrived), and that failure is only the consequence. A file that changed is told
  // as a change during the upload, however it showed.
  if (const auto& failed = body.failure()) {
    if (failed->code() == kFileChanged)
      return problem(kFileChanged, std::string(kChangedWhileUploading), 2);
    return *failed;
  }
  return answer;
}

}  // namespace folivane::service
