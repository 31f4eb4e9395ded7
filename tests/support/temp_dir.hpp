#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testenv {

// Runs the test in a fresh temporary directory as working directory and restores the old one.
class InTempDir : public testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "dotenv-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void writeEnvFile(const std::string& text) {
    std::ofstream(dir_ / ".env", std::ios::binary) << text;
  }

  std::filesystem::path old_, dir_;
};

}  // namespace testenv
