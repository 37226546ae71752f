#pragma once
// The program's identity as windows, logs and the data directory name it.
#include <string_view>

namespace molvex_app {

inline constexpr std::string_view kDisplayName = "Molvex远程 Corvin";
inline constexpr std::string_view kVersionLabel = "0.2.3 Corvin";
inline constexpr std::string_view kExecutableName = "MolvexCV";
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kPackageDescription = "Molvex远程（Molvex）Corvin 版桌面端";
// The drawing behind the window and tray icons, among the embedded assets.
inline constexpr std::string_view kAppIconAsset = "/assets/logo.svg";

// Log targets of the shell.
inline constexpr std::string_view kLogMain = "molvex";
inline constexpr std::string_view kLogUi = "molvex::ui";
inline constexpr std::string_view kLogCommands = "molvex::commands";
inline constexpr std::string_view kLogNative = "molvex::native";
inline constexpr std::string_view kLogPlatform = "molvex::platform";

}  // namespace molvex_app
