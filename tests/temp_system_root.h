#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

/// Gives each test a hosts file of its own: a temp folder laid out as a
/// Windows system root (System32/drivers/etc) is SystemRoot while the test
/// runs, and goes away after it.
class TempSystemRootTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantrell_system_root.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    root_ = pattern;
    etc_ = root_ / "System32" / "drivers" / "etc";
    std::filesystem::create_directories(etc_);
    hosts_ = etc_ / "hosts";
    if (const char* old = std::getenv("SystemRoot")) oldRoot_ = old;
    ::setenv("SystemRoot", root_.c_str(), 1);
  }

  void TearDown() override {
    if (oldRoot_)
      ::setenv("SystemRoot", oldRoot_->c_str(), 1);
    else
      ::unsetenv("SystemRoot");
    std::filesystem::remove_all(root_);
  }

  static void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_, etc_, hosts_;
  std::optional<std::string> oldRoot_;
};
