# Homebrew formula of folivane (not yet tested on macOS: see the README). The release fills in
# `url` and `sha256` of the source tarball, and the checksum of dtl's release.
class Folivane < Formula
  desc "Publish self-contained HTML documents, with an MCP server for AI hosts"
  homepage "https://folivane.example"
  url "https://folivane.example/releases/folivane-0.6.3.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license :cannot_represent

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "icu4c@77"
  depends_on "libmicrohttpd"
  depends_on "openssl@3"
  depends_on "re2"
  uses_from_macos "curl"

  # The line differences of `diff --patch`: a library of headers only.
  resource "dtl" do
    url "https://github.com/cubicdaiya/dtl/archive/refs/tags/v1.20.tar.gz"
    sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  end

  def install
    resource("dtl").stage { (buildpath/"dtl").install "dtl" }
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
           "-DBUILD_TESTING=OFF",
           "-DFOLIVANE_DTL_INCLUDE=#{buildpath}/dtl",
           "-DICU_ROOT=#{Formula["icu4c@77"].opt_prefix}",
           "-DOPENSSL_ROOT_DIR=#{Formula["openssl@3"].opt_prefix}",
           *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    assert_match version.to_s, shell_output("#{bin}/folivane --version")
    (testpath/"site/index.html").write <<~HTML
      <!doctype html><html lang="en"><head><meta charset="utf-8"><title>Test</title></head>
      <body><p>Hello.</p></body></html>
    HTML
    report = JSON.parse(shell_output("#{bin}/folivane check #{testpath}/site"))
    assert_empty report["errors"]
    assert_equal "index.html", report["entry"]
  end
end
