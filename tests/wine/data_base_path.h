#pragma once
// The DataBasePath registry value, which names the folder Windows reads the
// hosts file from, set for one test and put back as it was after.
#include <windows.h>

#include <optional>
#include <string>

inline constexpr wchar_t kParameters[] = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// Sets DataBasePath for one test and puts the machine's value back after.
class DataBasePath {
 public:
  DataBasePath() {
    DWORD size = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kParameters, L"DataBasePath",
                       RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type_, nullptr,
                       &size) == ERROR_SUCCESS) {
      saved_.emplace(size / sizeof(wchar_t), L'\0');
      ::RegGetValueW(HKEY_LOCAL_MACHINE, kParameters, L"DataBasePath",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type_, saved_->data(),
                     &size);
    }
  }
  ~DataBasePath() {
    if (saved_)
      set(type_, saved_->c_str());
    else
      ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"DataBasePath");
  }
  static bool set(DWORD type, const std::wstring& value) {
    return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"DataBasePath", type, value.c_str(),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }
  static void remove() { ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"DataBasePath"); }

 private:
  DWORD type_ = REG_SZ;
  std::optional<std::wstring> saved_;
};
