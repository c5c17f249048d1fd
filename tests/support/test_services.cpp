/*
 * Finds the test services for this process and talks to them. shared() first looks for the
 * instance that ctest's fixture left for the run, in a directory named after the parent process,
 * and keeps it only when its control API reports the recorded pid. Failing that, it starts an
 * instance of its own through the Python script. The info JSON of either supplies the ports, CA
 * files and hosts that the URL builders read. setScenario and requestLog send plain-HTTP libcurl
 * requests to the control API. environment() and unsetEnvironment() feed both runOptions() for
 * child programs and useInThisProcess().
 */
#include "support/test_services.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace vexa::testing {

namespace {

// runScript runs this script with VEXA_TEST_PYTHON, placing it as the first word before the
// subcommand.
std::string scriptPath() {
  return sourceDir() + "/tests/services/vexa_services.py";
}

// Where ctest's fixture keeps the instance of a test run: the run is known
// by the ctest process, the parent of every test.
std::string runStateDir() {
  // A ctest parent with pid 4242 gives build/test-services/run-4242. A directory left for an
  // earlier process with the same pid is turned away by the pid check in runInstance.
  return buildDir() + "/test-services/run-" + std::to_string(getppid());
}

// Keeps the unreserved characters letters, digits, "-", ".", "_" and "~", and writes every other
// byte as "%" plus the upper-case hex of its high and low nibble. So "a b" becomes "a%20b" and "/"
// becomes "%2F", and an account name stays a single path segment.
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

// status stays 0 unless the transfer succeeded.
struct ControlAnswer {
  long status = 0;
  std::string body;
};

// The libcurl write callback. Returning the full size*count tells libcurl the chunk was taken; any
// other count would abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request to the control API of the services on `port`, in plain HTTP,
// which the control API answers so that it needs no trust store. nullopt
// when nothing answers.
std::optional<ControlAnswer> control(int port, const std::string& method, const std::string& path,
                                     const std::string& body, std::string* error = nullptr) {
  static std::once_flag once;
  // curl_global_init must run once before other libcurl use and is not thread-safe; call_once
  // gives it to the first caller only.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  ControlAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps any proxy variables of the process from routing these loopback requests through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // Stops libcurl from using signals for its timeout, since tests may call this from several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // The body is sent with an explicit size, so an empty body goes out as a zero-length body.
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  // An HTTP answer of any status, 4xx and 5xx included, counts as an answer. Only a transport
  // failure yields nullopt, with libcurl's message or, when that buffer stayed empty, the text for
  // the code.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    if (error) *error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::nullopt;
  }
  return answer;
}

// The info of the run's instance, when the run has one and it serves.
std::optional<nlohmann::json> runInstance() {
  std::ifstream in(runStateDir() + "/info.json");
  if (!in) return std::nullopt;
  // Parsing without exceptions turns bad JSON into a discarded value, which then fails
  // is_object().
  auto info = nlohmann::json::parse(in, nullptr, false);
  if (!info.is_object() || !info.contains("pid") || !info.contains("access_port"))
    return std::nullopt;
  // The recorded port may now be served by a different instance, or by none. Only a whoami answer
  // with the same pid (a missing pid reads as 0) proves the info is current.
  auto who = control(info["access_port"].get<int>(), "GET", "/_control/whoami", "");
  if (!who || who->status != 200) return std::nullopt;
  auto answered = nlohmann::json::parse(who->body, nullptr, false);
  if (!answered.is_object() || answered.value("pid", 0) != info["pid"].get<int>())
    return std::nullopt;
  return info;
}

// Runs the services script with `args` and returns what it printed.
std::string runScript(const std::vector<std::string>& args) {
  std::vector<std::string> words = {scriptPath()};
  words.insert(words.end(), args.begin(), args.end());
  RunOptions options;
  options.timeoutSeconds = 120;
  // Allows the script two minutes. A nonzero exit throws with the subcommand and the script's
  // stderr.
  ProgramRun run = runProgram(VEXA_TEST_PYTHON, words, options);
  if (run.exitCode != 0)
    throw std::runtime_error("vexa_services.py " + args.front() + " failed (status " +
                             std::to_string(run.exitCode) + "): " + run.err);
  return run.out;
}

}  // namespace

const TestServices& TestServices::shared() {
  // ctest runs every test that tests/CMakeLists.txt does not list as needing
  // the services without the run's instance, and says so in the environment:
  // such a test asking for them is missing from the list, and would
  // otherwise start an instance of its own unnoticed.
  if (const char* without = std::getenv("VEXA_TEST_WITHOUT_SERVICES"); without && *without)
    throw std::runtime_error(
        "this test runs without the test services: it needs them, so it belongs in "
        "VEXA_SERVICES_TESTS (tests/CMakeLists.txt)");
  // Made once; a failed start throws and is tried again by the next caller.
  static const std::unique_ptr<TestServices> services = [] {
    // The constructor is private, so the object is made with new inside this member lambda rather
    // than with make_unique.
    std::unique_ptr<TestServices> made(new TestServices);
    std::optional<nlohmann::json> info = runInstance();
    if (!info) {
      // Outside ctest: an instance of this process's own, which the services
      // end by themselves should this process die without stopping it.
      made->stateDir_ = buildDir() + "/test-services/process-" + std::to_string(getpid());
      std::string printed =
          runScript({"start", "--state-dir", made->stateDir_, "--owner", "parent"});
      // Set before the printed info is checked. If the check at 363 throws, `made` is destroyed,
      // and its destructor stops the instance just started.
      made->owned_ = true;
      info = nlohmann::json::parse(printed, nullptr, false);
      if (!info->is_object())
        throw std::runtime_error("vexa_services.py start printed no info: " + printed);
    }
    // Overwrites the state directory with the one the info names. A missing key throws from at()
    // and leaves the static unset, so the next caller tries again.
    made->stateDir_ = info->at("state_dir").get<std::string>();
    made->caFile_ = info->at("ca_file").get<std::string>();
    made->otherCaFile_ = info->at("other_ca_file").get<std::string>();
    made->accessPort_ = info->at("access_port").get<int>();
    made->knopPort_ = info->at("knop_port").get<int>();
    made->proxyPort_ = info->at("proxy_port").get<int>();
    made->ipv6_ = info->value("ipv6", false);
    // The key must be present but may hold a non-string value. In that case mismatchHost_ stays
    // empty, and mismatchedHostBaseURL returns "".
    const auto& mismatch = info->at("mismatch_host");
    made->mismatchHost_ = mismatch.is_string() ? mismatch.get<std::string>() : "";
    return made;
  }();
  return *services;
}

// Runs when the static is destroyed at exit. Errors are swallowed because an exception escaping a
// destructor would end the process.
TestServices::~TestServices() {
  if (!owned_) return;
  try {
    runScript({"stop", "--state-dir", stateDir_});
  } catch (const std::exception&) {
    // The instance still ends with this process.
  }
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
  // Keeps the access port and path and changes only the host, so a client reaches the same server
  // under a name its certificate lacks.
  return "https://" + mismatchHost_ + ":" + std::to_string(accessPort_) + "/vpn/api/v4";
}

std::string TestServices::proxyURL(const std::string& user) const {
  return "http://" + percentEncodeSegment(user) + ":x@127.0.0.1:" + std::to_string(proxyPort_);
}

nlohmann::json TestServices::setScenario(const std::string& account,
                                         const std::string& scenarioJson) const {
  std::string error;
  // The account is encoded as a single path segment. The body goes through unchanged as the new
  // scenario.
  auto answer = control(accessPort_, "PUT", "/_control/scenario/" + percentEncodeSegment(account),
                        scenarioJson, &error);
  if (!answer) throw std::runtime_error("setting a scenario failed: " + error);
  if (answer->status != 200)
    throw std::runtime_error("the services refused the scenario: " + answer->body);
  // A 200 answer that is not JSON makes parse throw.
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
  return {{"VEXA_TEST_ACCESS_URL", accessBaseURL()},
          {"VEXA_TEST_KNOP_URL", knopURL()},
          {"SSL_CERT_FILE", caFile_}};
}

std::vector<std::string> TestServices::unsetEnvironment() const {
  // Both cases of each proxy variable are listed because programs read either spelling.
  // SSL_CERT_DIR is removed so that SSL_CERT_FILE is the only trust store.
  return {"SSL_CERT_DIR", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
          "all_proxy",    "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
}

RunOptions TestServices::runOptions() const {
  RunOptions options;
  options.setEnv = environment();
  options.unsetEnv = unsetEnvironment();
  return options;
}

// Changes the environment of the whole process for all code that runs later, so the library's own
// reads of proxy and CA variables see the test values.
void TestServices::useInThisProcess() const {
  for (const auto& name : unsetEnvironment())
    unsetenv(name.c_str());
  for (const auto& [name, value] : environment())
    setenv(name.c_str(), value.c_str(), 1);
}

// The pid keeps concurrent processes apart, the first-call time keeps a later process that reuses
// a pid apart, and the counter keeps calls within one process apart. This gives
// "services-4242-<start>-0", then "-1".
std::string TestServices::uniqueAccount(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const long long start = static_cast<long long>(std::time(nullptr));
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(start) + "-" +
         std::to_string(counter++);
}

std::vector<std::string> loggedHeaderNames(const nlohmann::json& entry) {
  std::vector<std::string> names;
  // A logged "headers" entry is an array of [name, value] pairs. Order and duplicates are kept.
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
  // Both sides are lower-cased and the first match wins. An absent header and a header with an
  // empty value both give "".
  for (const auto& pair : entry.at("headers")) {
    if (lower(pair.at(0).get<std::string>()) == lower(name)) return pair.at(1).get<std::string>();
  }
  return "";
}

}  // namespace vexa::testing
