#include "support/test_services.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexa::testing {

namespace {

constexpr int kIdleExitSeconds = 60;
constexpr auto kStartTimeout = std::chrono::seconds(15);
// How long to wait for another build's instance to leave the ports.
constexpr auto kForeignWait = std::chrono::seconds(90);

std::string scriptPath() {
  return sourceDir() + "/tests/services/vexa_services.py";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The same stamp the script reports about itself, so that an instance
// running an older copy of the script is replaced.
// It is the script's SHA-256, so checkouts of the same revision share one.
std::string scriptStamp() {
  std::ifstream in(scriptPath(), std::ios::binary);
  if (!in) throw std::runtime_error("test services script missing: " + scriptPath());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot hash " + scriptPath());
  static const char* hex = "0123456789abcdef";
  std::string stamp;
  for (unsigned int i = 0; i < length; ++i) {
    stamp += hex[digest[i] >> 4];
    stamp += hex[digest[i] & 15];
  }
  return stamp;
}

std::string percentEncodeSegment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct ControlAnswer {
  long status = 0;
  std::string body;
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request to the control API of the services on `port`, in plain HTTP so
// that it needs no trust store and also reaches an instance started by another
// build; over TLS with `caFile` when given (instances of older scripts speak
// only TLS). nullopt when nothing answers in HTTP.
std::optional<ControlAnswer> control(int port, const std::string& method, const std::string& path,
                                     const std::string& body, std::string* error = nullptr,
                                     const std::string& caFile = "") {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string url = (caFile.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
                    std::to_string(port) + path;
  ControlAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    if (error) *error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::nullopt;
  }
  return answer;
}

// Whether nothing listens on the loopback port: it can be bound.
bool portIsFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock " + path);
    }
  }
  ~FileLock() { close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Starts the script in its own session, detached from this process: the
// intermediate child ends at once, so nothing needs to be waited for later.
void startDetached(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  for (const auto& word : args)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    int devNull = open("/dev/null", O_RDONLY);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (devNull >= 0) dup2(devNull, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // No pipe or lock of the test process may stay open in the long-lived services.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string tail(const std::string& text, size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

TestServices::TestServices()
    : stateDir_(buildDir() + "/test-services"),
      accessPort_(VEXA_TEST_ACCESS_PORT),
      knopPort_(VEXA_TEST_KNOP_PORT) {
  std::filesystem::create_directories(stateDir_);
  stateDir_ = std::filesystem::canonical(stateDir_).string();
}

const TestServices& TestServices::shared() {
  static TestServices services;
  services.ensureRunning();
  return services;
}

void TestServices::ensureRunning() const {
  std::lock_guard guard(servicesMutex());
  // Serializes starts by the test processes of this build.
  FileLock lock(stateDir_ + "/lock");
  const std::string stamp = scriptStamp();
  const auto giveUp = std::chrono::steady_clock::now() + kForeignWait;
  std::string lastFailure;

  while (std::chrono::steady_clock::now() < giveUp) {
    auto answer = control(accessPort_, "GET", "/_control/whoami", "");
    // Instances of older scripts answer only over TLS.
    if (!answer && exists(stateDir_ + "/ca.pem"))
      answer = control(accessPort_, "GET", "/_control/whoami", "", nullptr, stateDir_ + "/ca.pem");
    if (answer && answer->status == 503) {  // an instance on its way out
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (answer) {
      auto who = nlohmann::json::parse(answer->body, nullptr, false);
      if (answer->status != 200 || !who.is_object())
        throw std::runtime_error("port " + std::to_string(accessPort_) +
                                 " answers, but not as the test services: " + answer->body);
      std::string dir = who.value("state_dir", "");
      if (who.value("script_stamp", "") == stamp) {
        // Ours, or another build's running the same script: either serves.
        adopt(who);
        return;
      }
      if (dir == stateDir_) {
        // Ours, running an older copy of the script.
        control(accessPort_, "POST", "/_control/quit", "", nullptr, stateDir_ + "/ca.pem");
        while (
            control(accessPort_, "GET", "/_control/whoami", "", nullptr, stateDir_ + "/ca.pem") &&
            std::chrono::steady_clock::now() < giveUp)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else {
        // Another build's, with a different script: it leaves once its own
        // tests have been idle for a while. Watched without a request, which
        // would keep it alive.
        lastFailure = "port " + std::to_string(accessPort_) +
                      " is held by the test services of another build (state dir " + dir + ")";
        while (!portIsFree(accessPort_) && std::chrono::steady_clock::now() < giveUp)
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      continue;
    }

    const std::string ready = stateDir_ + "/ready", failed = stateDir_ + "/failed";
    const std::string logPath = stateDir_ + "/services.log";
    std::remove(ready.c_str());
    std::remove(failed.c_str());
    startDetached({VEXA_TEST_PYTHON, scriptPath(), "--state-dir", stateDir_, "--access-port",
                   std::to_string(accessPort_), "--knop-port", std::to_string(knopPort_),
                   "--private-key", sourceDir() + "/tests/fixtures/knop_dev_private.pem",
                   "--idle-exit", std::to_string(kIdleExitSeconds)},
                  logPath);
    const auto startDeadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!exists(ready) && !exists(failed) && std::chrono::steady_clock::now() < startDeadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (exists(failed)) {
      lastFailure =
          "the local test services did not start: " + readFile(failed) + "(log: " + logPath + ")";
      // Lost a race with another build's start? Then its instance answers now.
      if (!control(accessPort_, "GET", "/_control/whoami", ""))
        throw std::runtime_error(lastFailure);
      continue;
    }
    if (!exists(ready)) {
      throw std::runtime_error("the local test services were not ready after 15 s; end of " +
                               logPath + ":\n" + tail(readFile(logPath), 2000));
    }
  }
  throw std::runtime_error(lastFailure.empty() ? "the local test services could not be reached"
                                               : lastFailure);
}

void TestServices::adopt(const nlohmann::json& who) const {
  std::string dir = who.value("state_dir", "");
  caFile_ = dir + "/ca.pem";
  otherCaFile_ = dir + "/other-ca.pem";
  proxyPort_ = who.value("proxy_port", 0);
  ipv6_ = who.value("ipv6", false);
  mismatchHost_ = who["mismatch_host"].is_string() ? who["mismatch_host"].get<std::string>() : "";
}

std::string TestServices::accessOrigin() const {
  return "https://127.0.0.1:" + std::to_string(accessPort_);
}

std::string TestServices::accessBaseURL() const {
  return accessOrigin() + "/vpn/api/v4";
}

std::string TestServices::knopURL() const {
  return "https://127.0.0.1:" + std::to_string(knopPort_) + "/api/v1/knop";
}

std::string TestServices::mismatchedHostBaseURL() const {
  if (mismatchHost_.empty()) return "";
  return "https://" + mismatchHost_ + ":" + std::to_string(accessPort_) + "/vpn/api/v4";
}

std::string TestServices::proxyURL(const std::string& user) const {
  return "http://" + percentEncodeSegment(user) + ":x@127.0.0.1:" + std::to_string(proxyPort_);
}

nlohmann::json TestServices::setScenario(const std::string& account,
                                         const std::string& scenarioJson) const {
  std::string error;
  auto answer = control(accessPort_, "PUT", "/_control/scenario/" + percentEncodeSegment(account),
                        scenarioJson, &error);
  if (!answer) throw std::runtime_error("setting a scenario failed: " + error);
  if (answer->status != 200)
    throw std::runtime_error("the services refused the scenario: " + answer->body);
  return nlohmann::json::parse(answer->body);
}

nlohmann::json TestServices::setScenario(const std::string& account,
                                         const nlohmann::json& scenario) const {
  return setScenario(account, scenario.dump());
}

nlohmann::json TestServices::requestLog(const std::string& account) const {
  std::string error;
  auto answer =
      control(accessPort_, "GET", "/_control/log/" + percentEncodeSegment(account), "", &error);
  if (!answer) throw std::runtime_error("reading the request log failed: " + error);
  if (answer->status != 200) throw std::runtime_error("request log: " + answer->body);
  return nlohmann::json::parse(answer->body);
}

std::map<std::string, std::string> TestServices::environment() const {
  return {{"SSL_CERT_FILE", caFile_}};
}

std::vector<std::string> TestServices::unsetEnvironment() const {
  return {"SSL_CERT_DIR", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
          "all_proxy",    "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
}

RunOptions TestServices::runOptions() const {
  RunOptions options;
  options.setEnv = environment();
  options.unsetEnv = unsetEnvironment();
  return options;
}

void TestServices::useInThisProcess() const {
  for (const auto& name : unsetEnvironment())
    unsetenv(name.c_str());
  for (const auto& [name, value] : environment())
    setenv(name.c_str(), value.c_str(), 1);
}

std::string TestServices::uniqueAccount(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const long long start = static_cast<long long>(std::time(nullptr));
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(start) + "-" +
         std::to_string(counter++);
}

std::vector<std::string> loggedHeaderNames(const nlohmann::json& entry) {
  std::vector<std::string> names;
  for (const auto& pair : entry.at("headers")) {
    std::string name = pair.at(0).get<std::string>();
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  return names;
}

std::string loggedHeader(const nlohmann::json& entry, const std::string& name) {
  auto lower = [](std::string text) {
    for (auto& c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  for (const auto& pair : entry.at("headers")) {
    if (lower(pair.at(0).get<std::string>()) == lower(name)) return pair.at(1).get<std::string>();
  }
  return "";
}

}  // namespace vexa::testing
