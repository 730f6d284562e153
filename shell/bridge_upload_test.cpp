// The bridge's upload route over real sockets on 127.0.0.1: who may send, how
// much, under which name the file is kept, and that nothing of a refused or
// broken upload stays on the disk.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "base/fs.hpp"
#include "base/output_links_testing.hpp"
#include "base/shared_fixtures.hpp"
#include "base/testing.hpp"
#include "shell/bridge.hpp"
#include "shell/headless.hpp"
#include "shell/import_extensions.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using app::testing::Headers;
using app::testing::http_request;

// An unreadable file yields a marker text, so a comparison fails showing it instead of throwing.
std::string contents(const std::filesystem::path& path) {
  auto read = base::fs::read_file(path);
  return read ? *read : std::string("(unreadable)");
}

// Sorted so comparisons with expected lists don't depend on directory order.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A connection that sends exactly the bytes given, and may stop halfway.
struct RawPeer {
  // Created as the field initialises, so the constructor body only has to connect it to the
  // bridge's loopback port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit RawPeer(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT, not ASSERT, since a constructor cannot return from the test. A failed connect makes
    // later sends stop early and `status` return 0.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // A peer never hung up explicitly still closes its connection when the test's scope ends.
  ~RawPeer() { hang_up(); }
  void send(const std::string& bytes) const {
    // Loops because `send` may take only part of the bytes. It stops quietly on failure, e.g. once
    // the bridge has closed a refused connection, and MSG_NOSIGNAL keeps that from raising
    // SIGPIPE.
    for (std::size_t sent = 0; sent < bytes.size();) {
      auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += std::size_t(n);
    }
  }
  // The status of the answer, or 0 when none came (within a bound against
  // a hang only).
  int status() const {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    const int limit = int(std::chrono::milliseconds(base::testing::wait_limit).count());
    // Twelve bytes hold the status line's start: in "HTTP/1.1 413 …" the code sits at offsets 9 to
    // 11. Reading also stops on a poll timeout or when the peer closes.
    while (got.size() < 12 && ::poll(&p, 1, limit) > 0) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
    return got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
  }
  void hang_up() {
    // Setting -1 keeps the destructor from closing the descriptor again after an explicit
    // `hang_up`.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Each test gets a fresh temporary folder and its own bridge on its own port.
struct BridgeUpload : ::testing::Test {
  base::testing::TempDir dir;
  // The upload folder opens the output root of `data`, so accepted uploads are expected here.
  std::filesystem::path folder = dir / "data" / "output";
  HeadlessShell shell;
  std::unique_ptr<Bridge> bridge;
  std::uint16_t port = 0;

  void SetUp() override {
    ASSERT_TRUE(base::fs::create_dirs(folder).ok());
    BridgeHooks hooks;
    // Every call is answered ok; only the upload route is exercised.
    hooks.invoke = [](IpcRequest, IpcResponder respond) { respond({IpcOutcome::ok, nullptr, std::nullopt}); };
    hooks.may_connect = [](const std::string& label) { return label == "main"; };
    BridgeOptions options;
    options.upload_folder = [data = dir / "data"] { return base::open_output_root(data); };
    // The size test probes this limit: 64 KiB + 1 is refused and exactly 64 KiB is taken.
    options.upload_limit = 64 * 1024;
    bridge = std::make_unique<Bridge>(shell, std::move(hooks), std::move(options));
    ASSERT_TRUE(bridge->start().ok());
    port = bridge->port();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  Headers headers(const std::string& name) const {
    Headers h = {{"Host", host()}, {"X-Quellon-Secret", bridge->secret()}, {"X-Quellon-Window", "main"}};
    // An empty name leaves the header out entirely, which is one of the extension cases.
    if (!name.empty()) h.push_back({"X-Quellon-File-Name", name});
    return h;
  }
  // A raw request head ending in the blank line, so a RawPeer can send its body apart or not at
  // all. `extra` must end with its own CRLF. The declared length need not match what is sent,
  // which the cut-off test relies on.
  std::string head(std::uint64_t length, const std::string& extra = "") const {
    return "POST /upload HTTP/1.1\r\nHost: " + host() + "\r\nX-Quellon-Secret: " + bridge->secret() +
           "\r\nX-Quellon-Window: main\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // The path an accepted upload was stored under.
  std::filesystem::path stored(const app::testing::HttpReply& reply) const {
    auto value = base::json::parse(reply.body);
    EXPECT_TRUE(value && value->is_object() && (*value)["path"].is_string()) << reply.body;
    // A malformed reply yields an empty path, so callers' checks fail instead of `get` throwing.
    if (!value || !value->is_object() || !(*value)["path"].is_string()) return {};
    return (*value)["path"].get<std::string>();
  }
};

TEST_F(BridgeUpload, KeepsTheExactBytesInANewPrivateFileOfTheFolder) {
  std::string bytes;
  // 40000 bytes, below the limit, covering every byte value because 7 is odd: e.g. i = 37 gives
  // 259 % 256 = 3. A mangled byte shows in the comparison.
  for (int i = 0; i < 40000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  // A percent-encoded name with an upper-case extension; the stored name is expected to end in
  // lower-case ".wav".
  auto reply = http_request(port, "POST", "/upload", headers("%E4%BC%9A%E8%AD%B0.WAV"), bytes);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto path = stored(reply);
  EXPECT_EQ(path.parent_path(), folder);
  // Whatever the chosen name, the stored one is `upload_`, 32 hex digits and the kept extension.
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("upload_[0-9a-f]{32}\\.wav")))
      << path.filename();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits, so only owner read and write may be
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(contents(path), bytes);
  // Exactly one file: no `.partial` name is left beside the finished one.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{path.filename().string()});

  // Another upload of the same name is a file of its own.
  auto again = http_request(port, "POST", "/upload", headers("%E4%BC%9A%E8%AD%B0.WAV"), "RIFF");
  ASSERT_EQ(again.status, 200);
  // The same chosen name gives a new stored name, so the first upload is not overwritten.
  EXPECT_NE(stored(again), path);
}

TEST_F(BridgeUpload, OnlyAnAcceptedExtensionOfTheChosenNameIsKept) {
  struct Case {
    std::string name;
    std::string extension;
  };
  // Path separators, `..` and encoded slashes never reach the stored name; only an accepted last
  // extension is kept. Unknown extensions, a trailing non-media one and undecodable encoding keep
  // none.
  const Case cases[] = {
      {"meeting.m4a", ".m4a"},
      {"..%2F..%2F..%2Fetc%2Fcron.d%2Fjob.mp3", ".mp3"},
      {"/tmp/elsewhere.flac", ".flac"},
      {"..\\..\\windows.ogg", ".ogg"},
      {"clip.MKV", ".mkv"},
      {"notes.sh", ""},
      {"archive.wav.exe", ""},
      {"..", ""},
      {"..%2F", ""},
      {"name%00.wav", ".wav"},
      {"bad%zzencoding.wav", ""},
      {"", ""},
  };
  // Every case is accepted: the name only decides the extension and never refuses an upload.
  for (const auto& c : cases) {
    auto reply = http_request(port, "POST", "/upload", headers(c.name), "data");
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    auto path = stored(reply);
    EXPECT_EQ(path.parent_path(), folder) << c.name;
    EXPECT_TRUE(std::regex_match(path.stem().string(), std::regex("upload_[0-9a-f]{32}")))
        << c.name << " -> " << path.filename();
    EXPECT_EQ(path.extension().string(), c.extension) << c.name;
    EXPECT_EQ(contents(path), "data");
  }
  // One file per case, so no upload replaced another.
  EXPECT_EQ(names_in(folder).size(), std::size(cases));
  // Nothing appeared beside `data`, whatever the traversal the name attempted.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data"});
}

// The page offers the shared list in its file choice; every name on it, in
// either case, keeps its extension here, and the route's list is that list.
TEST_F(BridgeUpload, TheExtensionsOfTheListThePageSharesAreKept) {
  std::vector<std::string> shared;
  // The shared entries have no dot, since the names are built as "clip." + ext.
  for (const auto& ext : base::testing::shared_fixture("import_extensions.json")) shared.push_back(ext.get<std::string>());
  // Same entries in the same order as the route's own list.
  EXPECT_EQ(std::vector<std::string>(import_extensions.begin(), import_extensions.end()), shared);
  for (const auto& ext : shared) {
    std::string upper = ext;
    // The cast to unsigned char keeps `toupper` defined for bytes above 127.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& name : {"clip." + ext, "clip." + upper}) {
      auto reply = http_request(port, "POST", "/upload", headers(name), "data");
      ASSERT_EQ(reply.status, 200) << name << ": " << reply.body;
      // Both spellings are stored with the lower-case extension.
      EXPECT_EQ(stored(reply).extension().string(), "." + ext) << name;
    }
  }
}

// In turn: no secret, a wrong secret, the secret less its first character, no window, a window
// `may_connect` refuses, a foreign Origin, and a foreign Host on the right port.
TEST_F(BridgeUpload, IsRefusedWithoutTheSecretOrFromAnotherOriginAndTakesNothingIn) {
  const std::string ok_host = host();
  const Headers cases[] = {
      {{"Host", ok_host}, {"X-Quellon-Window", "main"}},
      {{"Host", ok_host}, {"X-Quellon-Secret", std::string(64, '0')}, {"X-Quellon-Window", "main"}},
      {{"Host", ok_host}, {"X-Quellon-Secret", bridge->secret().substr(1)}, {"X-Quellon-Window", "main"}},
      {{"Host", ok_host}, {"X-Quellon-Secret", bridge->secret()}},
      {{"Host", ok_host}, {"X-Quellon-Secret", bridge->secret()}, {"X-Quellon-Window", "intruder"}},
      {{"Host", ok_host}, {"Origin", "http://evil.example"}, {"X-Quellon-Secret", bridge->secret()}, {"X-Quellon-Window", "main"}},
      {{"Host", "evil.example:" + std::to_string(port)}, {"X-Quellon-Secret", bridge->secret()}, {"X-Quellon-Window", "main"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Headers h = cases[i];
    h.push_back({"X-Quellon-File-Name", "a.wav"});
    EXPECT_EQ(http_request(port, "POST", "/upload", h, "RIFF").status, 403) << "case " << i;
  }
  // Refused uploads leave not even a partial file.
  EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(BridgeUpload, AFileOverTheLimitIsRefusedAndLeavesNothing) {
  // Declared too large: refused on the headers.
  RawPeer declared(port);
  // Declares one byte over the limit and sends no body, so the refusal must come from the headers
  // alone.
  declared.send(head(64 * 1024 + 1));
  EXPECT_EQ(declared.status(), 413);

  // Sent in pieces without a length: refused once the limit is passed.
  RawPeer chunked(port);
  // Each chunk is 0x4000 = 16384 bytes. Four reach the 64 KiB limit exactly; the fifth passes it.
  const std::string piece(16 * 1024, 'x');
  std::string request = "POST /upload HTTP/1.1\r\nHost: " + host() + "\r\nX-Quellon-Secret: " + bridge->secret() +
                        "\r\nX-Quellon-Window: main\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) request += "4000\r\n" + piece + "\r\n";
  chunked.send(request);
  EXPECT_EQ(chunked.status(), 413);
  // Polled because the partial file may be removed after the answer is sent.
  EXPECT_TRUE(base::testing::eventually([&] { return names_in(folder).empty(); })) << names_in(folder).size();

  // Exactly the limit is taken.
  auto whole = http_request(port, "POST", "/upload", headers("a.wav"), std::string(64 * 1024, 'y'));
  EXPECT_EQ(whole.status, 200);
}

TEST_F(BridgeUpload, AnUploadCutOffHalfwayLeavesNoFile) {
  RawPeer peer(port);
  // Declares 40000 bytes but sends 10000 and then stalls, keeping the upload in progress.
  peer.send(head(40000, "X-Quellon-File-Name: a.wav\r\n") + std::string(10000, 'z'));
  // The file grows under a name that is not yet its own...
  ASSERT_TRUE(base::testing::eventually(
      [&] {
        auto names = names_in(folder);
        // While receiving, the name ends in ".wav.partial", so a half-written file never carries
        // the finished name.
        return names.size() == 1 && names[0].ends_with(".wav.partial");
      }));
  // ...and goes once the page goes away.
  peer.hang_up();
  // Hanging up gets no answer, but the partial file must still go.
  EXPECT_TRUE(base::testing::eventually([&] { return names_in(folder).empty(); })) << names_in(folder).size();
}

// The folder is taken at each upload by the output folder's rule: with the
// data folder's `output` linked where it must never be used, the page is
// told why and nothing is written there; linked to another disk, the file
// is kept where the folder now lies and named through the link.
TEST(BridgeUploadFolder, IsTakenAtEachUploadByTheOutputFolderRule) {
  base::testing::HomeWithData place;
  base::testing::TempDir disk;
  HeadlessShell shell;
  BridgeHooks hooks;
  hooks.invoke = [](IpcRequest, IpcResponder respond) { respond({IpcOutcome::ok, nullptr, std::nullopt}); };
  hooks.may_connect = [](const std::string& label) { return label == "main"; };
  BridgeOptions options;
  // Opened anew on each upload, so relinking `output` between requests takes effect at the next
  // one.
  options.upload_folder = [data = place.data()] { return base::open_output_root(data); };
  Bridge bridge(shell, std::move(hooks), std::move(options));
  ASSERT_TRUE(bridge.start().ok());
  const std::uint16_t port = bridge.port();
  const Headers h = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"X-Quellon-Secret", bridge.secret()},
                     {"X-Quellon-Window", "main"},
                     {"X-Quellon-File-Name", "a.wav"}};
  // Each row gives a target `output` must never be used at, a label and the exact reason the page
  // should receive.
  for (const auto& row : place.unusable()) {
    SCOPED_TRACE(row.what);
    place.link_output(row.target);
    // A snapshot of what lies outside, to show the refused upload wrote nothing there.
    const std::string before = place.outside();
    auto reply = http_request(port, "POST", "/upload", h, "RIFF");
    EXPECT_EQ(reply.status, 500) << reply.body;
    auto reason = base::json::parse(reply.body);
    ASSERT_TRUE(reason && reason->is_string()) << reply.body;
    EXPECT_EQ(reason->get<std::string>(), row.reason);
    EXPECT_SAME_TEXT(place.outside(), before);
  }
  // `output` becomes a link to another folder, a usable place.
  std::filesystem::remove(place.output());
  std::filesystem::create_directory_symlink(disk.path(), place.output());
  auto reply = http_request(port, "POST", "/upload", h, "RIFF");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto value = base::json::parse(reply.body);
  ASSERT_TRUE(value && value->is_object()) << reply.body;
  const std::filesystem::path stored = (*value)["path"].get<std::string>();
  // The path is reported through the link, not by its resolved target.
  EXPECT_EQ(stored.parent_path(), place.output());
  // The bytes landed in the linked-to folder.
  EXPECT_EQ(contents(disk / stored.filename().string()), "RIFF");
}

// A write that fails (here past a file-size limit, the way a full disk
// fails it) is answered with its status and a reason the page shows, and the
// partial file goes. The limit binds a whole process, so the bridge runs in a
// child of its own.
TEST(BridgeUploadWriteFailure, IsAnsweredWithAReasonAndLeavesNothing) {
  base::testing::TempDir dir;
  const std::filesystem::path folder = dir / "output";
  ASSERT_TRUE(base::fs::create_dirs(folder).ok());
  // Passed in through the options, because the parent cannot ask the child's bridge for its
  // secret.
  const std::string secret(64, 'a');
  // The pipe carries the child's port to the parent, whose read waits until the bridge has
  // started.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // A 16 KiB file-size limit, both soft and hard.
    const rlimit limit{16 * 1024, 16 * 1024};
    // On failure the child exits without writing, so the parent's read sees end of file and
    // `started` is false.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    HeadlessShell shell;
    BridgeHooks hooks;
    hooks.invoke = [](IpcRequest, IpcResponder respond) { respond({IpcOutcome::ok, nullptr, std::nullopt}); };
    hooks.may_connect = [](const std::string& label) { return label == "main"; };
    BridgeOptions options;
    options.secret = secret;
    options.upload_folder = [data = folder.parent_path()] { return base::open_output_root(data); };
    Bridge bridge(shell, std::move(hooks), std::move(options));
    if (!bridge.start().ok()) ::_exit(3);
    const std::uint16_t port = bridge.port();
    (void)!::write(ready[1], &port, sizeof port);
    // Keeps the child serving until Reap kills it.
    for (;;) ::pause();  // until the test ends it
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  // Fails on end of file as well as on a short read.
  const bool started = ::read(ready[0], &port, sizeof port) == sizeof port;
  ::close(ready[0]);
  // Declared before the ASSERT, so the child is killed and reaped even when the test stops early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ASSERT_TRUE(started);

  const Headers h = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"X-Quellon-Secret", secret},
                     {"X-Quellon-Window", "main"},
                     {"X-Quellon-File-Name", "a.wav"}};
  // 48 KiB, three times the file-size limit, so a write fails partway.
  auto reply = http_request(port, "POST", "/upload", h, std::string(48 * 1024, 'w'));
  EXPECT_EQ(reply.status, 500) << reply.body;
  auto reason = base::json::parse(reply.body);
  ASSERT_TRUE(reason && reason->is_string()) << reply.body;
  // The reason must be exactly what `upload_write_failed_reason` gives for EFBIG.
  EXPECT_EQ(reason->get<std::string>(), upload_write_failed_reason(EFBIG));
  EXPECT_TRUE(base::testing::eventually([&] { return names_in(folder).empty(); })) << names_in(folder).size();

  // Within the limit the same child still takes a file in.
  auto small = http_request(port, "POST", "/upload", h, "RIFF");
  EXPECT_EQ(small.status, 200) << small.body;
}

// Only names that start with `upload_` and end in `.partial` count: two here. `notes.partial` and
// finished uploads stay.
TEST(RemovePartialUploads, RemovesOnlyUnfinishedUploads) {
  base::testing::TempDir dir;
  for (const char* name : {"upload_0123.wav.partial", "upload_4567.partial", "upload_89ab.wav", "upload_1.flac",
                           "meeting_1.wav", "notes.partial"}) {
    base::testing::write(dir / name, "x");
  }
  auto folder = base::OpenedRoot::of(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(remove_partial_uploads(*folder), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"meeting_1.wav", "notes.partial", "upload_1.flac", "upload_89ab.wav"}));
  // A second pass finds nothing left to remove.
  EXPECT_EQ(remove_partial_uploads(*folder), 0u);
}

}  // namespace
}  // namespace shell
