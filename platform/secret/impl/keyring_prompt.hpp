#pragma once
// Unlocking (or making) the default keyring through the Secret Service's own prompt, spoken over
// GDBus on the calling thread.
//
// libsecret's prompt wait closes a prompt with the Dismiss call, which ends gnome-keyring 42 (an
// assertion in its unlock code: the dialog goes, the daemon with it, and the caller waits for an
// answer that never comes). A prompt is therefore closed the way its user would: its windows are
// asked to close, which the service answers as a refusal. Dismiss remains for a service whose
// prompter has no such windows or ignores the request.
#include "platform/secret/secret_store.hpp"

namespace molvex_platform::secret {

PromptResult run_keyring_prompt(bool create, PromptCancel& cancel);

}  // namespace molvex_platform::secret
