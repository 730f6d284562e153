#pragma once
// The update host's stand-in on 127.0.0.1 (an ephemeral port), serving the
// files a test puts and recording the paths asked for. Over plain HTTP the
// updater reaches it only with its test switch for loopback HTTP; over HTTPS
// it presents a self-signed certificate made for the run, which no client
// that checks certificates accepts.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace standins {

class UpdateHost {
 public:
  enum class Transport { http, https_self_signed };
  explicit UpdateHost(Transport transport = Transport::http);
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  // Serves `body` at `path` with `status`; `location` adds a Location header.
  void put(const std::string& path, std::string body, int status = 200, std::string location = "");
  void remove(const std::string& path);
  std::vector<std::string> requests() const;

 private:
  struct File {
    std::string body;
    int status = 200;
    std::string location;
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_ = "http";
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
};

}  // namespace standins
