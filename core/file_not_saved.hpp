#pragma once
// Why a received file could not be saved for a reason on this machine (not the viewer's doing),
// as the host session tells the shell, which tells the local user.
#include <filesystem>
#include <string>

namespace molvex_core {

enum class FileSaveProblem { no_space, read_only, forbidden, unsafe_folder, error };
inline constexpr std::size_t kFileSaveProblems = 5;

struct FileNotSaved {
  FileSaveProblem problem = FileSaveProblem::error;
  std::filesystem::path wanted;  // the path the file would have had
  std::string reason;            // with `error`: what went wrong (the system's text)
};

}  // namespace molvex_core
