#include "support/privatenet.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/fakeserver.h"
#include "support/process.h"

namespace tarvex::test {

namespace {

constexpr const char* kSilentInterface = "tvsilent";

// Runs ip with args; "" when it succeeded, else what it said.
std::string runIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = runProcess(argv);
  if (r.exitStatus == 0) return "";
  std::string what = "ip";
  for (const std::string& a : args) what += " " + a;
  return what + ": " + (r.error.empty() ? r.err : r.error);
}

// A new mount namespace for the calling thread whose mounts reach no other namespace.
bool enterPrivateMountNamespace(std::string* why) {
  static std::mutex once;
  static bool entered = false;
  std::lock_guard<std::mutex> lock(once);
  if (entered) return true;
  if (::unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // Without this a bind below could propagate to the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making mounts private: ") + std::strerror(errno);
    return false;
  }
  entered = true;
  return true;
}

}  // namespace

bool addSilentRoute(std::string* why) {
  static std::mutex once;
  static bool added = false;
  std::lock_guard<std::mutex> lock(once);
  if (added) return true;
  if (!enterPrivateNetNamespace(why)) return false;
  // A dummy drops what it is given; where the kernel has none, an ifb does the same with
  // packets not redirected to it. Both need no neighbour discovery, so nothing answers.
  std::string failure = runIp({"link", "add", kSilentInterface, "type", "dummy"});
  if (!failure.empty()) failure = runIp({"link", "add", kSilentInterface, "type", "ifb"});
  if (failure.empty()) failure = runIp({"link", "set", kSilentInterface, "up"});
  if (failure.empty()) failure = runIp({"-6", "addr", "add", "2001:db8::1/64", "dev", kSilentInterface, "nodad"});
  if (failure.empty()) failure = runIp({"addr", "add", "192.0.2.1/24", "dev", kSilentInterface});
  if (!failure.empty()) {
    if (why) *why = failure;
    return false;
  }
  added = true;
  return true;
}

FileOverlay::FileOverlay(const std::string& path, const std::string& text) : path_(path) {
  if (dir_.path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  const std::string file = dir_.file("overlay");
  {
    std::ofstream out(file);
    out << text;
    if (!out) error_ = "cannot write " + file;
  }
  if (!error_.empty() || !enterPrivateMountNamespace(&error_)) return;
  if (::mount(file.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "bind mount over " + path_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

FileOverlay::~FileOverlay() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace tarvex::test
