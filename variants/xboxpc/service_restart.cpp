#include "variants/xboxpc/service_restart.h"

#include <string>
#include <thread>

#include "core/console.h"
#include "core/platform/process.h"
#include "core/text.h"

namespace {

constexpr std::string_view kServiceName = "DoSvc";

// A stop or start usually settles within a few seconds; five checks three
// seconds apart give a slow machine fifteen seconds before giving up.
constexpr int kStateChecks = 5;
constexpr std::chrono::seconds kCheckInterval{3};
// Gives the stopped service time to let go of what it held before it starts.
constexpr std::chrono::seconds kPauseBeforeStart{3};

bool isKnownAction(std::string_view action) { return action == "stop" || action == "start"; }

// At an exit the system cuts short, a pending stop is waited for in short
// steps that fit into the few seconds left.
constexpr int kSettleChecks = 3;
constexpr std::chrono::seconds kSettleInterval{1};

enum class ServiceState { Stopped, Running, Changing, Unknown };

ServiceState queryServiceState(std::string_view serviceName) {
  const platform::ProcessResult result =
      platform::runSystemTool("sc", {"query", std::string(serviceName)});
  if (!result.succeeded) {
    print(formatText("查询服务状态时出错: %s\n", {result.error}));
    return ServiceState::Unknown;
  }
  if (result.output.find("STOPPED") != std::string::npos) return ServiceState::Stopped;
  if (result.output.find("RUNNING") != std::string::npos) return ServiceState::Running;
  return ServiceState::Changing;
}

}  // namespace

void sleepForReal(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

bool checkServiceStatus(std::string_view serviceName, std::string_view action) {
  const platform::ProcessResult result =
      platform::runSystemTool("sc", {"query", std::string(serviceName)});
  if (!result.succeeded) {
    print(formatText("查询服务状态时出错: %s\n", {result.error}));
    return false;
  }
  if (action == "stop") return result.output.find("STOPPED") != std::string::npos;
  if (action == "start") return result.output.find("RUNNING") != std::string::npos;
  print(formatText("服务重启失败: %s\n", {action}));
  return false;
}

bool changeServiceStatus(std::string_view serviceName, std::string_view action,
                         const ServiceSleep& sleep) {
  if (!isKnownAction(action)) {
    print(formatText("未知的操作: %s\n", {action}));
    return false;
  }
  // The tool's own report is not shown; the state checks below tell the outcome.
  const platform::ProcessResult result =
      platform::runSystemTool("sc", {std::string(action), std::string(serviceName)});
  if (!result.succeeded) {
    print(formatText("无法执行 %s 操作: %s, 错误: %s\n", {action, serviceName, result.error}));
    return false;
  }
  for (int check = 0; check < kStateChecks; ++check) {
    if (checkServiceStatus(serviceName, action)) return true;
    sleep(kCheckInterval);
  }
  return false;
}

void RestartDoSvc(const ServiceSleep& sleep) {
  printLine("\n正在重启传递优化服务...");
  // A failed query counts as "not stopped", so the stop command is still tried.
  if (!checkServiceStatus(kServiceName, "stop")) {
    if (!changeServiceStatus(kServiceName, "stop", sleep)) {
      print(formatText("无法停止服务: %s\n", {kServiceName}));
      return;
    }
    sleep(kPauseBeforeStart);
  }
  if (!changeServiceStatus(kServiceName, "start", sleep)) {
    print(formatText("无法启动服务: %s\n", {kServiceName}));
    return;
  }
  print(formatText("传递优化服务:Delivery Optimization...(%s)已重启\n", {kServiceName}));
}

void StartDoSvcIfStopped(const ServiceSleep& sleep) {
  for (int check = 0; check < kSettleChecks; ++check) {
    switch (queryServiceState(kServiceName)) {
      case ServiceState::Running:
      case ServiceState::Unknown:
        // Left alone: only a start could be sent, and it is not needed or
        // could not be shown to be.
        return;
      case ServiceState::Stopped:
        if (!changeServiceStatus(kServiceName, "start", sleep))
          print(formatText("无法启动服务: %s\n", {kServiceName}));
        return;
      case ServiceState::Changing:
        // A stop sent by the start-up restart may still be under way; a
        // start is refused until it has finished.
        sleep(kSettleInterval);
        break;
    }
  }
}
