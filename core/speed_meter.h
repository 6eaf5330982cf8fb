#pragma once

#include <cstdint>
#include <string>

/// The meter's own state: the last sample of each direction and the URL line
/// printed last.
class SpeedMeter {
 public:
  enum class Timer { Download, Upload };

  /// Samples and resets the timer's counter and returns what to print: the
  /// URL line when the URL changed, then the speed line.
  std::string tick(Timer timer);

 private:
  double downloadRate_ = 0;
  double uploadRate_ = 0;
  std::string lastShownUrl_;
};

/// "\r下载速度: %.2f MB/s, 上传速度: %.2f MB/s" for two byte counts.
std::string formatSpeedLine(double downloadBytesPerSecond, double uploadBytesPerSecond);

/// Runs the meter for ever on two one-second timers.
[[noreturn]] void displayGlobalSpeed();
