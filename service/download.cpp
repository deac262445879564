#include "service/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "base/fd.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "service/http.hpp"

namespace folivane::service {

namespace {

Error transferFailed() {
  return problem("download", "Bundle transfer failed or exceeded the download limit", 1);
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}


// The temporary name while a download runs, so that an interrupted download (Ctrl-C, a
// terminated job) leaves no temporary file behind either.
std::atomic<const char*> pendingTemp{nullptr};

extern "C" void removePendingTemp(int sig) {
  if (const char* path = pendingTemp.exchange(nullptr)) ::unlink(path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file: closed first, then its name removed, on every way out.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (path_.empty()) return;
    pendingTemp.store(nullptr);
    ::unlink(path_.c_str());
    for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
      ::sigaction(kInterrupts[i], &previous_[i], nullptr);
    }
  }

  Status create(const std::string& folder) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto suffix = randomHex(8);
      if (!suffix) return suffix.error();
      std::string path = folder + "/" + std::string(kDownloadTempPrefix) + *suffix;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = Fd(fd);
        path_ = std::move(path);
        pendingTemp.store(path_.c_str());
        struct sigaction action {};
        action.sa_handler = removePendingTemp;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
          ::sigaction(kInterrupts[i], &action, &previous_[i]);
        }
        return {};
      }
      if (errno != EEXIST) return Error::plain("open " + path + ": " + std::strerror(errno));
    }
    return Error::plain("open " + folder + ": cannot create a temporary file");
  }

  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Writes everything; false (with errno set) on a failed write. Every few MiB the kernel is
  // asked to start writing back what arrived, so that the final flush has little left to wait
  // for; that request is only a hint and its failure changes nothing.
  bool write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      written_ += n;
    }
    if (written_ - started_ >= kWritebackStep) {
      (void)::sync_file_range(fd_.get(), started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return true;
  }

  Status flushAndClose() {
    if (::fsync(fd_.get()) != 0) return Error::plain("sync " + path_ + ": " + std::strerror(errno));
    if (!fd_.close()) return Error::plain("close " + path_ + ": " + std::strerror(errno));
    return {};
  }

 private:
  static constexpr off_t kWritebackStep = 4 << 20;
  Fd fd_;
  std::string path_;
  struct sigaction previous_[std::size(kInterrupts)] {};
  off_t written_ = 0;  // bytes written so far
  off_t started_ = 0;  // bytes whose write-back has been started
};

}  // namespace

Result<std::int64_t> saveBundle(const client& c, std::string_view id, std::string_view version,
                                const std::string& out) {
  if (out.empty()) return problem("usage", "download requires --out PATH.tar", 2);
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0 || errno != ENOENT) {
    return problem("output_exists", "Choose a new output file", 2);
  }

  Query query{{"download", "1"}};
  if (!version.empty()) query.emplace("version", std::string(version));
  http::Exchange ex;
  ex.method = "GET";
  ex.url = c.cfg.URL + "/v1/documents/" + escaped(id) + "/bundle" + encodeQuery(query);
  ex.headers.push_back("Authorization: Bearer " + c.cfg.Key);

  TempFile temp;
  std::optional<Error> createError;
  std::int64_t received = 0;
  bool exceeded = false;
  bool writeFailed = false;
  ex.onAnswer = [&](long status, std::string_view contentType) {
    if (status != 200 || contentType != "application/x-tar") return false;
    if (auto made = temp.create(folderOf(out)); !made) {
      createError = made.error();
      return false;
    }
    return true;
  };
  ex.sink = [&](std::string_view piece) {
    received += static_cast<std::int64_t>(piece.size());
    if (received > kMaxBundleDownloadBytes) {
      exceeded = true;
      return false;
    }
    if (!temp.write(piece)) {
      writeFailed = true;
      return false;
    }
    if (c.progress) c.progress(static_cast<std::uint64_t>(received));
    return true;
  };
  // libcurl calls this often, and about once a second while nothing arrives: a stalled transfer
  // still shows every byte that did arrive, not the last count the rate limit let through. It
  // reports only once the archive is coming, so that the temporary file's interrupt handler is
  // in place before the progress line puts its own in front of it.
  if (c.progress) {
    ex.progress = [&](std::uint64_t) {
      if (temp.created()) c.progress(static_cast<std::uint64_t>(received));
    };
  }

  const http::Outcome outcome = http::perform(*c.http, ex);
  if (outcome.setupError) return *outcome.setupError;
  if (!outcome.answered) return problem("download", "Could not download bundle", 1);
  if (outcome.status != 200 || outcome.contentType != "application/x-tar") {
    return problem("download", "Bundle unavailable; check access and version", 1);
  }
  if (createError) return *createError;
  if (!temp.created()) return Error::plain("download: no temporary file");
  if (outcome.failed || exceeded || writeFailed) return transferFailed();
  if (auto flushed = temp.flushAndClose(); !flushed) return flushed.error();
  if (::link(temp.path().c_str(), out.c_str()) != 0) {
    return problem("download", "Could not save bundle without replacing an existing file", 1);
  }
  return received;
}

}  // namespace folivane::service
