/*
 * Decrypts a sealed control, parses its JSON, then checks nonce, id length and expiry. No field is
 * looked at before key.Open has accepted the text for this runner and task.
 */
#include "internal/chatcrypto/control.h"

#include "internal/chatcrypto/binding.h"

namespace vorn::chatcrypto {

base::Result<Control> OpenControl(const Key& key, std::string_view runner_id, std::string_view task_id,
                                  std::string_view sealed, std::string_view control_nonce, base::Time now) {
  auto plain = key.Open(sealed, ControlBinding(runner_id, task_id));
  if (!plain) return base::Fail(plain.error());
  auto control = base::FromJSON<Control>(*plain);
  if (!control) return base::Fail(OpeningError());
  const int64_t now_sec = now.unix_sec;
  // Both ends count: with now at 1000, expiries from 1000 to 1300 pass, while 999 and 1301 fail.
  const bool fresh = control->expires >= now_sec && control->expires <= now_sec + kControlLifetimeSeconds;
  if (control_nonce.empty() || control->nonce != control_nonce || control->id.size() < 16 ||
      control->id.size() > 128 || !fresh) {
    return base::Fail(OpeningError());
  }
  return control;
}

}  // namespace vorn::chatcrypto
