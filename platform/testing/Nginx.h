// Test helper: nginx on 127.0.0.1, started for a test and stopped when the
// object goes. The test describes its servers; the helper writes the rest of
// the configuration (pid file, logs and temporary folders in a folder of its
// own) and hands nginx listening sockets the test already holds, so no port
// can be taken between choosing it and nginx binding it. Header-only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"

namespace TestSupport {

class LocalNginx {
 public:
  // Makes `ports` listening sockets and starts nginx with the configuration
  // `servers` answers for them: the inside of the http block (server blocks
  // listening on "127.0.0.1:<port>", and any other http settings; requests
  // are logged to access.log in the folder). `servers` may also write the
  // files they need into the folder. Throws std::runtime_error with nginx's
  // error log when it does not start.
  LocalNginx(size_t ports, const std::function<std::string(const LocalNginx&)>& servers)
      : folder_("calpeno-nginx") {
    ::chmod(folder_.path().c_str(), 0755);  // workers may run as another account
    folder_.Mkdir("temp");
    ::chmod(Path("temp").c_str(), 0777);
    folder_.Mkdir("www");
    std::string inherited;
    std::vector<int> descriptors;
    for (size_t i = 0; i < ports; ++i) {
      listeners_.emplace_back(new LoopbackListener);
      ports_.push_back(listeners_.back()->Port());
      descriptors.push_back(listeners_.back()->Fd());
      inherited += std::to_string(listeners_.back()->Fd()) + ";";
    }
    folder_.Write("nginx.conf", Configuration(servers(*this)));
    const std::string nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    Peer::Options options;
    // nginx takes the sockets named in NGINX whose addresses its
    // configuration listens on.
    options.setVariables = {"NGINX=" + inherited};
    options.passDescriptors = descriptors;
    process_.reset(new Peer({nginx, "-e", Path("error.log"), "-p", folder_.path() + "/", "-c", Path("nginx.conf")},
                            options));
    // The test's copies go: a connection then waits only for nginx, and is
    // refused once nginx is gone.
    for (auto& listener : listeners_) listener->Close();
    // It writes its pid file once it holds the sockets and has started.
    if (!WaitUntil([&] { return !process_->Running() || ::access(Path("nginx.pid").c_str(), F_OK) == 0; }, 30000) ||
        !process_->Running())
      throw std::runtime_error("nginx did not start: " + ReadFile(Path("error.log")));
  }
  ~LocalNginx() { process_.reset(); }
  LocalNginx(const LocalNginx&) = delete;
  LocalNginx& operator=(const LocalNginx&) = delete;

  // The port of the i-th socket.
  int Port(size_t i = 0) const { return ports_.at(i); }
  std::string Url(const std::string& path, size_t i = 0) const {
    return "http://127.0.0.1:" + std::to_string(Port(i)) + path;
  }
  // Its folder (www/ is the usual document root).
  const std::string& Folder() const { return folder_.path(); }
  std::string Path(const std::string& name) const { return folder_ / name; }
  // Writes a file that nginx's workers may read; answers its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = folder_.Write(name, content);
    ::chmod(path.c_str(), 0644);
    return path;
  }

 private:
  std::string Configuration(const std::string& servers) const {
    const std::string temp = Path("temp");
    std::ostringstream conf;
    conf << "daemon off;\nworker_processes 1;\npid " << Path("nginx.pid") << ";\nerror_log " << Path("error.log")
         << ";\nevents { worker_connections 512; }\nhttp {\n"
         << "  client_body_temp_path " << temp << "; proxy_temp_path " << temp << "; fastcgi_temp_path " << temp
         << "; uwsgi_temp_path " << temp << "; scgi_temp_path " << temp << ";\n"
         << "  access_log " << Path("access.log") << ";\n"
         << servers << "}\n";
    return conf.str();
  }

  TempFolder folder_;
  std::vector<std::unique_ptr<LoopbackListener>> listeners_;
  std::vector<int> ports_;
  std::unique_ptr<Peer> process_;
};

}  // namespace TestSupport
