// The upload's two costs: hashing a 500 MiB FLAC (against a plain FNV-1a loop
// over read() of the same file) and a 100 MB chunked upload to the stand-in
// service (against plain libcurl posting the same 4 MiB chunks of the same
// file to the same route on one kept-alive connection). Each comparison's
// sides take turns, one run each per round, and the medians are compared;
// the peak resident size after the upload shows that memory stays at about
// one chunk whatever the file size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/process.hpp"
#include "bench/ratio_reporter.hpp"
#include "processing/chunked_upload.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t hash_file_bytes = 500ull << 20;
constexpr std::uint64_t upload_file_bytes = 100'000'000;

fs::path folder;
fs::path big_file;
fs::path upload_file;
standins::Standin* standin = nullptr;

void write_pseudo_random(const fs::path& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::string block(1 << 20, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::uint64_t done = 0; done < size;) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    std::fwrite(block.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

// The baseline hash: FNV-1a 64 over every byte, read in 4 MiB steps.
void BM_fnv1a_read(benchmark::State& state) {
  std::string buffer(processing::cloud::chunk_size, '\0');
  for (auto _ : state) {
    const int fd = ::open(big_file.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) state.SkipWithError("read failed");
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
        h *= 0x100000001b3ULL;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hash_file_bytes));
}

void BM_content_hash(benchmark::State& state) {
  std::string buffer;
  for (auto _ : state) {
    const int fd = ::open(big_file.c_str(), O_RDONLY | O_CLOEXEC);
    auto hash = processing::cloud::content_hash_of(fd, buffer);
    ::close(fd);
    if (!hash) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hash_file_bytes));
}

// The baseline upload: the same 4 MiB chunks of the same file, each posted
// raw to the same route with the token, through one libcurl handle (one
// kept-alive connection), no hashing, no resume state, no retries.
void BM_curl_chunks(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "X-App-Token: bench-token");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  std::string buffer(processing::cloud::chunk_size, '\0');
  const auto discard = +[](char*, std::size_t size, std::size_t n, void*) { return size * n; };
  for (auto _ : state) {
    const int fd = ::open(upload_file.c_str(), O_RDONLY | O_CLOEXEC);
    for (int idx = 0;; ++idx) {
      std::size_t filled = 0;
      while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
      if (filled == 0) break;
      const std::string url =
          standin->base_url() + "/upload_chunk?upload_id=baseline&idx=" + std::to_string(idx);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, buffer.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(filled));
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
      long status = 0;
      if (curl_easy_perform(curl) != CURLE_OK ||
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        state.SkipWithError("a chunk was not accepted");
        break;
      }
      if (filled < buffer.size()) break;
    }
    ::close(fd);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upload_file_bytes));
}

void BM_chunked_upload(benchmark::State& state) {
  static int uploads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The route removes its file once it is open: each run sends a fresh copy.
    const fs::path copy = folder / "upload_copy.flac";
    fs::copy_file(upload_file, copy, fs::copy_options::overwrite_existing);
    // A key of its own each time, so no run resumes another's upload.
    const std::string key = "/bench/" + std::to_string(++uploads) + ".wav";
    state.ResumeTiming();
    processing::cloud::UploadRequest request;
    request.flac = copy;
    request.profiles = "{}";
    auto call = processing::cloud::upload_chunked_and_spawn(key, request);
    if (!call) state.SkipWithError(call.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upload_file_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern = (fs::temp_directory_path() / "quellon-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  folder = pattern;
  ::setenv("QUELLON_DATA_DIR", (folder / "data").c_str(), 1);
  ::setenv("QUELLON_APP_TOKEN", "bench-token", 1);
  // The sleep guard finds no bus in the benchmark.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
  big_file = folder / "big.flac";
  upload_file = folder / "upload.flac";
  write_pseudo_random(big_file, hash_file_bytes);
  write_pseudo_random(upload_file, upload_file_bytes);

  standins::Standin service;
  standin = &service;
  ::setenv("QUELLON_PROCESSING_URL", service.base_url().c_str(), 1);

  // One run of each side per round, the sides taking turns at going first.
  const int rounds = bench::rounds();
  const auto once = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1); };
  bench::register_alternating(rounds, {{"BM_fnv1a_read", BM_fnv1a_read}, {"BM_content_hash", BM_content_hash}}, once);
  bench::register_alternating(rounds, {{"BM_curl_chunks", BM_curl_chunks}, {"BM_chunked_upload", BM_chunked_upload}}, once);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool complete = true;
  auto ratio = [&](const char* ours, const char* base, std::uint64_t bytes) {
    const auto a = reporter.median(ours), b = reporter.median(base);
    if (!a || !b || *b == 0) {
      std::fprintf(stderr, "transcribe_upload_bench: a run of %s or %s failed or none ran\n", ours, base);
      complete = false;
      return;
    }
    // Times are per iteration in milliseconds.
    std::printf("%s: %.0f MB/s, %s: %.0f MB/s, time ratio ours/baseline = %.2f (median of %zu and %zu runs)\n", ours,
                bytes / 1e6 / (*a / 1e3), base, bytes / 1e6 / (*b / 1e3), *a / *b, reporter.runs(ours),
                reporter.runs(base));
  };
  ratio("BM_content_hash", "BM_fnv1a_read", hash_file_bytes);
  ratio("BM_chunked_upload", "BM_curl_chunks", upload_file_bytes);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident size: %.1f MB (file sizes: %llu MB hashed, %llu MB uploaded)\n",
              usage.ru_maxrss / 1024.0, static_cast<unsigned long long>(hash_file_bytes >> 20),
              static_cast<unsigned long long>(upload_file_bytes / 1000000));
  benchmark::Shutdown();
  service.stop();
  std::error_code ec;
  fs::remove_all(folder, ec);
  return complete ? 0 : 1;
}
