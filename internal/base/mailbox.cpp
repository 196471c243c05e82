/*
 * Creates the one shared closed-mailbox error on first use; never destroyed.
 */
#include "internal/base/mailbox.h"

namespace vorn::base {

const Error& MailboxClosed() {
  static const Error* err = new Error(Error::Sentinel("mailbox closed"));
  return *err;
}

}  // namespace vorn::base
