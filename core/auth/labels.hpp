#pragma once
// Domain-separation labels of the password exchange and the fingerprint MAC. Every device that
// talks to another must use exactly these bytes: changing one breaks every pairing, so they are
// pinned by golden values in the tests. Only their lengths are part of the protocol's shape.
#include <array>
#include <string_view>

namespace molvex_core::auth {

inline constexpr std::string_view kLabelM = "molvex-spake2-M-v1";          // derives M
inline constexpr std::string_view kLabelN = "molvex-spake2-N-v1";          // derives N
inline constexpr std::string_view kLabelPassword = "molvex-pw";           // password string
inline constexpr std::string_view kLabelTranscript = "molvex-spake2-tr";  // session-key transcript
inline constexpr std::string_view kLabelViewerConfirm = "molvex-kc-view"; // tag the viewer sends
inline constexpr std::string_view kLabelHostConfirm = "molvex-kc-hs";     // tag the host sends
inline constexpr std::string_view kLabelFingerprintMac = "fm";            // "fmac" over fingerprints

static_assert(kLabelM.size() == 18 && kLabelN.size() == 18 && kLabelPassword.size() == 9 &&
              kLabelTranscript.size() == 16 && kLabelViewerConfirm.size() == 14 &&
              kLabelHostConfirm.size() == 12 && kLabelFingerprintMac.size() == 2);

namespace labels_detail {
inline constexpr std::array<std::string_view, 7> kAll = {
    kLabelM, kLabelN, kLabelPassword, kLabelTranscript, kLabelViewerConfirm, kLabelHostConfirm,
    kLabelFingerprintMac};

// "|" separates the fields of every hashed text, so no label may hold it; labels are plain ASCII.
constexpr bool well_formed() {
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    for (char c : kAll[i]) {
      if (c == '|' || c < 0x20 || c > 0x7E) return false;
    }
    for (std::size_t j = i + 1; j < kAll.size(); ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}
}  // namespace labels_detail

static_assert(labels_detail::well_formed(), "labels must be distinct printable ASCII without '|'");

}  // namespace molvex_core::auth
